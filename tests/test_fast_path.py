"""The native fast path of smote() gives exactly what the interpreter-level
path gives. The ``interpreter_path`` fixture forces the interpreter-level
path, so every case runs both ways and is compared."""

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import smote
from conftest import PassThrough, cases
from helpers import recorded


def run(args, interpreter_path=None, seed=0):
    """smote(*args) as dispatched (the fast path where it applies), or on the
    interpreter-level path when the fixture is given: (outcome, warnings)."""
    np.random.seed(seed)
    if interpreter_path is None:
        return recorded(lambda: smote.smote(*args))
    return recorded(lambda: interpreter_path.call(smote.smote, *args))


def both_paths(args, interpreter_path, seed=0):
    return run(args, seed=seed), run(args, interpreter_path, seed=seed)


def assert_same(fast, interpreter):
    # Bounds taken from a column that holds infinities give NaN widths and
    # edges, and numpy warns of them ("invalid value encountered"): the same
    # warnings, in the same order, on both paths.
    (fast, fast_warned), (interpreter, interpreter_warned) = fast, interpreter
    assert fast_warned == interpreter_warned
    assert fast[0] == interpreter[0], (fast, interpreter)
    if fast[0] == "error":
        assert fast == interpreter
        return
    a, b = fast[1], interpreter[1]
    assert type(a) is tuple and len(a) == 4
    assert (a[0].dtype, a[0].shape, a[0].flags.c_contiguous) == (
        b[0].dtype, b[0].shape, b[0].flags.c_contiguous)
    assert np.array_equal(a[0], b[0], equal_nan=a[0].dtype.kind in "fc")
    assert [repr(v) for v in a[1]] == [repr(v) for v in b[1]]  # NaN edges, types
    assert a[2] == b[2] and a[3] == b[3]
    assert [type(v) for v in a[2] + a[3]] == [type(v) for v in b[2] + b[3]]


@st.composite
def tables(draw):
    rows = draw(st.integers(0, 120))
    cols = draw(st.integers(1, 4))
    # Few distinct values so that ties with edges and bounds are common.
    values = st.one_of(
        st.sampled_from([0.0, -0.0, 0.3, 0.6, 0.9, 0.8999999999999999, 1.0, 2.5, -1.0]),
        st.floats(-3, 3, allow_nan=False),
        st.just(float("nan")),
        st.sampled_from([float("inf"), float("-inf")]),
    )
    flat = draw(st.lists(values, min_size=rows * cols, max_size=rows * cols))
    x = np.array(flat, dtype=np.float64).reshape(rows, cols)
    layout = draw(st.sampled_from(["c", "f", "reversed", "strided"]))
    if layout == "f":
        x = np.asfortranarray(x)
    elif layout == "reversed":
        x = x[::-1]
    elif layout == "strided":
        x = np.repeat(x, 2, axis=1)[:, ::2]
    k = draw(st.integers(1, min(cols, 3)))
    index = draw(st.lists(st.integers(-cols, cols - 1), min_size=k, max_size=k))
    bins = draw(st.lists(st.integers(1, 5), min_size=k, max_size=k))
    mode = draw(st.sampled_from(["lists", "tuples", "ints", "none", "inverted"]))
    if mode == "none":
        return numpy_form(draw, (x, index, bins, None, None))
    low = draw(st.lists(st.sampled_from([0.0, -1.0, 0.3, -3.0]), min_size=k, max_size=k))
    high = draw(st.lists(st.sampled_from([0.9, 1.0, 2.5, 3.0]), min_size=k, max_size=k))
    if mode == "tuples":
        return numpy_form(draw, (x, index, bins, tuple(high), tuple(low)))
    if mode == "ints":
        return numpy_form(draw, (x, index, bins, [int(round(v)) + 1 for v in high], [int(v) for v in low]))
    if mode == "inverted":
        return numpy_form(draw, (x, index, bins, low, high))
    return numpy_form(draw, (x, index, bins, high, low))


