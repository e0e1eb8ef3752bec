"""The grid's floor: smote()'s placement rule in numpy on every range, the
top-up rule and the order of a balanced table, and the native engine's two
halves (the draws, then the rows of each cell) against imbalanced-learn."""

import bisect
import random
import warnings

import numpy as np
import pytest
from imblearn.over_sampling import SMOTE
from sklearn.utils import check_random_state

import cellgrid
import smote
from cellgrid import engine
from grid_sampler import GridSampler


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


def reference_cells(values, bins, highs, lows):
    """The rule spelled out row by row: bisect over the listed edges, the
    upper bound into the last bin, and the cell from the bins."""
    edges = [cellgrid.bin_edges(lo, hi, n) for lo, hi, n in zip(lows, highs, bins, strict=True)]
    cells = []
    for row in values:
        b = [n if v == hi else bisect.bisect(e, v) for v, hi, n, e in zip(row, highs, bins, edges, strict=True)]
        if len(b) == 1:
            cells.append(b[0] if 1 <= b[0] <= bins[0] else bins[0])
            continue
        cell = 0
        for bi, n in zip(b, bins, strict=True):
            cell = cell * n + min(max(bi, 1), n) - 1
        cells.append(cell + 1)
    return cells


# Awkward ranges of one column: the step rounds up so far that the last edges
# lie above the bound; max - min overflows (edges [nan, inf, ...]); no width.
RANGES = {
    "subnormal steps": np.repeat(np.arange(24) * 5e-324, [20] * 21 + [12] * 3),
    "overflowing width": np.repeat([-1.7e308, -1e308, 0.0, 1e308, 1.7e308], [30, 14, 12, 20, 15]),
    "no width": np.full(40, 3.5),
    "last edge below the bound": np.repeat([0.0, 0.3, 0.85, 0.8999999999999999, 0.9], [11, 12, 10, 13, 14]),
    "plant readings": np.round(np.random.default_rng(4).normal(500, 30, 900), 1),
}


@pytest.mark.parametrize("bins", [3, 9, 20])
@pytest.mark.parametrize("name", RANGES)
def test_every_face_places_rows_by_smotes_rule(name, bins):
    """smote()'s counts and rows, cellgrid's cells and the sampler's
    cells_/row_cells_ agree, and all follow the rule spelled out."""
    col = RANGES[name]
    x = np.column_stack([col, np.random.default_rng(1).uniform(size=col.size)])
    lo, hi = float(col.min()), float(col.max())
    placed = cellgrid.cell_numbers(x, [0], [bins], [hi], [lo])
    assert placed.cells.tolist() == reference_cells(x[:, [0]], [bins], [hi], [lo])
    counts = cellgrid.top_up(placed.cells)

    np.random.seed(8)
    try:
        with warnings.catch_warnings():
            # scikit-learn's finiteness check sums readings near the largest double.
            warnings.filterwarnings("ignore", "invalid value encountered in reduce", RuntimeWarning)
            want, edges, after, before = smote.smote(x, [0], [bins], [hi], [lo])
    except ValueError:  # one cell: SMOTE refuses a single class
        assert counts.one_cell
        want = x
    else:
        assert (before, after) == (counts.before.tolist(), counts.after.tolist())
        assert same_bits(edges, cellgrid.bin_edges(lo, hi, bins))
    np.random.seed(8)
    sampler = GridSampler(0, bins)
    got, _ = sampler.fit_resample(x)
    assert same_bits(got, want)
    assert sampler.cells_.tolist() == counts.cells.tolist()
    assert sampler.row_cells_[~sampler.synthetic_].tolist() == placed.cells.tolist()


@pytest.mark.parametrize("bins", [[2, 3], [9, 4], [1000, 1000, 1000]])
def test_several_points_follow_the_rule(bins):
    rng = np.random.default_rng(2)
    x = np.column_stack([np.repeat(np.arange(12) * 5e-324, 25), rng.normal(size=300), rng.integers(0, 7, 300) * 1.0])
    x = x[:, : len(bins)]
    highs, lows = x.max(axis=0).tolist(), x.min(axis=0).tolist()
    placed = cellgrid.cell_numbers(x, list(range(len(bins))), bins, highs, lows)
    assert placed.cells.tolist() == reference_cells(x, bins, highs, lows)
    if len(bins) == 3:
        return  # smote() lists every cell of the grid: 10^9 do not fit
    np.random.seed(3)
    want, _, after, before = smote.smote(x, list(range(len(bins))), bins, highs, lows)
    counts = cellgrid.top_up(placed.cells)
    assert (before, after) == (counts.before.tolist(), counts.after.tolist())
    np.random.seed(3)
    assert same_bits(GridSampler(list(range(len(bins))), bins).fit_resample(x)[0], want)


