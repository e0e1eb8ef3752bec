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
from collections.abc import Callable, Iterator
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import TypeVar

import numpy as np
import numpy.typing as npt

from .clock import instant_ranges
from .columns import Columns, as_columns
from .condition import evaluate_condition
from .formats import Table
from .record import JobSpec, Limit

__all__ = ["RULES", "Cleaned", "Rows", "merge_ranges", "clean_matrix"]

_T = TypeVar("_T")
FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
BoolArray = npt.NDArray[np.bool_]

#: The cleaning rules, in the order in which they are applied and counted.
RULES = ("time", "interval", "missing", "limit", "dead", "conditon")


@dataclass
class Cleaned:
    """What the cleaning kept: the time of each row, and how many rows each rule took away."""

    timestamps: IntArray
    #: Distinct time stamps of the table.
    rows_read: int
    #: Rows removed by each rule applied, in :data:`RULES` order. For
    #: ``interval`` it is the number of readings merged into other rows.
    dropped: dict[str, int]
    #: Lines of the export (readings, in the long layout) that a later line of
    #: the same time stamp (and point) replaced.
    repeated: int = 0
    #: The first and last time stamp of the table (None when it is empty).
    span: tuple[int, int] | None = None
    #: What the record asks that the export makes look mistaken, one line each.
    warnings: list[str] = field(default_factory=list)
    #: Rows that the ``missing`` rule judged, and of those the rows without a
    #: reading of each point the job reads (None: the rule did not run).
    judged: int | None = None
    missing: dict[str, int] = field(default_factory=dict)


class Rows:
    """Some rows of a column store, gathered only when read.

    The cleaning first decides from the time stamps alone which rows of the
    source make up its table (sorted, inside the time ranges, the last of
    each grid interval); each column is then read once, at those rows. A
    column whose last reading per interval comes from other rows than the
    others' is held here as its own array, as are the columns once read.
    A view answers what a store answers (:mod:`get_data.columns`), so a view
    can look at another.
    """

    def __init__(self, source: Columns | Rows, rows: IntArray | None, own: dict[str, FloatArray] | None = None) -> None:
        self._source = source
        #: Rows of the source, in order (None: all of them).
        self._rows = rows
        self._own = own or {}

    def __iter__(self) -> Iterator[str]:
        return iter(self._source)

    def take(self, point: str, rows: IntArray | None = None) -> FloatArray:
        """The readings of ``point`` at ``rows`` of this view (every row if None)."""
        if point in self._own:
            own = self._own[point]
            return own if rows is None else own.take(rows)
        if self._rows is None:
            return self._source.take(point, rows)
        return self._source.take(point, self._rows if rows is None else self._rows.take(rows))

    def has_missing(self, point: str) -> bool:
        # The source's answer holds for any of its rows when none is missing.
        if point in self._own:
            return bool(np.isnan(self._own[point]).any())
        return self._source.has_missing(point)

    def present(self, point: str) -> BoolArray:
        if point not in self._own and self._rows is None:
            return self._source.present(point)
        return ~np.isnan(self.take(point))

    def select(self, rows: IntArray | None, own: dict[str, FloatArray] | None = None) -> Rows:
        """The rows ``rows`` of these (all if None); ``own`` replaces columns,
        already at ``rows``. Nothing is gathered until a column is read."""
        if rows is None:
            return Rows(self._source, self._rows, {**self._own, **(own or {})})
        if not self._own:
            return Rows(self._source, rows if self._rows is None else self._rows.take(rows), own)
        return Rows(self, rows, own)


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


def _last_per_slot(columns: Rows, point: str, first: IntArray, last: IntArray) -> FloatArray:
    """Per slot, the last reading of ``point`` in it; slot k holds the rows
    ``first[k]`` to ``last[k]``."""
    present = columns.present(point)
    # For each row, the last row up to it with a reading (-1 before any);
    # 32 bits where they do, as a smaller array is quicker to make.
    latest: npt.NDArray[np.signedinteger] = np.arange(
        present.shape[0], dtype=np.int32 if present.shape[0] < 2**31 else np.int64
    )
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


def clean_matrix(
    table: Table, spec: JobSpec, clean: bool, points: list[str]
) -> tuple[FloatArray, Cleaned]:
    """Apply ``time`` (always) and, when ``clean`` is true, the other rules to
    ``table``: the cleaned readings of ``points`` as one C-contiguous matrix,
    one column per point, and what was kept.

    The kept rows are gathered straight into the matrix.
    """
    cleaned = Cleaned(table.timestamps, 0, {}, repeated=table.repeated)
    kept = _clean(table, spec, clean, cleaned)
    matrix = np.empty((kept.timestamps.shape[0], len(points)))
    for j, p in enumerate(points):
        matrix[:, j] = kept.columns.take(p)
    cleaned.timestamps, cleaned.dropped = kept.timestamps, kept.dropped
    return matrix, cleaned


