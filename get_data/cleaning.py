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
from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from typing import TypeVar

import numpy as np
import numpy.typing as npt

from .clock import instant_ranges
from .columns import as_columns
from .condition import evaluate_condition
from .formats import Table
from .record import JobSpec, Limit

__all__ = ["RULES", "Cleaned", "Carry", "Cleaner", "Edges", "Gridded", "Judge", "OutOfOrder", "Reach", "Verdict",
           "grid_table", "join_gridded", "merge_ranges", "clean_matrix"]

_T = TypeVar("_T")
_K = TypeVar("_K")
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


def merge_ranges(ranges: list[tuple[int, int]]) -> list[tuple[int, int]]:
    """Sorted, disjoint ranges covering the same instants (overlaps joined)."""
    merged: list[tuple[int, int]] = []
    for start, end in sorted(ranges):
        if merged and start <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end))
        else:
            merged.append((start, end))
    return merged


def _range_of(timestamps: IntArray, starts: IntArray, ends: IntArray, ordered: bool) -> IntArray:
    """Index of the merged range (``starts[k]`` to ``ends[k]``) holding each
    timestamp, or -1; ``ordered``: the timestamps do not fall, so each range
    holds one run of them, found by bisection."""
    which = np.full(timestamps.shape[0], -1, dtype=np.int64)
    if ordered:
        low = np.searchsorted(timestamps, starts, side="left")
        high = np.searchsorted(timestamps, ends, side="right")
        for k, (lo, hi) in enumerate(zip(low.tolist(), high.tolist(), strict=True)):
            which[lo:hi] = k
        return which
    at = np.searchsorted(starts, timestamps, side="right") - 1
    inside = at >= 0
    inside[inside] = timestamps[inside] <= ends[at[inside]]
    which[inside] = at[inside]
    return which


def _frozen(values: FloatArray, follows: BoolArray, window: int, before: int = 0, after: int = 0) -> BoolArray:
    """Rows inside a stretch of at least ``window`` equal consecutive readings.

    ``follows[i]`` tells whether row i is the sample right after row i - 1;
    ``before`` and ``after``: the rows of the stretch at the head and at the
    tail that lie before the first row and after the last (a part of a table).
    """
    n = values.shape[0]
    if window <= 1:
        return np.ones(n, dtype=bool)
    if before or after:
        frozen = _frozen(values, follows, window)
        head, tail = _runs_at_ends(values, follows)
        if head == n:
            frozen[:] = before + n + after >= window
        else:
            frozen[:head] |= before + head >= window
            frozen[n - tail :] |= tail + after >= window
        return frozen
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


class _Threads:
    """Threads for work on each point, made when first needed and kept
    until closed (numpy's and pyarrow's gathers release the GIL; copying is
    bound by first touches of new memory)."""

    def __init__(self) -> None:
        self._pool: ThreadPoolExecutor | None = None

    def map(self, work: Callable[[_K], _T], names: Sequence[_K], rows: int) -> list[_T]:
        """``work`` on each of ``names``, on threads when ``rows`` is large."""
        if len(names) < 2 or rows < _THREADED_ROWS:
            return [work(p) for p in names]
        if self._pool is None:
            self._pool = ThreadPoolExecutor(min(8, os.cpu_count() or 1))
        return list(self._pool.map(work, names))

    def close(self) -> None:
        if self._pool is not None:
            self._pool.shutdown()
            self._pool = None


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




class OutOfOrder(Exception):
    """A batch went back in time: the export is not in time order, and is
    cleaned whole (:func:`clean_matrix`) instead of batch by batch."""


