"""``GridSampler``: the grid balancing of ``smote()`` as an imbalanced-learn sampler.

The rows of ``X`` are placed in the grid of the chosen columns (the cell
numbering and inclusive bounds of ``smote()``, :mod:`cellgrid`); cells
of at least ``min_rows`` rows but fewer than the fullest cell are topped up
with SMOTE's synthetic rows to the fullest cell's count. ``fit_resample``
returns the rows outside the bounds, then the rows inside (each part in
input order), then the new rows in ascending cell order.

How the new rows are made (each route gives the same bits as imbalanced-learn's
``SMOTE(sampling_strategy=targets, k_neighbors=k, random_state=r)`` on the
inside rows with their cells as labels; the tests compare them):

* the native engine (:mod:`cellgrid`), wherever it serves: the draws of every
  grown cell from ``random_state`` as imbalanced-learn makes them, then the
  new rows (and the interpolated ``y``) of all cells at once; scikit-learn
  gives the neighbours of the cells it searches by brute force;
* otherwise imbalanced-learn's steps in numpy and scikit-learn
  (:mod:`grid_sampler.oversampling`).
"""

from __future__ import annotations

import inspect
import numbers
import sys
from collections.abc import Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
from imblearn.base import BaseSampler
from sklearn.neighbors import NearestNeighbors
from sklearn.utils import check_array, check_random_state

from cellgrid import LEAST_ROWS, Placement, assemble, cell_numbers, edges_of, engine, layout, top_up

from .oversampling import new_rows

__all__ = ["GridSampler"]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]

#: imbalanced-learn's default, and what ``smote()`` asks for.
SMOTE_K_NEIGHBORS = 5

#: check_array's name for its finiteness switch (renamed in scikit-learn 1.6).
_ALL_FINITE = next(
    name for name in ("ensure_all_finite", "force_all_finite") if name in inspect.signature(check_array).parameters
)

#: Cell numbers are int64: the product of the bin counts stays below this.
MAX_CELLS = 2**62


def _pandas_frame(obj: object) -> bool:
    pd = sys.modules.get("pandas")  # the sampler works without pandas installed
    return pd is not None and isinstance(obj, pd.DataFrame)


def _pandas_series(obj: object) -> bool:
    pd = sys.modules.get("pandas")
    return pd is not None and isinstance(obj, pd.Series)


def _is_int(v: object) -> bool:
    return isinstance(v, numbers.Integral) and not isinstance(v, (bool, np.bool_))


def _is_real(v: object) -> bool:
    return isinstance(v, numbers.Real) and not isinstance(v, (bool, np.bool_))


def _refuse_sparse(obj: object, what: str) -> None:
    if type(obj).__module__.startswith("scipy.sparse"):
        raise TypeError(f"GridSampler takes a dense {what}, not a sparse matrix: convert it with .toarray() first")


def _matrix(X: Any) -> tuple[FloatArray, list[Any] | None]:
    """``X`` as a 2-D float64 array (no copy where it already is one, or is a
    DataFrame of float64 columns) and its column names (None for an array)."""
    _refuse_sparse(X, "X")
    names = None
    if _pandas_frame(X):
        if any(type(dtype).__name__ == "SparseDtype" for dtype in X.dtypes):
            raise TypeError("GridSampler takes a dense X, not sparse columns: convert them with .sparse.to_dense()")
        names = list(X.columns)
        if all(getattr(dtype, "kind", "O") in "biuf" for dtype in X.dtypes):
            X = X.to_numpy(dtype=np.float64, copy=False)
    # scikit-learn's own checks and messages; finiteness is checked per column later.
    a: FloatArray = check_array(X, dtype=np.float64, accept_sparse=False, **{_ALL_FINITE: False})
    return a, names


def _target(y: Any, rows: int) -> tuple[FloatArray | None, Any]:
    """``y`` as a 2-D float64 array of ``rows`` rows (None for None), and what
    to rebuild the result from (the Series or DataFrame given, else None)."""
    if y is None:
        return None, None
    _refuse_sparse(y, "y")
    kind = y if _pandas_series(y) or _pandas_frame(y) else None
    t = np.asarray(y)
    try:
        if t.dtype.kind not in "biufO":
            raise TypeError
        t = t.astype(np.float64, copy=False)
    except (TypeError, ValueError):
        raise ValueError(f"GridSampler interpolates a numeric y, not one of dtype {t.dtype}") from None
    if t.ndim not in (1, 2) or t.shape[0] != rows:
        raise ValueError(f"y must hold one value (or row) per row of X: X has {rows} rows, y has shape {t.shape}")
    if not np.isfinite(t).all():
        raise ValueError("Input y contains NaN or infinity: a synthetic row's y is interpolated from its neighbours'")
    return (t.reshape(rows, 1) if t.ndim == 1 else t), kind


