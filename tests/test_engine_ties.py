"""The native search keeps scikit-learn's neighbours and their order on
tables full of ties, as plant tables are: plateaus, values rounded to a
transmitter's resolution, repeated points spread over many leaves of the
tree, ties at the k-th distance. Checked three ways on every table: the
neighbours themselves against scikit-learn's ``KDTree``, the engine's rows
against imbalanced-learn's ``SMOTE(k_neighbors=k)``, and ``smote()``'s
native oversampler against imbalanced-learn through ``smote()``."""

import imblearn.over_sampling
import numpy as np
import pytest
from sklearn.neighbors import KDTree

import smote
from cellgrid import engine
from conftest import plant, watching_fit_resample
from helpers import assert_same_state

pytestmark = pytest.mark.skipif(not engine.serves(5), reason="the engine's tie order is verified here only")

KS = [1, 3, 5, 14]


# ------------------------------------------------------------------ cells
# Each a single cell of 700 to 1,800 rows: the tree then has 16 or 32
# leaves, so that repeated points and equal distances cross many of them.


def plateaus():
    """Readings held at their limits and a whole-number column."""
    x = plant(1500, seed=11, cols=5)
    x[:, 0] = np.clip(x[:, 0], 48.0, 52.0)
    x[:, 3] = np.clip(x[:, 3], 45.0, 47.0)
    x[:, 2] = np.round(x[:, 2] / 10.0)
    return x


def rounded():
    """Three readings rounded to whole units: about two rows per value."""
    return np.round(np.random.default_rng(12).normal(50.0, 2.0, size=(1500, 3)))


def hundredths():
    """Two readings to the hundredth: lattice steps that differ in the last
    bits (50.01 - 50.00 is not 50.02 - 50.01), near-ties at every distance."""
    return np.round(np.random.default_rng(19).normal(50.0, 0.05, size=(1500, 2)), 2)


def one_repeated_point():
    return np.repeat(plant(1, seed=13, cols=6), 700, axis=0)


def two_clusters():
    """Two points repeated 500 and 300 times, interleaved."""
    x = np.repeat(plant(2, seed=14, cols=4), [500, 300], axis=0)
    return x[np.random.default_rng(14).permutation(len(x))]


def kth_ties():
    """A 30 x 30 lattice, every point twice: each ring of equal distance
    holds 8 or more rows, so the k-th distance is tied for every k."""
    i, j = np.meshgrid(np.arange(30.0), np.arange(30.0), indexing="ij")
    grid = np.column_stack([i.ravel(), j.ravel(), np.zeros(i.size)])
    return np.vstack([grid, grid])


def tiled():
    """60 plant rows (to the hundredth) repeated 30 times, as an export
    repeats its period."""
    x = np.round(plant(60, seed=15, cols=6), 2)
    return np.tile(x, (30, 1))


def mix():
    """Plant rows, a repeated point, rounded rows and a plateau together."""
    x = plant(700, seed=16, cols=4)
    point = np.repeat(x[:1], 300, axis=0)
    whole = np.round(plant(400, seed=17, cols=4))
    held = plant(300, seed=18, cols=4)
    held[:, [0, 3]] = 50.0
    return np.vstack([x, point, whole, held])


CELLS = {f.__name__.replace("_", " "): f for f in
         (plateaus, rounded, hundredths, one_repeated_point, two_clusters, kth_ties, tiled, mix)}


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


def partners(cells, k):
    """The engine's neighbours of every row of each cell, by the target trick."""
    grown = []
    for x in cells:
        n = len(x)
        draws = engine.Draws(np.arange(k * n, dtype=np.int64), np.ones(k * n))
        grown.append(engine.Cell(x, draws, np.arange(n, dtype=np.float64).reshape(-1, 1)))
    return [y.reshape(-1, k).astype(np.int64) for _, y in engine.grow(grown, k)]


# ------------------------------------------ the neighbours, the engine, smote()


@pytest.mark.parametrize("k", KS)
@pytest.mark.parametrize("name", sorted(CELLS))
def test_neighbours_match_scikit_learn(name, k):
    """Every row drawn once with every partner, step 1 and the row numbers
    as the target: the new targets are then the partners themselves."""
    x = CELLS[name]()
    assert not engine.brute(len(x), x.shape[1], k)
    [got] = partners([x], k)
    np.testing.assert_array_equal(got, KDTree(x, leaf_size=30).query(x, k=k + 1, return_distance=False)[:, 1:])


@pytest.mark.parametrize("threads", ["1", "4"])
def test_large_cells_built_level_by_level_match_scikit_learn(threads, monkeypatch):
    """Cells of more than 2^14 rows, whose top levels are split a level at a
    time across all cells, on one thread or several."""
    monkeypatch.setenv("SMOTE_NUM_THREADS", threads)
    cells = [np.tile(np.round(plant(700, seed=20, cols=5), 1), (30, 1)), np.round(plant(17000, seed=21, cols=3))]
    for x, got in zip(cells, partners(cells, 5), strict=True):
        assert len(x) > 2**14
        np.testing.assert_array_equal(got, KDTree(x, leaf_size=30).query(x, k=6, return_distance=False)[:, 1:])


@pytest.mark.parametrize("k", KS)
@pytest.mark.parametrize("name", sorted(CELLS))
def test_engine_rows_match_imbalanced_learn(name, k):
    x = CELLS[name]()
    n, grown = len(x), 2 * len(x)
    beside = np.zeros((grown, x.shape[1]))
    labels = np.r_[np.zeros(n, np.int64), np.ones(grown, np.int64)]
    reference = imblearn.over_sampling.SMOTE(sampling_strategy={0: grown}, k_neighbors=k, random_state=7)
    want = reference.fit_resample(np.vstack([x, beside]), labels)[0][n + grown:]
    [draws] = engine.draw([(n, grown - n)], k, 7)
    [(got, _)] = engine.grow([engine.Cell(x, draws)], k)
    assert np.array_equal(bits(got), bits(want))


def _smote(x, native, monkeypatch):
    """smote() on the cell beside a fuller one (column 0 tells them apart),
    from a seeded global generator: its result, the generator's state, and
    whether imbalanced-learn ran."""
    n = len(x)
    table = np.vstack([np.column_stack([np.full(n, 0.5), x]), np.full((2 * n, x.shape[1] + 1), 1.5)])
    with monkeypatch.context() as m:
        if not native:  # a stand-in SMOTE makes the native oversampler decline
            m.setattr(smote, "SMOTE", lambda **kw: imblearn.over_sampling.SMOTE(**kw))
        np.random.seed(3)
        with watching_fit_resample() as seen:
            result = smote.smote(table, [0], [2], [2.0], [0.0])
    return result, np.random.get_state(), bool(seen)


@pytest.mark.parametrize("name", sorted(CELLS))
def test_smote_native_oversampler_matches_imbalanced_learn(name, monkeypatch):
    x = CELLS[name]()
    (got, got_edges, *got_counts), got_state, got_ran = _smote(x, True, monkeypatch)
    (want, want_edges, *want_counts), want_state, want_ran = _smote(x, False, monkeypatch)
    assert (got_ran, want_ran) == (False, True)
    assert got.shape == want.shape and np.array_equal(bits(got), bits(want))
    assert (got_edges, got_counts) == (want_edges, want_counts)
    assert_same_state(got_state, want_state)
