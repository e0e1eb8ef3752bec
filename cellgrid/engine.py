"""The Python side of the native engine: whether it serves, the draws, the call.

The engine (``cellgrid._engine``) makes imbalanced-learn's SMOTE rows of
each grown cell from the cell's rows and its share of the draws; it draws
nothing itself. Everything that decides whether it may stand in for
imbalanced-learn is settled here before any draw, so that declining is
never observable: the installed scikit-learn and imbalanced-learn versions
(read from their metadata, without importing them), the platform
(``_engine.verified()``), tame values and ``k``.

The work comes in two halves that can run apart:

* :func:`draw`: the draws of every grown cell, in ascending cell order, from
  an explicit generator, as imbalanced-learn draws them. They depend only on
  each cell's row count, the rows it gains, ``k`` and the generator.
* :func:`grow`: the new rows of one cell or many, from each cell's rows and
  its draws. A cell gives the same rows alone as among others.
"""

from __future__ import annotations

import functools
import importlib.metadata
import numbers
import re
from collections.abc import Sequence
from typing import NamedTuple

import numpy as np
import numpy.typing as npt

from . import _engine

__all__ = ["Draws", "Cell", "serves", "tame", "brute", "generator", "draw", "grow", "cell_slices", "rows_of"]

IntArray = npt.NDArray[np.int64]
FloatArray = npt.NDArray[np.float64]

#: The versions whose SMOTE the engine replicates: [first, past the last).
SCIKIT_LEARN = ((1, 4, 2), (1, 10))
IMBALANCED_LEARN = ((0, 12), (0, 15))
#: scikit-learn's final sort of a query's neighbours changed in this version.
INSERTION_SORT_FROM = (1, 9)
#: The tree's heap holds at most this many neighbours (k + 1).
MOST_NEIGHBOURS = 15
#: Values at or above this magnitude, or a sum at or above TOTAL, make numpy
#: warn of overflow inside imbalanced-learn: left to it.
LARGEST = 2.0**500
TOTAL = 2.0**1000
#: scikit-learn searches by brute force above this many columns.
TREE_COLUMNS = 15


def _version(distribution: str) -> tuple[int, ...] | None:
    try:
        text = importlib.metadata.version(distribution)
    except importlib.metadata.PackageNotFoundError:
        return None
    # A pre-release or local build is outside every range.
    return tuple(int(p) for p in text.split(".")) if re.fullmatch(r"\d+(\.\d+)*", text) else None


@functools.cache
def sort() -> int | None:
    """The engine's ``sort`` for the installed scikit-learn, or None when the
    engine does not serve here (versions outside the range, an unverified
    platform)."""
    sk, im = _version("scikit-learn"), _version("imbalanced-learn")
    if sk is None or im is None:
        return None
    if not (SCIKIT_LEARN[0] <= sk < SCIKIT_LEARN[1] and IMBALANCED_LEARN[0] <= im < IMBALANCED_LEARN[1]):
        return None
    if not _engine.verified():
        return None
    return 1 if sk >= INSERTION_SORT_FROM else 0


def serves(k: int) -> bool:
    """Whether the engine makes imbalanced-learn's rows for ``k_neighbors=k`` here."""
    return sort() is not None and 1 <= k and k + 1 <= MOST_NEIGHBOURS


#: Rows that :func:`tame` looks at at a time: no temporary of a whole table.
_TAME_ROWS = 1 << 16


def tame(*arrays: FloatArray | None) -> bool:
    """Whether every value is finite and below :data:`LARGEST` in magnitude,
    and all of an array's magnitudes sum below :data:`TOTAL`.

    The sum is taken block by block; with every magnitude below LARGEST it
    stays far below TOTAL however it is rounded, so the answer is the whole
    array's."""
    for a in arrays:
        if a is None or a.size == 0:
            continue
        rows = np.atleast_1d(a)
        total = 0.0
        for start in range(0, len(rows), _TAME_ROWS):
            magnitude = np.abs(rows[start:start + _TAME_ROWS])
            with np.errstate(over="ignore", invalid="ignore"):
                if not magnitude.max() < LARGEST:  # NaN fails it
                    return False
                total += float(magnitude.sum())
        if not total < TOTAL:
            return False
    return True


