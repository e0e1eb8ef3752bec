"""Topping up cells with new rows by imbalanced-learn's own steps, in numpy
and scikit-learn: where the native engine is not proven (``k_neighbors`` of
15 or more, readings of 2^500 or more, library versions or a platform it is
not verified on; ``docs/sampler.md``).

For each cell to grow, in ascending cell order, this is what
``SMOTE(sampling_strategy=targets, k_neighbors=k, random_state=r)`` does in
imbalanced-learn 0.12 to 0.14: the cell's rows ``xc`` in row order;
``NearestNeighbors(n_neighbors=k + 1).fit(xc).kneighbors(xc)`` without the
first column; a generator ``check_random_state(r)`` taken afresh for the
cell (so an int gives every cell a new ``RandomState(r)``); ``s =
randint(low=0, high=k * len(xc), size=m)``, ``u = uniform(size=m)``; base
row ``s // k``, neighbour ``nb`` the ``(s % k)``-th; new row ``xc[base] + u
* (xc[nb] - xc[base])``. The same operations in the same order give the
same bits. ``y`` takes the same base row, neighbour and ``u``.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt
from sklearn.neighbors import NearestNeighbors
from sklearn.utils import check_random_state

__all__ = ["NewRows", "new_rows"]

FloatArray = npt.NDArray[np.float64]


@dataclass
class NewRows:
    """The new rows of every grown cell, in ascending cell order."""

    x: list[FloatArray]
    #: The interpolated targets, one array per cell (None without a target).
    y: list[FloatArray] | None


def new_rows(
    x: FloatArray,
    labels: npt.NDArray[np.int64],
    added: dict[int, int],
    k_neighbors: int,
    random_state: None | int | np.random.RandomState,
    y: FloatArray | None = None,
) -> NewRows:
    """New rows for the cells in ``added`` (cell number: rows to add), from
    the rows ``x`` whose cells are ``labels``; ``y`` (2-D, one row per row of
    ``x``) is interpolated with them."""
    xs: list[FloatArray] = []
    ys: list[FloatArray] | None = None if y is None else []
    for cell in sorted(added):
        m = added[cell]
        if m == 0:
            continue
        rows_of_cell = np.flatnonzero(labels == cell)
        xc = x[rows_of_cell]
        search = NearestNeighbors(n_neighbors=k_neighbors + 1).fit(xc)
        neighbours = search.kneighbors(xc, return_distance=False)[:, 1:]
        generator = check_random_state(random_state)
        drawn = generator.randint(low=0, high=neighbours.size, size=m)
        steps = 1.0 * generator.uniform(size=m)[:, np.newaxis]
        base = np.floor_divide(drawn, neighbours.shape[1])
        partner = neighbours[base, np.mod(drawn, neighbours.shape[1])]
        xs.append(xc[base] + steps * (xc[partner] - xc[base]))
        if ys is not None and y is not None:
            yc = y[rows_of_cell]
            ys.append(yc[base] + steps * (yc[partner] - yc[base]))
    return NewRows(xs, ys)
