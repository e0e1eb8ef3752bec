"""The driver of a distributed job: one job record balanced on a Dask cluster.

The flow (``docs/distributed.md``; ``docs/design.md``, "One job on a
cluster"):

1. the record is read and the read planned here; the workers read the
   data (in pieces, where it can be cut) and put it on the time grid, piece
   after piece; the gridded rows are cut into partitions of consecutive
   rows, whose edges come back here (the frozen stretches that cross them),
   and each partition is judged by the cleaning's rules and placed in the
   grid on a worker, so that no worker holds the whole table;
2. the partitions' cell counts come back and are summed here, and the
   top-up rule gives each cell's rows after balancing;
3. the draws are made here, cell by cell in ascending order, from the job's
   generator (numpy's global one, seeded by ``seed``), exactly as one
   machine makes them; each grown cell's task gets the generator's state at
   its first draw;
4. each grown cell's rows are gathered from the partitions on one worker,
   which makes the same draws again from that state, grows the cell on the
   native engine and writes its new rows as a part of the dataset; the
   partitions' rows outside and inside the grid are written as parts too;
5. once every part is written, the dataset's metadata is written and its
   folder renamed onto the target.
"""

from __future__ import annotations

import contextlib
import inspect
import os
import threading
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

import cellgrid
import get_data
from cellgrid import engine

from . import files, tasks
from .dataset import Staging
from .errors import ClusterJobError

__all__ = ["Done", "balance", "PARTITION_ROWS", "K_NEIGHBORS"]

#: Gridded rows per partition, by default (about 100 MiB at 13 points).
PARTITION_ROWS = 1 << 20

#: The neighbours of SMOTE, as one machine's job asks for them.
K_NEIGHBORS = 5

#: Seeds that ``seed`` takes (what numpy's legacy seeding accepts).
SEED_RANGE = range(2**32)

#: Held while a job seeds numpy's global generator and draws from it.
GENERATOR = threading.Lock()


@dataclass(frozen=True)
class Done:
    """How far a distributed job is: each stage's (done, total); a total of
    None is not known yet. ``pieces`` are those of a source read in pieces
    (files, byte ranges; (0, 0) for one read), ``partitions`` those of the
    cleaned table, placed in the grid."""

    partitions: tuple[int, int | None]
    cells: tuple[int, int | None]
    parts: tuple[int, int | None]
    pieces: tuple[int, int | None] = (0, 0)

    def __str__(self) -> str:
        def shown(pair: tuple[int, int | None]) -> str:
            return f"{pair[0]}/{'?' if pair[1] is None else pair[1]}"

        read = f"pieces read {shown(self.pieces)}, " if self.pieces[1] else ""
        return (f"{read}partitions read {shown(self.partitions)}, cells grown {shown(self.cells)}, "
                f"parts written {shown(self.parts)}")


def _quiet(done: Done) -> None:
    pass


@contextlib.contextmanager
def _client(client: Any) -> Iterator[Any]:
    """The client to use: the one given, one of the scheduler at the address
    given (closed at the end), or the current one of this process."""
    try:
        import distributed
    except ImportError:
        raise ClusterJobError('a distributed job runs on Dask, which is not installed: '
                              'pip install "dask[distributed]"') from None
    if isinstance(client, str):
        try:
            made = distributed.Client(client, timeout=10, set_as_default=False)  # type: ignore[no-untyped-call]
        except Exception as exc:
            raise ClusterJobError(f"{client}: cannot connect to a Dask scheduler: {_line(exc)}") from None
        with made:
            yield made
        return
    if client is None:
        try:
            client = distributed.get_client()
        except ValueError:
            raise ClusterJobError("no Dask client: give one (distributed.Client) or a scheduler's address") from None
    yield client


def _line(exc: BaseException) -> str:
    text = " ".join(str(exc).split())
    return text or type(exc).__name__


def _grid_bounds(grid: get_data.GridSettings) -> str:
    return ", ".join(f"{name} in [{lo:g}, {hi:g}]"
                     for name, lo, hi in zip(grid.names, grid.min_value, grid.max_value, strict=True))


