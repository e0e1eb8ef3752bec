"""Which cells grow, and to how many rows.

A cell grows when it holds at least ``least`` rows (:data:`LEAST_ROWS` for
``smote()``) and fewer than the fullest cell; it grows to the fullest cell's
count, taken over every occupied cell. Sparser cells, and the fullest,
stay as they are. When every row inside the range lies in one cell
(:attr:`Counts.one_cell`) nothing grows: the table is balanced as it is.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

__all__ = ["LEAST_ROWS", "Counts", "top_up", "counts_of"]

IntArray = npt.NDArray[np.int64]

#: The least rows a cell needs to grow in ``smote()``.
LEAST_ROWS = 10

#: Below this many cells the counts are a ``bincount``; above, ``unique``
#: (memory follows the occupied cells, not the grid).
_DENSE_CELLS = 1024


@dataclass(frozen=True)
class Counts:
    """The occupied cells, ascending, and their rows before and after balancing."""

    cells: IntArray
    before: IntArray
    after: IntArray

    @property
    def one_cell(self) -> bool:
        """Every row inside the range lies in one cell."""
        return self.cells.size == 1

    @property
    def added(self) -> IntArray:
        """Rows added to each occupied cell."""
        return self.after - self.before

    @property
    def targets(self) -> dict[int, int]:
        """Rows to add per growing cell (cell number: rows), ascending."""
        grown = self.after > self.before
        return {int(c): int(a) for c, a in zip(self.cells[grown], self.added[grown], strict=True)}


def top_up(cells: npt.ArrayLike, least: int = LEAST_ROWS) -> Counts:
    """The counts of the cells ``cells`` (the cell of each row inside the
    range) before and after balancing."""
    labels = np.asarray(cells, dtype=np.int64)
    if labels.size and int(labels.max()) <= 4 * labels.size + _DENSE_CELLS:
        counts = np.bincount(labels)
        occupied = np.flatnonzero(counts).astype(np.int64)
        before = counts[occupied].astype(np.int64)
    else:
        occupied, before = np.unique(labels, return_counts=True)
        occupied, before = occupied.astype(np.int64), before.astype(np.int64)
    return counts_of(occupied, before, least)


def counts_of(occupied: npt.ArrayLike, before: npt.ArrayLike, least: int = LEAST_ROWS) -> Counts:
    """The counts of the occupied cells ``occupied`` (ascending) that hold
    ``before`` rows each: :func:`top_up` from counts summed elsewhere."""
    occupied = np.asarray(occupied, dtype=np.int64)
    before = np.asarray(before, dtype=np.int64)
    most = before.max() if before.size else 0
    after = np.where((before >= least) & (before != most), most, before).astype(np.int64)
    return Counts(occupied, before, after)
