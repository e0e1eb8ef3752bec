"""The Arrow column store, and the dictionary look-ups both readers make.

The CSV reader and the Parquet reader hand their value columns to the
cleaning as :class:`ArrowColumns`: the cleaning gathers the rows it keeps
straight from the Arrow chunks (see :mod:`get_data.columns`). Both readers
turn a column of point names into indices of the wanted points with
:func:`point_codes`.
"""

from __future__ import annotations

import math
from collections.abc import Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from typing import cast

import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.compute as pc

from .columns import Columns

__all__ = ["ArrowColumns", "without_infinities", "looked_up", "point_codes"]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]


class ArrowColumns(Columns):
    """Float64 columns as pyarrow's reader made them (missing readings null or
    NaN; infinities are made NaN here, and whether a column misses any reading
    is told once).

    The cleaning gathers its rows straight from the Arrow chunks (``take``),
    so no column is first copied whole; ``columns[p]`` copies one into numpy.
    """

    def __init__(self, arrays: dict[str, pa.ChunkedArray], pool: ThreadPoolExecutor | None = None) -> None:
        checked = (pool.map if pool is not None else map)(without_infinities, arrays.values())
        self._arrays: dict[str, pa.ChunkedArray] = {}
        self._missing: dict[str, bool] = {}
        for point, (array, missing) in zip(arrays, checked, strict=True):
            self._arrays[point], self._missing[point] = array, missing

    def __iter__(self) -> Iterator[str]:
        return iter(self._arrays)

    def __len__(self) -> int:
        return len(self._arrays)

    def __contains__(self, point: object) -> bool:
        return point in self._arrays

    def take(self, point: str, rows: IntArray | None) -> FloatArray:
        array = self._arrays[point]
        if rows is None:
            return cast(FloatArray, array.to_numpy())
        if not len(array):
            return np.empty(0)
        return cast(FloatArray, pc.take(array, pa.array(rows, pa.int64())).to_numpy())

    def pieces(self, point: str) -> list[FloatArray]:
        # The chunks as they are: no column is first made one array.
        return [c.to_numpy(zero_copy_only=False) for c in self._arrays[point].chunks if len(c)]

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


def looked_up(chunks: Sequence[pa.DictionaryArray], of_entry: IntArray, start: IntArray,
              keep: npt.NDArray[np.bool_] | None) -> IntArray:
    """For each line of dictionary ``chunks`` without nulls, the value of its
    entry in ``of_entry`` (the chunks' dictionaries one after another, chunk k's
    from ``start[k]``), at the lines ``keep`` (all if None)."""
    out = np.empty(sum(len(c) for c in chunks), dtype=of_entry.dtype)
    at = 0
    for chunk, first, end in zip(chunks, start[:-1], start[1:], strict=False):
        n = len(chunk)
        np.take(of_entry[first:end], chunk.indices.to_numpy(), out=out[at : at + n])
        at += n
    return out if keep is None else out[keep]


def point_codes(column: pa.ChunkedArray, wanted: Sequence[str]) -> IntArray:
    """For each line of a dictionary column of point names, the index of its
    point in ``wanted``, or -1 (each chunk's few texts are looked up once)."""
    value_set = pa.array(list(wanted), type=pa.string())
    chunks = column.chunks
    if column.null_count:
        # An empty cell names no point.
        chunks = [c.dictionary_encode() for c in pc.fill_null(column.cast(pa.string()), "").chunks]
    of_entry = pc.fill_null(
        pc.index_in(pa.concat_arrays([c.dictionary for c in chunks] or [pa.array([], pa.string())]),
                    value_set=value_set), -1)
    start = np.cumsum([0] + [len(c.dictionary) for c in chunks])
    return looked_up(chunks, np.asarray(of_entry.to_numpy(), dtype=np.int64), start, None)
