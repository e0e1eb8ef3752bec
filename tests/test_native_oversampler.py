"""The native oversampler gives bit for bit what imbalanced-learn's SMOTE
gives through smote(): the balanced matrix, the edges and counts, and the
state of numpy's global RandomState afterwards.

Each case runs twice: as dispatched (the native oversampler, which the
profiler hook proves: imbalanced-learn's ``fit_resample`` never runs), and
with the module global ``SMOTE`` rebound to a wrapper of the real class,
which makes the native oversampler decline."""

import sys

import imblearn.over_sampling
import numpy as np
import pytest
import sklearn.datasets

import smote
from conftest import plant, watching_fit_resample
from helpers import assert_same_state, recorded


def call(args, seed):
    """smote(*args) from a seeded global RandomState: (outcome, RNG state,
    whether imbalanced-learn ran, warnings)."""
    np.random.seed(seed)
    with watching_fit_resample() as seen:
        outcome, warned = recorded(lambda: smote.smote(*args))
    return outcome, np.random.get_state(), bool(seen), warned


def real_smote(**kw):
    return imblearn.over_sampling.SMOTE(**kw)


def assert_same_outcome(a, b):
    assert a[0] == b[0], (a, b)
    if a[0] == "error":
        assert a == b
        return
    (m, edges, after, before), (rm, redges, rafter, rbefore) = a[1], b[1]
    assert (m.dtype, m.shape, m.flags.c_contiguous) == (rm.dtype, rm.shape, rm.flags.c_contiguous)
    assert np.array_equal(m, rm)
    assert np.array_equal(m.view(np.uint64), rm.view(np.uint64))
    assert [repr(e) for e in edges] == [repr(e) for e in redges]
    assert (after, before) == (rafter, rbefore)


def compare(monkeypatch, args, seed=0, native=True):
    """Runs args both ways and compares everything; `native` says whether
    the first run must have been the native oversampler."""
    got = call(args, seed)
    with monkeypatch.context() as m:
        m.setattr(smote, "SMOTE", real_smote)
        want = call(args, seed)
    assert want[2], "the reference run must be imbalanced-learn's"
    assert got[2] is not native, "native" if native else "declined"
    assert_same_outcome(got[0], want[0])
    assert_same_state(got[1], want[1])
    assert got[3] == want[3]
    return got[0]


# ------------------------------------------------------------------ tables