def brute(rows: int, columns: int, k: int) -> bool:
    """Whether scikit-learn's ``NearestNeighbors(n_neighbors=k + 1)`` searches
    a cell of ``rows`` rows by brute force (then the caller gives the engine
    scikit-learn's own neighbours)."""
    return columns > TREE_COLUMNS or k + 1 >= rows // 2


def generator(random_state: object) -> np.random.RandomState:
    """The generator imbalanced-learn draws a cell from (scikit-learn's
    ``check_random_state``): numpy's global one for None, a new one for an
    int, the given one itself."""
    if random_state is None or random_state is np.random:
        return np.random.mtrand._rand
    if isinstance(random_state, numbers.Integral):
        return np.random.RandomState(int(random_state))
    if isinstance(random_state, np.random.RandomState):
        return random_state
    raise ValueError(f"{random_state!r} cannot be used to seed a numpy.random.RandomState instance")


class Draws(NamedTuple):
    """One cell's share of the draws: ``draws // k`` is the base row,
    ``draws % k`` which neighbour is the partner, ``steps`` how far along."""

    draws: IntArray
    steps: FloatArray


def draw(sizes: Sequence[tuple[int, int]], k: int, random_state: None | int | np.random.RandomState) -> list[Draws]:
    """The draws of each grown cell, given as (its rows, the rows it gains)
    in ascending cell order: ``randint(low=0, high=k * rows, size=gains)``,
    then ``uniform(size=gains)``, from a generator taken afresh per cell
    (:func:`generator`)."""
    made = []
    for rows, gains in sizes:
        g = generator(random_state)
        made.append(Draws(g.randint(low=0, high=k * rows, size=gains), g.uniform(size=gains)))
    return made


class Cell(NamedTuple):
    """What the engine needs to grow one cell."""

    rows: FloatArray
    draws: Draws
    #: A target interpolated with the rows (2-D), or None.
    y: FloatArray | None = None
    #: scikit-learn's neighbours (without the row itself) for a cell it
    #: searches by brute force; None: the engine's tree finds them.
    neighbours: IntArray | None = None


def grow(
    cells: Sequence[Cell], k: int, out: Sequence[FloatArray] | None = None
) -> list[tuple[FloatArray, FloatArray | None]]:
    """The new rows (and new targets, or None) of each cell, in the order
    given. The caller has checked :func:`serves` and :func:`tame`. With
    ``out`` (one writable C-contiguous float64 array of (draws, columns) per
    cell, not overlapping) the new rows are written there and returned."""
    mode = sort()
    if mode is None:
        raise RuntimeError("the native engine does not serve here")
    given = [
        (np.ascontiguousarray(c.rows, dtype=np.float64), c.draws.draws, c.draws.steps,
         None if c.y is None else np.ascontiguousarray(c.y, dtype=np.float64),
         None if c.neighbours is None else np.ascontiguousarray(c.neighbours, dtype=np.int64))
        for c in cells
    ]
    return list(_engine.grow(given, k, mode, out=out))


def cell_slices(labels: IntArray, cells: Sequence[int]) -> tuple[IntArray, IntArray, IntArray]:
    """Where the rows of each of ``cells`` are: rows ``order[starts[i]:ends[i]]``
    (in row order) are those whose label is ``cells[i]``."""
    labels = np.asarray(labels)
    order = np.argsort(labels, kind="stable")
    ranked = labels[order]
    wanted = np.asarray(cells, dtype=np.int64)
    return order, np.searchsorted(ranked, wanted, side="left"), np.searchsorted(ranked, wanted, side="right")


def rows_of(
    x: FloatArray, labels: IntArray, cells: Sequence[int], positions: IntArray | None = None
) -> list[FloatArray]:
    """The rows whose label is each of ``cells``, in row order: row ``i`` of
    ``labels`` is row ``positions[i]`` of ``x`` (row ``i`` without ``positions``)."""
    order, starts, ends = cell_slices(labels, cells)
    if positions is not None:
        order = positions[order]
    return [x[order[s:e]] for s, e in zip(starts, ends, strict=True)]
