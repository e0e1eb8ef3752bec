"""The smote-job command against the compiled module.

Most runs call the command's ``main`` in this process (its output captured);
a few run it as a real child process, as a user would.
"""

import contextlib
import csv
import errno
import io
import json
import math
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import NamedTuple

import numpy as np
import pytest
from imblearn.over_sampling import SMOTE

import cellgrid
import get_data
import smote  # the compiled extension: these tests run the real thing
from cellgrid import cell_numbers
from conftest import Terminal, drain, relaid
from get_data import example_record, grid_settings, load
from get_data.csv_reading import CsvSource
from smote_cli import job, report, writers
from smote_cli import run as run_module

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
    data = load(example_record())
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
    with contextlib.nullcontext(path) if isinstance(path, io.StringIO) else open(path, newline="") as f:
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
    data = load(example_record())
    np.random.seed(11)
    balanced = smote.smote(data.matrix, [2], [20], [579.9], [430.11])[0]
    np.testing.assert_array_equal(written, balanced)
    assert summary(done.stdout)["rows in the balanced table"] == len(written)
    assert sorted(os.listdir(tmp_path)) == ["balanced.csv"]


@pytest.mark.parametrize("name, magic", [("plant.csv", b"timestamp,"), ("plant.parquet", b"PAR1"),
                                         ("plant.PQ", b"PAR1"), ("plant.CSV", b"timestamp,")])
def test_example_export_gives_the_same_job(smote_job, tmp_path, expected, name, magic):
    plant = tmp_path / name
    done = smote_job("--example-data", plant)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"wrote 59310 rows of 17 points to {plant}\n"
    assert plant.read_bytes().startswith(magic)  # the format --data reads from that name
    (tmp_path / "job.json").write_text(json.dumps(example_record()))
    again = smote_job(tmp_path / "job.json", "--data", plant, "--json")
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


def svg_texts(data):
    """The texts of an SVG chart drawn with its text kept as text."""
    return [t.strip() for t in re.findall(r"<text[^>]*>([^<]*)</text>", data.decode())]


@pytest.fixture
def svg_text():
    matplotlib = pytest.importorskip("matplotlib")
    with matplotlib.rc_context({"svg.fonttype": "none"}):
        yield


@pytest.mark.parametrize("suffix, magic", [(".png", b"\x89PNG"), (".svg", b"<?xml")])
def test_plot(smote_job, tmp_path, suffix, magic):
    pytest.importorskip("matplotlib")
    path = tmp_path / f"cells{suffix}"
    done = smote_job(EXAMPLES / "job.json", "--plot", path)
    assert done.returncode == 0, done.stderr
    assert path.read_bytes().startswith(magic)


def test_plot_shows_every_cell_the_rows_outside_and_names_the_record(smote_job, tmp_path, svg_text):
    path = tmp_path / "cells.svg"
    done = smote_job(EXAMPLES / "job.json", "--plot", path)
    assert done.returncode == 0, done.stderr
    texts = svg_texts(path.read_bytes())
    occupied = {label for _, label, _, _ in cells(done.stdout)}
    every = [f"[{440 + 10 * i:.1f}, {450 + 10 * i:.1f}{']' if i == 13 else ')'}" for i in range(14)]
    assert "[560.0, 570.0)" in every and "[560.0, 570.0)" not in occupied
    assert all(label in texts for label in every)  # the empty cell too
    assert "job.json: rows per cell, before and after balancing" in texts
    assert not any(str(EXAMPLES) in t for t in texts)
    assert "QX_D2_20DAS05A:LAC20CE101.PNT: 14 bins over [440, 580]" in texts and "rows" in texts
    assert {"outside the range", "95", "left alone: under 10 rows, not topped up"} <= set(texts)


def chart_grid(bins):
    k = len(bins)
    return get_data.GridSettings([f"P{i}" for i in range(k)], list(range(k)), list(bins), [10.0] * k, [0.0] * k)


def chart_of(bins, occupied, record="units/unit1.json"):
    """The chart of a grid of ``bins`` over [0, 10] per point, with ``occupied``
    cells {cell: (before, after)} and 7 rows outside."""
    s = chart_grid(bins)
    numbers = sorted(occupied)
    table = ([report.cell_range(c, s) for c in numbers], numbers,
             [occupied[c][0] for c in numbers], [occupied[c][1] for c in numbers])
    return report.chart(record, s, table, outside=7)


