"""What the workers of a distributed job run: plain functions of their
arguments, so that Dask can run any of them again on another worker after
one died, with the same result.

The source is gridded piece by piece (each piece's rows go on from the
carry of the pieces before); each partition is a block of consecutive
gridded rows, judged by the cleaning's rules on its own (the frozen
stretches across its ends given by the driver) and placed in the grid. The
cleaned table's row order is the partitions' order, and each block keeps
its rows in order, so that a cell's rows gathered from the partitions in
turn are the cell's rows of the one-machine job.
"""

from __future__ import annotations

import copy
import dataclasses
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import cellgrid
import get_data
from cellgrid import engine

from . import dataset

__all__ = ["Partition", "Tally", "grid_whole", "grid_piece", "item", "tail", "gridded_rows", "cut", "edges",
           "partition", "tally", "write_rows", "split", "take", "grow"]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]


@dataclass(frozen=True)
class Partition:
    """A block of the cleaned table's rows, where they lie in the grid, and
    what the rules that judge gridded rows found in the block's gridded rows."""

    matrix: FloatArray
    placement: cellgrid.Placement
    verdict: get_data.Verdict


@dataclass(frozen=True)
class Tally:
    """What the driver needs of a partition: its occupied cells and their
    rows, its rows outside the grid, whether the engine takes its values,
    its cleaned rows and the counts of the cleaning."""

    cells: IntArray
    counts: IntArray
    outside: int
    inside: int
    tame: bool
    rows: int
    verdict: get_data.Verdict


def grid_whole(plan: get_data.Plan) -> tuple[get_data.Gridded, get_data.Carry, str]:
    """The gridded rows of the job's source read by this worker, the carry
    that counted them, and the source's name (``plan`` is made on the driver)."""
    return plan.gridded()


def grid_piece(plan: get_data.Plan, tables: Sequence[get_data.Table], carry: get_data.Carry | None,
               last: bool, apart: bool = False) -> tuple[get_data.Gridded, get_data.Carry]:
    """The rows that the tables of one piece of the source close on the grid,
    going on from ``carry``, the carry of the pieces before (None: the first),
    and the carry to hand on; ``last``: the piece is the source's last, and
    its open interval is closed too. Raises get_data's OutOfOrder where the
    piece goes back in time, or, with ``apart`` (a long export, whose
    readings of one time stamp make one row), where its first time stamp is
    the last one of the pieces before."""
    first = next((t.timestamps[0] for t in tables if t.timestamps.shape[0]), None)
    if apart and carry is not None and first is not None and carry.last is not None and int(first) <= carry.last:
        raise get_data.OutOfOrder()
    # The carry is copied: Dask may hand the same object to a task run again.
    cleaner = get_data.Cleaner(plan.spec, plan.clean, list(plan.spec.points), carry=copy.deepcopy(carry))
    try:
        for table in tables:
            cleaner.feed(table)
        return (cleaner.gridded() if last else cleaner.take()), cleaner.carry
    finally:
        cleaner.threads.close()


def item(step: tuple[Any, ...], i: int) -> Any:
    return step[i]


def tail(step: tuple[Any, ...]) -> tuple[Any, ...]:
    return step[1:]


def gridded_rows(grid: get_data.Gridded) -> int:
    return int(grid.timestamps.shape[0])


def _rows_of(grid: get_data.Gridded, start: int, stop: int) -> get_data.Gridded:
    """Rows ``start`` to ``stop`` of ``grid`` (views)."""
    return get_data.Gridded(grid.timestamps[start:stop], grid.number[start:stop], grid.which[start:stop],
                            grid.values[start:stop])


def cut(grid: get_data.Gridded, start: int, stop: int) -> get_data.Gridded:
    """Rows ``start`` to ``stop`` of ``grid``, copied."""
    part = _rows_of(grid, start, stop)
    return get_data.Gridded(part.timestamps.copy(), part.number.copy(), part.which.copy(), part.values.copy())