@pytest.mark.parametrize("bins", [2**21, 10**9, 2**40])
def test_bins_too_many_to_list_are_probed_where_bisect_looks(bins):
    values = np.concatenate([np.random.default_rng(5).uniform(-1, 3, 200), [0.0, 2.0, 1.0, 1e-300]])
    edges = cellgrid.Edges(0.0, 2.0, bins)
    want = [bins if v == 2.0 else bisect.bisect(edges, v) for v in values]
    assert cellgrid.bins_of(values, 0.0, 2.0, bins).tolist() == want
    assert len(edges) == bins + 1 and edges[-1] == cellgrid.edge(0.0, 2.0, bins, bins)
    assert edges[:3] == [cellgrid.edge(0.0, 2.0, bins, j) for j in range(3)]
    if bins < 2**22:  # listed, they are the edges bin_edges lists
        assert same_bits(np.asarray(edges), cellgrid.bin_edges(0.0, 2.0, bins))


# ------------------------------------------------------------------ top-up

@pytest.mark.parametrize("counts, least, after", [
    ({1: 30, 2: 12, 3: 5, 4: 30}, 10, [30, 30, 5, 30]),
    ({1: 10, 2: 9, 3: 40}, 10, [40, 9, 40]),
    ({7: 25}, 10, [25]),
    ({1: 6, 2: 5, 3: 20}, 6, [20, 5, 20]),
    ({5: 3, 2**40: 11, 2**41: 12}, 10, [3, 12, 12]),
], ids=["the documented case", "ten grows, nine does not", "one cell", "least of six", "sparse numbers"])
def test_cells_of_at_least_the_least_rows_grow_to_the_fullest(counts, least, after):
    labels = np.array([c for c, n in counts.items() for _ in range(n)])
    random.Random(0).shuffle(labels)
    got = cellgrid.top_up(labels, least)
    assert got.cells.tolist() == sorted(counts) and got.before.tolist() == [counts[c] for c in sorted(counts)]
    assert got.after.tolist() == after and got.one_cell == (len(counts) == 1)
    assert got.targets == {c: a - counts[c] for c, a in zip(sorted(counts), after, strict=True) if a > counts[c]}


def test_a_balanced_table_is_outside_rows_inside_rows_then_new_rows_by_cell():
    x = np.arange(12.0).reshape(6, 2)
    placed = cellgrid.Placement(np.array([1, 0, 1, 0, 0, 1], bool), np.array([0, 1, 0, 0, 1, 0], bool),
                                np.array([2, 1, 2]))
    new = [np.full((1, 2), -1.0), np.full((2, 2), -2.0)]
    table = cellgrid.assemble(x, placed, new)
    assert table.tolist() == [x[1].tolist(), x[4].tolist(), x[0].tolist(), x[2].tolist(), x[5].tolist(),
                              [-1.0, -1.0], [-2.0, -2.0], [-2.0, -2.0]]
    rows = cellgrid.layout(placed, [1, 2], [1, 2])
    assert rows.cells.tolist() == [0, 0, 2, 1, 2, 1, 2, 2]
    assert rows.sources.tolist() == [1, 4, 0, 2, 5, -1, -1, -1]


# ------------------------------------------------------------------ engine

def cells_of(seed, sizes, columns=3):
    rng = np.random.default_rng(seed)
    # Whole-number readings: ties everywhere, so the neighbour order matters.
    return [rng.integers(0, 6, size=(n, columns)).astype(np.float64) for n in sizes]


def imblearn_rows(xs, gains, k, random_state, ys=None):
    """imbalanced-learn's new rows of each cell, from SMOTE on all cells at once."""
    x = np.vstack(xs)
    labels = np.repeat(np.arange(1, len(xs) + 1), [len(c) for c in xs])
    fullest = max(len(c) for c in xs) + max(gains) + 1
    x = np.vstack([x, np.zeros((fullest, x.shape[1]))])  # a class that does not grow
    labels = np.concatenate([labels, np.full(fullest, len(xs) + 1)])
    strategy = {i + 1: len(c) + m for i, (c, m) in enumerate(zip(xs, gains, strict=True))}
    got, _ = SMOTE(sampling_strategy=strategy, k_neighbors=k, random_state=random_state).fit_resample(x, labels)
    new = got[len(x):]
    return np.split(new, np.cumsum(gains)[:-1])