@pytest.mark.parametrize(
    "bins, occupied, slots",
    [
        ((5,), {2: (12, 20), 4: (20, 20), 5: (3, 3)},
         [(1, "empty"), (2, "cell"), (3, "empty"), (4, "cell"), (5, "left alone")]),
        ((10, 10), {1: (30, 30), 2: (3, 3), 100: (10, 30)},  # 100 cells: still every one
         [(1, "cell"), (2, "left alone"), *((c, "empty") for c in range(3, 100)), (100, "cell")]),
        ((10, 20), {1: (30, 30), 150: (3, 3), 200: (10, 30)},
         [(1, "cell"), (2, "skipped"), (150, "left alone"), (151, "skipped"), (200, "cell")]),
        ((100, 100, 100), {500_000: (12, 12)},
         [(1, "skipped"), (500_000, "cell"), (500_001, "skipped")]),
    ],
    ids=["small", "at the bound", "large", "a million cells"],
)
def test_the_chart_shows_every_cell_of_a_small_grid_and_marks_the_gaps_of_a_large_one(bins, occupied, slots):
    chart = chart_of(bins, occupied)
    assert list(zip(chart.cells, chart.kinds, strict=True)) == slots
    for i, (cell, kind) in enumerate(slots):
        counts = occupied.get(cell, (0, 0))
        assert (chart.before[i], chart.after[i]) == counts
        if kind == "skipped":  # a run up to the next slot's cell, or the grid's end
            end = slots[i + 1][0] if i + 1 < len(slots) else math.prod(bins) + 1
            n = end - cell
            assert chart.labels[i] == f"{n:,} empty cell{'s' if n > 1 else ''}"
        else:
            assert chart.labels[i] == report.cell_range(cell, chart_grid(bins))
    assert chart.title == "unit1.json: rows per cell, before and after balancing" and chart.outside == 7
    assert chart.xlabel.startswith("P0: " + f"{bins[0]} bins over [0, 10]")
    assert ("each run of empty cells is one shaded gap" in chart.xlabel) == ("skipped" in chart.kinds)
    assert chart_of(bins, occupied, record=None).title.startswith("the built-in example job: ")


@pytest.mark.parametrize("occupied", [150, 151, 40_000], ids=["bars", "steps", "steps of several cells"])
def test_large_charts_are_drawn_in_time_and_say_what_they_show(svg_text, occupied):
    rng = np.random.default_rng(5)
    cells_ = np.sort(rng.choice(10**6, occupied, replace=False)) + 1
    before = rng.integers(1, 40, occupied)
    chart = chart_of((100, 100, 100), {int(c): (int(b), int(max(b, 20) if b >= 10 else b))
                                       for c, b in zip(cells_, before, strict=True)})
    out = io.BytesIO()
    writers.write_plot(out, "svg", chart)
    texts = svg_texts(out.getvalue())
    assert {"before", "after", "run of empty cells", "outside the range", "7"} <= set(texts)
    assert ("left alone: under 10 rows, not topped up" in texts) == ("left alone" in chart.kinds)
    if len(chart.labels) <= writers.PLOT_LABELLED_SLOTS:
        assert set(chart.labels) <= set(texts)
    else:
        assert "cell 1" not in chart.labels and any(t.startswith("cell ") for t in texts)  # cell numbers
    assert any("each step: the fullest of" in t for t in texts) == (len(chart.labels) > writers.PLOT_STEPS)