def _worker_limit(client: Any) -> int:
    """The largest memory limit of the cluster's workers (0: none)."""
    # Newer clients list only a few workers unless asked for all.
    every = {"n_workers": -1} if "n_workers" in inspect.signature(client.scheduler_info).parameters else {}
    workers = client.scheduler_info(**every).get("workers", {})
    limits = [int(w.get("memory_limit") or 0) for w in workers.values()]
    return 0 if not limits or 0 in limits else max(limits)


def _need(rows: int, gains: int, columns: int) -> int:
    """The bytes a worker holds to grow a cell: its rows gathered and their
    tree, the draws, the new rows and their columns as written."""
    return 8 * (rows * (columns + 2) + gains * (2 * columns + 2))


def _gib(n: int) -> str:
    return f"{n / 2**30:.2f} GiB" if n >= 2**30 else f"{n / 2**20:.2f} MiB"


def balance(
    record: Mapping[str, Any] | str | os.PathLike[str],
    out: str | os.PathLike[str],
    client: Any = None,
    *,
    data: str | os.PathLike[str] | None = None,
    seed: int | None = None,
    options: get_data.ReadOptions | None = None,
    partition_rows: int = PARTITION_ROWS,
    piece_bytes: int = files.PIECE_BYTES,
    progress: Callable[[Done], None] = _quiet,
) -> dict[str, Any]:
    """Balance the job of ``record`` on a Dask cluster and write the balanced
    table as a Parquet dataset into the folder ``out``; returns the job
    result, what ``smote_data()`` returns for the record.

    ``record`` is a decoded job record, or the path of a record file (its
    relative ``Train_Data.source`` is then taken from the record's folder).
    ``client`` is a ``distributed.Client``, a scheduler's address, or None
    for the current client. ``data`` and ``options`` name and read the data
    as ``get_data.plan`` does; a folder or wildcard pattern of exports is
    read file by file, a wide CSV export in byte ranges of ``piece_bytes``,
    a database table in time ranges (about one per worker), each piece on a
    worker; ``seed`` seeds numpy's global generator just
    before the draws (None: the generator as it stands, which the job
    advances as one machine's job would). ``progress`` is told each step.

    Read in the order of its parts' names, the dataset holds the rows of the
    one-machine job's balanced table, bit for bit.

    Raises ClusterJobError (a ValueError) for a job that cannot run on the
    cluster or did not finish, DataError for the record or the data.
    """
    if seed is not None and seed not in SEED_RANGE:
        raise ClusterJobError(f"seed {seed}: must be between 0 and {SEED_RANGE[-1]}")
    if not (isinstance(partition_rows, int) and partition_rows >= 1):
        raise ClusterJobError(f"partition_rows {partition_rows!r}: must be a positive number of rows")
    if not (isinstance(piece_bytes, int) and piece_bytes >= 1):
        raise ClusterJobError(f"piece_bytes {piece_bytes!r}: must be a positive number of bytes")
    record_path: str | None = None
    if isinstance(record, (str, os.PathLike)):
        record_path = os.fspath(record)
        record = _read_record(record_path)
    grid = get_data.grid_settings(record)
    get_data.check_distinct_points(grid.points)
    planned = get_data.plan(record, data=data, record_path=record_path, options=options)
    if planned.file is not None and os.path.exists(planned.file) and os.path.exists(out) \
            and os.path.samefile(planned.file, out):
        raise ClusterJobError(f"{out}: that is the data export; write the output to another folder")
    staging = Staging(os.fspath(out))
    try:
        with _client(client) as c:
            result = _run(c, planned, grid, staging, seed, partition_rows, piece_bytes, progress)
    except BaseException:
        staging.abort()
        raise
    return result


def _read_record(path: str) -> dict[str, Any]:
    import json

    try:
        with get_data.open_regular(path, path, "the job record") as f:
            record = json.loads(f.read().decode("utf-8-sig"))
    except (UnicodeDecodeError, json.JSONDecodeError, RecursionError) as exc:
        raise ClusterJobError(f"{path}: not a job record: {_line(exc)}") from None
    if not isinstance(record, dict):
        raise ClusterJobError(f"{path}: the job record must be a JSON object, not {type(record).__name__}")
    return record