def numpy_form(draw, case):
    """The same case as Python numbers, or in numpy's forms: its scalars,
    1-D arrays, a tuple for one gridded point."""
    x, index, bins, high, low = case
    form = draw(st.sampled_from(["python", "numpy scalars", "arrays", "tuple index"]))
    if form == "numpy scalars":
        index, bins = [np.int64(i) for i in index], [np.int64(b) for b in bins]
        high, low = ([np.float64(v) for v in b] if b is not None else None for b in (high, low))
    elif form == "arrays":
        index, bins = np.array(index), np.array(bins)
        high, low = (np.array(b) if b is not None else None for b in (high, low))
    elif form == "tuple index":
        index = tuple(index)
    return (x, index, bins, high, low)


@settings(max_examples=cases(0.75),
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(case=tables())
def test_paths_agree_on_generated_tables(pass_through, interpreter_path, case):
    assert_same(*both_paths(case, interpreter_path))


@settings(max_examples=cases(0.03),
          suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow])
@given(seed=st.integers(0, 2**32 - 1), skew=st.floats(0.5, 20))
def test_paths_agree_with_the_real_oversampler(interpreter_path, seed, skew):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(300, 4))
    x[:, 1] = rng.gamma(2.0, skew, 300)
    args = (x, [1], [6], [float(np.quantile(x[:, 1], 0.95))], [0.0])
    assert_same(*both_paths(args, interpreter_path, seed=seed % 1000))


@pytest.mark.parametrize("case", [
    "float32", "int64", "object", "list rows", "float32 bounds", "bool index",
    "index out of range", "zero bins", "one bound none", "subclass",
])
def test_inputs_off_the_fast_path_give_the_same_results(pass_through, interpreter_path, case):
    rng = np.random.default_rng(3)
    x = rng.uniform(0, 1, (80, 3))
    args = [x, [1], [4], [0.9], [0.1]]
    if case == "float32":
        args[0] = x.astype(np.float32)
    elif case == "int64":
        args[0] = (x * 10).astype(np.int64)
        args[3:] = [[9], [1]]
    elif case == "object":
        args[0] = x.astype(object)
    elif case == "list rows":
        args[0] = x.tolist()
    elif case == "float32 bounds":
        args[3:] = [np.array([0.9], np.float32), np.array([0.1], np.float32)]
    elif case == "bool index":
        args[1] = [True]
    elif case == "index out of range":
        args[1] = [3]
    elif case == "zero bins":
        args[2] = [0]
    elif case == "one bound none":
        args[4] = None
    elif case == "subclass":
        args[0] = x.view(np.matrix)
    assert_same(*both_paths(tuple(args), interpreter_path))


def test_a_rebound_global_is_used(pass_through, interpreter_path):
    """Rebinding a global that the fast path stands in for must not be
    bypassed: the rebound object is really called."""
    interpreter_path.force()
    x = np.linspace(0.0, 1.0, 50).reshape(25, 2)
    smote.smote(x, [0], [3], [1.0], [0.0])
    assert interpreter_path.searches == 25 * 2  # a bin and a cell per row


def test_fast_path_keeps_item_0_identity_and_the_target_order(monkeypatch):
    seen = {}

    class Recording(PassThrough):
        def __init__(self, sampling_strategy):
            seen["targets"] = list(sampling_strategy.items())

        def fit_resample(self, X, y):
            seen["out"] = X.copy()
            seen["y"] = (y.shape, y.dtype)
            return seen["out"], np.asarray(y).ravel()

    monkeypatch.setattr(smote, "SMOTE", Recording)
    values = [0.1] * 30 + [0.3] * 12 + [0.9] * 20 + [0.7] * 15
    x = np.column_stack([values, np.arange(len(values), dtype=float)])
    result = smote.smote(x, [0], [4], [1.0], [0.0])
    assert result[0] is seen["out"]
    assert seen["targets"] == [(4.0, 30), (3.0, 30), (2.0, 30)]
    assert seen["y"] == ((len(values), 1), np.float64)
    assert result[3] == [30, 12, 15, 20]
