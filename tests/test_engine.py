"""cellgrid's native engine grows cells bit for bit as imbalanced-learn's
``SMOTE(k_neighbors=k)`` does, from draws that the caller makes: for any k
the tree allows, with a target ``y``, with neighbours the caller gives; the
same rows whatever the grouping, order or thread count; bad arguments raise,
repeated calls hold nothing, and a tight memory limit ends in MemoryError."""

import gc
import importlib.metadata
import os
import sys
import threading
import time

import numpy as np
import pytest
from imblearn.over_sampling import SMOTE
from sklearn.neighbors import NearestNeighbors

from cellgrid import _engine
from conftest import plant, sized
from grid_sampler.oversampling import new_rows
from helpers import assert_same_state, memory_growth

#: The final sort of the installed scikit-learn: insertion sort from 1.9 on.
SORT = 1 if tuple(int(p) for p in importlib.metadata.version("scikit-learn").split(".")[:2]) >= (1, 9) else 0

exact = pytest.mark.skipif(not _engine.verified(), reason="the tree's tie order is verified on Linux with libstdc++")


def test_verified_on_linux_with_libstdcxx():
    assert _engine.verified() is sys.platform.startswith("linux")


# ------------------------------------------------------------------ tables


def labelled(x, edges):
    """Cell labels from column 2 of ``x`` cut at ``edges``."""
    return np.digitize(x[:, 2], edges).astype(np.int64)


def plant_cells(seed=0, rows=1500, cols=6):
    x = plant(rows, seed, cols)
    return x, labelled(x, [450.0, 470.0, 490.0, 520.0])


def plateaus(seed=1):
    """Readings held at their limits: many equal values in two columns."""
    x, labels = plant_cells(seed)
    x[:, 0] = np.clip(x[:, 0], 47.0, 53.0)
    x[:, 3] = np.clip(x[:, 3], 45.0, 50.0)
    return x, labels


def rounded(seed=2):
    x, labels = plant_cells(seed)
    return np.round(x), labels


def repeated_points(seed=3):
    """A cell of one repeated point and a cell of two clusters of repeated
    points, beside plant cells."""
    x, labels = plant_cells(seed, rows=900)
    one = np.repeat(x[:1], 40, axis=0)
    two = np.repeat(x[1:3], [25, 20], axis=0)
    return np.vstack([x, one, two]), np.concatenate([labels, np.full(40, 7), np.full(45, 8)])


def lattice(seed=4):
    """Whole-number points on a lattice, some repeated: ties at every
    distance, the k-th included."""
    rng = np.random.default_rng(seed)
    grid = np.array([(i, j, 0.0) for i in range(9) for j in range(9)])
    x = np.vstack([grid, grid[rng.integers(0, len(grid), 40)], grid[:50] + [0, 0, 1]])
    labels = np.zeros(len(x), dtype=np.int64)
    labels[::3] = 1
    labels[len(grid):] = 2
    x = np.column_stack([x, rng.integers(0, 3, len(x)).astype(float)])
    return x, labels


TABLES = {"plant": plant_cells, "plateaus": plateaus, "rounded": rounded,
          "repeated points": repeated_points, "lattice": lattice}


def targets_for(labels, k):
    """Every cell that can grow (k + 1 rows or more) but the largest, to the
    largest cell's count."""
    cells, counts = np.unique(labels, return_counts=True)
    top = counts.max()
    return {int(c): int(top) for c, n in zip(cells, counts, strict=True) if n < top and n >= k + 1}


def brute(n, d, k):
    """Whether scikit-learn's 'auto' searches this cell by brute force."""
    return d > 15 or k + 1 >= n // 2


def plan(x, labels, targets, k, random_state, y=None):
    """The engine's cells, drawn as imbalanced-learn draws them: per grown
    cell in ascending order, a generator (a fresh RandomState for an int),
    then randint and uniform; brute-force cells get scikit-learn's
    neighbours."""
    cells = []
    for cell in sorted(targets):
        rows = np.flatnonzero(labels == cell)
        m = targets[cell] - len(rows)
        if m == 0:
            continue
        xc = np.ascontiguousarray(x[rows])
        generator = np.random.RandomState(random_state) if isinstance(random_state, int) else random_state
        draws = generator.randint(low=0, high=k * len(rows), size=m)
        steps = generator.uniform(size=m)
        neighbours = None
        if brute(len(rows), x.shape[1], k):
            search = NearestNeighbors(n_neighbors=k + 1).fit(xc)
            neighbours = np.ascontiguousarray(search.kneighbors(xc, return_distance=False)[:, 1:])
        yc = None if y is None else np.ascontiguousarray(y[rows])
        cells.append((xc, draws, steps, yc, neighbours))
    return cells