@pytest.mark.skipif(not engine.serves(5), reason="the native engine does not serve on this platform")
@pytest.mark.parametrize("k", [1, 3, 5, 14])
def test_draws_first_then_cells_in_any_order_give_imbalanced_learns_rows(k):
    sizes, gains = [40, 75, 33, 120], [30, 5, 60, 1]
    xs = cells_of(k, sizes)
    ys = [xc[:, 1:2].copy() for xc in xs]  # a target equal to a column comes out equal to it
    draws = engine.draw(list(zip(sizes, gains, strict=True)), k, 7)
    together = engine.grow([engine.Cell(xc, d, yc) for xc, d, yc in zip(xs, draws, ys, strict=True)], k)
    order = [2, 0, 3, 1]
    alone = {i: engine.grow([engine.Cell(xs[i], draws[i], ys[i])], k)[0] for i in order}
    want = imblearn_rows(xs, gains, k, 7)
    for i in range(len(xs)):
        assert same_bits(together[i][0], want[i]) and same_bits(alone[i][0], want[i])
        assert same_bits(together[i][1], alone[i][1]) and same_bits(together[i][1], want[i][:, 1:2])


def test_draws_depend_only_on_the_sizes_k_and_the_generator():
    sizes = [(40, 3), (12, 9)]
    for r in (5, np.random.RandomState(5)):
        a = engine.draw(sizes, 3, r if isinstance(r, int) else np.random.RandomState(5))
        b = engine.draw(sizes, 3, r)
        assert all(np.array_equal(p.draws, q.draws) and same_bits(p.steps, q.steps) for p, q in zip(a, b, strict=True))
    # An int seeds every cell afresh, a RandomState runs on.
    fresh = engine.draw(sizes, 3, 5)
    g = np.random.RandomState(5)
    assert np.array_equal(fresh[1].draws, g.randint(low=0, high=36, size=9))
    running = engine.draw(sizes, 3, np.random.RandomState(5))
    assert not np.array_equal(running[1].draws, fresh[1].draws)


@pytest.mark.parametrize("given", [None, 0, 2**32 - 1, np.int64(3), "RandomState", "module", 1.5, "seed"])
def test_the_generator_is_scikit_learns_check_random_state(given):
    value = {"RandomState": np.random.RandomState(1), "module": np.random}.get(given, given)
    try:
        want = check_random_state(value)
    except ValueError:
        with pytest.raises(ValueError, match="cannot be used to seed"):
            engine.generator(value)
        return
    got = engine.generator(value)
    assert type(got) is type(want)
    if given is None or isinstance(given, str):
        assert got is want
    else:
        assert got.randint(2**31) == want.randint(2**31)


@pytest.mark.parametrize("values, tame", [
    ([[1.0, 2.0]], True),
    ([[np.nan, 2.0]], False),
    ([[np.inf, 2.0]], False),
    ([[2.0**500, 0.0]], False),
    ([[2.0**499, -(2.0**499)]], True),
    ([[1.7e308, 0.0]], False),
])
def test_values_the_engine_takes(values, tame):
    assert engine.tame(np.array(values)) is tame


def test_the_engine_serves_one_to_fourteen_neighbours_and_brute_cells_are_scikit_learns():
    assert [engine.serves(k) for k in (0, 1, 14, 15)] == [False, engine.sort() is not None] * 1 + [
        engine.sort() is not None, False]
    assert engine.brute(13, 3, 5) and not engine.brute(14, 3, 5) and engine.brute(100, 16, 5)


BAD_CELLS = [
    ("a draw out of range", lambda x, d: [(x, np.array([60]), np.array([0.5]), None, None)], ValueError),
    ("a negative draw", lambda x, d: [(x, np.array([-1]), np.array([0.5]), None, None)], ValueError),
    ("rows not 2-D", lambda x, d: [(x[0], d.draws, d.steps, None, None)], (TypeError, ValueError)),
    ("a neighbour out of range", lambda x, d: [(x, d.draws, d.steps, None, np.full((12, 5), 12, np.int64))],
     ValueError),
    ("too few rows", lambda x, d: [(x[:5], np.array([0]), np.array([0.5]), None, None)], ValueError),
]


@pytest.mark.parametrize("name", [b[0] for b in BAD_CELLS])
def test_bad_cells_are_refused_with_a_clear_error(name):
    _, make, error = next(b for b in BAD_CELLS if b[0] == name)
    x = cells_of(0, [12])[0] + np.arange(12.0)[:, None] / 100
    d = engine.draw([(12, 4)], 5, 0)[0]
    with pytest.raises(error):
        engine._engine.grow(make(x, d), 5, 0)
    with pytest.raises(ValueError):
        engine._engine.grow([(x, d.draws, d.steps, None, None)], 15, 0)
