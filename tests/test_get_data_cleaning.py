"""The cleaning rules and the record fields that drive them."""

import numpy as np
import pytest

import get_data
from get_data import (
    DEFAULT_DEAD_WINDOW,
    MissingFieldError,
    MissingPointsError,
    RecordError,
    Table,
    TableSource,
    clean_clean_data,
    load,
)
from get_data.record import parse_timestamp

T0 = "2021-06-01 00:00:00"
MIN = 60_000


def at(minutes, base=T0):
    return parse_timestamp(base) + int(minutes * MIN)


def stamp(minutes):
    return np.datetime64(at(minutes), "ms")


def source(minutes, **columns):
    t = np.array([at(m) for m in minutes], dtype=np.int64)
    return TableSource(Table(t, {p: np.asarray(v, dtype=float) for p, v in columns.items()}), "fixture")


def record(points="A,B", condition=None, **train):
    info = {"Train_Data": {"points": points, **train}}
    if condition is not None:
        info["conditon"] = condition
    return info


def window(minutes_from, minutes_to):
    fmt = lambda m: str(stamp(m).astype("datetime64[s]")).replace("T", " ")  # noqa: E731
    return f"{fmt(minutes_from)},{fmt(minutes_to)}"


# ---------------------------------------------------------------- result form


def test_result_columns_follow_points_order():
    src = source([0, 1], A=[1, 2], B=[10, 20], C=[100, 200])
    data = load(record("C,A,C"), data=src)
    assert data.points == ["C", "A", "C"]
    assert data.matrix.tolist() == [[100, 1, 100], [200, 2, 200]]
    assert data.matrix.dtype == np.float64 and data.matrix.flags.c_contiguous
    assert data.timestamps.dtype == np.dtype("datetime64[ms]")
    assert data.timestamps.tolist() == [stamp(0).item(), stamp(1).item()]


def test_clean_clean_data_is_a_three_tuple_of_load(tmp_path):
    path = tmp_path / "x.csv"
    path.write_text("timestamp,A,B\n2021-06-01 00:00:00,1,2\n2021-06-01 00:01:00,3,4\n")
    result = clean_clean_data(record(source=str(path)), True)
    assert isinstance(result, tuple) and len(result) == 3
    matrix, stamps, points = result
    assert matrix.tolist() == [[1, 2], [3, 4]] and points == ["A", "B"] and len(stamps) == 2


def test_rows_are_sorted_by_time_when_cleaning():
    data = load(record("A"), data=source([5, 1, 3], A=[5, 1, 3]))
    assert data.matrix[:, 0].tolist() == [1, 3, 5]


# ---------------------------------------------------------------- time


def test_time_ranges_keep_both_ends():
    src = source([9, 10, 15, 20, 21, 29, 30, 31], A=range(8), B=range(8))
    info = record(time=f"{window(10, 20)};{window(30, 40)}")
    data = load(info, data=src)
    assert data.matrix[:, 0].tolist() == [1, 2, 3, 6, 7]
    assert data.dropped["time"] == 3 and data.rows_read == 8


def test_overlapping_ranges_do_not_duplicate_rows():
    src = source([0, 5, 10], A=[0, 5, 10], B=[0, 0, 0])
    info = record(time=f"{window(0, 6)};{window(4, 10)};{window(5, 5)}", interval=60_000)
    assert load(info, data=src).matrix[:, 0].tolist() == [0, 5, 10]


def test_without_clean_only_time_applies():
    src = source([0, 1, 2, 3], A=[np.nan, 99, 5, 5], B=[1, 1, 1, 1])
    info = record(
        time=window(0, 2),
        interval=600_000,
        limit="1,0",
        uplow="0,10;null,null",
        dead="1,1",
        dead_window=2,
        condition="this is not parsed",
    )
    data = load(info, clean=False, data=src)
    np.testing.assert_array_equal(data.matrix[:, 0], [np.nan, 99, 5])
    assert data.dropped == {"time": 1}


# ---------------------------------------------------------------- interval


def test_interval_takes_each_points_last_reading_from_range_start():
    # Grid of 5 minutes anchored at the range start (00:01:00).
    minutes = [0.5, 1, 2, 5.9, 6, 7, 16.5]
    src = source(minutes, A=[0, 1, 2, 3, 4, 5, 6], B=[0, 10, 20, np.nan, 40, np.nan, 60])
    info = record(time=window(1, 20), interval=300_000)
    data = load(info, data=src)
    assert data.timestamps.tolist() == [stamp(1).item(), stamp(6).item(), stamp(16).item()]
    assert data.matrix.tolist() == [[3, 20], [5, 40], [6, 60]]
    assert data.dropped["interval"] == 3  # six readings in range made three rows


