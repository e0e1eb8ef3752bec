"""The rules that judge gridded rows, run on consecutive parts of the gridded
table (get_data.Judge): each part judged on its own after the exchange of
its edges gives the one-machine cleaning, bit for bit, and its counts."""

import dataclasses

import numpy as np
import pytest

import get_data
from get_data import Gridded, Judge, Table, clean_matrix, grid_table
from get_data.record import parse_timestamp

T0 = parse_timestamp("2021-06-01 00:00:00")
MIN = 60_000


def _text(minute):
    return str(np.datetime64(T0 + minute * MIN, "ms").astype("datetime64[s]")).replace("T", " ")


def _readings():
    """Minutes 0 to 49 (none at minute 20; two readings in minute 5), with
    point A's stretches: 10 equal (0-9), 3 (10-12), exactly 4 (13-16), 3 and 2
    either side of the gap at 20, 4.0 broken by a missing reading (23-26),
    8 to the first range's end (27-34) and 3 after it (35-37); point B a
    stretch of 10 (40-49), a limit broken inside A's stretch (30) and two
    readings the condition drops (2, inside a stretch, and 11)."""
    minutes = [m for m in range(50) if m != 20]
    minutes.insert(6, 5.5)
    a = {m: v for ms, v in (((range(0, 10)), 5.0), (range(10, 13), 1.0), (range(13, 17), 2.0),
                            (range(17, 23), 3.0), (range(23, 27), 4.0), (range(27, 38), 6.0))
         for m in ms}
    a[25] = np.nan
    values_a = [a.get(int(m), float(m)) for m in minutes]
    b = {m: float(m) for m in range(50)}
    b.update({30: 500.0, 2: 7.5, 11: 7.5, **{m: 7.0 for m in range(40, 50)}})
    values_b = [b[int(m)] for m in minutes]
    t = np.array([T0 + int(m * MIN) for m in minutes], dtype=np.int64)
    return Table(t, {"A": np.array(values_a), "B": np.array(values_b)})


def _record(interval, ranges, window):
    train = {"points": "A,B", "dead": "1,1", "dead_window": window, "limit": "0,1", "uplow": "null,null;0,100"}
    if interval:
        train["interval"] = MIN
    if ranges:
        train["time"] = f"{_text(0)},{_text(34)};{_text(35)},{_text(49)}"
    return {"Train_Data": train, "conditon": "[B] != 7.5"}


def _in_parts(info, table, bounds):
    """``table`` gridded whole, cut at ``bounds`` (row offsets, from 0 to the
    end), each part judged on its own after the exchange of the edges."""
    spec = get_data.parse_job(info)
    points = list(spec.points)
    grid, carry = grid_table(table, spec, True, points)
    parts = [Gridded(grid.timestamps[a:b].copy(), grid.number[a:b].copy(), grid.which[a:b].copy(),
                     grid.values[a:b].copy()) for a, b in zip(bounds, bounds[1:], strict=False)]
    judge = Judge(spec, True, points)
    reaches = judge.reaches([judge.edges(p) for p in parts])
    judged = [judge.judge(p, r) for p, r in zip(parts, reaches, strict=True)]
    cleaned = judge.cleaned(carry, [v for _, _, v in judged])
    cleaned.timestamps = np.concatenate([t for _, t, _ in judged])
    return np.concatenate([m for m, _, _ in judged]), cleaned, grid.timestamps.shape[0]


def _assert_same(got, want):
    (m, cleaned), (m1, cleaned1) = got, want
    assert m.tobytes() == m1.tobytes() and m.shape == m1.shape
    assert dataclasses.asdict(cleaned).keys() == dataclasses.asdict(cleaned1).keys()
    for f in dataclasses.fields(cleaned):
        a, b = getattr(cleaned, f.name), getattr(cleaned1, f.name)
        assert (a.tolist() if isinstance(a, np.ndarray) else a) == (b.tolist() if isinstance(b, np.ndarray) else b)
        if f.name == "dropped":
            assert list(a) == list(b)  # the rules in their order


