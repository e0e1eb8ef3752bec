"""The shape that get_data and a job keep: the floors of the package, one
check of each kind per job, and the bin edges computed alike in Python and
in the module."""

from __future__ import annotations

import ast
import importlib
import sys
from pathlib import Path

import numpy as np
import pytest

import get_data
import smote
from cellgrid import bin_edges
from get_data import formats

PACKAGE = Path(get_data.__file__).parent
EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

# Bottom up; a module imports only from floors below its own.
FLOORS = [
    {"errors", "columns", "clock", "headroom", "uri"},
    {"formats", "condition", "arrow_columns"},
    {"record", "stamps"},
    {"csv_reading", "parquet_reading", "database", "example", "cleaning"},
    {"readers"},
    {"loading"},
    {"__init__"},
]
READERS = {"csv_reading", "parquet_reading", "database", "example", "readers", "stamps"}


def imports_of(name: str) -> set[str]:
    """The get_data modules that module ``name`` imports, lazily or not."""
    tree = ast.parse((PACKAGE / f"{name}.py").read_text())
    found = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            module = node.module or ""
            if node.level == 1:
                found |= {module} if module else {a.name for a in node.names}
            elif node.level == 0 and module.startswith("get_data"):
                found.add(module.partition(".")[2] or "__init__")
        elif isinstance(node, ast.Import):
            found |= {a.name.partition(".")[2] or "__init__" for a in node.names if a.name.startswith("get_data")}
    return found - {name}


def test_every_module_imports_only_from_the_floors_below():
    modules = {p.stem for p in PACKAGE.glob("*.py")}
    assert modules == set().union(*FLOORS), "a module is missing from the floors, or a floor names a module gone"
    floor = {m: i for i, ms in enumerate(FLOORS) for m in ms}
    wrong = [(m, i) for m in modules for i in imports_of(m) if floor[i] >= floor[m]]
    assert wrong == []


def test_the_record_knows_no_reader_and_the_readers_no_cleaning():
    def reached(name: str) -> set[str]:
        seen, todo = set(), [name]
        while todo:
            for i in imports_of(todo.pop()) - seen:
                seen.add(i)
                todo.append(i)
        return seen

    assert not reached("record") & READERS
    for reader in READERS:
        assert "cleaning" not in reached(reader), reader


# ---------------------------------------------------------------- one check of each kind per job


def test_one_job_checks_its_outputs_and_each_input_once(tmp_path, monkeypatch, capsys):
    from smote_cli import job, outputs

    distinct_calls, opened = [], []
    check_distinct, open_regular = outputs.check_distinct, formats.open_regular

    def counting_check(*args, **kwargs):
        distinct_calls.append(args)
        return check_distinct(*args, **kwargs)

    def counting_open(path, *args, **kwargs):
        opened.append(str(path))
        return open_regular(path, *args, **kwargs)

    monkeypatch.setattr(outputs, "check_distinct", counting_check)
    # Every module that took the check by name counts too (the readers are
    # loaded on a first read: loaded here first).
    importlib.import_module("get_data.csv_reading")
    importlib.import_module("get_data.parquet_reading")
    for module in [m for n, m in sys.modules.items() if n.split(".")[0] in ("get_data", "smote_cli")]:
        for attribute, value in vars(module).items():
            if value is open_regular:
                monkeypatch.setattr(module, attribute, counting_open)
    monkeypatch.delenv(get_data.SOURCE_ENV, raising=False)
    monkeypatch.chdir(tmp_path)
    status = job.main([str(EXAMPLES / "job.json"), "--out", "out.csv", "--seed", "1"])
    assert status == 0, capsys.readouterr().err
    assert len(distinct_calls) == 1
    assert sorted(opened) == sorted([str(EXAMPLES / "job.json"), str(EXAMPLES / "export.csv")])


# ---------------------------------------------------------------- the bin edges


EDGE_CASES = [
    (430.11, 579.9, 20),
    (0.1, 0.7, 3),
    (0.1, 0.3, 10),
    (1 / 3, 2 / 3, 9),
    (-1e-3, 7e5, 13),
    (-1e15, 1e15 + 2.0, 17),
    (1e-300, 1e300, 7),
    (-5e-324, 5e-324, 3),
    (2.0**53, 2.0**53 + 8, 7),
    (-0.0, 1.0, 2),
]


@pytest.mark.parametrize("low, high, bins", EDGE_CASES)
def test_bin_edges_are_those_of_the_module(monkeypatch, low, high, bins):
    # Rows in the first and the last bin, and a second gridded point; the
    # edges returned are those of the first.
    values = np.array([low, low, high, high] * 5)
    matrix = np.column_stack([values, np.tile([0.0, 1.0], 10), np.zeros(20)])
    edges = smote.smote(matrix, [0, 1], [bins, 3], [high, 1.0], [low, 0.0])[1]
    assert edges == bin_edges(low, high, bins)
    assert all(type(e) is float for e in edges)

    monkeypatch.setattr(smote, "clean_clean_data", lambda info, clean: (matrix,))
    entry = {"pointId": "a", "max": repr(high), "min": repr(low), "number": str(bins), "LAY_CHECKED": True}
    result = smote.smote_data({"Train_Data": {"points": "a,b,c"}, "smote_config": [entry]})
    assert result["break_points"] == bin_edges(low, high, bins)