# ---------------------------------------------------------------- user errors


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
    ("deeply nested", "[" * 100_000, "nested too deeply"),
    ("a number of 5000 digits", '{"Train_Data": ' + "1" * 5000 + "}", "value has 5000 digits"),
    ("huge interval", edit(["Train_Data", "interval"], 10**30),
     "Train_Data.interval: must be at most 1,000,000,000,000"),
    ("interval with separators", edit(["Train_Data", "interval"], "300_000"),
     "Train_Data.interval: must be a whole number of milliseconds: '300_000'"),
    ("infinite bin count", edit(["smote_config", 0, "number"], float("inf")),
     "smote_config[0].number: must be a whole number: inf"),
    ("fractional bin count", edit(["smote_config", 0, "number"], 5.7),
     "smote_config[0].number: must be a whole number: 5.7"),
    ("huge bin count", edit(["smote_config", 0, "number"], "1000000000000"),
     "smote_config[0].number: must be at most 1,000,000: '1000000000000'"),
    ("huge grid", lambda info: edit(["smote_config", 1], dict(info["smote_config"][1], number=1001, LAY_CHECKED=True))(
        edit(["smote_config", 0, "number"], 1000)(info)),
     "smote_config: the grid has 1000 x 1001 = 1,001,000 cells, more than 1,000,000"),
    ("flag as text", edit(["smote_config", 0, "LAY_CHECKED"], "false"),
     "smote_config[0].LAY_CHECKED: must be true or false: 'false'"),
    ("NUL in source", edit(["Train_Data", "source"], "export\0.csv"), "Train_Data.source: a path cannot hold a NUL"),
    ("condition nested absurdly", edit(["conditon"], "(" * 100_000 + "[QX_D2_20DAS05A:LAC20CE101.PNT] > 1"),
     "conditon: nested more than 10,000 levels deep"),
    ("a Cyrillic letter in the condition", edit(["conditon"], "[QX_D2_20DAS05A:LAC20CE101.PNT] > 1 \u0430nd 1 < 2"),
     "conditon: unexpected '\u0430' (U+0430 CYRILLIC SMALL LETTER A) at line 1, column 37"),
    # Two columns of one name in --out could not be read back.
    ("a point named twice", lambda info: edit(["Train_Data", "points"], info["Train_Data"]["points"].replace(
        "QX_D2_20MCS07A:LAB40CF101.PNT", "QX_D2_20DAS05A:LAC20CE101.PNT"))(info),
     "Train_Data.points: names a point twice: 'QX_D2_20DAS05A:LAC20CE101.PNT'"),
    # Every edge and value range would be infinite or NaN, and --json no JSON.
    ("a bin width that overflows", lambda info: edit(["smote_config", 0, "min"], "-1e308")(
        edit(["smote_config", 0, "max"], "1e308")(info)),
     "smote_config[0]: the bin width (max - min) / number overflows: '(1e308 - -1e308) / 14'"),
    ("a last edge that overflows", lambda info: edit(["smote_config", 0, "number"], 3)(
        edit(["smote_config", 0, "min"], 0)(edit(["smote_config", 0, "max"], "1.7976931348623157e308")(info))),
     "smote_config[0]: the bin width (max - min) / number overflows"),
]
DATA_ERRORS = {"point not in export", "unreadable export"}
JSON_TOO = DATA_ERRORS | {"a bin width that overflows", "a point named twice"}


def bad_record_cases():
    cases = []
    for name, change, message in BAD_RECORDS:
        cases.append(pytest.param(name, change, message, False, id=name))
        if name in JSON_TOO:  # these arise while the data is read, or would give --json a wrong result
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
        (["a.json", "b.json"], "several records need --out-dir DIR"),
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


# ---------------------------------------------------------------- outputs


@pytest.fixture
def reference_csv(smote_job, tmp_path_factory):
    """The balanced table of the shipped job with --seed 3, as a regular file gets it."""
    path = tmp_path_factory.mktemp("reference") / "balanced.csv"
    done = smote_job(EXAMPLES / "job.json", "--seed", 3, "--out", path)
    assert done.returncode == 0, done.stderr
    return path.read_bytes()


def unblock_later(path, seconds=20):
    """Open the FIFO ``path`` for writing after a while, so that a run that
    wrongly reads it fails instead of waiting for ever."""
    def release():
        time.sleep(seconds)
        with contextlib.suppress(OSError):
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            os.write(fd, b"x" * 70000)
            os.close(fd)

    threading.Thread(target=release, daemon=True).start()


fifo_only = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")


@fifo_only
@pytest.mark.parametrize("shape", ["fifo", "symlink to a fifo", "fifo named like a spreadsheet"])
def test_out_to_a_fifo_is_written_through(smote_job, tmp_path, reference_csv, shape):
    # Its name is not the user's choice of format: whatever it ends in, it gets CSV.
    fifo = tmp_path / ("pipe.xlsx" if "spreadsheet" in shape else "pipe")
    os.mkfifo(fifo)
    target = fifo
    if shape == "symlink to a fifo":
        target = tmp_path / "stdout"
        target.symlink_to(fifo)
    got = []
    reader = drain(fifo, got)
    done = smote_job(EXAMPLES / "job.json", "--seed", 3, "--out", target)
    reader.join(10)
    assert done.returncode == 0, done.stderr
    assert got == [reference_csv]
    assert stat.S_ISFIFO(os.stat(fifo).st_mode) and os.path.islink(target) == (shape == "symlink to a fifo")
    assert sorted(os.listdir(tmp_path)) == sorted({fifo.name, target.name})


def test_out_through_a_symlink_replaces_its_target_and_keeps_the_link(smote_job, tmp_path, reference_csv):
    real = tmp_path / "real.csv"
    real.write_text("old\n")
    link = tmp_path / "link.csv"
    link.symlink_to(real)
    done = smote_job(EXAMPLES / "job.json", "--seed", 3, "--out", link)
    assert done.returncode == 0, done.stderr
    assert os.path.islink(link) and real.read_bytes() == reference_csv
    assert sorted(os.listdir(tmp_path)) == ["link.csv", "real.csv"]