@pytest.mark.parametrize(
    "interval, minutes, starts, last",
    [
        (5, [3, 4, 6, 12], [0, 5, 10], [2, 3, 4]),
        # 2021-06-01 00:00 lies 4 minutes past a multiple of 7 minutes since
        # 1970-01-01 00:00, so the grid does not start at midnight.
        (7, [2, 3, 9, 10], [-4, 3, 10], [1, 3, 4]),
    ],
    ids=["divides a day", "does not divide a day"],
)
def test_interval_without_ranges_counts_from_1970(interval, minutes, starts, last):
    src = source(minutes, A=[1, 2, 3, 4], B=[0, 0, 0, 0])
    data = load(record(interval=interval * MIN), data=src)
    assert data.timestamps.tolist() == [stamp(m).item() for m in starts]
    assert data.matrix[:, 0].tolist() == last


# ---------------------------------------------------------------- missing


def test_rows_missing_a_point_the_job_reads_are_dropped():
    src = source([0, 1, 2, 3], A=[1, np.nan, 3, 4], B=[1, 2, 3, 4], C=[1, 1, np.nan, 1])
    data = load(record(condition="[C] > 0"), data=src)
    assert data.matrix[:, 0].tolist() == [1, 4]
    assert data.dropped["missing"] == 2 and data.dropped["conditon"] == 0


# ---------------------------------------------------------------- limit


@pytest.mark.parametrize(
    "limit, uplow, kept",
    [
        ("1,0", "10,20;null,null", [10, 15, 20]),
        ("1,0", "10,20;5,6", [10, 15, 20]),  # B's pair is not applied: its flag is 0
        ("0,0", "10,20;null,null", [9.999, 10, 15, 20, 20.001]),
        ("1,0", "null,null;null,null", [9.999, 10, 15, 20, 20.001]),
        ("1,0", "null,20;null,null", [9.999, 10, 15, 20]),
        ("1,0", "10,null;null,null", [10, 15, 20, 20.001]),
        ("1,1", "10,20;0,1", [10, 20]),
        (" 1 , 0 ", " 10 , 20 ; null , NULL ", [10, 15, 20]),
    ],
)
def test_limits_are_inclusive_and_follow_flags(limit, uplow, kept):
    src = source(range(5), A=[9.999, 10, 15, 20, 20.001], B=[1, 0, 5, 1, 1])
    data = load(record(limit=limit, uplow=uplow), data=src)
    assert data.matrix[:, 0].tolist() == kept
    assert data.dropped["limit"] == 5 - len(kept)


# ---------------------------------------------------------------- dead


@pytest.mark.parametrize(
    "values, window_, kept",
    [
        ([1, 2, 2, 2, 3, 3, 4], 3, [1, 3, 3, 4]),
        ([1, 2, 2, 2, 3, 3, 4], 2, [1, 4]),
        ([5, 5, 5, 5, 5, 5, 5], 8, [5] * 7),
        ([5, 5, 5, 5, 5, 5, 5], 7, []),
    ],
)
def test_frozen_stretches_are_dropped(values, window_, kept):
    src = source(range(len(values)), A=values, B=np.arange(len(values)))
    info = record(dead="1,1", dead_window=window_, interval=60_000)
    assert load(info, data=src).matrix[:, 0].tolist() == kept


def test_frozen_stretch_needs_adjacent_intervals_and_a_flag():
    # minutes 0,1,2 and 4,5: an empty interval at 3 splits the run of 2.0s.
    src = source([0, 1, 2, 4, 5], A=[2, 2, 2, 2, 2], B=[7, 7, 7, 7, 7])
    gap = record(dead="1,0", dead_window=4, interval=60_000)
    assert load(gap, data=src).rows == 5
    unflagged = record(dead="0,0", dead_window=2, interval=60_000)
    assert load(unflagged, data=src).rows == 5
    flagged_b = record(dead="0,1", dead_window=3, interval=60_000)
    assert load(flagged_b, data=src).rows == 2


def test_frozen_run_is_judged_before_other_rules_remove_rows():
    # The middle row breaks the limit; the run of 3.0s around it is still frozen.
    src = source(range(5), A=[3, 3, 3, 3, 3], B=[0, 0, 99, 0, 0.5])
    info = record(dead="1,0", dead_window=5, limit="0,1", uplow="null,null;0,1")
    data = load(info, data=src)
    assert data.rows == 0
    assert data.dropped["limit"] == 1 and data.dropped["dead"] == 4


def test_default_dead_window():
    values = [1.0] * DEFAULT_DEAD_WINDOW + [2.0] * (DEFAULT_DEAD_WINDOW - 1) + [3.0]
    src = source(range(len(values)), A=values, B=np.arange(len(values)))
    data = load(record(dead="1,1"), data=src)
    assert data.matrix[:, 0].tolist() == [2.0] * (DEFAULT_DEAD_WINDOW - 1) + [3.0]


# ---------------------------------------------------------------- conditon


def test_condition_reads_points_outside_the_point_list():
    src = source(range(4), A=[1, 2, 3, 4], B=[0, 0, 0, 0], PUMP=[60, 10, 60, 60])
    data = load(record(condition="[PUMP] > 50 and\n[A] != 3\n"), data=src)
    assert data.matrix[:, 0].tolist() == [1, 4]
    assert data.points == ["A", "B"] and data.matrix.shape[1] == 2


