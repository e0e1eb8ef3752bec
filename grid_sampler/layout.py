"""Where each row of a balanced table comes from.

A balanced table holds the rows outside the grid's bounds, then the rows
inside (each part in input order), then the new rows of each grown cell, in
ascending cell order: what ``smote()`` returns, and what the sampler and
``smote-job --with-cells`` describe row by row.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from get_data import Placement

__all__ = ["Layout", "layout"]

IntArray = npt.NDArray[np.int64]


@dataclass(frozen=True)
class Layout:
    #: The cell of each row (0: outside the bounds, in no cell).
    cells: IntArray
    #: The input row each row is (-1: a synthetic row).
    sources: IntArray

    @property
    def synthetic(self) -> npt.NDArray[np.bool_]:
        return self.sources < 0


def layout(placement: Placement, occupied: IntArray, added: IntArray) -> Layout:
    """The rows of the balanced table of ``placement``, whose occupied cells
    ``occupied`` (ascending) grew by ``added`` rows each."""
    outside = np.flatnonzero(placement.outside)
    new = np.repeat(np.asarray(occupied, dtype=np.int64), added)
    cells = np.concatenate([np.zeros(outside.size, dtype=np.int64), placement.cells, new])
    sources = np.concatenate([outside, np.flatnonzero(placement.inside), np.full(new.size, -1)]).astype(np.int64)
    return Layout(cells, sources)