@dataclass
class Carry:
    """What a :class:`Cleaner` carries from one batch to the next: the
    counts so far, the last time stamp, the first sampling steps and the
    open slot (the last grid interval, or the last row without one). It is
    small (a few rows at most, and the first time stamps while the sampling
    step is being taken) and pickles, so a cleaner can go on where another
    left off."""

    #: The first and the last distinct time stamp so far (None: none yet).
    first: int | None = None
    last: int | None = None
    rows_read: int = 0
    repeated: int = 0
    #: Rows inside the time ranges (after repeated time stamps are merged).
    kept: int = 0
    #: Slots closed so far (rows of the gridded table).
    slots: int = 0
    #: The first distinct time stamps (up to the sampling step's sample).
    steps: list[IntArray] = field(default_factory=list)
    #: The open slot: its time, interval number and range, the last reading of
    #: each point in its rows before the last (NaN: none), and its last row
    #: (None: that row was replaced by a later line of its time stamp).
    slot: tuple[int, int, int] | None = None
    earlier: FloatArray | None = None
    held: FloatArray | None = None
    #: The time stamp of the held row.
    held_at: int | None = None
    #: The columns (of the points read) of which a batch may have missed a reading.
    gaps: set[int] = field(default_factory=set)


@dataclass
class Gridded:
    """Rows of the gridded table: their time, interval number, range and the
    readings of every point the job reads (one row each, C order)."""

    timestamps: IntArray
    number: IntArray
    which: IntArray
    values: FloatArray


def _last_present(block: FloatArray) -> FloatArray:
    """Per column, the last reading of ``block``'s rows that is not NaN (NaN: none)."""
    k = block.shape[1]
    if not block.shape[0]:
        return np.full(k, np.nan)
    present = ~np.isnan(block)
    # The last row with a reading, counted from the end.
    back = np.argmax(present[::-1], axis=0)
    out: FloatArray = block[block.shape[0] - 1 - back, np.arange(k)]
    out[~present.any(axis=0)] = np.nan
    return out