def bits(a):
    return np.ascontiguousarray(a).view(np.uint64)


def same_bits(a, b):
    return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(bits(a), bits(b))


# ------------------------------------------------------ imbalanced-learn


@exact
@pytest.mark.parametrize("k", [1, 2, 3, 5, 8, 14])
@pytest.mark.parametrize("table", sorted(TABLES))
def test_rows_and_generator_state_match_imbalanced_learn(table, k):
    x, labels = TABLES[table]()
    targets = targets_for(labels, k)
    assert targets
    for seed in (0, 1):
        ours, theirs = np.random.RandomState(seed), np.random.RandomState(seed)
        got = _engine.grow(plan(x, labels, targets, k, ours), k, SORT)
        want, _ = SMOTE(sampling_strategy=targets, k_neighbors=k, random_state=theirs).fit_resample(x, labels)
        assert all(y is None for _, y in got)
        assert same_bits(np.vstack([rows for rows, _ in got]), want[len(x):])
        assert_same_state(ours.get_state(), theirs.get_state())


@exact
@pytest.mark.parametrize("random_state", [5, "RandomState"])
@pytest.mark.parametrize("k", [2, 5, 14])
def test_a_numeric_y_follows_the_rows(k, random_state):
    x, labels = repeated_points(seed=6)
    rng = np.random.default_rng(6)
    y = np.column_stack([rng.normal(size=len(x)), np.round(rng.normal(size=len(x)))])
    targets = targets_for(labels, k)
    ours, theirs = ((random_state, random_state) if isinstance(random_state, int)
                    else (np.random.RandomState(9), np.random.RandomState(9)))
    got = _engine.grow(plan(x, labels, targets, k, ours, y), k, SORT)
    added = {c: t - int(np.sum(labels == c)) for c, t in targets.items()}
    want = new_rows(x, labels, added, k, theirs, y)
    assert want.y is not None and len(want.x) == len(got)
    for (rows, new_y), want_x, want_y in zip(got, want.x, want.y, strict=True):
        assert same_bits(rows, want_x)
        assert same_bits(new_y, want_y)
    if not isinstance(random_state, int):
        assert_same_state(ours.get_state(), theirs.get_state())


@exact
def test_sixteen_columns_take_the_given_neighbours():
    x = plant(700, seed=8, cols=16)
    labels = labelled(x, [460.0, 500.0])
    targets = targets_for(labels, 4)
    got = _engine.grow(plan(x, labels, targets, 4, 3), 4, SORT)
    want, _ = SMOTE(sampling_strategy=targets, k_neighbors=4, random_state=3).fit_resample(x, labels)
    assert same_bits(np.vstack([rows for rows, _ in got]), want[len(x):])


# --------------------------------------------------- one cell, many cells


def test_cells_grown_apart_in_any_order_give_the_same_rows():
    x, labels = repeated_points(seed=10)
    y = x[:, [0, 2]].copy()
    cells = plan(x, labels, targets_for(labels, 3), 3, 11, y)
    together = _engine.grow(cells, 3, SORT)
    alone = [_engine.grow([cell], 3, SORT)[0] for cell in cells]
    order = np.random.default_rng(0).permutation(len(cells))
    shuffled = _engine.grow([cells[i] for i in order], 3, SORT)
    backwards = dict(zip(order, shuffled, strict=True))
    for c, (rows, new_y) in enumerate(together):
        for other in (alone[c], backwards[c]):
            assert same_bits(rows, other[0]) and same_bits(new_y, other[1])
        # y is two of the columns: the same base rows, partners and steps.
        assert same_bits(new_y, np.ascontiguousarray(rows[:, [0, 2]]))
    # int32 draws are read as the same numbers.
    narrow = [(r, d.astype(np.int32), s, t, n) for r, d, s, t, n in cells]
    for (rows, new_y), (r32, y32) in zip(together, _engine.grow(narrow, 3, SORT), strict=True):
        assert same_bits(rows, r32) and same_bits(new_y, y32)


