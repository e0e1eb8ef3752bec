"""The forms numpy users pass to smote(): numpy's scalars and 1-D arrays as
bounds (what ``np.percentile`` returns), tuples, numpy integers and integer
arrays as gridded points and bin counts, and memory-mapped matrices. They
take the fast path and the native oversampler, and give exactly what the
interpreter-level path gives: the matrix, the edges with their types, the
counts, the warnings and the state of numpy's global generator afterwards.
Forms whose result cannot be proven the same are declined and still agree."""

from types import SimpleNamespace

import numpy as np
import pytest

import smote
from conftest import plant, watching_fit_resample
from helpers import assert_same_state, recorded


def sample(rows, tmp_path, seed=0):
    """The table, its 99th and 1st percentiles of column 2 (numpy's float64)
    and a maker of memory-mapped copies."""
    x = plant(rows, seed, cols=4, ties=False)

    def memmap(order="C", mode="r+"):
        path = tmp_path / f"x-{order}-{mode}.f8"
        m = np.memmap(path, dtype=np.float64, mode="w+", shape=x.shape, order=order)
        m[:] = x
        m.flush()
        return np.memmap(path, dtype=np.float64, mode=mode, shape=x.shape, order=order)

    hi, lo = np.percentile(x[:, 2], 99), np.percentile(x[:, 2], 1)
    return SimpleNamespace(x=x, hi=hi, lo=lo, memmap=memmap)


def run(args, interpreter_path=None, seed=0):
    """smote(*args) from a seeded generator, as dispatched or on the
    interpreter-level path: (outcome, generator state, whether
    imbalanced-learn ran, warnings)."""
    np.random.seed(seed)
    with watching_fit_resample() as seen:
        if interpreter_path is None:
            outcome, warned = recorded(lambda: smote.smote(*args))
        else:
            outcome, warned = recorded(lambda: interpreter_path.call(smote.smote, *args))
    return outcome, np.random.get_state(), bool(seen), warned


def assert_same(got, want, *, edge_types=True):
    (a, state_a, _, warned_a), (b, state_b, _, warned_b) = got, want
    assert a[0] == b[0], (a, b)
    if a[0] == "error":
        assert a == b
    else:
        (m, edges, after, before), (rm, redges, rafter, rbefore) = a[1], b[1]
        assert (m.dtype, m.shape, m.flags.c_contiguous) == (rm.dtype, rm.shape, rm.flags.c_contiguous)
        assert np.array_equal(m.view(np.uint64), rm.view(np.uint64))
        if edge_types:
            assert [repr(e) for e in edges] == [repr(e) for e in redges]
        else:
            assert [float(e) for e in edges] == [float(e) for e in redges]
        assert (after, before) == (rafter, rbefore)
        assert [type(v) for v in after + before] == [type(v) for v in rafter + rbefore]
    assert_same_state(state_a, state_b)
    assert warned_a == warned_b


NATIVE, DECLINED, FAILS = "native", "declined", "fails"