def edges(plan: get_data.Plan, grid: get_data.Gridded, start: int, stop: int) -> get_data.Edges:
    """What the partition of rows ``start`` to ``stop`` of ``grid`` shows its neighbours."""
    return get_data.Judge(plan.spec, plan.clean, list(plan.spec.points)).edges(_rows_of(grid, start, stop))


def partition(plan: get_data.Plan, grid: get_data.Gridded, start: int, stop: int, reach: get_data.Reach,
              smote_args: tuple[Any, ...]) -> Partition:
    """The gridded rows ``start`` to ``stop`` of ``grid`` judged by the rules
    (``reach``: the frozen stretches that go on past the partition's ends),
    and the rows kept placed in the grid (a row's cell depends on its own
    values only)."""
    part = _rows_of(grid, start, stop)
    # Judging compacts the rows in place: on a copy, as ``grid`` may be judged again.
    part = dataclasses.replace(part, values=part.values.copy())
    judge = get_data.Judge(plan.spec, plan.clean, list(plan.spec.points))
    matrix, _, verdict = judge.judge(part, reach)
    block = np.ascontiguousarray(matrix)
    return Partition(block, cellgrid.cell_numbers(block, *smote_args), verdict)


def tally(part: Partition) -> Tally:
    cells, counts = np.unique(part.placement.cells, return_counts=True)
    inside = np.compress(part.placement.inside, part.matrix, axis=0)
    # The engine's test of the whole table is its test of each block: a
    # block's magnitudes sum below the bound whenever the largest lies below
    # its own bound, for any number of rows a machine can hold.
    return Tally(cells.astype(np.int64), counts.astype(np.int64), int(part.placement.outside.sum()),
                 int(part.placement.cells.size), engine.tame(inside), int(part.matrix.shape[0]), part.verdict)


def write_rows(part: Partition, which: str, folder: str, index: int, points: Sequence[str]) -> Any:
    """Write the partition's rows outside (``which="outside"``) or inside the
    grid as part ``index``; returns the part's footer."""
    mask = part.placement.outside if which == "outside" else part.placement.inside
    return dataset.write_part(folder, index, np.compress(mask, part.matrix, axis=0), points)


def split(part: Partition, cells: Sequence[int]) -> dict[int, FloatArray]:
    """The partition's rows of each of ``cells``, in row order."""
    inside = np.compress(part.placement.inside, part.matrix, axis=0)
    return dict(zip(cells, engine.rows_of(inside, part.placement.cells, cells), strict=True))


def take(rows: dict[int, FloatArray], cell: int) -> FloatArray:
    return rows[cell]


def grow(
    cell: int, gains: int, state: tuple[Any, ...], k: int, folder: str, index: int, points: Sequence[str],
    *blocks: FloatArray,
) -> Any:
    """Grow ``cell`` from its rows (``blocks``, the partitions' in turn) by
    ``gains`` rows and write them as part ``index``; returns the part's footer.

    The cell's draws are made here again from ``state``, the job generator's
    state at the cell's first draw (a few KiB, where the draws are 16 bytes a
    new row): the same draws the driver made.
    """
    if not engine.serves(k):
        raise RuntimeError("the native engine does not serve on this worker (its scikit-learn or "
                           "imbalanced-learn version, or its platform, differs from the driver's)")
    rows = np.concatenate(blocks) if len(blocks) != 1 else blocks[0]
    generator = np.random.RandomState()
    generator.set_state(state)
    [draws] = engine.draw([(len(rows), gains)], k, generator)
    neighbours = None
    if engine.brute(len(rows), rows.shape[1], k):  # scikit-learn's own answer, ties and all
        from sklearn.neighbors import NearestNeighbors

        neighbours = NearestNeighbors(n_neighbors=k + 1).fit(rows).kneighbors(rows, return_distance=False)[:, 1:]
    [(new, _)] = engine.grow([engine.Cell(rows, draws, None, neighbours)], k)
    return dataset.write_part(folder, index, new, points)