class Cleaner:
    """The cleaning of one export, batch by batch.

    :meth:`feed` takes the export's rows in file order, any number at a time
    (a :class:`~get_data.formats.Table` each); :meth:`finish` returns what
    :func:`clean_matrix` returns for all of them at once, bit for bit. Each
    batch is cut to the time ranges and put on the grid as it comes; only
    the gridded rows are held, and the rules that judge them (missing,
    limit, dead, conditon) run once on the complete gridded table. A batch
    that goes back in time raises :class:`OutOfOrder`.

    Between batches it holds a :class:`Carry` (``cleaner.carry``); a cleaner
    made with ``carry=`` goes on from there.
    """

    def __init__(self, spec: JobSpec, clean: bool, points: list[str], carry: Carry | None = None) -> None:
        self.spec, self.clean, self.points = spec, clean, list(points)
        self.read = spec.read_points if clean else list(dict.fromkeys(self.points))
        self.carry = carry if carry is not None else Carry()
        self.parts: list[Gridded] = []
        self.threads = _Threads()
        self.ranges: list[tuple[int, int]] | None = None
        if spec.ranges is not None:
            wall = spec.ranges if spec.timezone is None else instant_ranges(spec.ranges, spec.timezone)
            self.ranges = merge_ranges([r for r in wall if r[0] <= r[1]])
        self._starts = np.array([r[0] for r in self.ranges or []], dtype=np.int64)
        self._ends = np.array([r[1] for r in self.ranges or []], dtype=np.int64)
        self.step = spec.interval_ms if clean else None
        self._wants_step = clean and spec.interval_ms is not None

    # -- batches

    def feed(self, batch: Table) -> None:
        """Clean the next rows of the export (see the class)."""
        c = self.carry
        t = batch.timestamps
        c.repeated += batch.repeated
        n = int(t.shape[0])
        if not n:
            return
        if (n > 1 and not bool(np.all(t[1:] >= t[:-1]))) or (c.last is not None and int(t[0]) < c.last):
            raise OutOfOrder()
        # A repeated time stamp keeps the row of its last line, and is counted.
        rows = None
        if n > 1 and not bool(np.all(t[1:] > t[:-1])):
            rows = np.flatnonzero(np.append(t[1:] != t[:-1], True))
        distinct = n if rows is None else int(rows.shape[0])
        again = c.last is not None and int(t[0]) == c.last
        c.repeated += n - distinct + again
        c.rows_read += distinct - again
        if c.first is None:
            c.first = int(t[0])
        c.last = int(t[-1])
        ts = t if rows is None else t.take(rows)
        if again and c.held is not None and c.held_at == int(t[0]):
            c.held = c.held_at = None  # its line was replaced by this batch's first
            c.kept -= 1
        self._sample_steps(ts[1:] if again else ts)
        self._grid(ts, rows, batch, True)

    def _sample_steps(self, ts: IntArray) -> None:
        c = self.carry
        if not self._wants_step:
            return
        wanted = _STEP_ROWS + 1 - sum(s.shape[0] for s in c.steps)
        if wanted > 0 and ts.shape[0]:
            c.steps.append(np.array(ts[:wanted]))

    def _grid(self, ts: IntArray, rows: IntArray | None, batch: Table, ordered: bool) -> None:
        """Cut distinct rows (``rows`` of ``batch``, time stamps ``ts``) to the
        time ranges and put them on the grid."""
        c = self.carry
        if self.ranges is not None:
            which = _range_of(ts, self._starts, self._ends, ordered)
            if not bool((which >= 0).all()):
                at = np.flatnonzero(which >= 0)
                ts, which = ts.take(at), which.take(at)
                rows = at if rows is None else rows.take(at)
        else:
            which = np.zeros(ts.shape[0], dtype=np.int64)
        m = int(ts.shape[0])
        c.kept += m
        if not m:
            return
        columns = as_columns(batch.columns)
        gaps = [j for j, p in enumerate(self.read) if columns.has_missing(p)]
        c.gaps.update(gaps)
        step = self.step
        if step is None:
            block = self._gather(batch, rows, m)
            # Each row is a slot of its own; the last is held, as a later
            # line of its time stamp would replace it.
            if c.held is not None and c.slot is not None:
                self._emit(np.array([c.slot[0]]), np.array([c.slot[1]]), np.array([c.slot[2]]), c.held[None, :])
            self._emit(ts[:-1], ts[:-1], which[:-1], block[:-1])
            c.slot, c.held, c.earlier = (int(ts[-1]), int(ts[-1]), int(which[-1])), block[-1].copy(), None
            c.held_at = int(ts[-1])
            return
        # The number of each reading's interval, counted from the start of its
        # range (or from 1970); a slot is one interval of one range.
        if self.ranges is not None:
            anchor = self._starts[which]
            number = ts - anchor
            number //= step
            slot = number * step
            slot += anchor
        else:
            number = ts // step
            slot = number * step
        # The timestamps do not fall and the ranges are disjoint, so each slot
        # is one run of equal values.
        change = slot[1:] != slot[:-1]
        first = np.flatnonzero(np.concatenate(([True], change)))
        last = np.flatnonzero(np.append(change, True))
        g = int(first.shape[0])
        goes_on = c.slot is not None and int(slot[0]) == c.slot[0]
        before = self._open_values()
        if c.slot is not None and not goes_on:
            self._close_open(before)
            before = None
        # The last slot stays open: a later batch may add to it. Its last row
        # is held as read; its earlier rows' last readings are carried.
        f = int(first[-1])
        if g == m:
            # One row a slot: the block is the gridded rows, written in place
            # below (its last row held first).
            out = block = self._gather(batch, rows, m)
            earlier = np.full(len(self.read), np.nan)
            held = block[-1].copy()
        else:
            # Only each slot's last row is read, and the row before the last
            # (the open slot's earlier rows' last reading, where none is missing).
            pick = last if f > m - 2 else np.append(last, m - 2)
            picked = self._gather(batch, pick if rows is None else rows.take(pick), int(pick.shape[0]))
            out, held = picked[:g], picked[g - 1].copy()
            earlier = picked[g].copy() if f <= m - 2 else np.full(len(self.read), np.nan)
        for j in gaps:
            # A column with a missing reading: each slot's last reading.
            column = columns.take(self.read[j], rows)
            if g == m:
                found = ~np.isnan(column[:1])
            else:
                latest: npt.NDArray[np.signedinteger] = np.arange(m, dtype=np.int32 if m < 2**31 else np.int64)
                latest[np.isnan(column)] = -1
                np.maximum.accumulate(latest, out=latest)
                at = latest[last]
                found = at >= first
                out[:, j] = np.where(found, column[np.maximum(at, 0)], np.nan)
                earlier[j] = column[latest[m - 2]] if m >= 2 and latest[m - 2] >= f else np.nan
            if goes_on and not found[0]:
                assert before is not None
                out[0, j] = before[j]
        if g == 1 and goes_on:
            assert before is not None
            earlier = np.where(np.isnan(earlier), before, earlier)
        c.earlier, c.held, c.held_at = earlier, held, int(ts[-1])
        self._emit(slot[first[:-1]], number[first[:-1]], which[first[:-1]], out[:-1])
        c.slot = (int(slot[-1]), int(number[-1]), int(which[-1]))

    def _gather(self, batch: Table, rows: IntArray | None, m: int) -> FloatArray:
        """The readings of every point the job reads at ``rows`` of ``batch``, one row each."""
        columns = as_columns(batch.columns)
        block = np.empty((m, len(self.read)))
        if rows is None:
            # Written in tiles of rows that stay in the cache, column after column.
            pieces = [columns.pieces(p) for p in self.read]
            if len({tuple(x.shape[0] for x in piece) for piece in pieces}) > 1:
                pieces = [[columns.take(p, None)] for p in self.read]
            tiles = list(zip(*pieces, strict=True))
            ends = np.cumsum([0] + [tile[0].shape[0] for tile in tiles]).tolist()

            def write(k: int) -> None:
                for j, piece in enumerate(tiles[k]):
                    block[ends[k] : ends[k + 1], j] = piece

            self.threads.map(write, range(len(tiles)), m)
            return block

        def gather(j: int) -> None:
            block[:, j] = columns.take(self.read[j], rows)

        self.threads.map(gather, list(range(len(self.read))), m)
        return block

    def _open_values(self) -> FloatArray | None:
        """The open slot's last reading of each point (None: no slot is open)."""
        c = self.carry
        if c.slot is None:
            return None
        if c.earlier is None:
            return c.held
        if c.held is None:
            return c.earlier
        return np.where(np.isnan(c.held), c.earlier, c.held)

    def _close_open(self, values: FloatArray | None) -> None:
        c = self.carry
        assert c.slot is not None and values is not None
        self._emit(np.array([c.slot[0]]), np.array([c.slot[1]]), np.array([c.slot[2]]), values[None, :])
        c.slot = c.earlier = c.held = c.held_at = None

    def _emit(self, ts: IntArray, number: IntArray, which: IntArray, values: FloatArray) -> None:
        if ts.shape[0]:
            self.parts.append(Gridded(ts, number, which, values))
            self.carry.slots += int(ts.shape[0])

    # -- the end

    def take(self) -> Gridded:
        """The rows closed so far, handed over (the open slot stays open, for
        the next batch); a later :meth:`take` gives the rows closed after."""
        parts, self.parts = self.parts, []
        return join_gridded(parts, len(self.read))

    def gridded(self) -> Gridded:
        """The gridded table so far, the open slot closed, handed over."""
        if self.carry.slot is not None:
            self._close_open(self._open_values())
        return self.take()

    def finish(self, grid: Gridded | None = None) -> tuple[FloatArray, Cleaned]:
        """The cleaned readings of ``points`` as one C-contiguous matrix, and
        what was kept; ``grid``: the whole gridded table, given (joined from
        the parts other cleaners took, in time order; used up), in place of this one's."""
        judge = Judge(self.spec, self.clean, self.points)
        try:
            gaps: set[int] | None = None
            if grid is None:
                grid, gaps = self.gridded(), self.carry.gaps
            matrix, timestamps, verdict = judge.judge(grid, gaps=gaps, threads=self.threads)
            del grid
            cleaned = judge.cleaned(self.carry, [verdict])
            cleaned.timestamps = timestamps
            return matrix, cleaned
        finally:
            self.threads.close()


