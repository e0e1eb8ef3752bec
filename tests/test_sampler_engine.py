"""GridSampler on the native engine is imbalanced-learn's SMOTE bit for bit
for a target, other k_neighbors and min_rows and every random_state form;
the replay runs only where the engine cannot be proven; grids of any size
cost what their occupied cells cost; an ambiguous column name is refused."""


import numpy as np
import pandas as pd
import pytest
from imblearn.over_sampling import SMOTE

from cellgrid import cell_numbers, engine
from conftest import plant
from grid_sampler import GridSampler
from helpers import same_state, watching_imblearn

pytestmark = pytest.mark.skipif(not engine.serves(5), reason="the native engine does not serve on this platform")


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def reference(x, points, bins, sampler, **kw):
    """vstack(rows outside, SMOTE(sampling_strategy=targets, **kw).fit_resample(rows inside, cells))."""
    lows, highs = x[:, points].min(axis=0).tolist(), x[:, points].max(axis=0).tolist()
    placed = cell_numbers(x, points, bins, highs, lows)
    targets = {c: int(sampler.counts_after_[sampler.cells_ == c][0]) for c in sampler.sampling_strategy_}
    grown, _ = SMOTE(sampling_strategy=targets, **kw).fit_resample(x[placed.inside], placed.cells)
    return np.vstack([x[placed.outside], grown])


def small_cells(rows=400, seed=3):
    """A plant table whose grown cells include some of 6 to 13 rows, which
    scikit-learn searches by brute force."""
    x = plant(rows, seed=seed, cols=5)
    x[:, 2] = np.concatenate([np.full(rows - 40, 450.0) + x[: rows - 40, 0] / 100,
                              np.repeat([500.0, 540.0, 580.0], [7, 13, 20]) + x[rows - 40:, 0] / 100])
    return x


TABLES = {
    "plant": (plant(3000, seed=6, cols=5), [2, 0], [5, 3]),
    "small cells": (small_cells(), [2], [4]),
    "17 columns": (plant(500, seed=2, cols=17), [2], [4]),
}
SETTINGS = {
    "a target": dict(),
    "k=3": dict(k_neighbors=3),
    "min_rows=6": dict(min_rows=6),
    "k=1, min_rows=2": dict(k_neighbors=1, min_rows=2),
    "k=14": dict(k_neighbors=14, min_rows=15),
}


@pytest.mark.parametrize("form", ["None", "int", "RandomState"])
@pytest.mark.parametrize("setting", SETTINGS)
@pytest.mark.parametrize("table", TABLES)
def test_the_engine_gives_imbalanced_learns_rows(table, setting, form):
    x, points, bins = TABLES[table]
    kw = SETTINGS[setting]
    smote_kw = {"k_neighbors": kw.get("k_neighbors", 5)}
    make = {"None": lambda: None, "int": lambda: 11, "RandomState": lambda: np.random.RandomState(11)}[form]
    mine, theirs = make(), make()
    np.random.seed(4)
    sampler = GridSampler(points, bins, **kw, random_state=mine)
    with watching_imblearn() as seen:
        got, y = sampler.fit_resample(x, x[:, 4].copy() if setting == "a target" else None)
    assert seen == [], "the engine must serve"
    after = np.random.get_state()
    np.random.seed(4)
    want = reference(x, points, bins, sampler, random_state=theirs, **smote_kw)
    assert sampler.sampling_strategy_, "some cell grows"
    assert same_bits(got, want)
    assert same_state(after, np.random.get_state())
    if isinstance(mine, np.random.RandomState):
        assert same_state(mine.get_state(), theirs.get_state())
    if y is not None:
        assert same_bits(y, got[:, 4])


@pytest.mark.parametrize("case", ["15 neighbours", "readings of 2**500"])
def test_the_replay_runs_where_the_engine_is_not_proven(case):
    x = plant(2000, seed=1, cols=4)
    kw = {"k_neighbors": 15, "min_rows": 16} if case == "15 neighbours" else {}
    if case == "readings of 2**500":
        x[:, 3] *= 2.0**500
    sampler = GridSampler(2, 6, random_state=5, **kw)
    with watching_imblearn() as seen:
        got, _ = sampler.fit_resample(x)
    assert seen == ["new_rows"]
    assert same_bits(got, reference(x, [2], [6], sampler, random_state=5, k_neighbors=kw.get("k_neighbors", 5)))


@pytest.mark.parametrize("rows, cols, points, bins", [
    (20_000, 6, [0, 1, 2], 1000),
    (600, 3, [0], 10**9),
    (5000, 3, [0, 1], [2**30, 3]),
], ids=["1000^3 bins", "10^9 bins", "2^31 cells"])
def test_grids_of_any_size_cost_their_occupied_cells(rows, cols, points, bins):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(rows, cols))
    x[:, points] = np.round(x[:, points] / 2) * 2  # even numbers: many rows share a cell
    sampler = GridSampler(points, bins, random_state=2)
    got, _ = sampler.fit_resample(x)
    b = [bins] * len(points) if isinstance(bins, int) else bins
    assert sampler.sampling_strategy_, "some cell grows"
    assert same_bits(got, reference(x, points, b, sampler, random_state=2))
    assert len(sampler.edges_[0]) == b[0] + 1


def test_a_column_name_held_twice_is_refused_when_used():
    x = pd.DataFrame(plant(300, cols=3), columns=["a", "a", "b"])
    with pytest.raises(ValueError, match=r"^points: X has more than one column named 'a'; rename them first$"):
        GridSampler("a", 5).fit_resample(x)
    got, _ = GridSampler("b", 5, random_state=0).fit_resample(x)
    assert list(got.columns) == ["a", "a", "b"]


@pytest.mark.parametrize("form", ["int", "RandomState"])
@pytest.mark.parametrize("column", [
    np.repeat(np.arange(24) * 5e-324, [20] * 21 + [12] * 3),
    np.repeat([-1.7e308, 0.0, 1.7e308], [30, 12, 15]),
], ids=["subnormal steps", "overflowing width"])
def test_awkward_ranges_give_imbalanced_learns_rows_on_smotes_cells(column, form):
    x = np.column_stack([column, np.random.default_rng(3).uniform(size=column.size)])
    make = {"int": lambda: 4, "RandomState": lambda: np.random.RandomState(4)}[form]
    sampler = GridSampler(0, 9, random_state=make())
    got, _ = sampler.fit_resample(x)
    assert same_bits(got, reference(x, [0], [9], sampler, random_state=make()))
    cells, counts = np.unique(sampler.row_cells_, return_counts=True)
    assert cells.tolist() == sampler.cells_.tolist() and counts.tolist() == sampler.counts_after_.tolist()
