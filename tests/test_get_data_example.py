"""The example job record and the example plant it runs on."""

import csv
import json
from pathlib import Path

import numpy as np
import pytest

import cellgrid
import get_data
from conftest import EXAMPLE_TEXT
from get_data import EXAMPLE_RECORD_TEXT, example_plant, example_record, load
from get_data.csv_reading import CsvSource
from get_data.example import PLANT_POINTS
from smote_cli.writers import write_wide_csv

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
CURRENT = "QX_D2_20DAS05A:LAC20CE101.PNT"


@pytest.fixture(scope="module")
def example_data():
    return load(example_record())


def test_record_text_is_the_compact_example():
    text = EXAMPLE_RECORD_TEXT
    assert text == EXAMPLE_TEXT  # the text the module carries too
    assert len(text) == 1326 and text.isascii()
    assert text.count("\n") == 2 and not text.endswith("\n")
    assert '"LAY_CHECKED":true}],\n"target_point"' in text
    assert '"target_point":"QX_D2_20DAS05A:LAC20CE101.PNT",\n"smote":true}' in text
    compact = json.dumps(json.loads(text), separators=(",", ":"))
    assert text.replace("\n", "") == compact


def test_record_decodes_to_the_example_job():
    info = json.loads(EXAMPLE_RECORD_TEXT)
    assert list(info) == ["Train_Data", "Hyper_para", "type", "conditon", "smote_config", "target_point", "smote"]
    train = info["Train_Data"]
    assert list(train) == ["time", "points", "interval", "dead", "limit", "uplow"]
    assert train["time"].split(";")[0] == "2020-01-02 11:30:25,2020-01-08 05:49:44"
    assert train["time"].split(";")[5] == "2020-04-02 08:26:39,2020-04-12 03:55:13"
    points = train["points"].split(",")
    assert len(points) == 13 and points[2] == CURRENT and points[12] == "QX_D2_20FW:FW_CAL_R2_RO03"
    assert train["interval"] == 300000 and type(train["interval"]) is int
    assert train["dead"] == ",".join(["1"] * 13)
    assert train["limit"] == "0,1,1,1,0,0,0,0,0,0,0,0,0"
    assert train["uplow"].split(";")[:4] == ["null,null", "10,25", "430,700", "3000,6000"]
    assert info["Hyper_para"] == {"percent": 0.98955} and info["type"] == "PCA"
    assert info["conditon"] == (
        "[QX_D2_20DAS05A:LAC20CE101.PNT]>50 and \n[QX_D2_20DAS05A:LAC10CE101.PNT]<50 and \n"
        "[QX_D2_20DAS05A:LAC30CE101.PNT]<50 and \n[QX_D2_20DAS05A:LAC30CE102.PNT]<50  and\n"
        "[QX_D2_20MCS12A:MCS01FU101.PNT]>295\n"
    )
    assert info["smote_config"] == [
        {"pointId": CURRENT, "max": "579.90", "min": "430.11", "number": "20", "LAY_CHECKED": True}
    ]
    assert info["target_point"] == CURRENT and info["smote"] is True


def test_example_record_is_a_fresh_copy():
    first = example_record()
    first["Train_Data"]["points"] = "changed"
    assert example_record()["Train_Data"]["points"] != "changed"


def test_plant_is_deterministic_and_leaves_numpy_global_state_alone():
    np.random.seed(7)
    before = np.random.get_state()[1].copy()
    a, b = example_plant(), example_plant()
    assert np.array_equal(np.random.get_state()[1], before)
    assert list(a.columns) == list(PLANT_POINTS) and len(PLANT_POINTS) == 17
    np.testing.assert_array_equal(a.timestamps, b.timestamps)
    for p in PLANT_POINTS:
        np.testing.assert_array_equal(a.columns[p], b.columns[p])


def test_every_rule_removes_something_on_the_example(example_data):
    assert list(example_data.dropped) == list(get_data.RULES)
    assert all(count > 0 for count in example_data.dropped.values()), example_data.dropped
    assert 1_000 <= example_data.rows <= 15_000
    assert example_data.source == "the built-in example plant"


def test_gridded_point_is_spread_unevenly(example_data):
    v = example_data.matrix[:, 2]
    assert ((v >= 430) & (v <= 700)).all()  # the point's limit held
    inside = (v >= 430.11) & (v <= 579.9)
    assert 0 < (~inside).sum() < inside.sum() / 2
    grid = get_data.grid_settings(example_record())
    counts = np.bincount(cellgrid.cell_numbers(example_data.matrix, *grid.smote_args).cells, minlength=21)[1:]
    full = counts[counts >= 10]
    assert len(full) >= 5 and len(set(full.tolist())) == len(full)
    assert ((counts > 0) & (counts < 10)).sum() >= 1


def test_example_condition_and_limits_hold_after_cleaning():
    info = example_record()
    info["Train_Data"]["points"] += ",QX_D2_20DAS05A:LAC10CE101.PNT,QX_D2_20MCS12A:MCS01FU101.PNT"
    info["Train_Data"]["dead"] += ",0,0"
    info["Train_Data"]["limit"] += ",0,0"
    info["Train_Data"]["uplow"] += ";null,null;null,null"
    m = load(info).matrix
    assert (m[:, 2] > 50).all() and (m[:, 13] < 50).all() and (m[:, 14] > 295).all()
    assert ((m[:, 1] >= 10) & (m[:, 1] <= 25)).all() and ((m[:, 3] >= 3000) & (m[:, 3] <= 6000)).all()


def test_plant_round_trips_through_a_wide_csv_export(tmp_path, example_data):
    path = tmp_path / "plant.csv"
    with open(path, "w", newline="") as f:
        write_wide_csv(f, example_plant())
    data = load(example_record(), data=path)
    np.testing.assert_array_equal(data.matrix, example_data.matrix)
    np.testing.assert_array_equal(data.timestamps, example_data.timestamps)
    assert data.dropped == example_data.dropped and data.rows_read == example_data.rows_read


def test_shipped_export_is_a_slice_of_the_plant():
    path = EXAMPLES / "export.csv"
    with open(path, newline="") as f:
        header = next(csv.reader(f))[1:]
    table = CsvSource(path).read(header)
    plant = example_plant()
    at = np.searchsorted(plant.timestamps, table.timestamps)
    np.testing.assert_array_equal(plant.timestamps[at], table.timestamps)
    for p in header:
        np.testing.assert_array_equal(plant.columns[p][at], table.columns[p])