def test_dash_writes_to_standard_output_and_the_report_to_stderr(smote_job, tmp_path, reference_csv):
    done = smote_job(EXAMPLES / "job.json", "--seed", 3, "--out", "-", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.encode() == reference_csv
    assert done.stderr.startswith("job:  ") and "rows in the balanced table" in done.stderr
    assert os.listdir(tmp_path) == []
    done = smote_job("--example-data", "-", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("timestamp,") and done.stdout.count("\n") == 59311
    assert done.stderr == "wrote 59310 rows of 17 points to standard output\n"
    assert os.listdir(tmp_path) == []


@fifo_only
def test_example_data_and_plot_to_fifos(smote_job, tmp_path):
    pytest.importorskip("matplotlib")
    for args, name, start in [(["--example-data"], "plant.csv", b"timestamp,"),
                              ([EXAMPLES / "job.json", "--plot"], "cells.svg", b"<?xml")]:
        fifo = tmp_path / name
        os.mkfifo(fifo)
        got = []
        reader = drain(fifo, got)
        done = smote_job(*args, fifo)
        reader.join(10)
        assert done.returncode == 0, done.stderr
        assert got[0].startswith(start) and stat.S_ISFIFO(os.stat(fifo).st_mode)


posix_modes = pytest.mark.skipif(os.name != "posix", reason="POSIX file modes")


@posix_modes
@pytest.mark.parametrize("umask, existing, mode", [(0o022, None, 0o644), (0o077, None, 0o600),
                                                   (0o022, 0o640, 0o640), (0o077, 0o664, 0o664)])
def test_new_outputs_follow_the_umask_and_replaced_ones_keep_their_mode(smote_job, tmp_path, umask, existing, mode):
    outs = [tmp_path / "balanced.csv", tmp_path / "plant.csv"]
    for path in outs:
        if existing is not None:
            path.write_text("old\n")
            path.chmod(existing)
    old = os.umask(umask)
    try:
        assert smote_job(EXAMPLES / "job.json", "--out", outs[0]).returncode == 0
        assert smote_job("--example-data", outs[1]).returncode == 0
    finally:
        os.umask(old)
    assert [stat.S_IMODE(os.stat(p).st_mode) for p in outs] == [mode, mode]


@pytest.mark.parametrize(
    "layout, args, message",
    [
        ({"d.csv": "export"}, ["--data", "d.csv", "--out", "d.csv"], "--out d.csv: that is the data export (--data)"),
        ({"d.csv": "export"}, ["--data", "./sub/../d.csv", "--out", "d.csv"], "--out d.csv: that is the data export"),
        ({"d.csv": "export", "alias.csv": "link d.csv"}, ["--data", "d.csv", "--out", "alias.csv"],
         "--out alias.csv: that is the data export"),
        ({"d.csv": "export", "hard.csv": "hardlink d.csv"}, ["--data", "d.csv", "--out", "hard.csv"],
         "--out hard.csv: that is the data export"),
        ({"job.csv": "link job.json"}, ["--out", "job.csv"], "--out job.csv: that is the job record"),
        ({"job.svg": "link job.json"}, ["--plot", "job.svg"], "--plot job.svg: that is the job record"),
        ({"data/export.csv": "export"}, ["--out", "data/export.csv"], "--out data/export.csv: that is the data export"),
        ({"b.svg": "link a.csv"}, ["--out", "a.csv", "--plot", "b.svg"],
         "--out a.csv and --plot b.svg name the same file"),
        ({"sub/": None, "b.svg": "link a.csv"}, ["--out", "sub/../a.csv", "--plot", "b.svg"], "name the same file"),
        ({}, ["--out", "-", "--plot", "-"], "--out - and --plot - both write to standard output"),
    ],
    ids=["--data", "--data by another path", "symlink", "hard link", "record as --out", "record as --plot",
         "the record's source", "two outputs", "two outputs, one new by another path", "two on stdout"],
)
def test_an_output_naming_an_input_or_another_output_is_refused_before_reading(
        smote_job, tmp_path, monkeypatch, layout, args, message):
    pytest.importorskip("matplotlib")
    export = (EXAMPLES / "export.csv").read_bytes()
    for name, what in layout.items():
        path = tmp_path / name
        if name.endswith("/"):
            path.mkdir()
            continue
        path.parent.mkdir(exist_ok=True)
        if what == "export":
            path.write_bytes(export)
        elif what.startswith("link "):
            path.symlink_to(tmp_path / what.split()[1])
        else:
            os.link(tmp_path / what.split()[1], path)
    info = shipped_job()
    info["Train_Data"]["source"] = "data/export.csv"
    (tmp_path / "job.json").write_text(json.dumps(info))
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}

    def no_reading(*a, **k):
        raise AssertionError("the data was read")

    monkeypatch.setattr(CsvSource, "read", no_reading)
    done = smote_job("job.json", *args, cwd=tmp_path)
    assert_one_line_status_2(done, message)
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


@pytest.mark.parametrize("args", [["job.json", "--out", "b.xlsx"], ["job.json", "--out", "balanced"],
                                  ["job.json", "--out", "b.csv.bak"], ["--example-data", "plant.xlsx"],
                                  ["--example-data", "plant"]])
def test_a_table_named_neither_csv_nor_parquet_is_refused_before_reading(smote_job, tmp_path, monkeypatch, args):
    (tmp_path / "job.json").write_text(json.dumps(shipped_job()))

    def no_reading(*a, **k):
        raise AssertionError("the data was read")

    monkeypatch.setattr(get_data.Plan, "read", no_reading)
    monkeypatch.setattr(get_data, "example_plant", no_reading)
    done = smote_job(*args, cwd=tmp_path)
    assert_one_line_status_2(
        done, f"smote-job: {args[-2]} {args[-1]}: a table is written as CSV (.csv) or Parquet (.parquet, .pq)")
    assert os.listdir(tmp_path) == ["job.json"]


def slow_write_then_signal(signum):
    def write(file, *args):
        file.write(b"partial,")
        os.kill(os.getpid(), signum)
        time.sleep(5)  # the handler raises long before
        raise AssertionError("the signal did not stop the writing")

    return write


terminating = [s for s in ("SIGTERM", "SIGHUP") if hasattr(signal, s)]


@pytest.mark.parametrize("name", terminating)
def test_a_terminating_signal_while_writing_leaves_nothing(smote_job, tmp_path, monkeypatch, name):
    pytest.importorskip("matplotlib")
    signum = getattr(signal, name)
    out, plot = tmp_path / "balanced.csv", tmp_path / "cells.svg"
    out.write_text("old\n")
    monkeypatch.setattr(writers, "write_plot", slow_write_then_signal(signum))
    done = smote_job(EXAMPLES / "job.json", "--out", out, "--plot", plot)
    assert done.returncode == 128 + signum
    assert done.stderr == f"smote-job: terminated by {name}\n" and done.stdout == ""
    assert sorted(os.listdir(tmp_path)) == ["balanced.csv"] and out.read_text() == "old\n"
    assert signal.getsignal(signum) is signal.SIG_DFL


@pytest.mark.skipif(not hasattr(signal, "SIGHUP"), reason="needs SIGHUP")
def test_an_ignored_hangup_stays_ignored(smote_job, tmp_path, monkeypatch, reference_csv):
    out = tmp_path / "balanced.csv"
    write_csv = writers.write_csv

    def write(file, *args):
        os.kill(os.getpid(), signal.SIGHUP)
        write_csv(file, *args)

    monkeypatch.setattr(writers, "write_csv", write)
    previous = signal.signal(signal.SIGHUP, signal.SIG_IGN)  # as nohup leaves it
    try:
        done = smote_job(EXAMPLES / "job.json", "--seed", 3, "--out", out)
        assert signal.getsignal(signal.SIGHUP) is signal.SIG_IGN
    finally:
        signal.signal(signal.SIGHUP, previous)
    assert done.returncode == 0, done.stderr
    assert out.read_bytes() == reference_csv


@fifo_only
def test_sigterm_to_the_process_while_it_writes(tmp_path):
    pytest.importorskip("matplotlib")
    fifo = tmp_path / "cells.svg"
    os.mkfifo(fifo)  # never opened for reading: the job waits there, its temporary file written
    env = {k: v for k, v in os.environ.items() if k != get_data.SOURCE_ENV}
    child = subprocess.Popen([sys.executable, "-m", "smote_cli.job", EXAMPLES / "job.json",
                              "--out", tmp_path / "balanced.csv", "--plot", fifo],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        deadline = time.monotonic() + 120
        while not any(n.endswith(".tmp") for n in os.listdir(tmp_path)):
            assert child.poll() is None and time.monotonic() < deadline, child.communicate()
            time.sleep(0.05)
        child.send_signal(signal.SIGTERM)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 128 + signal.SIGTERM, err
    assert err == "smote-job: terminated by SIGTERM\n" and out == ""
    assert os.listdir(tmp_path) == ["cells.svg"]


def test_a_signal_while_the_temporary_file_is_made_leaves_nothing(tmp_path, monkeypatch):
    # The signal lands after the temporary file exists but before its name is
    # handed back: the moment a process watching the folder first sees it.
    from smote_cli import outputs
    from smote_cli.errors import Terminated

    def terminated(*a, **k):
        raise Terminated(signal.SIGTERM)

    out = tmp_path / "b.csv"
    out.write_text("old\n")  # a replaced file: its mode is copied onto the temporary file
    monkeypatch.setattr(outputs.os, "chmod", terminated)
    with pytest.raises(Terminated):
        outputs.write_all([(outputs.target("--out", str(out)), lambda f: f.write(b"x"))], io.StringIO())
    assert os.listdir(tmp_path) == ["b.csv"] and out.read_text() == "old\n"


# Runs smote-job with a pause at the start of one step (reading or balancing):
# it creates the file MARK there, then waits until the file GO exists.
PAUSING = """
import os, signal, sys, time
import get_data, smote
from smote_cli import job
step, mark, go, ignore_hup, *args = sys.argv[1:]
def pausing(real):
    def call(*a, **k):
        open(mark, "x").close()
        deadline = time.monotonic() + 60
        while not os.path.exists(go) and time.monotonic() < deadline:
            time.sleep(0.01)
        return real(*a, **k)
    return call
if step == "reading":
    get_data.Plan.read = pausing(get_data.Plan.read)
else:
    smote.smote = pausing(smote.smote)
if ignore_hup == "1":
    signal.signal(signal.SIGHUP, signal.SIG_IGN)  # as nohup leaves it
sys.exit(job.main(args))
"""


@pytest.mark.skipif(not hasattr(signal, "SIGHUP"), reason="needs SIGTERM and SIGHUP")
@pytest.mark.parametrize("step, name, ignored", [("reading", "SIGTERM", False), ("balancing", "SIGTERM", False),
                                                 ("reading", "SIGHUP", False), ("balancing", "SIGHUP", True)])
def test_a_terminating_signal_in_any_step_ends_the_job_with_one_line(tmp_path, reference_csv, step, name, ignored):
    signum = getattr(signal, name)
    mark, go, out = tmp_path / "mark", tmp_path / "go", tmp_path / "out" / "balanced.csv"
    out.parent.mkdir()
    env = {k: v for k, v in os.environ.items() if k != get_data.SOURCE_ENV}
    child = subprocess.Popen([sys.executable, "-c", PAUSING, step, mark, go, str(int(ignored)),
                              str(EXAMPLES / "job.json"), "--seed", "3", "--out", str(out)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        deadline = time.monotonic() + 120
        while not mark.exists():
            assert child.poll() is None and time.monotonic() < deadline, child.communicate()
            time.sleep(0.01)
        child.send_signal(signum)
        if ignored:
            time.sleep(0.2)
            assert child.poll() is None
            go.touch()
        out_text, err = child.communicate(timeout=120)
    finally:
        child.kill()
    if ignored:
        assert child.returncode == 0, err
        assert out.read_bytes() == reference_csv
    else:
        assert child.returncode == 128 + signum, err
        assert err == f"smote-job: terminated by {name}\n" and out_text == ""
        assert os.listdir(out.parent) == []


@pytest.mark.parametrize("args", [["--out", "out.csv"], ["--example-data", "out.csv"]])
def test_a_full_disk_names_the_file(smote_job, tmp_path, monkeypatch, args):
    def full(file, *a):
        file.write("some," if isinstance(file, io.TextIOBase) else b"some,")
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(writers, "write_csv", full)
    monkeypatch.setattr(writers, "write_wide_csv", lambda f, plant: full(f))
    (tmp_path / "out.csv").write_text("old\n")
    done = smote_job(*([EXAMPLES / "job.json"] if args[0] == "--out" else []), *args, cwd=tmp_path)
    assert_one_line_status_2(done, f"smote-job: out.csv: {os.strerror(errno.ENOSPC)}")
    assert os.listdir(tmp_path) == ["out.csv"] and (tmp_path / "out.csv").read_text() == "old\n"


# ---------------------------------------------------------------- inputs


@fifo_only
@pytest.mark.parametrize("which", ["record", "--data", "record's source", "record's source by a symlink"])
def test_an_input_that_is_not_a_regular_file_is_refused(smote_job, tmp_path, which):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    unblock_later(fifo)
    info = shipped_job()
    if which.startswith("record's source"):
        info["Train_Data"]["source"] = "pipe"
        if which.endswith("symlink"):
            (tmp_path / "link.csv").symlink_to(fifo)
            info["Train_Data"]["source"] = "link.csv"
    (tmp_path / "job.json").write_text(json.dumps(info))
    args = {"record": ["pipe"], "--data": ["job.json", "--data", "pipe"]}.get(which, ["job.json"])
    done = smote_job(*args, "--out", "out.csv", cwd=tmp_path)
    what = {"record": "the job record", "--data": "the data export (--data)"}.get(which, "the data export")
    assert_one_line_status_2(done, f"not a regular file; {what} must be a regular file")
    assert "out.csv" not in os.listdir(tmp_path)


def test_a_directory_as_the_record_is_refused(smote_job, tmp_path):
    done = smote_job(tmp_path)
    assert_one_line_status_2(done, f"{tmp_path}: a directory; the job record must be a regular file")


def test_misspelled_keys_and_a_missing_source_are_warned_about(smote_job, tmp_path):
    info = shipped_job()
    info["Train_Data"]["Source"] = info["Train_Data"].pop("source")
    info["condition"] = info.pop("conditon")
    info["smote_config"][0]["LAY_TABLE_INDEX"] = 0  # a key of the table the entry came from: not warned about
    (tmp_path / "job.json").write_text(json.dumps(info))
    done = smote_job("job.json", "--json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines() == [
        "smote-job: warning: job.json: unknown key 'condition' is not read (did you mean 'conditon'?)",
        "smote-job: warning: job.json: unknown key 'Train_Data.Source' is not read (did you mean 'Train_Data.source'?)",
        "smote-job: warning: job.json names no Train_Data.source, and neither --data nor $GET_DATA_SOURCE names "
        "a file: the job runs on the built-in example plant",
    ]
    quiet = smote_job("job.json", "--json", "--data", EXAMPLES / "export.csv", cwd=tmp_path)
    assert quiet.returncode == 0 and "names no Train_Data.source" not in quiet.stderr


def test_all_rows_in_one_cell_are_balanced_as_they_are(smote_job, tmp_path):
    info = shipped_job()
    info["smote_config"][0]["number"] = "1"
    (tmp_path / "job.json").write_text(json.dumps(info))
    out = tmp_path / "balanced.csv"
    done = smote_job("job.json", "--out", out, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert "all rows inside the range lie in one cell: the table is balanced as it is" in done.stdout
    data = load(info)
    placement = cell_numbers(data.matrix, *grid_settings(info).smote_args)
    _, written = read_csv(out)
    expected = np.concatenate([data.matrix[placement.outside], data.matrix[placement.inside]])
    np.testing.assert_array_equal(written, expected)
    inside = int(placement.inside.sum())
    assert cells(done.stdout) == [("1", "[440, 580]", str(inside), str(inside))]
    assert summary(done.stdout)["synthetic rows added"] == 0
    answer = json.loads(smote_job("job.json", "--json", cwd=tmp_path).stdout)
    assert answer == {"original_data_num": [inside], "smote_data_num": [inside], "break_points": [440.0, 580.0]}
    with pytest.raises(ValueError, match="needs to have more than 1 class"):  # smote() itself keeps the error
        smote.smote(data.matrix, [0], [1], [580.0], [440.0])


# ---------------------------------------------------------------- CSV layouts, progress, Parquet out


@pytest.mark.parametrize(
    "layout, record, args, failure",
    [
        (("|", ","), {"csv_delimiter": "|", "decimal": ","}, [], None),
        (("|", ","), {}, ["--delimiter", "|", "--decimal", ","], None),
        (("|", ","), {"csv_delimiter": ";", "decimal": "."}, ["--delimiter", "|", "--decimal", ","], None),
        (("\t", "."), {}, ["--delimiter", "tab"], None),
        ((";", ","), {}, [], None),
        ((";", ","), {"decimal": "."}, [], "line 2, column 'QX_D2_20DAS05A:LAC20CE101.PNT': not a number: '538,17'"),
        ((";", ","), {}, ["--decimal", "."], "not a number: '538,17'"),
        ((",", "."), {}, ["--delimiter", ":"], "argument --delimiter: must be ',', ';', '|' or a tab"),
    ],
    ids=["record", "command-line", "command-line-over-record", "tab", "told", "record-over-told",
         "command-line-over-told", "bad-delimiter"],
)
def test_csv_layout_from_the_file_the_record_and_the_command_line(
    smote_job, tmp_path, layout, record, args, failure
):
    info = shipped_job()
    info["Train_Data"].update(source="export.csv", **record)
    (tmp_path / "job.json").write_text(json.dumps(info))
    relaid(tmp_path / "export.csv", *layout)
    done = smote_job("job.json", "--json", *args, cwd=tmp_path)
    if failure is not None:
        assert_one_line_status_2(done, failure)
        return
    assert done.returncode == 0, done.stderr
    expected = smote_job(EXAMPLES / "job.json", "--json")
    assert json.loads(done.stdout) == json.loads(expected.stdout)


def test_reading_progress_on_a_terminal_is_cleared_at_the_end(monkeypatch, tmp_path):
    monkeypatch.delenv(get_data.SOURCE_ENV, raising=False)
    lines = (EXAMPLES / "export.csv").read_text().splitlines()
    export = tmp_path / "export.csv"  # a few MB, read in several blocks
    export.write_text("\n".join(lines[:1] + [
        f"{2020 + k // 9}-{1 + k % 9:02d}{line[7:]}" for k in range(30) for line in lines[1:]
    ]) + "\n")
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setattr(run_module.Progress, "INTERVAL", 0.0)
    assert job.main([str(EXAMPLES / "job.json"), "--data", str(export), "--json"]) == 0
    shown = terminal.getvalue()
    percents = [int(p) for p in re.findall(r"reading and cleaning the data \((\d+)% read\)", shown)]
    assert len(percents) > 2 and percents == sorted(percents) and percents[-1] == 100
    assert shown.endswith("\r") and shown.rsplit("\r", 2)[1].strip() == ""  # the line is cleared


def test_progress_percentages_are_rate_limited_and_stop_once_cleared():
    now = [0.0]
    terminal = Terminal()
    progress = run_module.Progress(terminal, clock=lambda: now[0])
    show = progress.percent("reading")
    for t, share in ((0.0, 1), (0.05, 2), (0.2, 3), (0.21, 100)):
        now[0] = t
        show(share)
    assert re.findall(r"\((\d+)% read\)", terminal.getvalue()) == ["1", "3", "100"]
    progress.done()
    cleared = terminal.getvalue()
    assert cleared.endswith("\r" + " " * len("smote-job: reading (100% read)") + "\r")
    show(100)
    assert terminal.getvalue() == cleared


@pytest.mark.parametrize("name", ["balanced.parquet", "balanced.PQ", "pipe.parquet"])
def test_out_parquet_holds_the_balanced_table(smote_job, tmp_path, reference_csv, name):
    import pyarrow as pa
    import pyarrow.parquet as pq

    target = tmp_path / name
    got = []
    if name.startswith("pipe"):
        if not hasattr(os, "mkfifo"):
            pytest.skip("needs FIFOs")
        os.mkfifo(target)
        reader = drain(target, got)
    done = smote_job(EXAMPLES / "job.json", "--seed", 3, "--out", target)
    assert done.returncode == 0, done.stderr
    if got or name.startswith("pipe"):
        reader.join(10)
        table = pq.read_table(pa.BufferReader(got[0]))
    else:
        table = pq.read_table(target)
    points, expected = read_csv(io.StringIO(reference_csv.decode()))
    assert table.column_names == points
    np.testing.assert_array_equal(np.column_stack([c.to_numpy() for c in table.columns]), expected)
    assert sorted(os.listdir(tmp_path)) == [name]


# ------------------------------------------------------------ odd inputs and memory


@pytest.mark.parametrize("json_mode", [False, True], ids=["table", "json"])
def test_an_export_with_no_rows_is_one_line(smote_job, tmp_path, json_mode):
    export = tmp_path / "empty.csv"
    export.write_text((EXAMPLES / "export.csv").read_text().splitlines()[0] + "\n")
    info = shipped_job()
    info["Train_Data"]["source"] = str(export)
    (tmp_path / "job.json").write_text(json.dumps(info))
    done = smote_job(tmp_path / "job.json", *(["--json"] if json_mode else []))
    assert_one_line_status_2(done, f"no rows are left after cleaning the data of {export}")


@pytest.mark.skipif(sys.platform in ("win32", "darwin"), reason="file names there are Unicode")
def test_a_record_whose_name_is_not_utf8_is_shown_escaped(smote_job, tmp_path):
    good = tmp_path / os.fsdecode(b"unit\xff.json")
    good.write_text(json.dumps(shipped_job()))
    done = smote_job(good, "--plot", tmp_path / "cells.svg")
    assert done.returncode == 0, done.stderr
    assert f"job:  {tmp_path}/unit\\xff.json\n" in done.stdout
    broken = tmp_path / os.fsdecode(b"broken\xfe.json")
    broken.write_text("{")
    done = smote_job(broken)
    assert_one_line_status_2(done, f"{tmp_path}/broken\\xfe.json: not valid JSON")


def _too_large(*args, **kwargs):
    return np.empty(2**58, dtype=np.uint8)  # numpy's own MemoryError, with what it could not have


def _no_thread(*args, **kwargs):
    raise RuntimeError("can't start new thread")


@pytest.mark.parametrize("step, fails, message", [
    ("cell_numbers", _too_large, "smote-job: out of memory (Unable to allocate 256. PiB for an array with shape"),
    ("plan", _no_thread, "smote-job: out of memory (can't start new thread)\n"),
], ids=["numpy", "a thread"])
def test_running_out_of_memory_anywhere_in_a_job_is_one_line(smote_job, tmp_path, monkeypatch, step, fails, message):
    monkeypatch.setattr(cellgrid if step == "cell_numbers" else get_data, step, fails)
    done = smote_job(EXAMPLES / "job.json", "--out", tmp_path / "out.csv")
    assert_one_line_status_2(done, message)
    assert os.listdir(tmp_path) == []
