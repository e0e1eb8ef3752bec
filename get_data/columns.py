"""The column stores: float64 columns by point, as a reader hands them over.

A :class:`~get_data.formats.Table` holds its readings in a store. The
cleaning rarely needs a whole column: it keeps the rows inside the time
ranges, or the last reading of each grid interval. So a store answers three
questions, and the cleaning asks only these:

* ``take(point, rows)``: the readings of ``point`` at ``rows`` (``None``: every
  row; the array may be read-only and is for one use);
* ``has_missing(point)``: whether a reading of ``point`` may be missing
  (false only when none is);
* ``present(point)``: whether ``point`` has a reading, row by row.

Two stores exist: :class:`NumpyColumns` here, and the Arrow store
(:class:`get_data.arrow_columns.ArrowColumns`), which gathers rows straight
from the reader's Arrow chunks so that no column is first copied whole. Both
are also read-only mappings: ``store[point]`` is a writeable numpy copy of the
whole column (or the numpy array itself), made anew on each call.
"""

from __future__ import annotations

from abc import abstractmethod
from collections.abc import Iterator, Mapping

import numpy as np
import numpy.typing as npt

__all__ = ["Columns", "NumpyColumns", "as_columns"]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
BoolArray = npt.NDArray[np.bool_]


class Columns(Mapping[str, FloatArray]):
    """A column store: float64 columns by point, a missing reading NaN (or null).

    A store implements :meth:`take`, :meth:`has_missing`, :meth:`present`,
    ``__iter__`` and ``__len__``.
    """

    @abstractmethod
    def take(self, point: str, rows: IntArray | None) -> FloatArray:
        """The readings of ``point`` at ``rows`` (every row if None), for one use."""
        raise NotImplementedError

    @abstractmethod
    def has_missing(self, point: str) -> bool:
        """Whether a reading of ``point`` may be missing (false only when none is)."""
        raise NotImplementedError

    @abstractmethod
    def present(self, point: str) -> BoolArray:
        """Whether ``point`` has a reading, row by row."""
        raise NotImplementedError

    def pieces(self, point: str) -> list[FloatArray]:
        """Every reading of ``point``, in consecutive pieces (for one use); the
        stores' pieces of every point are of the same lengths."""
        return [self.take(point, None)]

    def __getitem__(self, point: str) -> FloatArray:
        column = self.take(point, None)
        return column if column.flags.writeable else column.copy()


class NumpyColumns(Columns):
    """Columns held as numpy arrays (used as they are, never copied)."""

    def __init__(self, columns: Mapping[str, FloatArray]) -> None:
        self._columns = columns

    def __iter__(self) -> Iterator[str]:
        return iter(self._columns)

    def __len__(self) -> int:
        return len(self._columns)

    def __contains__(self, point: object) -> bool:
        return point in self._columns

    def take(self, point: str, rows: IntArray | None) -> FloatArray:
        column = self._columns[point]
        return column if rows is None else column.take(rows)

    def has_missing(self, point: str) -> bool:
        column = self._columns[point]
        return bool(column.shape[0]) and bool(np.isnan(column.min()))  # min is NaN when any reading is

    def present(self, point: str) -> BoolArray:
        return ~np.isnan(self._columns[point])


def as_columns(columns: Mapping[str, FloatArray]) -> Columns:
    """``columns`` as a store (a plain mapping of numpy arrays is wrapped)."""
    return columns if isinstance(columns, Columns) else NumpyColumns(columns)
