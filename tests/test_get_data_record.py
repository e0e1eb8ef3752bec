"""Reading the grid and number fields of a job record; what looks misspelled in it."""

import pytest

from cellgrid import bin_edges
from get_data import MAX_CELLS, RecordError, grid_settings, parse_job, record_warnings
from smote_cli import report
from smote_cli.report import cell_range


def grid(*entries, points="a,b"):
    return grid_settings({"Train_Data": {"points": points}, "smote_config": list(entries)})


def entry(number="5", checked=True, point="a", **extra):
    return {"pointId": point, "min": "0", "max": "1", "number": number, "LAY_CHECKED": checked, **extra}


@pytest.mark.parametrize("number", [5, 5.0, "5", "5.0", " 5 ", "5e0", "0.5e1"])
def test_a_bin_count_is_any_spelling_of_a_whole_number(number):
    assert grid(entry(number)).smote_num == [5]


@pytest.mark.parametrize(
    "number, problem",
    [(5.7, "must be a whole number"), ("5.7", "must be a whole number"), (True, "must be a whole number"),
     (float("inf"), "must be a whole number"), (float("nan"), "must be a whole number"),
     ("1_000", "must be a whole number"), ("0x10", "must be a whole number"), (None, "must be a whole number"),
     ([5], "must be a whole number"), (0, "must be at least 1"), ("-3", "must be at least 1"),
     (MAX_CELLS + 1, "must be at most 1,000,000"), (10**400, "must be at most 1,000,000")],
)
def test_a_bin_count_that_is_not_a_whole_number_in_range_is_refused(number, problem):
    with pytest.raises(RecordError, match=rf"^smote_config\[0\]\.number: {problem}"):
        grid(entry(number))


@pytest.mark.parametrize("checked, selected", [(True, [0]), (False, []), (1, [0]), (0, [])])
def test_lay_checked_is_true_or_false(checked, selected):
    entries = [entry(checked=checked), entry(point="b")]
    assert grid(*entries).smote_index == [*selected, 1]


@pytest.mark.parametrize("checked", ["false", "true", "", None, 2, [], {}])
def test_lay_checked_of_another_kind_is_refused(checked):
    with pytest.raises(RecordError, match=r"^smote_config\[0\]\.LAY_CHECKED: must be true or false"):
        grid(entry(checked=checked))


def test_the_grid_may_have_at_most_max_cells():
    assert grid(entry(1000), entry(1000, point="b")).smote_num == [1000, 1000]
    with pytest.raises(RecordError, match=r"^smote_config: the grid has 1000 x 1001 = 1,001,000 cells"):
        grid(entry(1000), entry(1001, point="b"))


@pytest.mark.parametrize(
    "field, value, expected",
    [("interval", 300000, 300000), ("interval", 300000.0, 300000), ("interval", "3e5", 300000),
     ("interval", 10**12, 10**12), ("dead_window", "12.0", 12), ("dead_window", 2, 2)],
)
def test_whole_numbers_of_train_data(field, value, expected):
    spec = parse_job({"Train_Data": {"points": "a", field: value}})
    assert {"interval": spec.interval_ms, "dead_window": spec.dead_window}[field] == expected


@pytest.mark.parametrize(
    "field, value, problem",
    [("interval", 10**12 + 1, "must be at most"), ("interval", 10**30, "must be at most"),
     ("interval", float("inf"), "must be a whole number"), ("interval", "1e400", "must be a whole number"),
     ("dead_window", 12.5, "must be a whole number"), ("dead_window", 1, "must be at least 2"),
     ("dead_window", "1_2", "must be a whole number"), ("source", "a\0b.csv", "a path cannot hold a NUL")],
)
def test_train_data_values_that_make_no_sense(field, value, problem):
    with pytest.raises(RecordError, match=rf"^Train_Data\.{field}: {problem}"):
        parse_job({"Train_Data": {"points": "a", field: value}})


@pytest.mark.parametrize(
    "record, warnings",
    [
        ({"Train_Data": {"points": "a", "Source": "x.csv"}},
         ["unknown key 'Train_Data.Source' is not read (did you mean 'Train_Data.source'?)"]),
        ({"condition": "[a] > 1"}, ["unknown key 'condition' is not read (did you mean 'conditon'?)"]),
        ({"Train_Data": {"intervall": 5, "colour": "red"}},
         ["unknown key 'Train_Data.intervall' is not read (did you mean 'Train_Data.interval'?)",
          "unknown key 'Train_Data.colour' is not read"]),
        ({"smote_config": [entry(), entry(Number="3", LAY_TABLE_INDEX=1, pointName="A")]},
         ["unknown key 'smote_config[1].Number' is not read (did you mean 'smote_config[1].number'?)"]),
        ({"Train_Data": {"points": "a"}, "Hyper_para": {}, "type": 1, "target_point": "a", "smote": True,
          "conditon": "", "smote_config": [entry()]}, []),
        ({"Train_Data": "not an object", "smote_config": 3}, []),
    ],
    ids=["case", "spelled right", "near and far", "in an entry", "all known", "odd shapes"],
)
def test_record_warnings(record, warnings):
    assert record_warnings(record) == warnings


def cell_range_from_all_edges(cell, s):
    """What the report showed when it built every edge of each point."""
    parts = []
    for i, b in enumerate(report._bins_of_cell(cell, s)):
        edges = bin_edges(s.min_value[i], s.max_value[i], s.smote_num[i])
        d = report._decimals(edges[1] - edges[0])
        last = b == s.smote_num[i]
        parts.append(f"[{edges[b - 1]:.{d}f}, {s.max_value[i] if last else edges[b]:.{d}f}{']' if last else ')'}")
    return " x ".join(parts)


@pytest.mark.parametrize("low, high, bins", [(430.11, 579.9, 20), (0.0, 1.0, 3), (-1e-3, 7e5, 13), (1.0, 1.0, 4),
                                             (0.1, 0.7, 3)])
def test_cell_range_gives_the_edges_of_bin_edges(low, high, bins):
    s = grid(entry(bins), entry(3, point="b"))
    s = type(s)(s.points, s.smote_index, s.smote_num, [high, 0.7], [low, 0.1])
    for cell in range(1, 3 * bins + 1):
        assert cell_range(cell, s) == cell_range_from_all_edges(cell, s)