class _Watch:
    """The job's futures, told to ``progress`` as they finish; the first
    error raised as the job's."""

    def __init__(self, progress: Callable[[Done], None]) -> None:
        self.progress = progress
        self.totals: dict[str, int | None] = {"partitions": None, "cells": None, "parts": None, "pieces": 0}
        self.done = {"partitions": 0, "cells": 0, "parts": 0, "pieces": 0}

    def tell(self) -> None:
        self.progress(Done(*((self.done[s], self.totals[s]) for s in ("partitions", "cells", "parts", "pieces"))))


def _result(future: Any) -> Any:
    """The value of ``future``; what a lost cluster or a failed task raised, in one line."""
    try:
        return future.result()
    except (get_data.DataError, ClusterJobError, MemoryError):
        raise
    except Exception as exc:
        name = type(exc).__name__
        if name == "FutureCancelledError" or "scheduler" in str(exc).lower() and "lost" in str(exc).lower():
            raise ClusterJobError("the connection to the scheduler was lost; nothing was written") from None
        if name == "KilledWorker":
            raise ClusterJobError(f"a task of the job failed on every worker it ran on (its workers died: "
                                  f"memory, or a signal): {_line(exc)}") from None
        if isinstance(exc, (OSError, ValueError)):
            raise ClusterJobError(f"a task of the job failed: {_line(exc)}") from None
        raise


def _run(
    client: Any, planned: get_data.Plan, grid: get_data.GridSettings, staging: Staging,
    seed: int | None, partition_rows: int, piece_bytes: int, progress: Callable[[Done], None],
) -> dict[str, Any]:
    from distributed import as_completed

    points = list(planned.spec.points)
    folder = staging.folder
    watch = _Watch(progress)
    watch.tell()

    # The carries stay wanted for the job: a piece gridded again after a worker
    # died then starts from its carry, not from the source's first piece.
    grids, sizes, carry, source, chain = _gridded(client, planned, piece_bytes, watch)
    # Partitions of consecutive gridded rows, at most ``partition_rows`` each, none across a piece's end.
    bounds = [(g, a, min(a + partition_rows, size)) for g, size in enumerate(sizes)
              for a in range(0, size, partition_rows)]
    n = len(bounds)
    watch.totals["partitions"] = n
    watch.tell()
    # A piece of several partitions is cut where it lies, so that each partition's
    # tasks need only its own rows (not the piece's, copied to another worker).
    blocks = [(grids[g], a, b) if sizes[g] <= partition_rows else (client.submit(tasks.cut, grids[g], a, b), 0, b - a)
              for g, a, b in bounds]
    del grids
    judge = get_data.Judge(planned.spec, planned.clean, points)
    reaches = judge.reaches(_results([client.submit(tasks.edges, planned, *block) for block in blocks]))
    parts = [client.submit(tasks.partition, planned, *block, reach, grid.smote_args)
             for block, reach in zip(blocks, reaches, strict=True)]
    tallies = [client.submit(tasks.tally, p) for p in parts]
    del blocks  # the partitions hold the rows now (and Dask grids again should a worker die)

    footers: list[tuple[int, Any]] = []
    writes: dict[Any, int] = {}
    counted: dict[int, tasks.Tally] = {}
    position = {t.key: i for i, t in enumerate(tallies)}
    for t in as_completed(tallies, loop=client.loop):  # type: ignore[no-untyped-call]
        i = position[t.key]
        counted[i] = got = _result(t)
        watch.done["partitions"] += 1
        for which, index, count in (("outside", i, got.outside), ("inside", n + i, got.inside)):
            if count:
                writes[client.submit(tasks.write_rows, parts[i], which, folder, index, points)] = index
        watch.tell()
    tallied = [counted[i] for i in range(n)]
    cleaned = judge.cleaned(carry, [t.verdict for t in tallied])
    summary = planned.job_data(np.empty((0, len(points))), cleaned, source)
    if sum(t.rows for t in tallied) == 0:
        raise ClusterJobError(f"no rows are left after cleaning the data of {summary.source}: {summary.why_empty()}")

    occupied = np.concatenate([t.cells for t in tallied])
    per_cell = np.concatenate([t.counts for t in tallied])
    cells, where = np.unique(occupied, return_inverse=True)
    before = np.bincount(where, weights=per_cell, minlength=cells.size).astype(np.int64)
    if cells.size == 0:
        raise ClusterJobError(f"no row of the cleaned data has {_grid_bounds(grid)}")
    counts = cellgrid.counts_of(cells, before)
    grown = counts.targets if not counts.one_cell else {}
    watch.totals["cells"] = len(grown)
    watch.totals["parts"] = len(writes) + len(grown)
    if grown:
        _check_engine(all(t.tame for t in tallied))
        _check_sizes(client, counts, grown, len(points))
    k = K_NEIGHBORS
    at = {c: int(before[i]) for i, c in enumerate(cells.tolist())}
    held = [set(t.cells.tolist()) for t in tallied]
    holding = {c: [i for i in range(n) if c in held[i]] for c in grown}
    splits = {}
    for i in sorted({i for those in holding.values() for i in those}):
        wanted = [c for c in grown if i in holding[c]]
        splits[i] = (client.submit(tasks.split, parts[i], wanted), wanted)
    del parts  # each let go once its rows are written and split (Dask judges it again should a worker die)
    growing: dict[Any, int] = {}
    with GENERATOR:
        if seed is not None:
            np.random.seed(seed)
        for j, (cell, gains) in enumerate(sorted(grown.items())):
            state = np.random.get_state()
            engine.draw([(at[cell], gains)], k, None)  # the job generator advances as on one machine
            blocks = [client.submit(tasks.take, splits[i][0], cell) for i in holding[cell]]
            index = 2 * n + j
            growing[client.submit(tasks.grow, cell, gains, state, k, folder, index, points, *blocks)] = index
    for f in as_completed([*writes, *growing], loop=client.loop):  # type: ignore[no-untyped-call]
        index = writes[f] if f in writes else growing[f]
        footers.append((index, _result(f)))
        watch.done["parts"] += 1
        if f in growing:
            watch.done["cells"] += 1
        watch.tell()
    staging.commit(points, footers)
    result: dict[str, Any] = {
        "original_data_num": counts.before.tolist(),
        "smote_data_num": counts.after.tolist(),
        "break_points": cellgrid.bin_edges(grid.min_value[0], grid.max_value[0], grid.smote_num[0]),
    }
    if summary.repeated:
        result["repeated_timestamps"] = summary.repeated
    return result


