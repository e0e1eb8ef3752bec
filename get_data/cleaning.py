"""Turning a table of raw readings into the sample matrix of a job.

The rules run in this order (see docs/data.md for the reasons):

1. ``time``      keep the readings inside any of the record's time ranges;
2. ``interval``  put the readings on the record's time grid, one row per
                 interval holding each point's last reading in it;
3. ``missing``   drop the rows where a point that the job reads has no reading;
4. ``limit``     drop the rows where a limited point lies outside its bounds;
5. ``dead``      drop the stretches where a flagged point's reading is frozen;
6. ``conditon``  keep the rows for which the record's condition holds.

Rules 3 to 6 each judge every row of the gridded table on its own, so their
result does not depend on their order; the order only decides which rule a
row is counted under when several would drop it (the first one does). The
frozen-reading test in particular looks at the complete gridded series, so a
row dropped by another rule never joins two stretches into one.
"""

from __future__ import annotations

import os
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass
from typing import TypeVar

import numpy as np
import numpy.typing as npt

from .columns import Columns, Positions, Rows, as_columns
from .condition import evaluate_condition
from .record import JobSpec, Limit
from .sources import Table

__all__ = ["RULES", "Cleaned", "merge_ranges", "clean_table", "clean_matrix"]

_T = TypeVar("_T")
FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
BoolArray = npt.NDArray[np.bool_]

#: The cleaning rules, in the order in which they are applied and counted.
RULES = ("time", "interval", "missing", "limit", "dead", "conditon")


@dataclass
class Cleaned:
    """A cleaned table: its rows, and how many rows each rule took away."""

    timestamps: IntArray
    columns: dict[str, FloatArray]
    rows_read: int
    #: Rows removed by each rule applied, in :data:`RULES` order. For
    #: ``interval`` it is the number of readings merged into other rows.
    dropped: dict[str, int]


def merge_ranges(ranges: list[tuple[int, int]]) -> list[tuple[int, int]]:
    """Sorted, disjoint ranges covering the same instants (overlaps joined)."""
    merged: list[tuple[int, int]] = []
    for start, end in sorted(ranges):
        if merged and start <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end))
        else:
            merged.append((start, end))
    return merged


def _range_of(timestamps: IntArray, ranges: list[tuple[int, int]]) -> IntArray:
    """Index of the merged range holding each timestamp, or -1."""
    starts = np.array([r[0] for r in ranges], dtype=np.int64)
    ends = np.array([r[1] for r in ranges], dtype=np.int64)
    which = np.searchsorted(starts, timestamps, side="right") - 1
    inside = which >= 0
    inside[inside] = timestamps[inside] <= ends[which[inside]]
    return np.where(inside, which, -1).astype(np.int64)


def _last_per_slot(columns: Columns, point: str, first: IntArray, last: IntArray) -> FloatArray:
    """Per slot, the last reading of ``point`` in it; slot k holds the rows
    ``first[k]`` to ``last[k]``."""
    present = columns.present(point)
    # For each row, the last row up to it with a reading (-1 before any);
    # 32 bits where they do, as a smaller array is quicker to make.
    latest: Positions = np.arange(present.shape[0], dtype=np.int32 if present.shape[0] < 2**31 else np.int64)
    latest[~present] = -1
    np.maximum.accumulate(latest, out=latest)
    at = latest[last]
    found = at >= first
    out = np.full(last.shape[0], np.nan)
    out[found] = columns.take(point, at[found])
    return out