def test_thread_count_does_not_change_the_rows(monkeypatch):
    # One cell large enough that its tree is built in pieces, beside small ones.
    x = plant(48_000, seed=12)
    labels = labelled(x, [440.0, 480.0])
    cells = plan(x, labels, targets_for(labels, 5), 5, 13, x[:, :1].copy())
    assert max(len(c[0]) for c in cells) > 2 ** 14
    runs = []
    for threads in ("1", "2", "7", None):
        if threads is None:
            monkeypatch.delenv("SMOTE_NUM_THREADS", raising=False)
        else:
            monkeypatch.setenv("SMOTE_NUM_THREADS", threads)
        runs.append(_engine.grow(cells, 5, SORT))
    for run in runs[1:]:
        for (rows, new_y), (first_rows, first_y) in zip(run, runs[0], strict=True):
            assert same_bits(rows, first_rows) and same_bits(new_y, first_y)


def test_a_cell_with_no_draw_gives_empty_rows():
    x = plant(40, seed=14)
    no_draw = (x, np.zeros(0, np.int64), np.zeros(0), x[:, :3].copy(), None)
    (rows, new_y), = _engine.grow([no_draw], 5, SORT)
    assert rows.shape == (0, x.shape[1]) and new_y.shape == (0, 3)
    assert _engine.grow([], 5, SORT) == []


# ------------------------------------------------------------ bad arguments


def valid_cell(n=12, d=3, m=6, k=3):
    rng = np.random.RandomState(0)
    return (np.random.default_rng(0).normal(size=(n, d)), rng.randint(0, k * n, m), rng.uniform(size=m), None, None)


def replaced(item, value):
    cell = list(valid_cell())
    cell[item] = value(cell[item]) if callable(value) else value
    return [tuple(cell)], 3, 0


ROWS, DRAWS, STEPS, Y, NEIGHBOURS = range(5)
BAD = [
    ("cells not a list", lambda: ({"a": 1}, 3, 0), TypeError, r"cells must be a list of tuples, not dict"),
    ("a cell not a tuple", lambda: ([list(valid_cell())], 3, 0), TypeError, r"cells\[0\] must be a tuple"),
    ("a cell of four items", lambda: ([valid_cell()[:4]], 3, 0), ValueError, r"cells\[0\] must hold 5 items, not 4"),
    ("the second cell wrong", lambda: ([valid_cell(), "rows"], 3, 0), TypeError, r"cells\[1\] must be a tuple"),
    ("k a float", lambda: ([valid_cell()], 3.0, 0), TypeError, r"k must be an int, not float"),
    ("k a bool", lambda: ([valid_cell()], True, 0), TypeError, r"k must be an int, not bool"),
    ("k zero", lambda: ([valid_cell()], 0, 0), ValueError, r"k must be from 1 to 14, not 0"),
    ("k 15", lambda: ([valid_cell()], 15, 0), ValueError, r"k must be from 1 to 14, not 15"),
    ("k huge", lambda: ([valid_cell()], 2 ** 80, 0), ValueError, r"k must be from 1 to 14"),
    ("sort 2", lambda: ([valid_cell()], 3, 2), ValueError, r"sort must be from 0 to 1, not 2"),
    ("sort None", lambda: ([valid_cell()], 3, None), TypeError, r"sort must be an int, not NoneType"),
]