def _results(futures: list[Any]) -> list[Any]:
    return [_result(f) for f in futures]


def _gridded(
    client: Any, planned: get_data.Plan, piece_bytes: int, watch: _Watch
) -> tuple[list[Any], list[int], get_data.Carry, str, list[Any]]:
    """The futures of the job's gridded rows, piece by piece, each piece's
    rows, the carry of the whole gridding, the source's name, and the futures
    of the pieces' carries.

    A source of many files, or a wide CSV export larger than ``piece_bytes``,
    or a database table (in pieces of the time axis, about one per worker)
    is read in pieces, each on any worker, and gridded piece after piece,
    each going on from the carry of the pieces before (a small task each,
    on the worker that holds the piece, most likely). Where the pieces cannot give the
    one export's answer (a piece that goes back in time, or whose reading met
    an error), an export is gridded whole by one worker, as one machine reads it, and files are refused.
    """
    from distributed import as_completed

    spec, source = planned.spec, planned.source
    names = files.files_of(source)
    args = (planned.options, spec.ranges, spec.read_points)
    reads: list[tuple[Callable[..., Any], tuple[Any, ...]]] = []
    table = False  # whether the pieces are those of a database table: (tables, points held, rows) each
    apart = False  # whether a time stamp must not go on across a piece's end
    if names is not None:
        reads = [(files.read_file, (name, *args)) for name in names]
        # A long file's readings of a time stamp that goes on in the next file would
        # make two rows, not the one row of the joined export: such files are refused.
        apart = True
    elif (cut := files.byte_ranges(source, piece_bytes)) is not None:
        reads = [(files.read_range, (source, *args, a, b)) for a, b in cut[0]]
        # Two texts of one instant may stand either side of a cut: then the export is read whole.
        apart = cut[1]
    elif (groups := files.row_groups(source, piece_bytes)) is not None:
        reads = [(files.read_groups, (source, *args, g)) for g in groups]
    elif (at := files.time_cuts(source, *args, _workers(client))) is not None:
        # Half-open pieces of the time axis, the first open below and the last above.
        ends = [None, *at, None]
        reads = [(files.read_piece, (source, *args, a, b)) for a, b in zip(ends, ends[1:], strict=False)]
        table = True
        apart = True  # a stamp across a cut can only be one truncated to milliseconds
    if reads:
        assert source is not None
        pieces, grids, carries = [], [], []
        carry: Any = None
        count = len(reads)
        for i, (read, read_args) in enumerate(reads):
            # Each piece, then its gridding: submitted in turn, so that a worker grids
            # a piece before it reads many more (Dask runs what came first first).
            piece = client.submit(read, *read_args, pure=False)
            pieces.append(piece)
            tables = client.submit(tasks.item, piece, 0, pure=False) if table else piece
            step = client.submit(tasks.grid_piece, planned, tables, carry, i == count - 1, apart, pure=False)
            grids.append(client.submit(tasks.item, step, 0, pure=False))
            carry = client.submit(tasks.item, step, 1, pure=False)
            carries.append(carry)
        sizes = [client.submit(tasks.gridded_rows, g) for g in grids]
        watch.totals["pieces"] = len(pieces)
        for f in as_completed(pieces, loop=client.loop):  # type: ignore[no-untyped-call]
            if f.status != "finished":
                break  # the gridding tells
            watch.done["pieces"] += 1
            watch.tell()
        try:
            if table and not files.whole_table([_result(client.submit(tasks.tail, p, pure=False)) for p in pieces]):
                raise get_data.Unstreamable()  # no rows, or a point missing: the whole read's message
            return grids, _results(sizes), _result(carries[-1]), source, carries
        except (get_data.OutOfOrder, get_data.Unstreamable):
            if names is not None:
                raise ClusterJobError(
                    f"{source}: its files are not in time order one after another (a file holds a time stamp "
                    "at or before the last one of the file before it, in name order); join them into one export"
                ) from None
        del pieces, grids, carries, sizes
    whole = client.submit(tasks.grid_whole, planned, pure=False)
    grid = client.submit(tasks.item, whole, 0, pure=False)
    carry, name = _result(client.submit(tasks.item, whole, 1, pure=False)), _result(
        client.submit(tasks.item, whole, 2, pure=False))
    return [grid], [_result(client.submit(tasks.gridded_rows, grid))], carry, name, []