def _frozen(values: FloatArray, follows: BoolArray, window: int) -> BoolArray:
    """Rows inside a stretch of at least ``window`` equal consecutive readings.

    ``follows[i]`` tells whether row i is the sample right after row i - 1.
    """
    n = values.shape[0]
    if window <= 1:
        return np.ones(n, dtype=bool)
    if n < 2:
        return np.zeros(n, dtype=bool)
    same = values[1:] == values[:-1]
    same &= follows[1:]
    # The rows that repeat the row before, and their runs: a run of repeats
    # from row a to row b is the stretch of rows a - 1 to b. Repeats are few
    # in most series, so this works on small arrays.
    repeats = np.flatnonzero(same) + 1
    breaks = np.flatnonzero(np.diff(repeats) != 1)
    first = repeats[np.concatenate(([0], breaks + 1))] - 1 if repeats.size else repeats
    end = repeats[np.append(breaks, repeats.size - 1)] + 1 if repeats.size else repeats
    long = end - first >= window
    bounds = np.empty(2 * int(long.sum()) + 2, dtype=np.int64)
    bounds[0], bounds[-1] = 0, n
    bounds[1:-1:2], bounds[2:-1:2] = first[long], end[long]
    inside = np.zeros(bounds.shape[0] - 1, dtype=bool)
    inside[1::2] = True
    return np.repeat(inside, np.diff(bounds))


# Columns shorter than this are worked on one after another.
_THREADED_ROWS = 1 << 16


def _map(work: Callable[[str], _T], names: list[str], rows: int) -> list[_T]:
    """``work`` on each point, on threads when ``rows`` is large (numpy's and
    pyarrow's gathers release the GIL; copying is bound by first touches of
    new memory)."""
    if len(names) < 2 or rows < _THREADED_ROWS:
        return [work(p) for p in names]
    with ThreadPoolExecutor(min(len(names), 8, os.cpu_count() or 1)) as pool:
        return list(pool.map(work, names))


def clean_table(table: Table, spec: JobSpec, clean: bool) -> Cleaned:
    """Apply ``time`` (always) and, when ``clean`` is true, the other rules."""
    kept = _clean(table, spec, clean)
    columns = {p: kept.columns[p] for p in kept.columns}
    return Cleaned(kept.timestamps, columns, kept.rows_read, kept.dropped)


def clean_matrix(
    table: Table, spec: JobSpec, clean: bool, points: list[str]
) -> tuple[FloatArray, Cleaned]:
    """As :func:`clean_table`, and the cleaned readings of ``points`` as one
    C-contiguous matrix, one column per point; the returned ``Cleaned`` holds
    no columns.

    The kept rows are gathered straight into the matrix.
    """
    kept = _clean(table, spec, clean)
    matrix = np.empty((kept.timestamps.shape[0], len(points)))
    for j, p in enumerate(points):
        matrix[:, j] = kept.columns.whole(p)
    return matrix, Cleaned(kept.timestamps, {}, kept.rows_read, kept.dropped)


@dataclass
class _Kept:
    """The cleaning's result before its columns are read."""

    timestamps: IntArray
    columns: Rows
    rows_read: int
    dropped: dict[str, int]


