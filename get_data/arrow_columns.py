"""Float columns held in pyarrow's memory, as a reader made them.

The CSV reader and the Parquet reader hand their value columns to the
cleaning as :class:`ArrowColumns`: the cleaning gathers the rows it keeps
straight from the Arrow chunks (see :mod:`get_data.columns`).
"""

from __future__ import annotations

import math
from collections.abc import Iterator
from concurrent.futures import ThreadPoolExecutor
from typing import cast

import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.compute as pc

from .columns import LazyColumns, Positions

__all__ = ["ArrowColumns", "without_infinities"]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]


class ArrowColumns(LazyColumns):
    """Float64 columns as pyarrow's reader made them (missing readings null or
    NaN; infinities are made NaN here, and whether a column misses any reading
    is told once).

    The cleaning gathers its rows straight from the Arrow chunks (``take``),
    so no column is first copied whole; ``columns[p]`` copies one into numpy.
    """

    def __init__(self, arrays: dict[str, pa.ChunkedArray], pool: ThreadPoolExecutor | None = None) -> None:
        super().__init__()
        checked = (pool.map if pool is not None else map)(without_infinities, arrays.values())
        self._arrays: dict[str, pa.ChunkedArray] = {}
        self._missing: dict[str, bool] = {}
        for point, (array, missing) in zip(arrays, checked, strict=True):
            self._arrays[point], self._missing[point] = array, missing

    def __iter__(self) -> Iterator[str]:
        return iter(self._arrays)

    def __len__(self) -> int:
        return len(self._arrays)

    def whole(self, point: str) -> FloatArray:
        whole = self._whole.get(point)
        return self._arrays[point].to_numpy() if whole is None else whole

    def take(self, point: str, rows: Positions) -> FloatArray:
        array = self._arrays[point]
        if not len(array):
            return np.empty(0)
        return cast(FloatArray, pc.take(array, pa.array(rows, pa.int64())).to_numpy())

    def has_missing(self, point: str) -> bool:
        return self._missing[point]

    def present(self, point: str) -> npt.NDArray[np.bool_]:
        present = pc.fill_null(pc.invert(pc.is_nan(self._arrays[point])), False)
        return np.asarray(present.to_numpy(zero_copy_only=False), dtype=bool)


def without_infinities(column: pa.ChunkedArray) -> tuple[pa.ChunkedArray, bool]:
    """A float64 column with its infinities made NaN (a missing reading, as nan
    is), and whether it misses any reading."""
    if column.null_count:
        missing = True
    else:
        # A NaN or an infinity makes the sum NaN or infinite (so may a sum too
        # large: the exact test tells those apart).
        if math.isfinite(pc.sum(column).as_py() or 0.0):
            return column, False
        missing = pc.all(pc.is_finite(column)).as_py() is False
    infinite = pc.is_inf(column)
    if pc.any(infinite).as_py() is True:
        column = pc.if_else(infinite, np.nan, column)
    return column, missing