@dataclass
class Verdict:
    """What the rules that judge gridded rows found in some of them: the rows
    judged, the rows each rule dropped (a row dropped by several counted
    under the first, in :data:`RULES` order) and the rows missing a reading
    of each point read. Verdicts of consecutive parts of a table add up."""

    rows: int
    dropped: dict[str, int] = field(default_factory=dict)
    missing: dict[str, int] = field(default_factory=dict)


@dataclass
class Edges:
    """What a part of the gridded table shows its neighbours, for the
    frozen-reading test across its ends: its rows, the interval (number and
    range) of its first and last row, and for each flagged point the reading
    of its first and last row and the length of the run of equal following
    readings at its head and at its tail."""

    rows: int
    first: tuple[int, int] | None
    last: tuple[int, int] | None
    head: FloatArray
    head_run: IntArray
    tail: FloatArray
    tail_run: IntArray


@dataclass
class Reach:
    """For each flagged point, how many gridded rows just before a part's
    first row (``before``) and just after its last (``after``) continue the
    run of equal readings at its head and at its tail (0: none)."""

    before: IntArray
    after: IntArray


class Judge:
    """The rules that judge gridded rows (missing, limit, dead, conditon),
    on a whole gridded table or on each of its consecutive parts.

    Every rule but ``dead`` looks at one row at a time. A frozen stretch may
    cross a part's ends: :meth:`edges` of every part, in order, give each
    part its :class:`Reach` (:meth:`reaches`, a small exchange), and each
    part is then judged on its own (:meth:`judge`) exactly as within the
    whole table; :meth:`cleaned` adds the parts' verdicts up with the
    counts of the gridding.
    """

    def __init__(self, spec: JobSpec, clean: bool, points: list[str]) -> None:
        self.spec, self.clean, self.points = spec, clean, list(points)
        self.read = spec.read_points if clean else list(dict.fromkeys(self.points))
        self.flagged: list[int] = []
        if clean and spec.dead is not None:
            names = {p for p, flag in zip(spec.points, spec.dead, strict=True) if flag}
            self.flagged = [j for j, p in enumerate(self.read) if p in names]

    def _follows(self, number: IntArray, which: IntArray, after_number: IntArray,
                 after_which: IntArray) -> BoolArray:
        """Whether each row of ``after_*`` is the sample right after the row of
        the same place in ``number``, ``which``: the next interval of the same
        time range (without an interval, the next row of the same range)."""
        if self.spec.interval_ms is None:
            return np.asarray(after_which == which)
        follows = np.asarray(after_number - number == 1)
        if self.spec.ranges is not None:
            follows &= after_which == which
        return follows

    def follows(self, grid: Gridded) -> BoolArray:
        """``follows[i]``: row i of ``grid`` is the sample right after row i - 1 (row 0: False)."""
        n = grid.timestamps.shape[0]
        follows = np.zeros(n, dtype=bool)
        follows[1:] = self._follows(grid.number[:-1], grid.which[:-1], grid.number[1:], grid.which[1:])
        return follows

    # -- the exchange between parts

    def edges(self, grid: Gridded) -> Edges:
        """What ``grid`` (a part of the gridded table) shows its neighbours."""
        n, k = int(grid.timestamps.shape[0]), len(self.flagged)
        if not n or not k:
            empty = np.empty(0)
            runs = np.zeros(0, dtype=np.int64)
            if not n:
                return Edges(0, None, None, empty, runs, empty, runs.copy())
            return Edges(n, (int(grid.number[0]), int(grid.which[0])), (int(grid.number[-1]), int(grid.which[-1])),
                         empty, runs, empty, runs.copy())
        follows = self.follows(grid)
        head, tail = np.empty(k), np.empty(k)
        head_run, tail_run = np.empty(k, dtype=np.int64), np.empty(k, dtype=np.int64)
        for q, j in enumerate(self.flagged):
            column = grid.values[:, j]
            head[q], tail[q] = column[0], column[-1]
            head_run[q], tail_run[q] = _runs_at_ends(column, follows)
        return Edges(n, (int(grid.number[0]), int(grid.which[0])), (int(grid.number[-1]), int(grid.which[-1])),
                     head, head_run, tail, tail_run)

    def reaches(self, edges: Sequence[Edges]) -> list[Reach]:
        """Each part's :class:`Reach`, from the :meth:`edges` of all the
        parts of a gridded table, in order (parts with no rows included)."""
        k = len(self.flagged)
        out = [Reach(np.zeros(k, dtype=np.int64), np.zeros(k, dtype=np.int64)) for _ in edges]
        if not k:
            return out

        def joined(a: tuple[int, int] | None, b: tuple[int, int] | None) -> bool:
            if a is None or b is None:
                return False
            one = np.array([a[0]]), np.array([a[1]]), np.array([b[0]]), np.array([b[1]])
            return bool(self._follows(*one)[0])

        for q in range(k):
            # Forward: the run that reaches each part's first row from before it.
            value, length, end = np.nan, 0, None
            for e, r in zip(edges, out, strict=True):
                if not e.rows:
                    continue
                if joined(end, e.first) and value == e.head[q]:
                    r.before[q] = length
                whole = int(e.head_run[q]) == e.rows
                value = e.tail[q]
                length = int(r.before[q]) + e.rows if whole else int(e.tail_run[q])
                end = e.last
            # Backward: the run that reaches each part's last row from after it.
            value, length, start = np.nan, 0, None
            for e, r in zip(reversed(edges), reversed(out), strict=True):
                if not e.rows:
                    continue
                if joined(e.last, start) and value == e.tail[q]:
                    r.after[q] = length
                whole = int(e.tail_run[q]) == e.rows
                value = e.head[q]
                length = int(r.after[q]) + e.rows if whole else int(e.head_run[q])
                start = e.first
        return out

    # -- judging

    def judge(self, grid: Gridded, reach: Reach | None = None, *, gaps: set[int] | None = None,
              threads: _Threads | None = None) -> tuple[FloatArray, IntArray, Verdict]:
        """The rows of ``grid`` (used up) that the rules keep, as the matrix of
        ``points``, their time stamps, and the verdict. ``reach``: the runs that
        continue across its ends (None: it is the whole table); ``gaps``: the
        columns that may miss a reading (None: found here)."""
        table = grid.values
        n = int(table.shape[0])
        verdict = Verdict(n)
        if not self.clean:
            return self._matrix(table, None), grid.timestamps, verdict
        own = threads is None
        threads = _Threads() if threads is None else threads
        try:
            keep = self._keep(grid, reach, gaps, threads, verdict)
        finally:
            if own:
                threads.close()
        if keep is None:
            return self._matrix(table, None), grid.timestamps, verdict
        at = np.flatnonzero(keep)
        timestamps = grid.timestamps.take(at)
        del grid
        return self._matrix(table, at), timestamps, verdict

    def _keep(self, grid: Gridded, reach: Reach | None, gaps: set[int] | None, threads: _Threads,
              verdict: Verdict) -> BoolArray | None:
        """The rows the rules keep (None: all), their counts written to ``verdict``."""
        spec, table, read, dropped = self.spec, grid.values, self.read, verdict.dropped
        n = int(table.shape[0])
        follows = self.follows(grid) if self.flagged else np.zeros(0, dtype=bool)

        # Rules 3 to 5 judge each point on its own.
        limits: dict[str, list[Limit]] = {}
        if spec.limits is not None:
            for p, limit in zip(spec.points, spec.limits, strict=True):
                if limit is not None:
                    limits.setdefault(p, []).append(limit)
        flagged = {read[j]: q for q, j in enumerate(self.flagged)}
        values = {p: table[:, j] for j, p in enumerate(read)}

        def judge(p: str) -> tuple[BoolArray | None, BoolArray | None]:
            within = None
            for limit in limits.get(p, []):
                within = np.ones(n, dtype=bool) if within is None else within
                with np.errstate(invalid="ignore"):
                    if limit.lower is not None:
                        within &= ~(values[p] < limit.lower)
                    if limit.upper is not None:
                        within &= ~(values[p] > limit.upper)
            frozen = None
            if p in flagged:
                q = flagged[p]
                frozen = _frozen(values[p], follows, spec.dead_window, 0 if reach is None else int(reach.before[q]),
                                 0 if reach is None else int(reach.after[q]))
            return within, frozen

        judged = dict(zip(read, threads.map(judge, read, n), strict=True))
        keep = np.ones(n, dtype=bool)

        def apply(rule: str, masks: list[BoolArray], inverted: bool) -> None:
            nonlocal keep
            passes = np.ones(n, dtype=bool)
            for mask in masks:
                passes &= ~mask if inverted else mask
            dropped[rule] = int((keep & ~passes).sum())
            keep &= passes

        # 3. missing: every point that the job reads
        if gaps is None:
            gaps = {j for j in range(table.shape[1]) if bool(np.isnan(table[:, j]).any())}
        missing = {read[j]: np.isnan(table[:, j]) for j in sorted(gaps)}
        verdict.missing = {p: int(missing[p].sum()) if p in missing else 0 for p in read}
        apply("missing", list(missing.values()), True)
        del missing
        # 4. limit
        if spec.limits is not None:
            apply("limit", [w for w, _ in judged.values() if w is not None], False)
        # 5. dead
        if spec.dead is not None:
            apply("dead", [f for _, f in judged.values() if f is not None], True)
        # 6. conditon
        if spec.condition is not None:
            apply("conditon", [evaluate_condition(spec.condition, values, n)], False)
        values.clear()  # the table's columns: let go before its rows are gathered
        return None if keep.all() else keep

    def _matrix(self, table: FloatArray, at: IntArray | None) -> FloatArray:
        """The rows ``at`` (all if None) of the gridded ``table``, the job's points' columns."""
        index = [self.read.index(p) for p in self.points]
        if index == list(range(len(self.read))):
            return table if at is None else _compacted(table, at)
        if at is None:
            return np.ascontiguousarray(table[:, index])
        return table[np.ix_(at, np.array(index, dtype=np.int64))]

    def cleaned(self, carry: Carry, verdicts: Sequence[Verdict]) -> Cleaned:
        """What the cleaning kept and dropped, from the carry of the whole
        gridding (its counts) and the verdicts of all its gridded rows (the
        time stamps are left empty)."""
        c, spec = carry, self.spec
        cleaned = Cleaned(np.empty(0, np.int64), c.rows_read, {}, repeated=c.repeated)
        if c.rows_read and c.first is not None and c.last is not None:
            cleaned.span = (c.first, c.last)
        if self.clean and spec.interval_ms is not None:
            found = _step(np.concatenate(c.steps) if c.steps else np.empty(0, np.int64))
            if found is not None and spec.interval_ms < found:
                cleaned.warnings.append(_interval_warning(spec.interval_ms, found))
        dropped = cleaned.dropped
        if spec.ranges is not None:
            dropped["time"] = c.rows_read - c.kept
        if not self.clean:
            return cleaned
        n = sum(v.rows for v in verdicts)
        if spec.interval_ms is not None:
            dropped["interval"] = c.kept - n
        for v in verdicts:
            for rule, count in v.dropped.items():
                dropped[rule] = dropped.get(rule, 0) + count
        if not verdicts or not verdicts[0].dropped:  # no row judged: the rules that apply, each at 0
            for rule, applies in (("missing", True), ("limit", spec.limits is not None),
                                  ("dead", spec.dead is not None), ("conditon", spec.condition is not None)):
                if applies:
                    dropped.setdefault(rule, 0)
        cleaned.judged = n
        cleaned.missing = {p: sum(v.missing.get(p, 0) for v in verdicts) for p in self.read}
        return cleaned


