"""Where each row of a balanced table comes from, and the table itself.

A balanced table holds the rows outside the grid's bounds, then the rows
inside (each part in input order), then the new rows of each grown cell, in
ascending cell order: what ``smote()`` returns, and what the sampler and
``smote-job --with-cells`` describe row by row.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from .grid import Placement

__all__ = ["Layout", "layout", "assemble", "real_rows"]

IntArray = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]


@dataclass(frozen=True)
class Layout:
    #: The cell of each row (0: outside the bounds, in no cell).
    cells: IntArray
    #: The input row each row is (-1: a synthetic row).
    sources: IntArray

    @property
    def synthetic(self) -> npt.NDArray[np.bool_]:
        return self.sources < 0


def layout(placement: Placement, occupied: npt.ArrayLike, added: npt.ArrayLike) -> Layout:
    """The rows of the balanced table of ``placement``, whose occupied cells
    ``occupied`` (ascending) grew by ``added`` rows each."""
    outside = np.flatnonzero(placement.outside)
    new = np.repeat(np.asarray(occupied, dtype=np.int64), np.asarray(added, dtype=np.int64))
    cells = np.concatenate([np.zeros(outside.size, dtype=np.int64), placement.cells, new])
    sources = np.concatenate([outside, np.flatnonzero(placement.inside), np.full(new.size, -1)]).astype(np.int64)
    return Layout(cells, sources)


def real_rows(matrix: npt.ArrayLike, placement: Placement, added: int = 0) -> FloatArray:
    """The balanced table with its real rows in place, the rows of
    ``matrix`` outside the bounds then those inside, and room for ``added``
    new rows after them, left unset: a caller that makes the new rows
    writes them there, so the table is never copied whole."""
    a = np.asarray(matrix, dtype=np.float64)
    n_out = int(np.count_nonzero(placement.outside))
    n_in = int(placement.cells.size)
    width = a.shape[1] if a.ndim == 2 else 0
    out = np.empty((n_out + n_in + added, width))
    # take() with mode="clip" writes into out directly; compress() and the
    # default mode first gather into a copy of it (the indices are all valid).
    np.take(a, np.flatnonzero(placement.outside), axis=0, out=out[:n_out], mode="clip")
    np.take(a, np.flatnonzero(placement.inside), axis=0, out=out[n_out:n_out + n_in], mode="clip")
    return out


def assemble(matrix: npt.ArrayLike, placement: Placement, new: Sequence[FloatArray] = ()) -> FloatArray:
    """The balanced table: the rows of ``matrix`` outside the bounds, those
    inside, then ``new``, the new rows of each grown cell in ascending cell
    order (2-D arrays of ``matrix``'s columns)."""
    out = real_rows(matrix, placement, sum(len(part) for part in new))
    at = int(np.count_nonzero(placement.outside)) + int(placement.cells.size)
    for part in new:
        out[at:at + len(part)] = part
        at += len(part)
    return out
