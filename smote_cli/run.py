"""The steps of one balancing job, the same for ``smote-job RECORD`` and for
each job of a batch (:mod:`smote_cli.batch`).

:func:`run_balancing` checks the seed, reads the record, has
:func:`get_data.plan` find the export, checks the outputs against the inputs
the plan names, has the plan read and clean the export, numbers the cells
and balances them (on the native engine of :mod:`cellgrid`, else with
``smote()``: ``docs/design.md``, "How a job balances"); the caller shows and
writes the :class:`JobRun` it returns. Each check of a job is made here, once. Keeping the steps in one
place is what makes a batch job's files equal those of a single run with the
same seed.
"""

from __future__ import annotations

import dataclasses
import json
import math
import threading
import time
from collections.abc import Callable, Sequence
from typing import IO, Any

import numpy as np

import cellgrid
import get_data
from cellgrid import engine
from get_data import SourceError, input_file, open_regular

from . import outputs
from .errors import PROG, UserError

__all__ = ["Progress", "JobRun", "run_balancing", "read_record", "check_seed", "SEED_RANGE", "place", "GENERATOR"]

#: Seeds that ``--seed`` takes (what numpy's legacy seeding accepts).
SEED_RANGE = range(2**32)

#: Held while a job seeds numpy's global generator and draws from it: the
#: generator belongs to the process, and a worker with several threads can
#: run two jobs at once.
GENERATOR = threading.Lock()

#: The neighbours ``smote()`` asks imbalanced-learn's SMOTE for.
K_NEIGHBORS = 5


class Progress:
    """One line on a terminal, rewritten in place and cleared at the end."""

    #: The least time between two updates of a percentage, in seconds.
    INTERVAL = 0.1

    def __init__(self, stream: IO[str], clock: Callable[[], float] = time.monotonic) -> None:
        self.stream = stream
        self.on = bool(getattr(stream, "isatty", lambda: False)())
        self.width = 0
        self.clock = clock
        # Percentages arrive from reader threads while the main thread may
        # write a message or clear the line.
        self.lock = threading.Lock()
        self.cleared = 0

    def _show(self, message: str) -> None:
        text = f"{PROG}: {message}"
        self.stream.write("\r" + text.ljust(self.width))
        self.stream.flush()
        self.width = len(text)

    def __call__(self, message: str) -> None:
        if self.on:
            with self.lock:
                self._show(message)

    def percent(self, message: str, done: str = "read") -> Callable[[float], None]:
        """A hook showing ``message`` with a percentage of what is ``done``
        ("read", "written"), callable from any thread.

        It writes at most every :attr:`INTERVAL` seconds (and at 100 %), and
        nothing once the line was cleared after it was made.
        """
        with self.lock:
            made = self.cleared
        last = -math.inf

        def show(share: float) -> None:
            nonlocal last
            if not self.on:
                return
            with self.lock:
                now = self.clock()
                if self.cleared != made or (share < 100 and now - last < self.INTERVAL):
                    return
                last = now
                self._show(f"{message} ({share:.0f}% {done})")

        return show

    def done(self) -> None:
        if self.on:
            with self.lock:
                self.cleared += 1
                if self.width:
                    self.stream.write("\r" + " " * self.width + "\r")
                    self.stream.flush()
                    self.width = 0


@dataclasses.dataclass(frozen=True)
class JobRun:
    """What one job made: the data it read, its cells and the one balancing call's result."""

    grid: get_data.GridSettings
    data: get_data.JobData
    placement: cellgrid.Placement
    balanced: np.ndarray
    edges: list[float]
    before: list[int]
    after: list[int]
    #: Every row inside the range lies in one cell: the table is balanced as it is.
    one_cell: bool
    #: The record's zone (``Train_Data.timezone``): the time stamps are instants.
    timezone: str | None = None
    #: The seed of numpy's global generator before the balancing call.
    seed: int | None = None

    @property
    def result(self) -> dict[str, Any]:
        """The job result, in the key order of what ``smote_data()`` returns;
        ``repeated_timestamps`` follows when the export repeats time stamps
        (lines that a later line of the same time stamp replaced)."""
        result: dict[str, Any] = {
            "original_data_num": self.before, "smote_data_num": self.after, "break_points": self.edges
        }
        if self.data.repeated:
            result["repeated_timestamps"] = self.data.repeated
        return result

    @property
    def cells_topped_up(self) -> int:
        return sum(a > b for b, a in zip(self.before, self.after, strict=True))


def check_seed(seed: int | None) -> None:
    """Refuse a ``--seed`` that numpy's legacy seeding does not take."""
    if seed is not None and seed not in SEED_RANGE:
        raise UserError(f"--seed {seed}: must be between 0 and {SEED_RANGE[-1]}")


