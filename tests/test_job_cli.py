"""The smote-job command against the compiled module.

Most runs call the command's ``main`` in this process (its output captured);
a few run it as a real child process, as a user would.
"""

import csv
import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path
from typing import NamedTuple

import numpy as np
import pytest
from imblearn.over_sampling import SMOTE

import get_data
import smote  # the compiled extension: these tests run the real thing
from get_data import cell_numbers, example_record, grid_settings, load_job_data
from smote_cli import job

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
CELL_ROW = re.compile(r"^\s+(\d+)\s+(\[.*?[\])])\s+(\d+)\s+(\d+)$")


class Done(NamedTuple):
    returncode: int
    stdout: str
    stderr: str


def run(*args, cwd=None):
    """smote-job as a child process."""
    env = {k: v for k, v in os.environ.items() if k != get_data.SOURCE_ENV}
    done = subprocess.run(
        [sys.executable, "-m", "smote_cli.job", *map(str, args)],
        capture_output=True, text=True, env=env, cwd=cwd, timeout=300,
    )
    return Done(done.returncode, done.stdout, done.stderr)


@pytest.fixture
def smote_job(capsys, monkeypatch):
    """smote-job in this process: ``smote_job(*args, cwd=None)`` gives what a run gives."""
    monkeypatch.delenv(get_data.SOURCE_ENV, raising=False)

    def call(*args, cwd=None):
        if cwd is not None:
            monkeypatch.chdir(cwd)
        capsys.readouterr()
        status = job.main([str(a) for a in args])
        out, err = capsys.readouterr()
        return Done(status, out, err)

    return call


def cells(stdout):
    return [m.groups() for line in stdout.splitlines() if (m := CELL_ROW.match(line))]


def summary(stdout):
    tail = stdout.split("all cells", 1)[1].splitlines()[2:]
    return {label.strip(): int(value) for label, value in (line.rsplit(None, 1) for line in tail if line)}


@pytest.fixture(scope="module")
def expected():
    """What the job driver itself returns for the example job."""
    return smote.smote_data(example_record())


@pytest.fixture(scope="module")
def example_run():
    done = run()
    assert done.returncode == 0, done.stderr
    return done


def test_table_matches_the_job_driver(example_run, expected):
    assert example_run.stderr == ""  # no progress when stderr is not a terminal
    rows = cells(example_run.stdout)
    assert [int(r[2]) for r in rows] == expected["original_data_num"]
    assert [int(r[3]) for r in rows] == expected["smote_data_num"]
    first, last = rows[0], rows[-1]
    assert first[:2] == ("2", "[437.60, 445.09)") and last[:2] == ("20", "[572.41, 579.90]")
    assert "grid: QX_D2_20DAS05A:LAC20CE101.PNT, 20 bins over [430.11, 579.9]" in example_run.stdout


def test_summary_counts(example_run, expected):
    data = load_job_data(example_record(), True)
    counts = summary(example_run.stdout)
    assert counts["rows read"] == data.rows_read
    for rule, n in data.dropped.items():
        assert counts["merged into intervals" if rule == "interval" else f"dropped by {rule}"] == n
    assert counts["rows after cleaning"] == data.rows
    v = data.matrix[:, 2]
    assert counts["outside the range"] == int(((v < 430.11) | (v > 579.9)).sum())
    assert counts["inside the range"] == sum(expected["original_data_num"])
    assert counts["left out (gridded value missing)"] == 0
    assert counts["synthetic rows added"] == sum(expected["smote_data_num"]) - sum(expected["original_data_num"])


def shipped_job():
    """The shipped example record, reading the shipped export."""
    info = json.loads((EXAMPLES / "job.json").read_text())
    info["Train_Data"]["source"] = str(EXAMPLES / "export.csv")
    return info


JOBS = {"example": ([], example_record), "shipped": ([EXAMPLES / "job.json"], shipped_job)}


@pytest.mark.parametrize("which", sorted(JOBS))
def test_json_is_what_the_driver_returns(smote_job, which):
    args, record = JOBS[which]
    done = smote_job(*args, "--json", "--seed", 5)
    assert done.returncode == 0, done.stderr
    np.random.seed(5)
    expected = smote.smote_data(record())
    assert json.loads(done.stdout) == expected
    assert list(json.loads(done.stdout)) == ["original_data_num", "smote_data_num", "break_points"]
    assert done.stdout == json.dumps(expected) + "\n"


def read_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], np.array(rows[1:], dtype=float)