def _cuts(n, sizes):
    bounds, i, at = [0], 0, 0
    while at < n:
        at = min(n, at + sizes[i % len(sizes)])
        bounds.append(at)
        i += 1
    return bounds


VARIANTS = [(True, True), (True, False), (False, True)]


@pytest.mark.parametrize("window", [4, 2, 11])
@pytest.mark.parametrize(("interval", "ranges"), VARIANTS, ids=["interval+ranges", "interval", "ranges"])
def test_parts_of_any_size_judge_as_the_whole_table(interval, ranges, window):
    info, table = _record(interval, ranges, window), _readings()
    spec = get_data.parse_job(info)
    whole = clean_matrix(table, spec, True, list(spec.points))
    # 11: only A's 8 + 3 across the first range's end, and without the interval its 11 rows at the start.
    assert whole[1].dropped["limit"] and bool(whole[1].dropped["dead"]) != (window == 11 and ranges and interval)
    n = grid_table(table, spec, True, list(spec.points))[0].timestamps.shape[0]
    splits = [_cuts(n, s) for s in ([1], [2], [3], [7], [1, 2, 3, 7], [n])]
    # One cut at each place, and an empty part at each place.
    splits += [[0, k, n] for k in range(1, n)] + [[0, k, k, n] for k in range(0, n + 1, 5)]
    for bounds in splits:
        got = _in_parts(info, table, bounds)
        _assert_same(got[:2], whole)


def test_the_counts_see_the_stretches_across_parts():
    # What the table holds, so the differential test above crosses every case.
    info = _record(True, True, 4)
    spec = get_data.parse_job(info)
    matrix, cleaned = clean_matrix(_readings(), spec, True, list(spec.points))
    kept = set(((cleaned.timestamps - T0) // MIN).tolist())
    assert not kept & set(range(0, 10)) and not kept & set(range(13, 17))  # 10 and exactly 4: frozen
    assert {10, 12, 17, 18, 19, 21, 22, 23, 24, 26, 35, 36, 37} <= kept  # 3, gap, missing reading, range end
    assert 11 not in kept and 25 not in kept and 30 not in kept
    assert cleaned.dropped == {"time": 0, "interval": 1, "missing": 1, "limit": 1, "dead": 31, "conditon": 1}
    assert cleaned.missing == {"A": 1, "B": 0} and cleaned.judged == 49


def test_a_stretch_exactly_the_window_long_split_at_each_place():
    # 4 equal readings between others, in parts of 1 row, and cut at each place.
    t = np.arange(12, dtype=np.int64) * MIN + T0
    a = np.array([0, 1, 2, 9, 9, 9, 9, 3, 4, 5, 6, 7], dtype=float)
    table = Table(t, {"A": a, "B": np.arange(12.0)})
    for window, frozen in ((4, True), (5, False)):
        info = {"Train_Data": {"points": "A,B", "dead": "1,0", "dead_window": window, "interval": MIN}}
        spec = get_data.parse_job(info)
        whole = clean_matrix(table, spec, True, list(spec.points))
        assert whole[1].dropped["dead"] == (4 if frozen else 0)
        for bounds in [_cuts(12, [1]), *([0, k, 12] for k in range(1, 12)), [0, 3, 4, 5, 6, 7, 12]]:
            _assert_same(_in_parts(info, table, bounds)[:2], whole)


def test_no_part_and_empty_parts_count_as_no_rows():
    info = _record(True, True, 4)
    spec = get_data.parse_job(info)
    judge = Judge(spec, True, list(spec.points))
    empty = Gridded(np.empty(0, np.int64), np.empty(0, np.int64), np.empty(0, np.int64), np.empty((0, 2)))
    reach = judge.reaches([judge.edges(empty)])
    m, t, verdict = judge.judge(empty, reach[0])
    carry = get_data.Carry(rows_read=3, kept=0)
    got = judge.cleaned(carry, [verdict])
    assert m.shape == (0, 2) and verdict.rows == 0
    assert got.dropped == {"time": 3, "interval": 0, "missing": 0, "limit": 0, "dead": 0, "conditon": 0}
    assert judge.cleaned(carry, []).dropped == got.dropped
