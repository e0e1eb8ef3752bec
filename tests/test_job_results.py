"""The results of smote-job: the table and summary it prints, --json, and
the balanced table --out writes, each equal to what the job driver gives.
"""

import json
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest
from imblearn.over_sampling import SMOTE

import smote  # the compiled extension: these tests run the real thing
from cellgrid import cell_numbers
from get_data import example_record, grid_settings, load
from helpers import EXAMPLES, RUN_LIMIT, cells, command_env, read_csv, run_smote_job, shipped_job, summary


@pytest.fixture(scope="module")
def expected():
    """What the job driver itself returns for the example job."""
    return smote.smote_data(example_record())


@pytest.fixture(scope="module")
def example_run():
    done = run_smote_job()
    assert done.returncode == 0, done.stderr
    return done


@pytest.mark.slow
def test_table_matches_the_job_driver(example_run, expected):
    assert example_run.stderr == ""  # no progress when stderr is not a terminal
    rows = cells(example_run.stdout)
    assert [int(r[2]) for r in rows] == expected["original_data_num"]
    assert [int(r[3]) for r in rows] == expected["smote_data_num"]
    first, last = rows[0], rows[-1]
    assert first[:2] == ("2", "[437.60, 445.09)") and last[:2] == ("20", "[572.41, 579.90]")
    assert "grid: QX_D2_20DAS05A:LAC20CE101.PNT, 20 bins over [430.11, 579.9]" in example_run.stdout


@pytest.mark.slow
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


@pytest.mark.slow
def test_console_script_is_installed():
    script = shutil.which("smote-job", path=os.path.dirname(sys.executable))
    if script is None:
        pytest.skip("smote-job is not installed beside this interpreter")
    done = subprocess.run([script, "--json"], capture_output=True, text=True, timeout=RUN_LIMIT, env=command_env())
    assert done.returncode == 0 and json.loads(done.stdout)["break_points"][0] == 430.11
