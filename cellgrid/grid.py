"""Where the rows of a sample matrix fall in a regular grid, in numpy.

This is ``smote()``'s one placement rule. Along each gridded point the bins
are equal steps from the lower to the upper bound, each edge computed from
the lower bound (:func:`edge`). A value's bin is the number of edges at or
below it, found with ``bisect``'s own probes, except that a value equal to
the upper bound takes the last bin. With one point a bin outside
``1..bins`` gives the last cell; with several, each bin is moved into
``1..bins`` and cells count the last point's bin fastest, from 1.

On ascending edges without NaN every correct search gives ``bisect``'s
count, so ``searchsorted`` serves there. Edges that do not ascend (a step
that rounds up so far that the last edges lie above the bound) or hold NaN
(max - min overflowing gives ``[nan, inf, ...]``) get ``bisect``'s probes,
vectorised, computing only the edges they look at: a grid of 10^9 bins
costs what a grid of 20 does.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import Any, overload

import numpy as np
import numpy.typing as npt

__all__ = ["Placement", "Edges", "edge", "bin_edges", "cell_numbers", "LISTED_EDGES"]

IntArray = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]

#: A point of more bins than this has its edges computed where they are
#: looked at, never listed.
LISTED_EDGES = 2**20


def edge(low: float, high: float, bins: int, j: int) -> float:
    """Edge ``j`` (0 to ``bins``) of one gridded point, computed as ``smote()``
    computes it: ``low`` plus ``j`` steps of ``(high - low) / bins``. The last
    edge may fall short of ``high`` (or lie above it) by rounding."""
    return low + (high - low) / bins * j


def bin_edges(low: float, high: float, bins: int) -> list[float]:
    """The ``bins + 1`` edges of one gridded point."""
    return [edge(low, high, bins, j) for j in range(bins + 1)]


def _edges_at(low: float, high: float, bins: int, j: IntArray) -> FloatArray:
    """Edges ``j`` as :func:`edge` computes them: the same three roundings."""
    with np.errstate(all="ignore"):  # Python's float arithmetic neither warns nor raises
        edges: FloatArray = np.float64(low) + np.float64((high - low) / bins) * j.astype(np.float64)
    return edges


class Edges(Sequence[float]):
    """The edges of one gridded point, each computed when it is read (for a
    point of too many bins to list)."""

    def __init__(self, low: float, high: float, bins: int) -> None:
        self.low, self.high, self.bins = float(low), float(high), int(bins)

    def __len__(self) -> int:
        return self.bins + 1

    @overload
    def __getitem__(self, j: int) -> float: ...
    @overload
    def __getitem__(self, j: slice) -> list[float]: ...
    def __getitem__(self, j: int | slice) -> float | list[float]:
        if isinstance(j, slice):
            return [edge(self.low, self.high, self.bins, i) for i in range(*j.indices(len(self)))]
        i = range(len(self))[j]  # IndexError and negative positions as a list's
        return edge(self.low, self.high, self.bins, i)

    def __iter__(self) -> Iterator[float]:
        return (edge(self.low, self.high, self.bins, j) for j in range(len(self)))

    def __array__(self, dtype: Any = None, copy: Any = None) -> FloatArray:
        a = _edges_at(self.low, self.high, self.bins, np.arange(len(self), dtype=np.int64))
        return a if dtype is None else a.astype(dtype)

    def tolist(self) -> list[float]:
        return list(self)

    def __repr__(self) -> str:
        return f"Edges(low={self.low!r}, high={self.high!r}, bins={self.bins})"


def edges_of(low: float, high: float, bins: int) -> FloatArray | Edges:
    """The edges of one point: an array, or :class:`Edges` past :data:`LISTED_EDGES` bins."""
    if bins > LISTED_EDGES:
        return Edges(low, high, bins)
    return _edges_at(low, high, bins, np.arange(bins + 1, dtype=np.int64))


@dataclass
class Placement:
    """Which rows are inside the grid, which outside, and the cell of each inside row."""

    inside: npt.NDArray[np.bool_]
    outside: npt.NDArray[np.bool_]
    #: Cell number (from 1) of each inside row, in row order.
    cells: IntArray

    @property
    def left_out(self) -> int:
        """Rows in neither part: a gridded value is missing and none is out of range."""
        return int((~self.inside & ~self.outside).sum())


def _bisect(values: FloatArray, edges_at: Any, n: int) -> IntArray:
    """``bisect.bisect(edges, v)`` for each value, by its own probes: halve
    ``[lo, hi)`` while it is not empty, comparing only ``v < edges[mid]``."""
    lo = np.zeros(values.shape, dtype=np.int64)
    hi = np.full(values.shape, n, dtype=np.int64)
    live = np.flatnonzero(lo < hi)
    while live.size:
        mid = (lo[live] + hi[live]) // 2
        below = values[live] < edges_at(mid)
        hi[live[below]] = mid[below]
        lo[live[~below]] = mid[~below] + 1
        live = live[lo[live] < hi[live]]
    return lo


def bins_of(values: npt.ArrayLike, low: float, high: float, bins: int) -> IntArray:
    """The bin number of each value along one point, as ``smote()`` gives it
    (0 to ``bins + 1``; the cell rule of :func:`cell_numbers` maps those outside)."""
    v = np.asarray(values, dtype=np.float64)
    low, high, bins = float(low), float(high), int(bins)
    if bins <= LISTED_EDGES:
        e = edges_of(low, high, bins)
        assert isinstance(e, np.ndarray)
        if not np.isnan(e).any() and bool((e[1:] >= e[:-1]).all()) and not np.isnan(v).any():
            b = np.searchsorted(e, v, side="right").astype(np.int64)
        else:
            b = _bisect(v, lambda j: e[j], e.size)
    else:
        b = _bisect(v, lambda j: _edges_at(low, high, bins, j), bins + 1)
    b[v == high] = bins
    return b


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
    points = list(zip(smote_index, smote_num, max_value, min_value, strict=True))
    for col, bins, high, low in points:
        b = bins_of(matrix[inside, col], float(low), float(high), int(bins))
        if len(points) == 1:
            b[(b < 1) | (b > bins)] = bins  # the list of cells bisected: before the first is the last
        else:
            np.clip(b, 1, bins, out=b)
        cells = cells * int(bins) + (b - 1)
    return Placement(inside, outside, cells + 1)