def _runs_at_ends(column: FloatArray, follows: BoolArray) -> tuple[int, int]:
    """The lengths of the runs of equal following readings at the head and the tail of ``column``."""
    n = column.shape[0]
    if n < 2:
        return n, n
    same = column[1:] == column[:-1]
    same &= follows[1:]
    broken = np.flatnonzero(~same)
    if not broken.size:
        return n, n
    return int(broken[0]) + 1, n - 1 - int(broken[-1])


# Rows moved at a time by _compacted.
_COMPACT_ROWS = 1 << 15


def _compacted(table: FloatArray, at: IntArray) -> FloatArray:
    """The rows ``at`` (rising) of ``table``, moved to its front in place: a
    view of its first rows (a copy of them when they are fewer than half),
    so that the cleaned matrix takes no second copy of the gridded table. A
    row only moves forward (``at[i] >= i``), and each group of rows is
    gathered before it is written, so no row is overwritten before it is read."""
    m = int(at.shape[0])
    for i in range(0, m, _COMPACT_ROWS):
        rows = at[i : i + _COMPACT_ROWS]
        if int(rows[0]) != i or int(rows[-1]) != i + rows.shape[0] - 1:
            table[i : i + rows.shape[0]] = table.take(rows, axis=0)
    # Where most rows were dropped, the rest are copied out, so that the
    # table's buffer is not held for the matrix's life.
    return table[:m].copy() if m < table.shape[0] // 2 else table[:m]


