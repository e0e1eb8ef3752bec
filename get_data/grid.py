"""Where the rows of a sample matrix fall in a job's grid, in numpy.

This is the cell numbering of ``smote()``, written with vectorized numpy for
the readers of its results: ``smote-job``'s report, the benchmark's numpy
version and the tests. Along each gridded point the bins are equal steps
from the lower to the upper bound; a row's bin is the number of edges at or
below its value, kept within ``1..number`` so that the upper bound (and a
value between a last edge that rounding put below the bound and the bound)
falls into the last bin. Cells count the last point's bin fastest, from 1.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

__all__ = ["Placement", "edge", "bin_edges", "cell_numbers"]


def edge(low: float, high: float, bins: int, j: int) -> float:
    """Edge ``j`` (0 to ``bins``) of one gridded point, computed as ``smote()``
    computes it: ``low`` plus ``j`` steps of ``(high - low) / bins``. The last
    edge may fall short of ``high`` by rounding."""
    return low + (high - low) / bins * j


def bin_edges(low: float, high: float, bins: int) -> list[float]:
    """The ``bins + 1`` edges of one gridded point."""
    return [edge(low, high, bins, j) for j in range(bins + 1)]


@dataclass
class Placement:
    """Which rows are inside the grid, which outside, and the cell of each inside row."""

    inside: npt.NDArray[np.bool_]
    outside: npt.NDArray[np.bool_]
    #: Cell number (from 1) of each inside row, in row order.
    cells: npt.NDArray[np.int64]

    @property
    def left_out(self) -> int:
        """Rows in neither part: a gridded value is missing and none is out of range."""
        return int((~self.inside & ~self.outside).sum())


def cell_numbers(
    matrix: npt.ArrayLike,
    smote_index: Sequence[int],
    smote_num: Sequence[int],
    max_value: Sequence[float],
    min_value: Sequence[float],
) -> Placement:
    """Place the rows of ``matrix`` in the grid of the given settings.

    A row is inside when every gridded value lies within its bounds (both
    ends included), outside when any lies below or above them, and neither
    when a gridded value is missing (NaN) and none is out of range.
    """
    matrix = np.asarray(matrix, dtype=np.float64)
    rows = matrix.shape[0]
    inside = np.ones(rows, dtype=bool)
    outside = np.zeros(rows, dtype=bool)
    with np.errstate(invalid="ignore"):
        for col, high, low in zip(smote_index, max_value, min_value, strict=True):
            v = matrix[:, col]
            inside &= (v >= low) & (v <= high)
            outside |= (v < low) | (v > high)
    cells = np.zeros(int(inside.sum()), dtype=np.int64)
    for col, bins, high, low in zip(smote_index, smote_num, max_value, min_value, strict=True):
        edges = np.array(bin_edges(float(low), float(high), int(bins)))
        b = np.clip(np.searchsorted(edges, matrix[inside, col], side="right"), 1, bins)
        cells = cells * bins + (b - 1)
    return Placement(inside, outside, cells + 1)