def _last_lines(timestamps: IntArray, in_time_order: bool) -> IntArray | None:
    """The rows that are the last line of their time stamp: in time order when
    ``in_time_order`` (None when the rows already are, with no time stamp
    repeated), else in file order (None when no time stamp repeats)."""
    n = timestamps.shape[0]
    if n < 2:
        return None
    rising = timestamps[1:] > timestamps[:-1]
    if rising.all():
        return None
    if bool(np.all(timestamps[1:] >= timestamps[:-1])):
        last = np.flatnonzero(np.append(rising, True))
        return None if last.shape[0] == n else last
    order = np.argsort(timestamps, kind="stable")  # lines of one time stamp stay in file order
    ordered = timestamps[order]
    is_last = np.ones(n, dtype=bool)
    is_last[:-1] = ordered[1:] != ordered[:-1]
    keep = order[is_last]
    if in_time_order:
        return keep
    return None if keep.shape[0] == n else np.sort(keep)


def _step(timestamps: IntArray) -> int | None:
    """The export's own sampling step: the median spacing of its first
    distinct time stamps (in time order)."""
    spacing = np.diff(timestamps[: _STEP_ROWS + 1])
    return int(np.median(spacing)) if spacing.shape[0] else None


# How many time stamps the sampling step is taken from.
_STEP_ROWS = 100_000


def _interval_warning(interval: int, step: int) -> str:
    warning = (
        f"Train_Data.interval is {interval:,} ms, less than the export's own sampling step of {step:,} ms: "
        "each row is then one reading of the export"
    )
    if interval < 1000:  # under a second: seconds meant, most likely
        warning += f"; the interval is in milliseconds ({interval:,} s would be {interval * 1000:,})"
    return warning


@dataclass
class _Kept:
    """The cleaning's result before its columns are read."""

    timestamps: IntArray
    columns: Rows
    rows_read: int
    dropped: dict[str, int]


def _clean(table: Table, spec: JobSpec, clean: bool, cleaned: Cleaned) -> _Kept:
    timestamps = table.timestamps
    columns = Rows(as_columns(table.columns), None)
    dropped: dict[str, int] = {}
    ranges = None
    if spec.ranges is not None:
        wall = spec.ranges if spec.timezone is None else instant_ranges(spec.ranges, spec.timezone)
        ranges = merge_ranges([r for r in wall if r[0] <= r[1]])

    # A repeated time stamp keeps the row of its last line, and is counted.
    last = _last_lines(timestamps, clean)
    if last is not None:  # exports are nearly always in time order, with no repeats
        cleaned.repeated += timestamps.shape[0] - last.shape[0]
        timestamps, columns = timestamps.take(last), columns.select(last)
    rows_read = cleaned.rows_read = int(timestamps.shape[0])
    if rows_read:
        cleaned.span = (int(timestamps.min()), int(timestamps.max())) if not clean else (
            int(timestamps[0]), int(timestamps[-1]))

    if not clean:
        if ranges is not None:
            keep = _range_of(timestamps, ranges) >= 0
            dropped["time"] = int(rows_read - keep.sum())
            at = np.flatnonzero(keep)
            timestamps, columns = timestamps.take(at), columns.select(at)
        return _Kept(timestamps, columns, rows_read, dropped)

    if spec.interval_ms is not None:
        step = _step(timestamps)
        if step is not None and spec.interval_ms < step:
            cleaned.warnings.append(_interval_warning(spec.interval_ms, step))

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
    read = spec.read_points
    limits: dict[str, list[Limit]] = {}
    if spec.limits is not None:
        for p, limit in zip(spec.points, spec.limits, strict=True):
            if limit is not None:
                limits.setdefault(p, []).append(limit)
    flagged = set()
    if spec.dead is not None:
        flagged = {p for p, flag in zip(spec.points, spec.dead, strict=True) if flag}

    def judge(p: str) -> tuple[FloatArray, BoolArray | None, BoolArray | None, BoolArray | None]:
        values = columns.take(p)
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
    cleaned.judged = n
    cleaned.missing = {p: 0 if m is None else int(m.sum()) for p, (_, m, _, _) in judged.items()}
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