def test_json_and_out_show_the_same_rows(smote_job, tmp_path):
    out = tmp_path / "balanced.csv"
    done = smote_job(EXAMPLES / "job.json", "--json", "--out", out)
    assert done.returncode == 0, done.stderr
    answer = json.loads(done.stdout)
    _, written = read_csv(out)
    grid = grid_settings(shipped_job())
    placement = cell_numbers(written, *grid.smote_args)
    outside = int(placement.outside.sum())
    assert placement.outside[:outside].all()  # the out-of-range rows come first
    assert len(written) == outside + sum(answer["smote_data_num"])
    cells, counts = np.unique(placement.cells, return_counts=True)
    assert counts.tolist() == answer["smote_data_num"]
    assert len(cells) == len(answer["original_data_num"])


def test_the_job_runs_once_for_all_its_views(smote_job, tmp_path, monkeypatch):
    fits = []

    class Recording(SMOTE):
        def fit_resample(self, X, y):
            fits.append(super().fit_resample(X, y))
            return fits[-1]

    monkeypatch.setattr(smote, "SMOTE", Recording)
    out = tmp_path / "balanced.csv"
    done = smote_job(EXAMPLES / "job.json", "--json", "--out", out)
    assert done.returncode == 0, done.stderr
    (balanced, labels), = fits
    _, written = read_csv(out)
    np.testing.assert_array_equal(written[len(written) - len(balanced):], balanced)
    assert json.loads(done.stdout)["smote_data_num"] == np.unique(labels, return_counts=True)[1].tolist()


def test_out_holds_the_balanced_table_and_seed_repeats_it(smote_job, tmp_path):
    out = tmp_path / "balanced.csv"
    done = smote_job("--seed", 11, "--out", out)
    assert done.returncode == 0, done.stderr
    header, written = read_csv(out)
    assert header == example_record()["Train_Data"]["points"].split(",")
    data = load_job_data(example_record(), True)
    np.random.seed(11)
    balanced = smote.smote(data.matrix, [2], [20], [579.9], [430.11])[0]
    np.testing.assert_array_equal(written, balanced)
    assert summary(done.stdout)["rows in the balanced table"] == len(written)
    assert sorted(os.listdir(tmp_path)) == ["balanced.csv"]


def test_example_export_gives_the_same_job(smote_job, tmp_path, expected):
    plant = tmp_path / "plant.csv"
    done = smote_job("--example-data", plant)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"wrote 59310 rows of 17 points to {plant}\n"
    again = smote_job("--data", plant, "--json")
    assert again.returncode == 0, again.stderr
    assert json.loads(again.stdout) == expected


