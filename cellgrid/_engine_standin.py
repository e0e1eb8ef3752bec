"""A pure-Python stand-in for the compiled engine, with its ``grow`` and
``verified``: scikit-learn's own KD-tree search and numpy's arithmetic.
Imported only where ``cellgrid._engine`` is not built."""

from __future__ import annotations

from typing import Any

import numpy as np


def verified() -> bool:
    return True  # scikit-learn's own search: its order on every platform


def _array(value: Any, what: str, ndim: int, kind: str) -> np.ndarray:
    if not isinstance(value, np.ndarray) or value.ndim != ndim or value.dtype.kind not in kind:
        raise TypeError(f"grow(): {what} must be a {ndim}-D numpy array")
    return value


def grow(cells: Any, k: Any, sort: Any) -> list[tuple[np.ndarray, np.ndarray | None]]:
    from sklearn.neighbors import NearestNeighbors

    if not isinstance(k, int) or not 1 <= k <= 14:
        raise ValueError(f"grow(): k must be an int from 1 to 14, not {k!r}")
    if sort not in (0, 1):
        raise ValueError(f"grow(): sort must be 0 or 1, not {sort!r}")
    out = []
    for cell in cells:
        rows, draws, steps, y, neighbours = cell
        rows = _array(rows, "rows", 2, "f")
        draws = _array(draws, "draws", 1, "iu")
        steps = _array(steps, "steps", 1, "f")
        n = rows.shape[0]
        if n < k + 1 or steps.shape != draws.shape:
            raise ValueError("grow(): a cell needs k + 1 rows and one step per draw")
        if draws.size and (draws.min() < 0 or draws.max() >= k * n):
            raise ValueError("grow(): a draw is out of range")
        if not np.isfinite(rows).all() or np.abs(rows).max() >= 2.0**500:
            raise ValueError("grow(): rows must be finite and below 2**500")
        if neighbours is None:
            search = NearestNeighbors(n_neighbors=k + 1, algorithm="kd_tree").fit(rows)
            neighbours = search.kneighbors(rows, return_distance=False)[:, 1:]
        else:
            neighbours = _array(neighbours, "neighbours", 2, "i")
            if neighbours.shape != (n, k) or neighbours.min() < 0 or neighbours.max() >= n:
                raise ValueError("grow(): neighbours must be (n, k) row numbers of the cell")
        base = np.floor_divide(draws, k)
        partner = neighbours[base, np.mod(draws, k)]
        u = steps[:, np.newaxis]
        new = rows[base] + u * (rows[partner] - rows[base])
        new_y = None if y is None else y[base] + u * (y[partner] - y[base])
        out.append((new, new_y))
    return out