def _workers(client: Any) -> int:
    every = {"n_workers": -1} if "n_workers" in inspect.signature(client.scheduler_info).parameters else {}
    return max(1, len(client.scheduler_info(**every).get("workers", {})))


def _check_engine(tame: bool) -> None:
    """Refuse a job whose cells one machine would balance with ``smote()``
    rather than with the native engine: a distributed job has only the engine."""
    if not engine.serves(K_NEIGHBORS):
        raise ClusterJobError("the native engine does not serve with the installed scikit-learn and "
                              "imbalanced-learn (or on this platform): balance the job on one machine")
    if not tame:
        raise ClusterJobError("the table holds values the native engine leaves to imbalanced-learn (not finite, "
                              "or of magnitude 2**500 or more): balance the job on one machine")


def _check_sizes(client: Any, counts: cellgrid.Counts, grown: dict[int, int], columns: int) -> None:
    """Refuse, before anything grows, a cell whose growth needs more than a worker may hold."""
    limit = _worker_limit(client)
    if not limit:
        return
    rows = dict(zip(counts.cells.tolist(), counts.before.tolist(), strict=True))
    for cell, gains in sorted(grown.items()):
        need = _need(rows[cell], gains, columns)
        if need > limit:
            raise ClusterJobError(
                f"cell {cell} holds {rows[cell]:,} rows and grows by {gains:,}: growing it needs about "
                f"{_gib(need)}, more than a worker's memory limit of {_gib(limit)}")
