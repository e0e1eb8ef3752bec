"""``smote-job --report FILE.json`` and a batch job's ``NAME.report.json``:
every occupied cell with its bins, value range and rows, the cleaning's
counts, the missing share per point, the warnings, the masked source, the
seed and the version; each real report holds to the JSON Schema that
``docs/data.md`` gives."""

from __future__ import annotations

import importlib.metadata
import json
import os
import re
from pathlib import Path

import numpy as np
import pytest

import cellgrid
import get_data
import pg_cluster
from smote_cli import job
from smote_cli.batch import job_seed
from smote_cli.run import run_balancing

jsonschema = pytest.importorskip("jsonschema")

ROOT = Path(__file__).resolve().parent.parent
RECORD = ROOT / "examples" / "job.json"


def documented_schema() -> dict:
    """The JSON Schema in docs/data.md, section "The report"."""
    text = (ROOT / "docs" / "data.md").read_text()
    section = text[text.index("### The report"):]
    return json.loads(re.search(r"```json\n(.*?)\n```", section, re.S).group(1))


VALIDATOR = jsonschema.Draft202012Validator(documented_schema())


@pytest.fixture
def smote_job(capsys, monkeypatch):
    monkeypatch.delenv(get_data.SOURCE_ENV, raising=False)

    def call(*args):
        status = job.main([str(a) for a in args])
        out = capsys.readouterr()
        return status, out.out, out.err

    return call


@pytest.fixture
def grid_2d(tmp_path):
    """The example job on a grid of two points, 7 x 5 bins: many cells stay empty."""
    record = json.loads(RECORD.read_text())
    record["Train_Data"]["source"] = str(ROOT / "examples" / "export.csv")
    record["smote_config"][0]["number"] = 7
    record["smote_config"].append({"pointId": "QX_D2_20MCS07A:LAB40CF101.PNT", "min": 900, "max": 1800,
                                   "number": 5, "LAY_CHECKED": True})
    record["Train_Data"]["colour"] = "blue"  # warned about: not read
    path = tmp_path / "grid.json"
    path.write_text(json.dumps(record))
    return path


def valid(report: dict) -> dict:
    VALIDATOR.validate(report)
    return report


def test_the_schema_is_a_json_schema():
    jsonschema.Draft202012Validator.check_schema(documented_schema())


def test_each_cell_is_named_with_its_range_and_rows(smote_job, grid_2d, tmp_path):
    status, out, err = smote_job(grid_2d, "--seed", 5, "--report", tmp_path / "r.json", "--json")
    assert status == 0
    report = valid(json.loads((tmp_path / "r.json").read_text()))
    result = json.loads(out)  # --json as it was: counts without their cells
    assert set(result) == {"original_data_num", "smote_data_num", "break_points"}
    cells = report["cells"]
    assert [c["before"] for c in cells] == result["original_data_num"]
    assert [c["after"] for c in cells] == result["smote_data_num"]
    assert all(c["growth"] == c["after"] / c["before"] for c in cells)
    assert [c["cell"] for c in cells] == [(b1 - 1) * 5 + b2 for b1, b2 in (c["bins"] for c in cells)]
    assert len(cells) < 35 and report["grid"] == [
        {"point": "QX_D2_20DAS05A:LAC20CE101.PNT", "column": 0, "bins": 7, "min": 440.0, "max": 580.0},
        {"point": "QX_D2_20MCS07A:LAB40CF101.PNT", "column": 4, "bins": 5, "min": 900.0, "max": 1800.0},
    ]

    # Every real row of a cell lies in the cell's range on each point.
    run = run_balancing(str(grid_2d), seed=5)
    placed = run.placement
    matrix = run.data.matrix[placed.inside]
    for c in cells:
        rows = matrix[placed.cells == c["cell"]]
        assert len(rows) == c["before"]
        for r, column in zip(c["range"], (0, 4), strict=True):
            values = rows[:, column]
            assert (values >= r["low"]).all()
            assert (values <= r["high"]).all() if r["high_inside"] else (values < r["high"]).all()
    ranges = {(c["cell"], r["point"]): (r["low"], r["high"]) for c in cells for r in c["range"]}
    first = next(c for c in cells if c["bins"][0] == 1)
    assert ranges[first["cell"], "QX_D2_20DAS05A:LAC20CE101.PNT"] == (440.0, cellgrid.edge(440.0, 580.0, 7, 1))

    rows = report["rows"]
    assert rows["inside"] == sum(result["original_data_num"])
    assert rows["balanced"] == rows["outside"] + sum(result["smote_data_num"]) == len(run.balanced)
    assert rows["synthetic"] == rows["balanced"] - rows["outside"] - rows["inside"]
    assert rows["dropped"] == run.data.dropped and rows["read"] == run.data.rows_read
    assert report["seed"] == 5 and report["timezone"] is None and report["record"] == str(grid_2d)
    assert report["version"] == importlib.metadata.version("smote")
    # The warnings of stderr, without the command's prefix.
    assert report["warnings"] == [line.removeprefix("smote-job: warning: ") for line in err.splitlines()]
    assert report["warnings"] and "Train_Data.colour" in report["warnings"][0]