def join_gridded(parts: list[Gridded], k: int) -> Gridded:
    """Gridded rows of ``k`` points, one part after another (in time order),
    as one; each part is let go once copied (the list is emptied)."""
    if len(parts) == 1:
        return parts.pop()
    total = sum(p.timestamps.shape[0] for p in parts)
    out = Gridded(np.empty(total, np.int64), np.empty(total, np.int64), np.empty(total, np.int64),
                  np.empty((total, k)))
    at = 0
    # Each part is let go once copied, so that the parts and the table
    # are not held whole at once.
    parts.reverse()
    while parts:
        p = parts.pop()
        r = p.timestamps.shape[0]
        out.timestamps[at : at + r], out.number[at : at + r] = p.timestamps, p.number
        out.which[at : at + r], out.values[at : at + r] = p.which, p.values
        at += r
        del p
    return out


def clean_matrix(
    table: Table, spec: JobSpec, clean: bool, points: list[str]
) -> tuple[FloatArray, Cleaned]:
    """Apply ``time`` (always) and, when ``clean`` is true, the other rules to
    ``table`` read whole, in any order: the cleaned readings of ``points`` as
    one C-contiguous matrix, one column per point, and what was kept.

    With ``clean`` the rows are taken in time order, else in file order.
    """
    return _fed_whole(table, spec, clean, points).finish()


