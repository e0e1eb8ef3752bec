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

import functools
import os
import threading
from collections.abc import Callable
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from .condition import evaluate_condition
from .record import JobSpec
from .sources import Table

__all__ = ["RULES", "Cleaned", "merge_ranges", "clean_table"]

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


def _last_per_slot(slot: IntArray, values: FloatArray, rows: IntArray, slots: int) -> FloatArray:
    """Per slot, the last non-missing reading in it (``rows``: slot row of each reading)."""
    out = np.full(slots, np.nan)
    valid = np.flatnonzero(~np.isnan(values))
    if valid.size:
        s = slot[valid]
        last = np.append(s[1:] != s[:-1], True)
        out[rows[valid[last]]] = values[valid[last]]
    return out


def _frozen(values: FloatArray, follows: BoolArray, window: int) -> BoolArray:
    """Rows inside a stretch of at least ``window`` equal consecutive readings.

    ``follows[i]`` tells whether row i is the sample right after row i - 1.
    """
    n = values.shape[0]
    if n == 0:
        return np.zeros(0, dtype=bool)
    same = np.zeros(n, dtype=bool)
    same[1:] = (values[1:] == values[:-1]) & follows[1:]
    starts = np.flatnonzero(~same).astype(np.int64)
    lengths = np.diff(np.append(starts, np.int64(n))).astype(np.int64)
    run_length = np.repeat(lengths, lengths)
    return run_length >= window


# Columns shorter than this are worked on one after another.
_THREADED_ROWS = 1 << 16


def _map(work: Callable[[FloatArray], FloatArray], columns: list[FloatArray]) -> list[FloatArray]:
    """``work`` on each column, on threads for long columns (numpy's gathers
    release the GIL; copying is bound by first touches of new memory)."""
    if len(columns) < 2 or columns[0].shape[0] < _THREADED_ROWS:
        return [work(c) for c in columns]
    with ThreadPoolExecutor(min(len(columns), 8, os.cpu_count() or 1)) as pool:
        return list(pool.map(work, columns))


def clean_table(table: Table, spec: JobSpec, clean: bool) -> Cleaned:
    """Apply ``time`` (always) and, when ``clean`` is true, the other rules."""
    rows_read = len(table)
    timestamps = table.timestamps
    columns = table.columns
    dropped: dict[str, int] = {}
    ranges = merge_ranges(spec.ranges) if spec.ranges is not None else None

    if not clean:
        if ranges is not None:
            keep = _range_of(timestamps, ranges) >= 0
            dropped["time"] = int(rows_read - keep.sum())
            timestamps = timestamps[keep]
            columns = {p: c[keep] for p, c in columns.items()}
        return Cleaned(timestamps, columns, rows_read, dropped)

    # Whether the columns are this call's own arrays (else the table's).
    owned = False
    # Exports are nearly always in time order; sorting them would only copy.
    if timestamps.shape[0] > 1 and not bool(np.all(timestamps[1:] >= timestamps[:-1])):
        order = np.argsort(timestamps, kind="stable")
        timestamps = timestamps[order]
        columns = dict(zip(columns, _map(lambda c: c.take(order), list(columns.values())), strict=True))
        owned = True

    # 1. time
    if ranges is not None:
        which = _range_of(timestamps, ranges)
        keep = which >= 0
        dropped["time"] = int(rows_read - keep.sum())
        at = np.flatnonzero(keep)
        timestamps, which = timestamps.take(at), which.take(at)
        columns = dict(zip(columns, _map(lambda c: c.take(at), list(columns.values())), strict=True))
        owned = True
    else:
        which = np.zeros(timestamps.shape[0], dtype=np.int64)

    # 2. interval
    if spec.interval_ms is not None:
        step = spec.interval_ms
        if ranges is not None:
            anchor = np.array([r[0] for r in ranges], dtype=np.int64)[which]
        else:
            anchor = np.zeros(timestamps.shape[0], dtype=np.int64)
        slot = anchor + (timestamps - anchor) // step * step
        # The timestamps are sorted and the ranges disjoint, so the slots never
        # fall: each slot is one run of equal values.
        change = slot[1:] != slot[:-1]
        first = np.flatnonzero(np.concatenate(([slot.shape[0] > 0], change)))
        slot_times = slot[first]
        dropped["interval"] = int(timestamps.shape[0] - slot_times.shape[0])
        # Without missing readings a column's last reading per slot is at the
        # same place for every column.
        last_of_slot = np.flatnonzero(np.append(change, slot.shape[0] > 0))
        rows = functools.cache(lambda: np.concatenate(([0], np.cumsum(change, dtype=np.int64))))
        rows_lock = threading.Lock()

        def gridded(c: FloatArray) -> FloatArray:
            if c.shape[0] == 0 or not np.isnan(c.min()):  # min is NaN when any reading is
                return c[last_of_slot]
            with rows_lock:
                slot_rows = rows()
            return _last_per_slot(slot, c, slot_rows, slot_times.shape[0])

        columns = dict(zip(columns, _map(gridded, list(columns.values())), strict=True))
        owned = True
        which = which[first]
        slot_anchor = anchor[first]
        follows = np.zeros(slot_times.shape[0], dtype=bool)
        follows[1:] = (which[1:] == which[:-1]) & (
            (slot_times[1:] - slot_anchor[1:]) // step - (slot_times[:-1] - slot_anchor[:-1]) // step == 1
        )
        timestamps = slot_times
    else:
        follows = np.zeros(timestamps.shape[0], dtype=bool)
        follows[1:] = which[1:] == which[:-1]

    n = timestamps.shape[0]
    keep = np.ones(n, dtype=bool)

    def apply(rule: str, passes: BoolArray) -> None:
        nonlocal keep
        dropped[rule] = int((keep & ~passes).sum())
        keep &= passes

    # 3. missing: every point that the job reads
    read = list(dict.fromkeys([*spec.points, *spec.condition_points]))
    present = np.ones(n, dtype=bool)
    for p in read:
        present &= ~np.isnan(columns[p])
    apply("missing", present)

    # 4. limit
    if spec.limits is not None:
        within = np.ones(n, dtype=bool)
        for p, limit in zip(spec.points, spec.limits, strict=True):
            if limit is None:
                continue
            v = columns[p]
            with np.errstate(invalid="ignore"):
                if limit.lower is not None:
                    within &= ~(v < limit.lower)
                if limit.upper is not None:
                    within &= ~(v > limit.upper)
        apply("limit", within)

    # 5. dead
    if spec.dead is not None:
        alive = np.ones(n, dtype=bool)
        for p, flag in zip(spec.points, spec.dead, strict=True):
            if flag:
                alive &= ~_frozen(columns[p], follows, spec.dead_window)
        apply("dead", alive)

    # 6. conditon
    if spec.condition is not None:
        apply("conditon", evaluate_condition(spec.condition, columns, n))

    if owned and keep.all():
        return Cleaned(timestamps, dict(columns), rows_read, dropped)
    # Gathering by index is much faster than by mask, for every column.
    at = np.flatnonzero(keep)
    kept = _map(lambda c: c.take(at), list(columns.values()))
    return Cleaned(timestamps.take(at), dict(zip(columns, kept, strict=True)), rows_read, dropped)