def test_shipped_example_job_runs_from_anywhere(smote_job, tmp_path):
    done = smote_job(EXAMPLES / "job.json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert f"data: {EXAMPLES / 'export.csv'}" in done.stdout
    rows = cells(done.stdout)
    result = smote.smote_data(shipped_job())
    assert [int(r[2]) for r in rows] == result["original_data_num"]
    assert [int(r[3]) for r in rows] == result["smote_data_num"]


@pytest.mark.parametrize("suffix, magic", [(".png", b"\x89PNG"), (".svg", b"<?xml")])
def test_plot(smote_job, tmp_path, suffix, magic):
    pytest.importorskip("matplotlib")
    path = tmp_path / f"cells{suffix}"
    done = smote_job(EXAMPLES / "job.json", "--plot", path)
    assert done.returncode == 0, done.stderr
    assert path.read_bytes().startswith(magic)


# ---------------------------------------------------------------- user errors


def edit(path, value):
    def apply(info):
        node = info
        *parents, last = path
        for key in parents:
            node = node[key]
        if value is KeyError:
            del node[last]
        else:
            node[last] = value
        return info

    return apply


BAD_RECORDS = [
    ("not json", "{\"Train_Data\": ", "not valid JSON"),
    ("not an object", "[1, 2]", "the job record must be a JSON object"),
    ("missing key", edit(["smote_config"], KeyError), "smote_config: missing from the job record"),
    ("missing flag", edit(["smote_config", 1, "LAY_CHECKED"], KeyError), "smote_config[1].LAY_CHECKED: missing"),
    ("unknown grid point", edit(["smote_config", 0, "pointId"], "NOPE"),
     "smote_config[0].pointId: is not one of Train_Data.points: 'NOPE'"),
    ("bad bin count", edit(["smote_config", 0, "number"], "14.5"), "smote_config[0].number: must be a whole number"),
    ("nothing selected", edit(["smote_config", 0, "LAY_CHECKED"], False), "no entry is selected"),
    ("point not in export",
     edit(["Train_Data", "points"],
          shipped_job()["Train_Data"]["points"].replace("QX_D2_20MCS07A:LAB40CF101.PNT", "NOPE:X")),
     "lacks 1 point that the job names: 'NOPE:X'"),
    ("bad expression", edit(["conditon"], "[QX_D2_20DAS05A:LAC20CE101.PNT] > 1 or\n__import__('os')"),
     "conditon: unexpected word '__import__'"),
    ("bad limits", edit(["Train_Data", "uplow"], "430,700;10,25"), "Train_Data.uplow: has 2 entries"),
    ("bad range", edit(["Train_Data", "time"], "2020-03-05,2020-03-06"), "Train_Data.time: a range must be two"),
    ("unreadable export", edit(["Train_Data", "source"], "/nonexistent/export.csv"), "No such file or directory"),
    ("min above max", edit(["smote_config", 0, "max"], "1"), "smote_config[0]: min is above max"),
]
DATA_ERRORS = {"point not in export", "unreadable export"}


def bad_record_cases():
    cases = []
    for name, change, message in BAD_RECORDS:
        cases.append(pytest.param(name, change, message, False, id=name))
        if name in DATA_ERRORS:  # these arise while the data is read
            cases.append(pytest.param(name, change, message, True, id=f"{name}, json"))
    return cases


def write_record(tmp_path, change):
    path = tmp_path / "job.json"
    path.write_text(change if isinstance(change, str) else json.dumps(change(shipped_job())))
    return path


def assert_one_line_status_2(done, message):
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stderr.startswith("smote-job: ") and done.stderr.count("\n") == 1
    assert message in done.stderr
    assert "Traceback" not in done.stderr and done.stdout == ""


@pytest.mark.parametrize("name, change, message, json_mode", bad_record_cases())
def test_bad_record_is_one_line_and_status_2(smote_job, tmp_path, name, change, message, json_mode):
    path = write_record(tmp_path, change)
    out = tmp_path / "out.csv"
    done = smote_job(path, "--out", out, *(["--json"] if json_mode else []))
    assert_one_line_status_2(done, message)
    assert sorted(os.listdir(tmp_path)) == ["job.json"]


def test_a_user_error_ends_the_process_with_status_2(tmp_path):
    name, change, message = BAD_RECORDS[2]
    path = write_record(tmp_path, change)
    done = run(path, "--out", tmp_path / "out.csv")
    assert_one_line_status_2(done, message)
    assert sorted(os.listdir(tmp_path)) == ["job.json"]
    done = run("--seed", "x", cwd=tmp_path)
    assert_one_line_status_2(done, "argument --seed: invalid int value: 'x'")


def test_no_row_inside_the_grid(smote_job, tmp_path):
    info = shipped_job()
    info["smote_config"][0].update(min="0", max="1")
    path = tmp_path / "job.json"
    path.write_text(json.dumps(info))
    done = smote_job(path)
    assert done.returncode == 2
    assert "no row of the cleaned data has QX_D2_20DAS05A:LAC20CE101.PNT in [0, 1]" in done.stderr


@pytest.mark.parametrize(
    "args, message",
    [
        (["/nonexistent/job.json"], "/nonexistent/job.json: No such file or directory"),
        (["--seed", "x"], "argument --seed: invalid int value: 'x'"),
        (["--seed", "-1"], "--seed -1: must be between 0 and"),
        (["--plot", "cells.pdf"], "must end in .png or .svg"),
        (["--out", "/nonexistent/dir/out.csv"], "/nonexistent/dir/out.csv: cannot write there"),
        (["--example-data", "x.csv", "--json"], "--example-data takes no record"),
        (["a.json", "b.json"], "unrecognized arguments: b.json"),
    ],
)
def test_bad_invocation(smote_job, tmp_path, args, message):
    done = smote_job(*args, cwd=tmp_path)
    assert done.returncode == 2
    assert message in done.stderr and done.stderr.count("\n") == 1
    assert os.listdir(tmp_path) == []


def test_console_script_is_installed():
    script = shutil.which("smote-job", path=os.path.dirname(sys.executable))
    if script is None:
        pytest.skip("smote-job is not installed beside this interpreter")
    done = subprocess.run([script, "--json"], capture_output=True, text=True, timeout=300,
                          env={k: v for k, v in os.environ.items() if k != get_data.SOURCE_ENV})
    assert done.returncode == 0 and json.loads(done.stdout)["break_points"][0] == 430.11
