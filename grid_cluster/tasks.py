"""What the workers of a distributed job run: plain functions of their
arguments, so that Dask can run any of them again on another worker after
one died, with the same result.

Each partition is a block of consecutive rows of the cleaned table; the
table's row order is the partitions' order, and each block keeps its rows
in order, so that a cell's rows gathered from the partitions in turn are
the cell's rows of the one-machine job.
"""

from __future__ import annotations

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

__all__ = ["Partition", "Tally", "read", "summary", "partition", "tally", "write_rows", "split", "take", "grow"]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]


@dataclass(frozen=True)
class Partition:
    """A block of the cleaned table's rows and where they lie in the grid."""

    matrix: FloatArray
    placement: cellgrid.Placement


@dataclass(frozen=True)
class Tally:
    """What the driver needs of a partition: its occupied cells and their
    rows, its rows outside the grid, and whether the engine takes its values."""

    cells: IntArray
    counts: IntArray
    outside: int
    inside: int
    tame: bool


def read(plan: get_data.Plan) -> get_data.JobData:
    """The cleaned table of the job (``plan`` is made on the driver)."""
    return plan.read()


def summary(data: get_data.JobData) -> tuple[int, get_data.JobData]:
    """The rows of the cleaned table and what the reading counted, without the table."""
    empty = dataclasses.replace(data, matrix=data.matrix[:0].copy(), timestamps=data.timestamps[:0].copy())
    return data.rows, empty


def partition(data: get_data.JobData, start: int, stop: int, smote_args: tuple[Any, ...]) -> Partition:
    """Rows ``start`` to ``stop`` of the cleaned table, placed in the grid
    (a row's cell depends on its own values only)."""
    block = np.ascontiguousarray(data.matrix[start:stop])
    return Partition(block, cellgrid.cell_numbers(block, *smote_args))


def tally(part: Partition) -> Tally:
    cells, counts = np.unique(part.placement.cells, return_counts=True)
    inside = np.compress(part.placement.inside, part.matrix, axis=0)
    # The engine's test of the whole table is its test of each block: a
    # block's magnitudes sum below the bound whenever the largest lies below
    # its own bound, for any number of rows a machine can hold.
    return Tally(cells.astype(np.int64), counts.astype(np.int64), int(part.placement.outside.sum()),
                 int(part.placement.cells.size), engine.tame(inside))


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
