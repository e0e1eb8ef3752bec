"""A record of very many grid entries is refused in one line, by the command
and by the page's preview alike, before any product of bin counts is
formatted (Python formats no int of more than 4,300 digits)."""

from __future__ import annotations

import json
import subprocess
import sys
from pathlib import Path

import pytest

import get_data

ROOT = Path(__file__).resolve().parent.parent
POINT = "QX_D2_20DAS05A:LAC20CE101.PNT"


def many_entries(record: dict, count: int, bins: int) -> dict:
    entry = {"pointId": POINT, "max": "579.90", "min": "430.11", "number": str(bins), "LAY_CHECKED": True}
    return dict(record, smote_config=[entry] * count)


@pytest.mark.parametrize("count, bins, message", [
    (4_400, 10, "smote_config: the grid has 4,400 selected entries, whose bins give more than 1,000,000 cells"),
    (12_000, 2, "smote_config: the grid has 12,000 selected entries, whose bins give more than 1,000,000 cells"),
    (7, 10, "smote_config: the grid has 10 x 10 x 10 x 10 x 10 x 10 x 10 = 10,000,000 cells, more than 1,000,000"),
])
def test_a_grid_of_too_many_cells_is_one_short_line(example_record, count, bins, message):
    with pytest.raises(get_data.RecordError) as caught:
        get_data.grid_settings(many_entries(example_record, count, bins))
    assert str(caught.value) == message


def test_many_points_and_entries_are_looked_up_quickly(example_record):
    # 12,000 points and as many one-bin entries: a lookup per entry in the
    # point list would take seconds.
    points = [f"P{i}" for i in range(12_000)]
    record = dict(example_record, Train_Data=dict(example_record["Train_Data"], points=",".join(points)))
    record["smote_config"] = [
        {"pointId": p, "max": "1", "min": "0", "number": "1", "LAY_CHECKED": True} for p in points
    ]
    grid = get_data.grid_settings(record)
    assert grid.smote_index == list(range(12_000))
    record["smote_config"][-1]["pointId"] = ["not", "a", "name"]
    with pytest.raises(get_data.RecordError, match=r"^smote_config\[11999\]\.pointId: is not one of"):
        get_data.grid_settings(record)


@pytest.mark.slow
def test_the_command_refuses_it_in_one_line(tmp_path, example_record):
    path = tmp_path / "job.json"
    path.write_text(json.dumps(many_entries(example_record, 4_400, 10)))
    done = subprocess.run([sys.executable, "-m", "smote_cli.job", str(path)], capture_output=True, text=True,
                          cwd=tmp_path, timeout=120)
    assert done.returncode == 2
    assert done.stderr == (
        "smote-job: smote_config: the grid has 4,400 selected entries, whose bins give more than 1,000,000 cells\n"
    )


def test_the_page_preview_shows_the_message(tmp_path):
    pytest.importorskip("starlette")
    from smote_cli.serve.workspace import Edits, Workspace

    record = json.loads((ROOT / "examples" / "job.json").read_text())
    record["Train_Data"]["source"] = str(ROOT / "examples" / "export.csv")
    (tmp_path / "job.json").write_text(json.dumps(record))
    ws = Workspace(str(tmp_path / "job.json"))
    try:
        rows = many_entries(record, 12_000, 10)["smote_config"]
        answer = ws.preview(Edits.from_json({"smote_config": rows, "time": None, "interval": None, "conditon": None}))
    finally:
        ws.close()
    assert answer["ok"] is False
    assert answer["error"] == (
        "smote_config: the grid has 12,000 selected entries, whose bins give more than 1,000,000 cells"
    )