def test_condition_point_absent_from_source():
    src = source(range(2), A=[1, 2], B=[0, 0])
    with pytest.raises(MissingPointsError) as info:
        load(record("A,B,Z", condition="[PUMP] > 1 or [A] > 0"), data=src)
    assert info.value.points == ["Z", "PUMP"]
    assert "'Z', 'PUMP'" in str(info.value)


@pytest.mark.parametrize("blank", ["", "  \n "])
def test_blank_condition_keeps_every_row(blank):
    src = source(range(3), A=[1, 2, 3], B=[0, 0, 0])
    assert load(record(condition=blank), data=src).rows == 3


# ---------------------------------------------------------------- counting


def test_each_row_is_counted_under_the_first_rule_that_drops_it():
    src = source(
        [0, 1, 2, 3, 4, 5, 6],
        A=[np.nan, 50, 50, 1, 1, 1, 2],
        B=[9, 9, 1, 1, 1, 1, 1],
    )
    info = record(
        time=window(1, 6), interval=60_000, limit="1,0", uplow="0,10;null,null",
        dead="1,0", dead_window=3, condition="[B] < 5",
    )
    data = load(info, data=src)
    assert list(data.dropped) == list(get_data.RULES)
    assert data.dropped == {
        "time": 1, "interval": 0, "missing": 0, "limit": 2, "dead": 3, "conditon": 0,
    }
    assert data.matrix[:, 0].tolist() == [2.0]


def test_rules_not_in_the_record_are_not_counted():
    data = load(record(), data=source(range(2), A=[1, 2], B=[3, 4]))
    assert data.dropped == {"missing": 0} and data.rows_read == 2


# ---------------------------------------------------------------- malformed fields


@pytest.mark.parametrize(
    "train, field, piece",
    [
        ({"time": "2021-06-01 00:00:00"}, "Train_Data.time", "2021-06-01 00:00:00"),
        ({"time": "2021-06-01 00:00:00,2021-13-01 00:00:00"}, "Train_Data.time",
         "2021-06-01 00:00:00,2021-13-01 00:00:00"),
        ({"time": "2021-06-02 00:00:00,2021-06-01 00:00:00"}, "Train_Data.time",
         "2021-06-02 00:00:00,2021-06-01 00:00:00"),
        ({"time": "2021-06-01 00:00:00,2021-06-02 00:00:00;"}, "Train_Data.time", ""),
        ({"time": "yesterday,today"}, "Train_Data.time", "yesterday,today"),
        ({"time": ["2021-06-01 00:00:00"]}, "Train_Data.time", None),
        ({"interval": "5 min"}, "Train_Data.interval", "5 min"),
        ({"interval": 0}, "Train_Data.interval", 0),
        ({"interval": 1.5}, "Train_Data.interval", 1.5),
        ({"interval": True}, "Train_Data.interval", True),
        ({"dead": "1,1,1"}, "Train_Data.dead", "1,1,1"),
        ({"dead": "1,yes"}, "Train_Data.dead", "yes"),
        ({"dead": "1,1", "dead_window": 1}, "Train_Data.dead_window", 1),
        ({"limit": "1", "uplow": "1,2;3,4"}, "Train_Data.limit", "1"),
        ({"limit": "1,0", "uplow": "1,2"}, "Train_Data.uplow", "1,2"),
        ({"limit": "1,0", "uplow": "1,two;null,null"}, "Train_Data.uplow", "1,two"),
        ({"limit": "1,0", "uplow": "5,1;null,null"}, "Train_Data.uplow", "5,1"),
        ({"limit": "1,0", "uplow": "1;null,null"}, "Train_Data.uplow", "1"),
        ({"limit": "1,0", "uplow": "nan,1;null,null"}, "Train_Data.uplow", "nan,1"),
        ({"points": ["A", "B"]}, "Train_Data.points", None),
        ({"source": ""}, "Train_Data.source", ""),
    ],
)
def test_malformed_fields_name_field_and_piece(train, field, piece):
    info = record(**train)
    with pytest.raises(RecordError) as err:
        load(info, data=source(range(2), A=[1, 2], B=[3, 4]))
    assert isinstance(err.value, ValueError)
    assert err.value.field == field and err.value.piece == piece
    assert field in str(err.value)


@pytest.mark.parametrize(
    "info, field",
    [
        ({}, "Train_Data"),
        ({"Train_Data": {}}, "Train_Data.points"),
        (record(limit="1,0"), "Train_Data.uplow"),
    ],
)
def test_missing_fields_are_key_errors_too(info, field):
    with pytest.raises(MissingFieldError) as err:
        load(info, data=source(range(2), A=[1, 2], B=[3, 4]))
    assert isinstance(err.value, KeyError) and isinstance(err.value, ValueError)
    assert str(err.value) == f"{field}: missing from the job record"


def test_limit_flags_zero_need_no_uplow():
    data = load(record(limit="0,0"), data=source(range(2), A=[1, 2], B=[3, 4]))
    assert data.rows == 2
