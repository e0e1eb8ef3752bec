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
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["Columns", "LazyColumns", "Rows", "as_columns"]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
BoolArray = npt.NDArray[np.bool_]
#: Row positions: int64, or int32 where the cleaning keeps them small.
Positions = npt.NDArray[np.signedinteger[Any]]


class Columns(Mapping[str, FloatArray]):
    """Float64 columns by point; a missing reading is NaN.

    ``columns[p]`` is the whole column as a writeable numpy array; the
    methods below are for the cleaning and may return read-only arrays.
    """

    def whole(self, point: str) -> FloatArray:
        """The whole column of ``point``, for one use."""
        return self[point]

    def take(self, point: str, rows: Positions) -> FloatArray:
        """The readings of ``point`` at ``rows``."""
        return self[point].take(rows)

    def has_missing(self, point: str) -> bool:
        """Whether a reading of ``point`` may be missing (false only when none is)."""
        column = self[point]
        return bool(column.shape[0]) and bool(np.isnan(column.min()))  # min is NaN when any reading is

    def present(self, point: str) -> BoolArray:
        """Whether ``point`` has a reading, row by row."""
        return ~np.isnan(self.whole(point))


class LazyColumns(Columns):
    """Columns kept elsewhere: ``columns[p]`` makes a writeable numpy copy of
    the whole column when first asked for, and keeps it."""

    def __init__(self) -> None:
        self._whole: dict[str, FloatArray] = {}

    def __getitem__(self, point: str) -> FloatArray:
        whole = self._whole.get(point)
        if whole is None:
            whole = self.whole(point)
            if not whole.flags.writeable:
                whole = whole.copy()
            self._whole[point] = whole
        return whole

    def whole(self, point: str) -> FloatArray:
        raise NotImplementedError


class _NumpyColumns(Columns):
    def __init__(self, columns: Mapping[str, FloatArray]) -> None:
        self._columns = columns

    def __getitem__(self, point: str) -> FloatArray:
        return self._columns[point]

    def __iter__(self) -> Iterator[str]:
        return iter(self._columns)

    def __len__(self) -> int:
        return len(self._columns)


class Rows(LazyColumns):
    """Some rows of other columns, gathered only when read.

    The cleaning first decides from the time stamps alone which rows of the
    source make up its table (sorted, inside the time ranges, the last of
    each grid interval); each column is then read once, at those rows. A
    column whose last reading per interval comes from other rows than the
    others' is held here as its own array, as are the columns once read.
    """

    def __init__(self, source: Columns, rows: IntArray | None, own: dict[str, FloatArray] | None = None) -> None:
        super().__init__()
        self._source = source
        #: Rows of the source, in order (None: all of them).
        self._rows = rows
        self._own = own or {}

    def __iter__(self) -> Iterator[str]:
        return iter(self._source)

    def __len__(self) -> int:
        return len(self._source)

    def whole(self, point: str) -> FloatArray:
        if point in self._own:
            return self._own[point]
        if point in self._whole:
            return self._whole[point]
        if self._rows is None:
            return self._source.whole(point)
        return self._source.take(point, self._rows)

    def take(self, point: str, rows: Positions) -> FloatArray:
        if point in self._own:
            return self._own[point].take(rows)
        return self._source.take(point, rows if self._rows is None else self._rows.take(rows))

    def has_missing(self, point: str) -> bool:
        # The source's answer holds for any of its rows when none is missing.
        if point in self._own:
            return bool(np.isnan(self._own[point]).any())
        return self._source.has_missing(point)

    def present(self, point: str) -> BoolArray:
        if point not in self._own and self._rows is None:
            return self._source.present(point)
        return ~np.isnan(self.whole(point))

    def select(self, rows: IntArray | None, own: dict[str, FloatArray] | None = None) -> Rows:
        """The rows ``rows`` of these (all if None); ``own`` replaces columns,
        already at ``rows``. Nothing is gathered until a column is read."""
        if rows is None:
            return Rows(self._source, self._rows, {**self._own, **(own or {})})
        if not self._own:
            return Rows(self._source, rows if self._rows is None else self._rows.take(rows), own)
        return Rows(self, rows, own)


def as_columns(columns: Mapping[str, FloatArray]) -> Columns:
    """``columns`` as :class:`Columns` (numpy arrays are used as they are)."""
    return columns if isinstance(columns, Columns) else _NumpyColumns(columns)