def grid_table(table: Table, spec: JobSpec, clean: bool, points: list[str]) -> tuple[Gridded, Carry]:
    """The gridded rows of ``table`` read whole, in any order (what
    :func:`clean_matrix` judges), and the carry that counted them."""
    cleaner = _fed_whole(table, spec, clean, points)
    try:
        return cleaner.gridded(), cleaner.carry
    finally:
        cleaner.threads.close()


def _fed_whole(table: Table, spec: JobSpec, clean: bool, points: list[str]) -> Cleaner:
    """A cleaner that has gridded ``table``, read whole (its :meth:`~Cleaner.finish` to come)."""
    cleaner = Cleaner(spec, clean, points)
    c = cleaner.carry
    timestamps = table.timestamps
    c.repeated = table.repeated
    last = _last_lines(timestamps, clean)
    if last is not None:
        c.repeated += timestamps.shape[0] - last.shape[0]
        timestamps = timestamps.take(last)
    c.rows_read = int(timestamps.shape[0])
    if c.rows_read:
        c.first, c.last = (int(timestamps[0]), int(timestamps[-1])) if clean else (
            int(timestamps.min()), int(timestamps.max()))
    ordered = clean or last is None and bool(np.all(timestamps[1:] >= timestamps[:-1]))
    cleaner._sample_steps(timestamps)
    cleaner._grid(timestamps, last, table, ordered)
    return cleaner