#: (what, item, its replacement or a function of it, error, message after "cells[0]: ")
BAD_ITEMS = [
    ("rows a list", ROWS, lambda r: r.tolist(), TypeError, r"rows must be a float64 array, not list"),
    ("rows float32", ROWS, lambda r: r.astype(np.float32), TypeError,
     r"rows must hold float64, not items of format 'f'"),
    ("rows big-endian", ROWS, lambda r: r.astype(">f8"), TypeError, r"rows must hold float64"),
    ("rows 1-D", ROWS, lambda r: r[:, 0].copy(), ValueError, r"rows must be 2-dimensional, not 1-dimensional"),
    ("rows Fortran order", ROWS, np.asfortranarray, ValueError, r"rows must be C-contiguous"),
    ("rows fewer than k + 1", ROWS, lambda r: r[:3].copy(), ValueError, r"rows hold 3 rows, fewer than k \+ 1 = 4"),
    ("rows of no column", ROWS, lambda r: r[:, :0].copy(), ValueError, r"rows have no column"),
    ("rows with NaN", ROWS, lambda r: np.where(r > 1, np.nan, r), ValueError, r"rows must be finite"),
    ("rows with infinity", ROWS, lambda r: np.where(r > 1, -np.inf, r), ValueError, r"rows must be finite"),
    ("rows of 2**500", ROWS, lambda r: np.where(r > 1, 2.0 ** 500, r), ValueError,
     r"rows must be finite, each below 2\*\*500"),
    ("draws float", DRAWS, lambda d: d.astype(float), TypeError,
     r"draws must hold int32 or int64, not items of format 'd'"),
    ("draws unsigned", DRAWS, lambda d: d.astype(np.uint64), TypeError, r"draws must hold int32 or int64"),
    ("draws int16", DRAWS, lambda d: d.astype(np.int16), TypeError, r"draws must hold int32 or int64"),
    ("draws 2-D", DRAWS, lambda d: d.reshape(2, 3), ValueError, r"draws must be 1-dimensional"),
    ("draws strided", DRAWS, lambda d: np.repeat(d, 2)[::2], ValueError, r"draws must be C-contiguous"),
    ("a draw negative", DRAWS, lambda d: np.r_[d[:5], -1], ValueError,
     r"draws\[5\] is -1, outside \[0, k \* rows\) = \[0, 36\)"),
    ("a draw k * rows", DRAWS, lambda d: np.r_[36, d[1:]], ValueError, r"draws\[0\] is 36, outside"),
    ("steps fewer than draws", STEPS, lambda s: s[:5].copy(), ValueError, r"steps hold 5 values, draws 6"),
    ("steps int", STEPS, lambda s: s.astype(np.int64), TypeError, r"steps must hold float64"),
    ("steps None", STEPS, None, TypeError, r"steps must be a float64 array, not NoneType"),
    ("y of other rows", Y, np.zeros((11, 2)), ValueError, r"y holds 11 rows, rows 12"),
    ("y 1-D", Y, np.zeros(12), ValueError, r"y must be 2-dimensional"),
    ("y int", Y, np.zeros((12, 1), np.int64), TypeError, r"y must hold float64"),
    ("neighbours int32", NEIGHBOURS, np.zeros((12, 3), np.int32), TypeError, r"neighbours must hold int64"),
    ("neighbours of other width", NEIGHBOURS, np.zeros((12, 4), np.int64), ValueError,
     r"neighbours must have shape \(12, 3\), not \(12, 4\)"),
    ("a neighbour out of range", NEIGHBOURS, np.full((12, 3), 12, np.int64), ValueError,
     r"neighbours\[0, 0\] is 12, outside \[0, 12\)"),
    ("a neighbour negative", NEIGHBOURS, np.r_[np.zeros(35), -3].reshape(12, 3).astype(np.int64), ValueError,
     r"neighbours\[11, 2\] is -3"),
]


@pytest.mark.parametrize("name,make,error,message", BAD, ids=[b[0] for b in BAD])
def test_bad_arguments_raise(name, make, error, message):
    with pytest.raises(error, match=r"^grow\(\): " + message):
        _engine.grow(*make())


@pytest.mark.parametrize("name,item,value,error,message", BAD_ITEMS, ids=[b[0] for b in BAD_ITEMS])
def test_bad_items_of_a_cell_raise(name, item, value, error, message):
    with pytest.raises(error, match=r"^grow\(\): cells\[0\]: " + message):
        _engine.grow(*replaced(item, value))


def test_argument_binding():
    cell = valid_cell()
    by_keyword = _engine.grow(cells=[cell], k=3, sort=0)
    assert same_bits(by_keyword[0][0], _engine.grow([cell], 3, 0)[0][0])
    with pytest.raises(TypeError):
        _engine.grow([cell], 3)
    with pytest.raises(TypeError):
        _engine.grow([cell], 3, 0, 1)
    with pytest.raises(TypeError):
        _engine.verified(1)