def read_record(path: str) -> dict[str, Any]:
    """The job record in the file ``path``; raises UserError when it is not one."""
    try:
        with open_regular(path, path, "the job record") as f:
            text = f.read().decode("utf-8-sig")
    except SourceError as exc:
        raise UserError(str(exc)) from None
    except UnicodeDecodeError:
        raise UserError(f"{path}: not a UTF-8 text file") from None
    try:
        record = json.loads(text)
    except json.JSONDecodeError as exc:
        raise UserError(f"{path}: not valid JSON: {exc.msg} at line {exc.lineno}, column {exc.colno}") from None
    except RecursionError:
        raise UserError(f"{path}: not a job record: arrays or objects nested too deeply") from None
    except ValueError as exc:  # a number of more digits than Python converts
        raise UserError(f"{path}: not a job record: {str(exc).split(';')[0]}") from None
    if not isinstance(record, dict):
        raise UserError(f"{path}: the job record must be a JSON object, not {type(record).__name__}")
    return record


def _check_empty(data: get_data.JobData) -> None:
    """Stop with a plain message when cleaning left no row at all: ``smote()``
    would fail on the empty matrix with numpy's words about array indices."""
    if data.rows == 0:
        raise UserError(f"no rows are left after cleaning the data of {data.source}: {data.why_empty()}")


def _check_rows(grid: get_data.GridSettings, placement: cellgrid.Placement) -> None:
    """Stop with a plain message when no row lies inside the grid."""
    if not placement.inside.any():
        bounds = ", ".join(
            f"{name} in [{lo:g}, {hi:g}]"
            for name, lo, hi in zip(grid.names, grid.min_value, grid.max_value, strict=True)
        )
        raise UserError(f"no row of the cleaned data has {bounds}")


def place(
    grid: get_data.GridSettings, data: get_data.JobData, check_rows: bool = True
) -> tuple[cellgrid.Placement, bool]:
    """The cells of the rows of ``data`` in ``grid``, and whether every row
    inside the range lies in one cell (the table is then balanced as it is).

    Cleaning that left no row stops the job with a plain message;
    ``check_rows`` also stops one with no row inside the grid.
    """
    placement = cellgrid.cell_numbers(data.matrix, *grid.smote_args)
    _check_empty(data)
    if check_rows:
        _check_rows(grid, placement)
    one_cell = placement.cells.size > 0 and bool((placement.cells == placement.cells[0]).all())
    return placement, one_cell


#: The most rows of grown cells gathered for one call of the engine (which
#: copies them again and builds their trees): a share of the rows inside,
#: but never less than this many, so that each call still fills the cores.
_GATHERED_ROWS = 1 << 18
_GATHERED_SHARE = 8


