"""The readings of a table by point, with the gathers that the cleaning makes.

A source's :class:`~get_data.sources.Table` maps each point to a float64
column. The cleaning rarely needs a whole column: it keeps the rows inside the
time ranges, or the last reading of each grid interval. :class:`Columns` says
how to gather those rows, so that a reader whose columns live elsewhere (the
CSV reader's Arrow arrays) can hand over only the rows the cleaning keeps
instead of copying every column whole first. A plain mapping of numpy arrays
is wrapped by :func:`as_columns`.
"""

from __future__ import annotations

from collections.abc import Iterator, Mapping

import numpy as np
import numpy.typing as npt

__all__ = ["Columns", "as_columns"]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]


class Columns(Mapping[str, FloatArray]):
    """Float64 columns by point; a missing reading is NaN.

    ``columns[p]`` is the whole column as numpy; the methods below give parts
    of it and may return read-only arrays.
    """

    def whole(self, point: str) -> FloatArray:
        """The whole column of ``point``, for one use."""
        return self[point]

    def take(self, point: str, rows: IntArray) -> FloatArray:
        """The readings of ``point`` at ``rows``."""
        return self[point].take(rows)

    def has_missing(self, point: str) -> bool:
        """Whether any reading of ``point`` is missing."""
        column = self[point]
        return bool(column.shape[0]) and bool(np.isnan(column.min()))  # min is NaN when any reading is

    def present_rows(self, point: str) -> IntArray:
        """The rows where ``point`` has a reading, in order."""
        return np.flatnonzero(~np.isnan(self[point]))


class _NumpyColumns(Columns):
    def __init__(self, columns: Mapping[str, FloatArray]) -> None:
        self._columns = columns

    def __getitem__(self, point: str) -> FloatArray:
        return self._columns[point]

    def __iter__(self) -> Iterator[str]:
        return iter(self._columns)

    def __len__(self) -> int:
        return len(self._columns)


def as_columns(columns: Mapping[str, FloatArray]) -> Columns:
    """``columns`` as :class:`Columns` (numpy arrays are used as they are)."""
    return columns if isinstance(columns, Columns) else _NumpyColumns(columns)