FORMS = [  # (name, args from the sample and a bin count, route as dispatched)
    ("np.float64 bounds", lambda t, n: (t.x, [2], [n], [t.hi], [t.lo]), NATIVE),
    ("tuples of np.float64 bounds", lambda t, n: (t.x, [2], [n], (t.hi,), (t.lo,)), NATIVE),
    ("1-D array bounds", lambda t, n: (t.x, [2], [n], np.array([t.hi]), np.array([t.lo])), NATIVE),
    ("big-endian array bounds",
     lambda t, n: (t.x, [2], [n], np.array([t.hi], ">f8"), np.array([t.lo], ">f8")), NATIVE),
    ("numpy integer bounds",
     lambda t, n: (t.x, [2], [n], [np.int64(np.ceil(t.hi))], [np.int16(np.floor(t.lo))]), NATIVE),
    ("integer array bounds",
     lambda t, n: (t.x, [2], [n], np.array([np.ceil(t.hi)], np.int32), np.array([np.floor(t.lo)], np.uint16)),
     NATIVE),
    ("tuple index and bins", lambda t, n: (t.x, (2,), (n,), [t.hi], [t.lo]), NATIVE),
    ("numpy integer index and bins", lambda t, n: (t.x, [np.int64(2)], [np.int64(n)], [t.hi], [t.lo]), NATIVE),
    ("negative numpy index, unsigned bins",
     lambda t, n: (t.x, [np.int8(-2)], [np.uint64(n)], [t.hi], [t.lo]), NATIVE),
    ("integer array index and bins", lambda t, n: (t.x, np.array([2]), np.array([n]), [t.hi], [t.lo]), NATIVE),
    ("several points from np.percentile",
     lambda t, n: (t.x, [np.int64(2), 0], np.array([n, 2]),
                   np.percentile(t.x[:, [2, 0]], 99, axis=0), np.percentile(t.x[:, [2, 0]], 1, axis=0)), NATIVE),
    ("bounds from the data, tuple index", lambda t, n: (t.x, (2,), np.array([n]), None, None), NATIVE),
    ("memmap", lambda t, n: (t.memmap(), [2], [n], [t.hi], [t.lo]), NATIVE),
    ("memmap, read-only, Fortran order", lambda t, n: (t.memmap("F", "r"), [2], [n], [t.hi], [t.lo]), NATIVE),
    ("float32 bounds", lambda t, n: (t.x, [2], [n], [np.float32(t.hi)], [np.float32(t.lo)]), DECLINED),
    ("32-bit bins", lambda t, n: (t.x, [2], [np.int32(n)], [t.hi], [t.lo]), DECLINED),
    ("memmap subclass",
     lambda t, n: (t.memmap().view(type("Mapped", (np.memmap,), {})), [2], [n], [t.hi], [t.lo]), DECLINED),
    ("a tuple of two positions", lambda t, n: (t.x, (2, 0), [n, 2], [t.hi, 60.0], [t.lo, 40.0]), FAILS),
    ("an array of two positions",
     lambda t, n: (t.x, np.array([2, 0]), [n, 2], [t.hi, 60.0], [t.lo, 40.0]), FAILS),
    ("np.uint64 beside an int", lambda t, n: (t.x, [np.uint64(2), 0], [n, 2], [t.hi, 60.0], [t.lo, 40.0]), FAILS),
]


@pytest.mark.parametrize("name,make,route", FORMS, ids=[f[0] for f in FORMS])
def test_forms_give_the_interpreter_level_result(interpreter_path, tmp_path, name, make, route):
    args = make(sample(400, tmp_path), 6)
    got = run(args)
    want = run(args, interpreter_path)
    assert want[2] or route == FAILS, "the reference run must be imbalanced-learn's"
    if route == FAILS:
        assert got[0][0] == "error"
    else:
        assert got[2] is (route == DECLINED), route
    assert_same(got, want)


@pytest.mark.parametrize("errors", ["warn", "raise"])
@pytest.mark.parametrize("in_range", [True, False], ids=["rows in range", "no row in range"])
def test_numpy_bounds_warn_where_the_interpreter_level_path_does(interpreter_path, errors, in_range):
    """numpy's scalars warn (or raise, under np.errstate) when the width of
    the bounds overflows, while the grid is made: after the rows are split,
    so that with no row in range the split's IndexError comes first."""
    x = plant(400, cols=4, ties=False)
    if not in_range:
        x[:, 2] = np.nan
    args = (x, [2], [6], [np.float64(1e308)], [np.float64(-1e308)])
    with np.errstate(all=errors):
        assert_same(run(args), run(args, interpreter_path))


@pytest.mark.parametrize("change", ["replaced", "added"])
def test_a_memmap_class_changed_since_load_is_read_through_its_own_methods(tmp_path, monkeypatch, change):
    t = sample(200, tmp_path)
    args = (t.memmap(), [2], [6], [t.hi], [t.lo])
    calls = []
    original = np.memmap.__getitem__

    def getitem(self, index):
        calls.append(index)
        return original(self, index)

    with monkeypatch.context() as m:
        if change == "replaced":
            m.setattr(np.memmap, "__getitem__", getitem)
        else:
            m.setattr(np.memmap, "__iter__", lambda self: iter([getitem(self, i) for i in range(len(self))]),
                      raising=False)
        assert run(args)[2], "declined to SMOTE itself"
        assert calls
    calls.clear()
    assert not run(args)[2] and not calls  # the fast path again


def test_forms_run_natively_at_scale(tmp_path):
    """At 10^5 rows each form runs natively (imbalanced-learn never runs)
    and gives what the same call with lists of Python numbers gives."""
    t = sample(10**5, tmp_path, seed=21)
    for name, make, route in FORMS:
        if route != NATIVE:
            continue
        args = make(t, 20)
        plain = (t.x, [int(i) for i in args[1]], [int(n) for n in args[2]],
                 *(None if b is None else [float(v) for v in b] for b in args[3:]))
        want, got = run(plain), run(args)
        assert not want[2] and not got[2], name
        assert got[0][0] == "ok"
        assert_same(got, want, edge_types=False)