def _through_engine(
    matrix: np.ndarray, placement: cellgrid.Placement, counts: cellgrid.Counts, seed: int | None
) -> np.ndarray | None:
    """The balanced table from the native engine, exactly what ``smote()``
    returns after seeding the global generator with ``seed``; None where the
    engine declines (before anything is drawn): then ``smote()`` runs.

    The table is made once: its real rows first (the inside rows are the
    engine's input, read from there), then the engine writes each grown
    cell's new rows into the room after them, a few cells at a time, so
    that no more than a share of the rows is ever held twice."""
    if placement.cells.size == 0 or not engine.serves(K_NEIGHBORS):
        return None
    grown = sorted(counts.targets.items())
    at = int(np.count_nonzero(placement.outside))
    balanced = cellgrid.real_rows(matrix, placement, sum(m for _, m in grown))
    x_in = balanced[at:at + placement.cells.size]
    if not engine.tame(x_in):  # SMOTE's own error, or numpy's warnings, come from smote()
        return None
    order, starts, ends = engine.cell_slices(placement.cells, [cell for cell, _ in grown])
    rows = (ends - starts).tolist()
    if any(engine.brute(n, x_in.shape[1], K_NEIGHBORS) for n in rows):
        return None  # scikit-learn's own search would be needed
    sizes = [(n, m) for n, (_, m) in zip(rows, grown, strict=True)]
    with GENERATOR:
        if seed is not None:
            np.random.seed(seed)
        draws = engine.draw(sizes, K_NEIGHBORS, None)  # numpy's global generator, as smote()'s SMOTE
    most = max(_GATHERED_ROWS, len(x_in) // _GATHERED_SHARE)
    at += len(x_in)
    first = 0
    while first < len(grown):
        last, held = first + 1, rows[first]
        while last < len(grown) and held + rows[last] <= most:
            held += rows[last]
            last += 1
        cells = [engine.Cell(x_in[order[starts[c]:ends[c]]], draws[c]) for c in range(first, last)]
        room = []
        for cell in cells:
            room.append(balanced[at:at + len(cell.draws.draws)])
            at += len(cell.draws.draws)
        engine.grow(cells, K_NEIGHBORS, out=room)
        del cells, room
        first = last
    return balanced


def inputs(record: str | None, data: str | None) -> list[tuple[str, str]]:
    """The files named on the command line that a job reads, as (what, path)."""
    found = []
    if record is not None:
        found.append(("the job record", record))
    file = None if data is None else input_file(data)  # a database server has none
    if file is not None:
        found.append(("the data export (--data)", file))
    return found


def _quiet(message: str) -> None:
    pass


def _csv_format(delimiter: str | None, decimal: str | None) -> get_data.CsvFormat:
    """``--delimiter`` and ``--decimal`` as a CSV format; raises UserError for one the readers do not take."""
    try:
        return get_data.CsvFormat(delimiter, decimal)
    except ValueError as exc:
        raise UserError(str(exc)) from None


def run_balancing(
    record: str | None,
    *,
    data: str | None = None,
    delimiter: str | None = None,
    decimal: str | None = None,
    seed: int | None = None,
    targets: Sequence[outputs.Target] = (),
    check_rows: bool = True,
    progress: Progress | None = None,
    warn: Callable[[str], None] = _quiet,
    shown: str | None = None,
) -> JobRun:
    """Run the job of the record file ``record`` (None: the built-in example job).

    ``data`` is ``--data`` and ``delimiter``/``decimal`` are ``--delimiter``
    and ``--decimal``: each wins over what the record names. ``seed`` seeds
    numpy's global generator just before the balancing call. ``targets`` are
    the job's outputs: one that names an input, the record's export included,
    is refused before any data is read. A job left with no row at all stops
    with a plain message; ``check_rows`` stops one with no row inside the
    grid with a plain message too (else ``smote()``'s own is kept).
    ``warn`` gets each warning about the record (unknown keys, no source),
    naming the record as ``shown`` (default: ``record``); ``progress`` shows
    the steps on a terminal.

    Raises UserError or DataError for what the user gave, OSError for a file
    that cannot be opened.
    """
    check_seed(seed)
    show = progress if progress is not None else _quiet
    shown = record if shown is None else shown
    info: dict[str, Any] = get_data.example_record() if record is None else read_record(record)
    grid = get_data.grid_settings(info)  # a malformed record is reported before any data is read
    get_data.check_distinct_points(grid.points)  # the balanced table names its columns by point

    what = "the data export (--data)" if data is not None else "the data export"
    options = get_data.ReadOptions(what=what, csv_format=_csv_format(delimiter, decimal))
    planned = get_data.plan(info, data=data, record_path=record, options=options)
    read = inputs(record, None) + ([] if planned.file is None else [(what, planned.file)])
    outputs.check_distinct(targets, read)
    if record is not None:
        for warning in get_data.record_warnings(info):
            warn(f"{shown}: {warning}")
        if planned.example:
            warn(
                f"{shown} names no Train_Data.source, and neither --data nor "
                f"${get_data.SOURCE_ENV} names a file: the job runs on the built-in example plant"
            )
    show("reading and cleaning the data")

    reading = progress.percent("reading and cleaning the data") if progress is not None and progress.on else None
    loaded = planned.read(reading)
    for warning in loaded.warnings:
        warn(f"{shown}: {warning}" if shown is not None else warning)
    placement, one_cell = place(grid, loaded, check_rows)
    counts = cellgrid.top_up(placement.cells)
    if one_cell:
        # Nothing grows, and SMOTE would refuse a single class: the table is balanced as it is.
        balanced = cellgrid.real_rows(loaded.matrix, placement)
        edges = cellgrid.bin_edges(grid.min_value[0], grid.max_value[0], grid.smote_num[0])
        before = after = counts.before.tolist()
    else:
        show(f"balancing {loaded.rows:,} rows")
        made = _through_engine(loaded.matrix, placement, counts, seed)
        if made is not None:
            balanced = made
            edges = cellgrid.bin_edges(grid.min_value[0], grid.max_value[0], grid.smote_num[0])
            before, after = counts.before.tolist(), counts.after.tolist()
        else:
            import smote  # the compiled extension, and scikit-learn and imbalanced-learn with it

            with GENERATOR:
                if seed is not None:
                    np.random.seed(seed)
                try:
                    balanced, edges, after, before = smote.smote(loaded.matrix, *grid.smote_args)
                except (ValueError, IndexError) as exc:
                    raise UserError(f"balancing failed: {exc}") from None
    zone = get_data.parse_job(info).timezone  # read by load already: the record is good
    return JobRun(grid, loaded, placement, np.asarray(balanced), edges, before, after, one_cell, zone, seed)