def test_arrays_changed_by_another_thread_during_a_call_never_crash():
    """The engine copies what indexes memory or shapes the tree before it
    checks it: a thread that scribbles over the arrays while calls run (the
    interpreter lock is released for the work) can only give other rows or a
    ValueError."""
    x = plant(3000, seed=15)
    rows, draws, steps, _, _ = plan(x, np.zeros(len(x), np.int64), {0: 6000}, 5, 16)[0]
    given = np.ascontiguousarray(np.tile(np.arange(1, 6), (len(rows), 1)))
    stop = threading.Event()

    def scribble():
        rng = np.random.default_rng(0)
        good = draws.copy(), rows.copy(), given.copy()
        while not stop.is_set():
            d, r = rng.integers(0, len(draws), 50), rng.integers(0, len(rows), 50)
            draws[d] = rng.choice([-1, 5 * len(rows), 2 ** 40], 50)
            rows[r, 1] = rng.choice([np.nan, 1e300, -np.inf], 50)
            given[r, 2] = rng.choice([-5, len(rows)], 50)
            time.sleep(0.0005)
            draws[d], rows[r, 1], given[r, 2] = good[0][d], good[1][r, 1], good[2][r, 2]
            time.sleep(0.002)

    thread = threading.Thread(target=scribble)
    thread.start()
    outcomes = set()
    try:
        for i in range(sized(300, 60)):
            try:
                _engine.grow([(rows, draws, steps, None, given if i % 2 else None)], 5, SORT)
                outcomes.add("rows")
            except ValueError:
                outcomes.add("ValueError")
    finally:
        stop.set()
        thread.join()
    assert outcomes <= {"rows", "ValueError"}


# ------------------------------------------------------------------ leaks


def item_case(name):
    _, item, value, _, _ = next(b for b in BAD_ITEMS if b[0] == name)
    return lambda: replaced(item, value)


LEAK_CASES = {
    "tree": lambda: ([valid_cell(n=200, m=300)], 3, 0),
    "given neighbours and y": lambda: (
        [(*valid_cell(n=40, m=50)[:3], np.ones((40, 2)), np.tile(np.arange(1, 4), (40, 1)))], 3, 1),
    "a bad type": BAD[0][1],
    "a bad shape": item_case("rows fewer than k + 1"),
    "a bad draw": item_case("a draw negative"),
    "a bad neighbour": item_case("a neighbour out of range"),
}


@pytest.mark.parametrize("name", sorted(LEAK_CASES))
def test_repeated_calls_hold_no_memory(name):
    args = LEAK_CASES[name]()

    def run(times):
        for _ in range(times):
            try:
                _engine.grow(*args)
            except (TypeError, ValueError):
                pass

    window, traced = sized(1000, 250), sized(300, 60)
    run(30)
    gc.collect()
    arrays = [a for cell in args[0] if isinstance(cell, tuple) for a in cell if a is not None]
    refs = [sys.getrefcount(a) for a in arrays] + [sys.getrefcount(args[0])]
    grown = memory_growth(run, window, traced)
    assert grown.traced < 64 * 1024, f"traced memory grew by {grown.traced} bytes"
    # A lost copy of the rows would be 5 kB or more a call.
    if grown.resident is not None:
        assert grown.resident < 2 * 2 ** 20 * window // 1000, f"RSS grew by {grown.resident} bytes in each window"
    assert [sys.getrefcount(a) for a in arrays] + [sys.getrefcount(args[0])] == refs


# ------------------------------------------------------------ memory limit

LIMITED = """
import resource
import numpy as np
from cellgrid import _engine

rng = np.random.default_rng(0)
rows = rng.normal(size=(200_000, 3))
draws = np.random.RandomState(0).randint(0, 5 * len(rows), 100_000)
steps = np.random.RandomState(1).uniform(size=100_000)
cells = [(rows, draws, steps, rows[:, :2].copy(), None)]

def size():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize"):
            return int(line.split()[1]) * 1024

for headroom in {headrooms}:
    resource.setrlimit(resource.RLIMIT_AS, (size() + (headroom << 20), resource.RLIM_INFINITY))
    try:
        out = _engine.grow(cells, 5, 0)
        print(headroom, "ok", out[0][0].shape[0])
        del out
    except MemoryError:
        print(headroom, "MemoryError")
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_AS and /proc are Linux's")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="ASan reserves terabytes of address space")
def test_a_tight_memory_limit_ends_in_memory_error_or_success(run_python):
    headrooms = list(range(0, 100, sized(5, 20)))
    done = run_python(LIMITED.format(headrooms=headrooms), check=False, timeout=600)
    assert done.returncode == 0, done.stderr
    outcomes = dict(line.split(" ", 1) for line in done.stdout.splitlines())
    assert sorted(map(int, outcomes)) == headrooms
    assert all(o == "MemoryError" or o == "ok 100000" for o in outcomes.values())
    assert outcomes[str(headrooms[0])] == "MemoryError"
    assert outcomes[str(headrooms[-1])] == "ok 100000"