class GridSampler(BaseSampler):
    """Balance the rows of ``X`` over a regular grid of some of its columns.

    Parameters
    ----------
    points : int, str or sequence of them
        The gridded columns: positions, or column names of a DataFrame.
    bins : int or sequence of int
        Bins per gridded column: one count for all, or one per point (>= 1).
    bounds : sequence of (low, high), default None
        The grid's range per point, both ends inclusive; None takes each
        column's own minimum and maximum. Rows outside are returned first,
        not balanced.
    min_rows : int, default 10
        The smallest cell that is topped up (at least ``k_neighbors + 1``).
    k_neighbors : int, default 5
        Neighbours of a row within its cell among which SMOTE picks a partner.
    random_state : None, int or numpy.random.RandomState, default None
        None draws from numpy's global generator, as ``smote()`` does; an int
        or a RandomState draws as imbalanced-learn's ``SMOTE`` given it.

    Attributes
    ----------
    bounds_ : ndarray of shape (n_points, 2)
        The (low, high) range of each point.
    edges_ : list of ndarray
        The bin edges of each point, computed as ``smote()`` computes them.
    cells_ : ndarray of int64
        The occupied cells (numbered from 1, the last point's bin fastest), ascending.
    counts_before_, counts_after_ : ndarray of int64
        Rows per occupied cell before and after balancing.
    sampling_strategy_ : dict
        Rows added per grown cell (cell number: rows), as imbalanced-learn's samplers report.
    row_cells_ : ndarray of int64
        After ``fit_resample``: the cell of each returned row (0 outside the bounds).
    synthetic_ : ndarray of bool
        After ``fit_resample``: whether each returned row is a synthetic one.
    sample_indices_ : ndarray of int64
        After ``fit_resample``: the row of ``X`` each returned row is (-1 for a synthetic row).
    n_features_in_, feature_names_in_
        As in scikit-learn.
    """

    _sampling_type = "over-sampling"

    def __init__(
        self,
        points: int | str | Sequence[int | str],
        bins: int | Sequence[int],
        bounds: Sequence[tuple[float, float]] | None = None,
        *,
        min_rows: int = LEAST_ROWS,
        k_neighbors: int = SMOTE_K_NEIGHBORS,
        random_state: None | int | np.random.RandomState = None,
    ) -> None:
        self.points = points
        self.bins = bins
        self.bounds = bounds
        self.min_rows = min_rows
        self.k_neighbors = k_neighbors
        self.random_state = random_state

    # -------------------------------------------------------------- checks

    def _settings(self) -> tuple[int, int]:
        """``k_neighbors`` and ``min_rows``, checked."""
        k, m = self.k_neighbors, self.min_rows
        if not _is_int(k) or k < 1:
            raise ValueError(f"k_neighbors must be an int of at least 1, not {k!r}")
        if not _is_int(m) or m < k + 1:
            raise ValueError(
                f"min_rows must be an int of at least k_neighbors + 1 = {k + 1} (a cell is topped up from "
                f"each row's {k} nearest neighbours in it), not {m!r}"
            )
        check_random_state(self.random_state)
        return int(k), int(m)

    def _columns(self, names: list[Any] | None, width: int) -> list[int]:
        given: Any = self.points
        try:
            points: list[Any] = [given] if isinstance(given, (str, numbers.Integral)) else list(given)
        except TypeError:
            raise TypeError(f"points must be column positions or names, not {self.points!r}") from None
        if not points:
            raise ValueError("points: give at least one column to grid")
        if all(_is_int(p) for p in points):
            bad = [p for p in points if not -width <= p < width]
            if bad:
                raise ValueError(f"points: X has {width} columns, so no column at position {bad[0]}")
            columns = [int(p) % width for p in points]
        elif all(isinstance(p, str) for p in points):
            if names is None:
                raise ValueError("points: column names need X as a DataFrame; give positions for an array")
            where = {name: i for i, name in enumerate(names)}
            missing = [p for p in points if p not in where]
            if missing:
                raise ValueError(f"points: X has no column named {missing[0]!r}")
            repeated = [p for p in points if names.count(p) > 1]
            if repeated:
                raise ValueError(f"points: X has more than one column named {repeated[0]!r}; rename them first")
            columns = [where[p] for p in points]
        else:
            raise TypeError("points must be all column positions (ints) or all column names (str)")
        if len(set(columns)) != len(columns):
            raise ValueError("points: a column is named more than once")
        return columns

    def _bins(self, k: int) -> list[int]:
        given: Any = self.bins
        try:
            bins: list[Any] = [given] * k if _is_int(given) else list(given)
        except TypeError:
            raise TypeError(f"bins must be an int or one int per point, not {self.bins!r}") from None
        if len(bins) != k:
            raise ValueError(f"bins: give one count, or one per point ({k}), not {len(bins)}")
        if not all(_is_int(b) for b in bins):
            raise TypeError(f"bins must be ints, not {self.bins!r}")
        if min(bins) < 1:
            raise ValueError(f"bins must be at least 1, not {min(bins)}")
        cells = 1
        for b in bins:
            cells *= int(b)
        if cells >= MAX_CELLS:
            raise ValueError(f"bins: a grid of {cells} cells is too large to number")
        return [int(b) for b in bins]

    def _bounds(self, a: FloatArray, columns: list[int]) -> tuple[list[float], list[float]]:
        """(lows, highs) per point, as Python floats."""
        if self.bounds is None:
            part = a[:, columns]
            return part.min(axis=0).tolist(), part.max(axis=0).tolist()
        try:
            pairs = [tuple(pair) for pair in self.bounds]
        except TypeError:
            raise TypeError("bounds must be one (low, high) pair per point, or None") from None
        if len(pairs) != len(columns):
            raise ValueError(f"bounds: give one (low, high) pair per point ({len(columns)}), not {len(pairs)}")
        lows, highs = [], []
        for i, pair in enumerate(pairs):
            if len(pair) != 2 or not all(_is_real(v) for v in pair):
                raise ValueError(f"bounds[{i}] must be a pair of numbers (low, high), not {pair!r}")
            low, high = float(pair[0]), float(pair[1])
            if not (np.isfinite(low) and np.isfinite(high)):
                raise ValueError(f"bounds[{i}] must be finite, not {pair!r}")
            if low > high:
                raise ValueError(f"bounds[{i}]: low {low!r} is above high {high!r}")
            lows.append(low)
            highs.append(high)
        return lows, highs

    def _check_finite(self, a: FloatArray, columns: list[int], names: list[Any] | None) -> None:
        """Refuse NaN and infinity, naming a gridded column that holds them:
        such a row has no cell, and ``smote()`` would leave it out."""
        for col in columns:
            bad = int(np.count_nonzero(~np.isfinite(a[:, col])))
            if bad:
                name = repr(names[col]) if names is not None else f"at position {col}"
                raise ValueError(
                    f"Input X contains NaN or infinity in the gridded column {name} ({bad} rows): such rows "
                    "have no cell; drop or fill them first"
                )
        if not np.isfinite(a).all():
            raise ValueError("Input X contains NaN or infinity (SMOTE interpolates between finite rows only)")

    # ------------------------------------------------------------- fitting

    def _fit_grid(self, X: Any, y: Any) -> tuple[FloatArray, list[Any] | None, Any, FloatArray | None, Any]:
        """Check everything, place the rows and fill the fitted attributes of the
        grid; returns the matrix, the column names, the placement and what
        :func:`_target` makes of ``y``."""
        k_neighbors, min_rows = self._settings()
        a, names = _matrix(X)
        t, y_kind = _target(y, a.shape[0])
        columns = self._columns(names, a.shape[1])
        bins = self._bins(len(columns))
        self._check_finite(a, columns, names)
        lows, highs = self._bounds(a, columns)
        placement = cell_numbers(a, columns, bins, highs, lows)
        if placement.cells.size == 0:
            raise ValueError("no row of X lies within the bounds: nothing to balance")
        counts = top_up(placement.cells, min_rows)

        self.n_features_in_ = a.shape[1]
        if names is not None and all(isinstance(n, str) for n in names):
            self.feature_names_in_ = np.asarray(names, dtype=object)
        elif hasattr(self, "feature_names_in_"):
            del self.feature_names_in_
        self.bounds_ = np.column_stack([lows, highs])
        self.edges_ = [edges_of(lo, hi, b) for lo, hi, b in zip(lows, highs, bins, strict=True)]
        self.cells_ = counts.cells
        self.counts_before_ = counts.before
        self.counts_after_ = counts.after
        self.sampling_strategy_ = counts.targets
        self._grid = (columns, bins, lows, highs, k_neighbors, min_rows)
        return a, names, placement, t, y_kind

    def fit(self, X: Any, y: Any = None, **params: Any) -> GridSampler:
        """Check the settings and ``X``, and find the grid and its counts
        (``bounds_``, ``edges_``, ``cells_``, ``counts_before_``,
        ``counts_after_``, ``sampling_strategy_``); draws nothing. Use
        :meth:`fit_resample` for the balanced rows."""
        self._fit_grid(X, y)
        return self

    def fit_resample(self, X: Any, y: Any = None, **params: Any) -> tuple[Any, Any]:
        """The balanced rows of ``X`` and their ``y`` (None for None).

        ``X`` is an array or a DataFrame (then the result is a DataFrame with
        the same columns and a new RangeIndex; ``sample_indices_`` gives the
        input row of each real row). ``y`` (numeric, one value or row per row,
        an array, Series or DataFrame) is carried with its rows; a synthetic
        row's ``y`` is interpolated with the same step as its features.
        """
        a, names, placement, t, y_kind = self._fit_grid(X, y)
        k_neighbors = self._grid[4]
        added = self.sampling_strategy_
        made: tuple[list[FloatArray], list[FloatArray] | None] | None = None
        if not added:  # nothing grows (one cell alone included): the rows as they are
            made = [], None if t is None else []
        elif engine.serves(k_neighbors):
            made = self._through_engine(a, t, placement, k_neighbors)
        if made is None:
            x_in = np.compress(placement.inside, a, axis=0)
            t_in = None if t is None else np.compress(placement.inside, t, axis=0)
            replayed = new_rows(x_in, placement.cells, added, k_neighbors, self.random_state, t_in)
            made = replayed.x, replayed.y
        new_x, new_y = made
        balanced = assemble(a, placement, new_x)
        y_balanced = None if t is None or new_y is None else assemble(t, placement, new_y)

        rows = layout(placement, self.cells_, self.counts_after_ - self.counts_before_)
        self.row_cells_ = rows.cells
        self.synthetic_ = rows.synthetic
        self.sample_indices_ = rows.sources
        return self._as_given(balanced, names, X), self._as_given_y(y_balanced, y_kind, y)

    def _fit_resample(self, X: Any, y: Any, **params: Any) -> tuple[Any, Any]:
        return self.fit_resample(X, y)

    def _through_engine(
        self, a: FloatArray, t: FloatArray | None, placement: Placement, k: int
    ) -> tuple[list[FloatArray], list[FloatArray] | None] | None:
        """The new rows (and targets) of every grown cell from the native
        engine: all draws first, in ascending cell order, then every cell's
        rows at once. None, before any draw, when a cell holds values the
        engine is not proven on."""
        grown = sorted(self.sampling_strategy_.items())
        cells = [c for c, _ in grown]
        inside = np.flatnonzero(placement.inside)
        xs = engine.rows_of(a, placement.cells, cells, inside)
        ys = None if t is None else engine.rows_of(t, placement.cells, cells, inside)
        if not engine.tame(*xs, *(ys or [])):
            return None
        draws = engine.draw([(len(xc), m) for xc, (_, m) in zip(xs, grown, strict=True)], k, self.random_state)
        work = []
        for i, xc in enumerate(xs):
            neighbours = None
            if engine.brute(len(xc), xc.shape[1], k):  # scikit-learn's own answer, ties and all
                search = NearestNeighbors(n_neighbors=k + 1).fit(xc)
                neighbours = search.kneighbors(xc, return_distance=False)[:, 1:]
            work.append(engine.Cell(xc, draws[i], None if ys is None else ys[i], neighbours))
        made = engine.grow(work, k)
        new_y = None if ys is None else [new_t for _, new_t in made if new_t is not None]
        return [new for new, _ in made], new_y

    @staticmethod
    def _as_given(balanced: FloatArray, names: list[Any] | None, X: Any) -> Any:
        if names is None:
            return balanced
        import pandas as pd  # X was a DataFrame, so pandas is there

        return pd.DataFrame(balanced, columns=X.columns, copy=False)

    @staticmethod
    def _as_given_y(t: FloatArray | None, kind: Any, y: Any) -> Any:
        if t is None:
            return None
        if kind is None:
            return t.ravel() if np.ndim(y) == 1 else t
        import pandas as pd

        if _pandas_series(kind):
            return pd.Series(t.ravel(), name=kind.name)
        return pd.DataFrame(t, columns=kind.columns, copy=False)

    # ---------------------------------------------------------------- tags

    def _more_tags(self) -> dict[str, Any]:
        return {"X_types": ["2darray", "dataframe"], "requires_y": False, "allow_nan": False}

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.target_tags.required = False
        tags.input_tags.sparse = False
        tags.input_tags.allow_nan = False
        tags.sampler_tags.sample_indices = True
        return tags

    def __sklearn_is_fitted__(self) -> bool:
        return hasattr(self, "cells_")