def test_the_missing_share_is_of_the_rows_the_missing_rule_judged(smote_job, tmp_path):
    # The example plant: 24 rows dropped by missing readings.
    status, out, _ = smote_job("--report", "-")
    assert status == 0
    report = valid(json.loads(out))
    rows, missing = report["rows"], report["missing"]
    judged = rows["read"] - rows["dropped"]["time"] - rows["dropped"]["interval"]
    assert rows["dropped"]["missing"] == 24
    assert [m["point"] for m in missing] == get_data.parse_job(get_data.example_record()).read_points
    assert max(m["rows"] for m in missing) <= 24 <= sum(m["rows"] for m in missing)
    assert all(m["share"] == m["rows"] / judged for m in missing)
    assert report["record"] is None and report["source"] == "the built-in example plant"
    assert report["seed"] is None


def test_a_zoned_job_names_its_zone(smote_job, tmp_path):
    record = json.loads(RECORD.read_text())
    record["Train_Data"].update(source=str(ROOT / "examples" / "export.csv"), timezone="Europe/Berlin")
    (tmp_path / "job.json").write_text(json.dumps(record))
    assert smote_job(tmp_path / "job.json", "--report", tmp_path / "r.json")[0] == 0
    assert valid(json.loads((tmp_path / "r.json").read_text()))["timezone"] == "Europe/Berlin"


def test_a_batch_job_writes_what_a_single_run_writes(smote_job, grid_2d, tmp_path):
    status, _, _ = smote_job(grid_2d, "--out-dir", tmp_path / "out", "--seed", 3)
    assert status == 0
    written = (tmp_path / "out" / "grid.report.json").read_text()
    valid(json.loads(written))
    status, _, _ = smote_job(grid_2d, "--seed", job_seed(3, "grid"), "--report", tmp_path / "single.json")
    assert status == 0 and written == (tmp_path / "single.json").read_text()


@pytest.mark.parametrize("args, message", [
    (["{record}", "--report", "{record}"],
     "--report {record}: that is the job record; write the output to another file"),
    (["{record}", "--report", "-", "--out", "-"], "--out - and --report - both write to standard output"),
    (["{record}", "{record}", "--out-dir", "out", "--report", "r.json"],
     "--report writes the output of one job; a batch writes into --out-dir"),
    (["--example-data", "plant.csv", "--report", "r.json"], "--example-data takes no record and no other options"),
    (["{record}", "--report", "no/such/r.json"], "no/such/r.json: cannot write there (no such directory)"),
])
def test_the_report_is_checked_as_the_other_outputs(smote_job, tmp_path, monkeypatch, args, message):
    monkeypatch.chdir(tmp_path)
    record = tmp_path / "job.json"
    record.write_text(RECORD.read_text().replace('"export.csv"', json.dumps(str(ROOT / "examples" / "export.csv"))))
    status, out, err = smote_job(*(a.format(record=record) for a in args))
    assert (status, out, err) == (2, "", f"smote-job: {message.format(record=record)}\n")
    assert sorted(os.listdir(tmp_path)) == ["job.json"]


def test_a_failed_job_leaves_no_report(smote_job, tmp_path):
    report = tmp_path / "r.json"
    status, _, err = smote_job(RECORD, "--data", tmp_path / "missing.csv", "--report", report)
    assert status == 2 and "missing.csv" in err and not report.exists()


def test_the_source_is_shown_without_its_password(smote_job, tmp_path, monkeypatch):
    pytest.importorskip("adbc_driver_postgresql")
    pg_cluster.skip_unless_available()
    from get_data.uri import parse_uri
    from smote_cli import writers

    for name in ("PGPASSWORD", "PGPASSFILE"):
        monkeypatch.delenv(name, raising=False)
    with pg_cluster.cluster() as cluster:
        uri = cluster.uri(table="plant")
        writers.write_database(parse_uri(uri), get_data.example_plant(), "wide")
        status, _, _ = smote_job("--data", uri, "--report", tmp_path / "r.json")
    assert status == 0
    text = (tmp_path / "r.json").read_text()
    report = valid(json.loads(text))
    assert pg_cluster.PASSWORD not in text
    assert report["source"].startswith(f"postgresql://{pg_cluster.USER}:***@127.0.0.1:")
    assert np.isclose(sum(c["after"] for c in report["cells"]) + report["rows"]["outside"],
                      report["rows"]["balanced"])