def whole_numbers(rows, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.integers(0, 6, size=(rows, 4)).astype(float)
    x[:, 0] = rng.integers(0, 40, size=rows)
    return x


def duplicates(rows, seed=2):
    rng = np.random.default_rng(seed)
    base = np.round(rng.normal(0, 1, size=(rows // 4, 4)), 2)
    x = np.repeat(base, 4, axis=0)
    return x[rng.permutation(len(x))]


def constant_column(rows, seed=3):
    x = plant(rows, seed, cols=5)
    x[:, 0] = 7.25
    x[:, 4] = np.round(x[:, 4] / 4) * 4
    return x


def extremes(rows, seed=4, scale=1e148):
    """Huge and tiny finite values: subnormals, signed zeros, squares near
    the top of the range."""
    rng = np.random.default_rng(seed)
    x = rng.normal(0, 1, size=(rows, 4))
    x[:, 1] *= scale
    x[rows // 3:, 3] = rng.choice([5e-324, -5e-324, 1e-310, 0.0, -0.0], size=rows - rows // 3)
    x[::17, 1] = 3 * scale
    x[::19, 1] = -3 * scale
    x[:, 0] = rng.uniform(0, 100, size=rows)
    return x


def small_cells(rows, seed=5):
    """Cells of 10 to 13 rows (scikit-learn's brute force) beside large ones."""
    rng = np.random.default_rng(seed)
    x = rng.normal(0, 1, size=(rows, 3))
    parts = [rng.uniform(0, 1, rows - 47), rng.uniform(1, 2, 10), rng.uniform(2, 3, 11),
             rng.uniform(3, 4, 13), rng.uniform(4, 5, 13)]
    x[:, 0] = np.concatenate(parts)
    return x


GENERATED = [
    ("plant", plant(3000), ([2], [12], [570.0], [440.0])),
    ("plant, no row outside", plant(2500, seed=9), ([2], [9], None, None)),
    ("plant, 2 gridded points", plant(3000, seed=6), ([2, 0], [5, 3], [560.0, 60.0], [440.0, 40.0])),
    ("plant, 3 gridded points", plant(3000, seed=7), ([2, 0, 3], [3, 2, 2], [580.0, 65.0, 65.0], [430.0, 35.0, 35.0])),
    ("whole numbers", whole_numbers(2000), ([0], [8], [39.0], [0.0])),
    ("exact duplicates", duplicates(1600), ([0], [6], [2.0], [-2.0])),
    ("constant column", constant_column(1500), ([2], [10], [575.0], [435.0])),
    ("extremes", extremes(900), ([0], [5], [100.0], [0.0])),
    ("cells of 10 to 13 rows", small_cells(600), ([0], [5], [5.0], [0.0])),
    ("16 columns: all brute force", plant(800, seed=8, cols=16), ([2], [6], [570.0], [440.0])),
    ("no cell to grow", np.column_stack([np.arange(40.0), np.ones(40)]), ([0], [2], [39.0], [0.0])),
]


@pytest.mark.parametrize("name,x,args", GENERATED, ids=[g[0] for g in GENERATED])
def test_generated_tables_match_imbalanced_learn(monkeypatch, name, x, args):
    for seed in (0, 1):
        outcome = compare(monkeypatch, (x, *args), seed=seed)
        assert outcome[0] == "ok"


def bundled(load, columns=slice(None)):
    return lambda: np.ascontiguousarray(load().data[:, columns], dtype=np.float64)


BUNDLED = [
    ("iris", bundled(sklearn.datasets.load_iris), 0, 4),
    ("wine", bundled(sklearn.datasets.load_wine), 0, 5),
    ("breast_cancer, 12 columns", bundled(sklearn.datasets.load_breast_cancer, slice(0, 12)), 0, 5),
    ("breast_cancer, all 30 columns: brute force", bundled(sklearn.datasets.load_breast_cancer), 1, 4),
    ("diabetes", bundled(sklearn.datasets.load_diabetes), 2, 6),
    ("digits, 14 columns of whole numbers", bundled(sklearn.datasets.load_digits, slice(18, 32)), 2, 4),
]


@pytest.mark.parametrize("name,table,column,bins", BUNDLED, ids=[b[0] for b in BUNDLED])
def test_bundled_tables_match_imbalanced_learn(monkeypatch, name, table, column, bins):
    compare(monkeypatch, (table(), [column], [bins], None, None))


def test_thread_count_does_not_change_the_result(monkeypatch):
    x = plant(6000, seed=11)
    args = (x, [2], [10], [575.0], [435.0])
    results = []
    for threads in ("1", "2", "7", None):
        if threads is None:
            monkeypatch.delenv("SMOTE_NUM_THREADS", raising=False)
        else:
            monkeypatch.setenv("SMOTE_NUM_THREADS", threads)
        outcome, state, ran_real, _ = call(args, seed=3)
        assert not ran_real
        results.append((outcome[1][0], state))
    for m, state in results[1:]:
        assert np.array_equal(m.view(np.uint64), results[0][0].view(np.uint64))
        assert_same_state(state, results[0][1])


# ---------------------------------------------------------------- declines

class OwnRandomState(np.random.RandomState):
    """Not numpy's own RandomState type: its draws could be anything."""


def wrapped(f):
    def wrapper(*a, **kw):
        return f(*a, **kw)
    return wrapper


def rebind_random_state(m):
    state = np.random.mtrand._rand.get_state()
    own = OwnRandomState()
    own.set_state(state)
    m.setattr(np.random.mtrand, "_rand", own)


DECLINES = [
    ("a method of SMOTE replaced",
     lambda m: m.setattr(imblearn.over_sampling.SMOTE, "_generate_samples",
                         wrapped(imblearn.over_sampling.SMOTE._generate_samples))),
    ("a function imbalanced-learn calls replaced",
     lambda m: m.setattr(sys.modules["imblearn.over_sampling._smote.base"], "check_random_state",
                         wrapped(sys.modules["imblearn.over_sampling._smote.base"].check_random_state))),
    ("the neighbour search replaced",
     lambda m: m.setattr(sklearn.neighbors.NearestNeighbors, "kneighbors",
                         wrapped(sklearn.neighbors.NearestNeighbors.kneighbors))),
]


@pytest.mark.parametrize("name,rebind", DECLINES, ids=[d[0] for d in DECLINES])
def test_declines_when_anything_on_the_path_is_rebound(monkeypatch, name, rebind):
    x = plant(1200, seed=12)
    with monkeypatch.context() as m:
        rebind(m)
        compare(monkeypatch, (x, [2], [6], [570.0], [440.0]), native=False)
    # and stands in again once the original is back
    compare(monkeypatch, (x, [2], [6], [570.0], [440.0]))


def test_declines_for_a_random_state_that_is_not_numpys_own(monkeypatch):
    """Draws go to the global RandomState object; another type declines."""
    x = plant(1200, seed=13)
    args = (x, [2], [6], [570.0], [440.0])
    runs = []
    for rebound in (False, True):
        with monkeypatch.context() as m:
            np.random.seed(5)
            if rebound:
                rebind_random_state(m)
            with watching_fit_resample() as seen:
                result = smote.smote(*args)
            runs.append((result, bool(seen), np.random.mtrand._rand.get_state()))
    (plain, plain_real, plain_state), (own, own_real, own_state) = runs
    assert not plain_real and own_real
    assert np.array_equal(plain[0].view(np.uint64), own[0].view(np.uint64))
    assert_same_state(plain_state, own_state)


BAD_INPUT = [
    ("NaN in a reading", np.nan),
    ("infinity in a reading", np.inf),
]


@pytest.mark.parametrize("name,value", BAD_INPUT, ids=[b[0] for b in BAD_INPUT])
def test_declines_so_that_imbalanced_learn_raises_its_own_error(monkeypatch, name, value):
    x = plant(600, seed=14)
    x[7, 4] = value
    outcome = compare(monkeypatch, (x, [2], [6], [570.0], [440.0]), native=False)
    assert outcome[0] == "error" and outcome[1] is ValueError


def test_declines_for_readings_whose_sums_overflow(monkeypatch):
    """numpy warns inside imbalanced-learn (overflow, invalid value); the
    real call gives those warnings."""
    x = extremes(900, scale=1e307)
    compare(monkeypatch, (x, [0], [5], [100.0], [0.0]), native=False)


def test_declines_for_a_single_class(monkeypatch):
    x = plant(300, seed=15)
    outcome = compare(monkeypatch, (x, [2], [1], [600.0], [400.0]), native=False)
    assert outcome[0] == "error" and outcome[1] is ValueError


def test_declines_outside_the_tested_versions(run_python):
    done = run_python(
        """
        import sys
        import numpy as np, sklearn, imblearn.over_sampling
        sklearn.__version__ = "1.3.0"  # read when smote loads
        import smote
        seen = []
        sys.setprofile(lambda f, e, a: seen.append(1) if e == "call" and f.f_code.co_name == "fit_resample" else None)
        x = np.random.default_rng(0).normal(size=(400, 3))
        smote.smote(x, [0], [3], None, None)
        sys.setprofile(None)
        print(bool(seen))
        """
    )
    assert done.stdout.strip() == "True"