def _clean(table: Table, spec: JobSpec, clean: bool) -> _Kept:
    rows_read = len(table)
    timestamps = table.timestamps
    columns = Rows(as_columns(table.columns), None)
    dropped: dict[str, int] = {}
    ranges = merge_ranges(spec.ranges) if spec.ranges is not None else None

    if not clean:
        if ranges is not None:
            keep = _range_of(timestamps, ranges) >= 0
            dropped["time"] = int(rows_read - keep.sum())
            at = np.flatnonzero(keep)
            timestamps, columns = timestamps.take(at), columns.select(at)
        return _Kept(timestamps, columns, rows_read, dropped)

    # Exports are nearly always in time order.
    if timestamps.shape[0] > 1 and not bool(np.all(timestamps[1:] >= timestamps[:-1])):
        order = np.argsort(timestamps, kind="stable")
        timestamps, columns = timestamps[order], columns.select(order)

    # 1. time
    if ranges is not None:
        which = _range_of(timestamps, ranges)
        keep = which >= 0
        dropped["time"] = int(rows_read - keep.sum())
        at = np.flatnonzero(keep)
        timestamps, which, columns = timestamps.take(at), which.take(at), columns.select(at)
    else:
        which = np.zeros(timestamps.shape[0], dtype=np.int64)

    # 2. interval
    if spec.interval_ms is not None:
        step = spec.interval_ms
        # The number of each reading's interval, counted from the start of its
        # range (or from 1970); a slot is one interval of one range.
        if ranges is not None:
            anchor = np.array([r[0] for r in ranges], dtype=np.int64)[which]
            number = timestamps - anchor
            number //= step
            slot = number * step
            slot += anchor
        else:
            number = timestamps // step
            slot = number
        # The timestamps are sorted and the ranges disjoint, so the slots never
        # fall: each slot is one run of equal values.
        change = slot[1:] != slot[:-1]
        first = np.flatnonzero(np.concatenate(([slot.shape[0] > 0], change)))
        last = np.flatnonzero(np.append(change, slot.shape[0] > 0))
        slot_times = slot[first] if ranges is not None else number[first] * step
        dropped["interval"] = int(timestamps.shape[0] - slot_times.shape[0])
        # Without missing readings a column's last reading per slot is at the
        # same place for every column; the others are gridded here, one by one.
        missing = [p for p in columns if columns.has_missing(p)]
        own = _map(lambda p: _last_per_slot(columns, p, first, last), missing, slot.shape[0])
        columns = columns.select(last, dict(zip(missing, own, strict=True)))
        number = number[first]
        follows = np.zeros(slot_times.shape[0], dtype=bool)
        follows[1:] = number[1:] - number[:-1] == 1
        if ranges is not None:
            which = which[first]
            follows[1:] &= which[1:] == which[:-1]
        timestamps = slot_times
    else:
        follows = np.zeros(timestamps.shape[0], dtype=bool)
        follows[1:] = which[1:] == which[:-1]

    n = timestamps.shape[0]
    # Rules 3 to 5 judge each point on its own; each column is read once, and
    # the rule on the condition and the matrix use that reading.
    read = list(dict.fromkeys([*spec.points, *spec.condition_points]))
    limits: dict[str, list[Limit]] = {}
    if spec.limits is not None:
        for p, limit in zip(spec.points, spec.limits, strict=True):
            if limit is not None:
                limits.setdefault(p, []).append(limit)
    flagged = set()
    if spec.dead is not None:
        flagged = {p for p, flag in zip(spec.points, spec.dead, strict=True) if flag}

    def judge(p: str) -> tuple[FloatArray, BoolArray | None, BoolArray | None, BoolArray | None]:
        values = columns.whole(p)
        missing = np.isnan(values) if columns.has_missing(p) else None
        within = None
        for limit in limits.get(p, []):
            within = np.ones(n, dtype=bool) if within is None else within
            with np.errstate(invalid="ignore"):
                if limit.lower is not None:
                    within &= ~(values < limit.lower)
                if limit.upper is not None:
                    within &= ~(values > limit.upper)
        frozen = _frozen(values, follows, spec.dead_window) if p in flagged else None
        return values, missing, within, frozen

    judged = dict(zip(read, _map(judge, read, n), strict=True))
    values = {p: v for p, (v, *_) in judged.items()}
    columns = columns.select(None, values)
    keep = np.ones(n, dtype=bool)

    def apply(rule: str, masks: list[BoolArray], inverted: bool) -> None:
        nonlocal keep
        passes = np.ones(n, dtype=bool)
        for mask in masks:
            passes &= ~mask if inverted else mask
        dropped[rule] = int((keep & ~passes).sum())
        keep &= passes

    # 3. missing: every point that the job reads
    apply("missing", [m for _, m, _, _ in judged.values() if m is not None], True)
    # 4. limit
    if spec.limits is not None:
        apply("limit", [w for _, _, w, _ in judged.values() if w is not None], False)
    # 5. dead
    if spec.dead is not None:
        apply("dead", [f for _, _, _, f in judged.values() if f is not None], True)
    # 6. conditon
    if spec.condition is not None:
        apply("conditon", [evaluate_condition(spec.condition, values, n)], False)

    if keep.all():
        return _Kept(timestamps, columns, rows_read, dropped)
    # Gathering by index is much faster than by mask, for every column.
    at = np.flatnonzero(keep)
    return _Kept(timestamps.take(at), columns.select(at), rows_read, dropped)
