"""Robustness of the extension: adversarial arguments, leaks, threads, lost rows.

The module runs inside the caller's interpreter, so every call must either
return a result of the documented shape or raise an ``Exception``; a crash or
a hang takes the whole process down. The fuzzers below throw hostile inputs
at ``smote()`` and ``smote_data()``; most of them replace the oversampler by a
fast stand-in so that the module's own code, not the neighbour search, is
what runs thousands of times.

The Hypothesis profile sets the examples per fuzz test (2000 in the full
profile, so a run makes more than 10^4 calls; see conftest), as do
``SMOTE_FUZZ_EXAMPLES`` and ``SMOTE_FUZZ_RANDOM=1`` (new cases instead of the
fixed CI ones). See docs/robustness.md for a long run.
"""

from __future__ import annotations

import contextlib
import faulthandler
import gc
import sys
import threading
import tracemalloc
import warnings

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import smote
from cellgrid import cell_numbers
from conftest import PassThrough, cases, sized
from helpers import memory_growth

# The profile's number of examples, derandomized unless SMOTE_FUZZ_RANDOM=1.
fuzz = settings(max_examples=cases(), suppress_health_check=list(HealthCheck))


@pytest.fixture(autouse=True, scope="module")
def _watchdog():
    """A hung call dumps every thread's stack and ends the run."""
    faulthandler.dump_traceback_later(1800, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


@contextlib.contextmanager
def bound(**names):
    """Bind module globals for the duration of a block (fixtures do not reset per example)."""
    saved = {name: smote.__dict__[name] for name in names}
    smote.__dict__.update(names)
    try:
        yield
    finally:
        smote.__dict__.update(saved)


def check_result(result):
    """A returned value has the documented shape of smote()'s result."""
    assert type(result) is tuple and len(result) == 4
    assert isinstance(result[1], list)
    assert type(result[2]) is list and type(result[3]) is list
    assert all(isinstance(n, int) for n in result[2] + result[3])


def call(fn, *args, **kwargs):
    """Call and classify: the result, or None when an Exception was raised."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return fn(*args, **kwargs)
        except Exception:
            return None


# ------------------------------------------------------------------ strategies

numbers = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(-(2**70), 2**70),
    st.sampled_from([0, 1, -1, 0.5, True, False, 1e308, -0.0]),
)


class RaisingIndex:
    def __index__(self):
        raise RuntimeError("no index")


class Indexable:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


def ints_ish(huge):
    return st.one_of(
        st.integers(-5, 8),
        st.sampled_from(huge),
        st.booleans(),
        st.floats(-3, 5),
        st.just(RaisingIndex()),
        st.integers(-3, 4).map(Indexable),
        st.sampled_from([None, "1", b"1", np.int64(1), np.float64(2.0), np.int8(-1), [1], ()]),
    )


# A huge positive bin count makes the call build its whole grid (see
# test_huge_bin_count_is_a_memory_error), so bin counts stay small here.
BIG_INDICES = [2**31, -(2**31) - 1, 2**63, 2**64 + 1, -(2**63), 10**30]
BIG_BIN_COUNTS = [-(2**31) - 1, -(2**63), -(10**30), 64]

# numpy's forms: its integer and float scalars, in lists, tuples and arrays.
numpy_ints = st.sampled_from([np.int64, np.uint64, np.int32, np.uint8, np.int8])
numpy_numbers = st.one_of(
    st.builds(lambda t, v: t(v), numpy_ints, st.integers(0, 6)),
    st.integers(-3, -1).map(np.int8),
    st.floats(-2, 2).map(np.float64),
    st.sampled_from([np.float64("nan"), np.float64(1e308), np.float32(0.5), np.int64(2**60)]),
)
numpy_sequences = st.lists(numpy_numbers, min_size=1, max_size=3).flatmap(
    lambda items: st.sampled_from([items, tuple(items), np.array(items)]))

index_lists = st.one_of(
    st.lists(ints_ish(BIG_INDICES), max_size=3),
    st.lists(st.integers(0, 3), min_size=1, max_size=3),
    st.sampled_from([None, 1, "ab", (0,), {0: 0}, np.array([0]), range(1), (0, 1), np.array([1, 0])]),
    numpy_sequences,
)
num_lists = st.one_of(
    st.lists(ints_ish(BIG_BIN_COUNTS), max_size=3),
    st.lists(st.integers(1, 6), min_size=1, max_size=3),
    st.sampled_from([None, 3, "3", (3,), np.array([3]), np.array([3, 2]), np.array([2**40, 2**40])]),
    numpy_sequences,
)
bound_lists = st.one_of(
    st.none(),
    st.lists(numbers, max_size=3),
    st.lists(st.floats(-2, 2), min_size=1, max_size=3),
    st.sampled_from([0.5, "ab", (0.0, 1.0), np.array([0.5]), {0: 1.0}, [None], [[1.0]], ["1"], np.float64(0.5),
                     np.array([[0.5]]), np.array(0.5)]),
    numpy_sequences,
)

DTYPES = [
    "float64", "float32", "float16", "int64", "int32", "uint8", "int8", "bool",
    "complex128", "object", "M8[s]", "m8[ms]", "U3", "S2", ">f8",
    [("a", "f8"), ("b", "i4")],
]


@st.composite
def ndarrays(draw):
    ndim = draw(st.integers(0, 3))
    shape = draw(hnp.array_shapes(min_dims=ndim, max_dims=ndim, min_side=0, max_side=14)) if ndim else ()
    base = draw(hnp.arrays(np.float64, shape, elements=st.floats(-3, 3) | st.sampled_from([np.nan, np.inf, -np.inf])))
    dtype = np.dtype(draw(st.sampled_from(DTYPES)))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if dtype.fields:
            arr = np.zeros(shape, dtype)
            arr["a"] = base
        elif dtype.kind in "Mm":
            arr = np.nan_to_num(base).astype(np.int64).astype(dtype)
        else:
            arr = np.asarray(base.astype(dtype))
    layout = draw(st.sampled_from(["c", "f", "neg", "step", "broadcast", "readonly"]))
    if layout == "f":
        arr = np.asfortranarray(arr)
    elif layout == "neg" and arr.ndim:
        arr = arr[::-1, ..., ::-1] if arr.ndim > 1 else arr[::-1]
    elif layout == "step" and arr.ndim:
        arr = np.repeat(arr, 2, axis=-1)[..., ::2]
    elif layout == "broadcast" and arr.ndim == 2 and arr.shape[0]:
        arr = np.broadcast_to(arr[:1], (draw(st.sampled_from([1, 50, 3000])), arr.shape[1]))
    elif layout == "readonly":
        arr = np.array(arr)
        arr.flags.writeable = False
    return arr


scalars = st.one_of(numbers, st.none(), st.text(max_size=2), st.sampled_from([float("nan"), "x", b"", 1j]))
nested = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=12),
        st.tuples(inner, inner),
        st.dictionaries(st.integers(0, 3), inner, max_size=3),
    ),
    max_leaves=40,
)
rows_of_numbers = st.integers(1, 4).flatmap(
    lambda w: st.lists(st.lists(st.floats(-2, 2) | st.integers(-2, 2), min_size=w, max_size=w), max_size=30)
)


# ---------------------------------------------------------------------- fuzzing


class TestFuzz:
    """Every call returns a documented-shape result or raises an Exception."""

    @fuzz
    @given(x=ndarrays(), idx=index_lists, num=num_lists, hi=bound_lists, lo=bound_lists)
    def test_ndarrays(self, x, idx, num, hi, lo):
        before = x.tobytes() if x.dtype != object else None
        with bound(SMOTE=PassThrough):
            result = call(smote.smote, x, idx, num, hi, lo)
        if result is not None:
            check_result(result)
        if before is not None:
            assert x.tobytes() == before

    @fuzz
    @given(x=st.one_of(nested, rows_of_numbers), idx=index_lists, num=num_lists, hi=bound_lists, lo=bound_lists)
    def test_nested_python_objects(self, x, idx, num, hi, lo):
        with bound(SMOTE=PassThrough):
            result = call(smote.smote, x, idx, num, hi, lo)
        if result is not None:
            check_result(result)

    @fuzz
    @given(data=st.data())
    def test_hostile_objects(self, data):
        """Rows, indices and bounds that raise, answer oddly or mutate the call's lists."""
        n = data.draw(st.integers(0, 25), label="rows")
        x = np.linspace(0.0, 1.0, 3 * n).reshape(n, 3) if n else np.zeros((0, 3))
        idx, num, hi, lo = [1], [data.draw(st.integers(1, 3), label="bins")], [0.8], [0.1]
        lists = {"idx": idx, "num": num, "hi": hi, "lo": lo}
        mutate = data.draw(st.sampled_from(sorted(lists) + [None]), label="mutated list")
        how = data.draw(st.sampled_from(["clear", "append", "grow", "replace"]), label="how")
        behaviour = data.draw(
            st.sampled_from(["raise", "odd", "mutate", "none", "notimpl", "array2"]), label="behaviour"
        )

        acted = []

        def act():
            # Growing a list on every access would make any loop over it endless,
            # in the module as in Python; growth happens once per call.
            if mutate is None or (acted and how in ("append", "grow")):
                return
            acted.append(True)
            target = lists[mutate]
            if how == "clear":
                target.clear()
            elif how == "append":
                target.append(0)
            elif how == "grow":
                target.extend([1] * 100)
            else:
                target[:] = [object()]

        class Hostile:
            def __init__(self, value):
                self.value = value

            def _answer(self, *_):
                if behaviour == "raise":
                    raise ArithmeticError("hostile")
                if behaviour == "mutate":
                    act()
                    return True
                if behaviour == "none":
                    return None
                if behaviour == "notimpl":
                    return NotImplemented
                if behaviour == "array2":
                    return np.array([True, False])
                return "odd"

            __lt__ = __le__ = __gt__ = __ge__ = __eq__ = __ne__ = _answer

            def __bool__(self):
                if behaviour == "raise":
                    raise ZeroDivisionError("truth")
                act()
                return True

            def __float__(self):
                act()
                return float(self.value)

            def __index__(self):
                act()
                if behaviour == "raise":
                    raise OverflowError("index")
                return int(self.value)

            def __sub__(self, other):
                act()
                return self.value - other

            __rsub__ = __sub__

            def __hash__(self):
                return 0

        class HostileSeq(list):
            def __getitem__(self, i):
                act()
                if behaviour == "raise":
                    raise IndexError("hostile getitem")
                return super().__getitem__(i) if behaviour != "odd" else Hostile(1)

            def __len__(self):
                act()
                if behaviour == "raise":
                    raise RuntimeError("hostile len")
                return super().__len__() if behaviour != "odd" else super().__len__() + 3

            def __iter__(self):
                act()
                return super().__iter__()

        class HostileRow:
            def __init__(self, row):
                self.row = row

            def __getitem__(self, key):
                act()
                if behaviour == "raise":
                    raise KeyError(key)
                return Hostile(self.row[1]) if behaviour != "array2" else self.row[key]

        places = ["x", "rows", "idx", "num", "hi", "lo", "hi_item", "num_item"]
        where = data.draw(st.sampled_from(places), label="where")
        args = [x, idx, num, hi, lo]
        if where == "x":
            args[0] = HostileSeq(list(x))
        elif where == "rows":
            args[0] = [HostileRow(r) for r in x]
        elif where in ("idx", "num", "hi", "lo"):
            pos = ["idx", "num", "hi", "lo"].index(where) + 1
            wrapped = HostileSeq(args[pos])
            lists[where] = wrapped
            args[pos] = wrapped
        elif where == "hi_item":
            hi[0] = Hostile(0.8)
        else:
            num[0] = Hostile(num[0])
        with bound(SMOTE=PassThrough):
            result = call(smote.smote, *args)
        if result is not None:
            check_result(result)

    @fuzz
    @given(data=st.data())
    def test_odd_module_bindings(self, data):
        """Stand-ins for the oversampler, numpy and smote itself that answer oddly or re-enter."""
        n = data.draw(st.sampled_from([0, 5, 12, 30]), label="rows")
        x = np.vstack([np.linspace(0.0, 1.0, n)] * 3).T.copy()
        answer = data.draw(
            st.sampled_from(
                [
                    "three", "one", "none", "gen3", "gen1", "flat_x", "cols", "short_y", "unhashable",
                    "object_y", "reenter", "reenter_data", "raise", "list_pair", "scalar", "nan_labels",
                    "str_x", "huge_y", "strategy_mutate",
                ]
            ),
            label="fit_resample answer",
        )
        depth = [0]

        class OddSMOTE:
            def __init__(self, **kwargs):
                self.kwargs = kwargs

            def fit_resample(self, X, y):
                y = np.asarray(y).ravel()
                if answer == "three":
                    return X, y, y
                if answer == "one":
                    return (X,)
                if answer == "none":
                    return None
                if answer == "gen3":
                    return (v for v in (X, y, y))
                if answer == "gen1":
                    return (v for v in (X,))
                if answer == "flat_x":
                    return X.ravel(), y
                if answer == "cols":
                    return X[:, :1], y
                if answer == "short_y":
                    return X, y[:-1]
                if answer == "unhashable":
                    return X, [[1.0]] * len(y)
                if answer == "object_y":
                    return X, np.array([object() for _ in y], dtype=object)
                if answer in ("reenter", "reenter_data"):
                    depth[0] += 1
                    if depth[0] < 4:
                        if answer == "reenter":
                            inner = smote.smote(X, [1], [2], [1.0], [0.0])
                        else:
                            inner = call(smote.smote_data, {"Train_Data": {"points": "a,b,c"}, "smote_config": []})
                        return (inner[0] if inner else X), y
                    return X, y
                if answer == "raise":
                    raise MemoryError("sampler")
                if answer == "list_pair":
                    return [X.tolist(), y.tolist()]
                if answer == "scalar":
                    return 3
                if answer == "nan_labels":
                    return X, np.full(len(y), np.nan)
                if answer == "str_x":
                    return "ab", "cd"
                if answer == "huge_y":
                    return X, np.arange(10**5, dtype=float)
                self.kwargs["sampling_strategy"].clear()
                return X, y

        stand_ins = {"SMOTE": OddSMOTE}
        if data.draw(st.booleans(), label="odd np too"):
            fake_np = data.draw(st.sampled_from(["none", "module", "vstack"]), label="np")
            if fake_np == "none":
                stand_ins["np"] = None
            elif fake_np == "module":
                stand_ins["np"] = sys
            else:

                class NP:
                    def __getattr__(self, name):
                        return getattr(np, name)

                    @staticmethod
                    def vstack(t):
                        return "stacked"

                stand_ins["np"] = NP()
        lo = data.draw(st.sampled_from([0.0, 0.2]), label="lo")
        with bound(**stand_ins):
            result = call(smote.smote, x, [1], [2], [1.0], [lo])
        if result is not None:
            check_result(result)

    @fuzz
    @given(data=st.data())
    def test_smote_data_records(self, data):
        """Odd records, odd clean_clean_data and odd smote() results for smote_data()."""
        points = data.draw(st.sampled_from(["a,b,c", "a,,b", "", "a"]), label="points")
        entry = st.fixed_dictionaries(
            {
                "pointId": st.sampled_from(["a", "b", "c", "", "zz", 1, None]),
                "max": st.sampled_from(["0.9", "1e400", "nan", "x", 1, None, [1]]),
                "min": st.sampled_from(["0.1", "-inf", "", 0, b"0"]),
                "number": st.sampled_from(["2", "3", "0", "-1", "1.5", 3, "-99999999999999999999", " 64 ", None]),
                "LAY_CHECKED": st.sampled_from([True, False, 1, 0, None, "", np.array([1, 2])]),
            }
        )
        record = data.draw(
            st.one_of(
                st.fixed_dictionaries(
                    {"Train_Data": st.just({"points": points}), "smote_config": st.lists(entry, max_size=3)}
                ),
                nested,
                st.sampled_from([{}, {"Train_Data": {}}, {"Train_Data": {"points": 1}, "smote_config": 2}]),
            ),
            label="record",
        )
        table = np.vstack([np.linspace(0.0, 1.0, 24)] * 3).T.copy()
        cleaner_kind = data.draw(
            st.sampled_from(["tuple", "list", "gen", "empty", "scalar", "raise", "nested"]), label="clean"
        )

        def clean(info, flag):
            if cleaner_kind == "tuple":
                return table, None
            if cleaner_kind == "list":
                return [table]
            if cleaner_kind == "gen":
                return (t for t in (table, 1, 2))
            if cleaner_kind == "empty":
                return ()
            if cleaner_kind == "scalar":
                return 5
            if cleaner_kind == "raise":
                raise LookupError("source")
            return [table.tolist()]

        stand_ins = {"clean_clean_data": clean, "SMOTE": PassThrough}
        smote_kind = data.draw(st.sampled_from(["real", "three", "five", "gen4", "none", "reenter"]), label="smote")
        real = smote.smote
        if smote_kind != "real":

            def fake(*args):
                if smote_kind == "three":
                    return (1, 2, 3)
                if smote_kind == "five":
                    return [1, 2, 3, 4, 5]
                if smote_kind == "gen4":
                    return iter("abcd")
                if smote_kind == "none":
                    return None
                with bound(smote=real):
                    return call(smote.smote_data, record) or (0, 1, 2, 3)

            stand_ins["smote"] = fake
        with bound(**stand_ins):
            result = call(smote.smote_data, record)
        if result is not None:
            assert type(result) is dict
            assert list(result) == ["original_data_num", "smote_data_num", "break_points"]

    @fuzz
    @given(
        args=st.lists(st.one_of(nested, ndarrays()), max_size=7),
        kwargs=st.dictionaries(
            st.sampled_from(["x", "smote_index", "smote_num", "max_value", "min_value", "other"]),
            st.none() | st.lists(st.integers(0, 2), max_size=2),
            max_size=3,
        ),
    )
    def test_argument_binding(self, args, kwargs):
        with bound(SMOTE=PassThrough):
            result = call(smote.smote, *args, **kwargs)
            if result is not None:
                check_result(result)
            data_result = call(smote.smote_data, *args, **kwargs)
        assert data_result is None or type(data_result) is dict


@pytest.mark.parametrize("path", ["fast", "interpreter-level"])
@pytest.mark.parametrize("bins, what", [
    ([2**40], "bin edges"),
    ([10**30], "bin edges"),
    ([10**5, 10**5, 10**5], "grid cells"),
])
def test_a_grid_too_large_for_memory_is_refused_at_once(path, bins, what, request):
    """Bin counts whose edges or cells cannot fit in memory end the call with
    MemoryError before any of it is built (not by taking memory until the
    process is killed), and the interpreter goes on."""
    if path == "interpreter-level":
        request.getfixturevalue("interpreter_path").force()
    k = len(bins)
    x = np.linspace(0.0, 1.0, 60).reshape(20, 3)
    with pytest.raises(MemoryError, match=f"{what} do not fit in this machine's memory"):
        smote.smote(x, list(range(k)), bins, [0.9] * k, [0.1] * k)
    with bound(SMOTE=PassThrough):
        assert smote.smote(x, [1], [2], [0.9], [0.1])[3] == [8, 8]


def test_a_record_with_a_huge_bin_count_is_refused(monkeypatch):
    record = {"Train_Data": {"points": "a,b"},
              "smote_config": [{"pointId": "b", "number": "99999999999999999999",
                                "max": "0.9", "min": "0.1", "LAY_CHECKED": True}]}
    monkeypatch.setattr(smote, "clean_clean_data",
                        lambda info, clean: (np.linspace(0.0, 1.0, 40).reshape(20, 2),))
    with pytest.raises(MemoryError, match="bin edges"):
        smote.smote_data(record)


# ------------------------------------------------------------------ nothing lost


def expected_split(x, idx, hi, lo):
    """Rows inside, outside and dropped (NaN with nothing out of range), in input order."""
    inside, outside = [], []
    for r, row in enumerate(x):
        v = row[idx]
        if np.any((v < lo) | (v > hi)):
            outside.append(r)
        elif np.all((lo <= v) & (v <= hi)):
            inside.append(r)
    return inside, outside


@st.composite
def tables(draw):
    k = draw(st.integers(1, 2))
    cols = draw(st.integers(k, 4))
    nums = draw(st.lists(st.integers(1, 3), min_size=k, max_size=k))
    given_bounds = draw(st.booleans())
    lo = [draw(st.sampled_from([0.0, 0.1, -1.0])) for _ in range(k)]
    hi = [low + draw(st.sampled_from([1.0, 0.5, 2.0])) for low in lo]
    n = draw(st.integers(12, 70))
    # Values cluster so that some cells pass the 10-row rule and others do not;
    # edges, bounds and NaN show up on purpose.
    special = st.sampled_from([lo[0], hi[0], np.nan, -5.0, 5.0, 0.5])
    grid_values = st.one_of(st.floats(-1.5, 2.5), special, st.sampled_from([0.05, 0.2, 0.3, 0.7, 0.95]))
    x = draw(hnp.arrays(np.float64, (n, cols), elements=grid_values))
    x[:, -1] = np.arange(n)  # a row tag, never gridded unless k == cols
    idx = draw(st.permutations(range(cols))).copy()[:k]
    return x, idx, nums, (hi, lo) if given_bounds else (None, None)


class TestNothingLost:
    @settings(max_examples=cases(0.1), suppress_health_check=list(HealthCheck))
    @given(case=tables(), seed=st.integers(0, 2**32 - 1))
    def test_rows_come_back_once_in_order(self, case, seed):
        x, idx, nums, (hi, lo) = case
        if hi is None:
            finite = x[~np.isnan(x[:, idx]).any(axis=1)][:, idx]
            assume(len(finite))
            bhi, blo = finite.max(axis=0), finite.min(axis=0)
        else:
            bhi, blo = np.array(hi), np.array(lo)
        inside, outside = expected_split(x, idx, bhi, blo)
        if hi is None:
            # Judged against the data's own range: no row is outside, NaN rows are dropped.
            outside = []
        assume(inside)
        cells = cell_numbers(x[inside], idx, nums, bhi, blo).cells.tolist()
        counts = {c: cells.count(c) for c in cells}
        np.random.seed(seed)
        before = x.copy()
        if np.isnan(x[inside]).any():
            # A NaN in a column that is not gridded reaches the oversampler, which refuses it.
            with pytest.raises(ValueError, match="NaN"):
                smote.smote(x, idx, nums, hi, lo)
            return
        try:
            result = smote.smote(x, idx, nums, hi, lo)
        except ValueError:
            # The oversampler refuses a single class; nothing else may fail here.
            assert len(counts) == 1
            return
        np.testing.assert_array_equal(x, before)
        out, _, after_counts, before_counts = result
        assert before_counts == [counts[c] for c in sorted(counts)]
        n_out, n_in = len(outside), len(inside)
        np.testing.assert_array_equal(out[:n_out], x[outside])
        np.testing.assert_array_equal(out[n_out : n_out + n_in], x[inside])
        synthetic = out[n_out + n_in :]
        assert len(synthetic) == sum(after_counts) - sum(before_counts)
        # Every synthetic row lies within the box of the in-range rows of a topped-up cell.
        top = max(counts.values())
        grown = [c for c, m in counts.items() if 10 <= m < top]
        boxes = []
        for c in grown:
            rows = x[[r for r, rc in zip(inside, cells, strict=True) if rc == c]][:, idx]
            boxes.append((np.nextafter(rows.min(axis=0), -np.inf), np.nextafter(rows.max(axis=0), np.inf)))
        for row in synthetic[:, idx]:
            assert any(np.all((b_lo <= row) & (row <= b_hi)) for b_lo, b_hi in boxes), row
        assert after_counts == [top if c in grown else counts[c] for c in sorted(counts)]


# ------------------------------------------------------------------------- leaks


class ThreeItems:
    def __init__(self, **kwargs):
        pass

    def fit_resample(self, X, y):
        return X, y, y


LEAK_X = np.vstack([np.linspace(0.0, 1.0, 2000)] * 3).T.copy()
SMALL_X = LEAK_X[::8].copy()
LEAK_CASES = {
    "fast": (LEAK_X, [1], [4], [0.9], [0.1]),
    "fast_no_bounds": (LEAK_X, [1], [4], None, None),
    "fast_two_points": (LEAK_X, [0, 1], [2, 2], [0.9, 0.9], [0.1, 0.1]),
    "interpreter_path": (LEAK_X[:300], [1], [4], [0.9], [0.1]),
    "fortran": (np.asfortranarray(LEAK_X), [1], [4], [0.9], [0.1]),
    "fast_numpy_scalars": (LEAK_X, [np.int64(1)], [np.int64(4)], [np.float64(0.9)], [np.float64(0.1)]),
    "fast_arrays": (LEAK_X, np.array([1]), np.array([4]), np.array([0.9]), np.array([0.1])),
    "fast_tuples": (LEAK_X, (1,), (4,), (0.9,), (0.1,)),
    "err_bin_count_float": (SMALL_X, [1], [2.5], [0.9], [0.1]),
    "err_bin_count_zero": (SMALL_X, [1], [0], [0.9], [0.1]),
    "err_nothing_in_range": (SMALL_X, [1], [4], [-1.0], [-2.0]),
    "err_raising_index": (SMALL_X, [RaisingIndex()], [4], [0.9], [0.1]),
    "err_column_out_of_bounds": (SMALL_X, [7], [4], [0.9], [0.1]),
    "err_one_bound": (SMALL_X, [1], [4], [0.9], None),
    "err_list_rows": (LEAK_X[:50].tolist(), [1], [4], [0.9], [0.1]),
}


class TestLeaks:
    @pytest.mark.parametrize("name", sorted(LEAK_CASES) + ["err_unpack"])
    def test_repeated_calls_hold_no_memory(self, name, monkeypatch, request):
        args = LEAK_CASES.get(name, LEAK_CASES["fast"])
        monkeypatch.setattr(smote, "SMOTE", ThreeItems if name == "err_unpack" else PassThrough)
        if name == "err_list_rows":
            args = ([list(r) for r in args[0]],) + args[1:]
        if name == "interpreter_path":
            request.getfixturevalue("interpreter_path").force()

        def run(times):
            for _ in range(times):
                try:
                    smote.smote(*args)
                except Exception:
                    pass

        # Two windows of calls (fewer in the quick profile); the first begins
        # with the calls that tracemalloc follows.
        window, traced = sized(1000, 250), sized(300, 60)
        run(30)
        gc.collect()
        # None and small ints are shared with the rest of the process.
        refs = [sys.getrefcount(a) for a in args if a is not None]
        inner = [sys.getrefcount(v) for a in args if isinstance(a, list) for v in a]
        grown = memory_growth(run, window, traced)
        assert grown.traced < 64 * 1024, f"traced memory grew by {grown.traced} bytes"
        # A lost copy of the input per call would be 6 to 48 kB a call, in each
        # of the two windows.
        if grown.resident is not None:
            assert grown.resident < 4 * 2**20 * window // 1000, f"RSS grew by {grown.resident} bytes in each window"
        assert [sys.getrefcount(a) for a in args if a is not None] == refs
        # Elements may be shared small ints, which others reference too; a
        # reference lost or kept per call would move them by hundreds.
        now = [sys.getrefcount(v) for a in args if isinstance(a, list) for v in a]
        assert all(abs(a - b) < 20 for a, b in zip(now, inner, strict=True)), (now, inner)

    def test_smote_data_repeated_calls(self, monkeypatch, example_record):
        table = np.vstack([np.linspace(400.0, 600.0, 500)] * 13).T.copy()
        monkeypatch.setattr(smote, "clean_clean_data", lambda info, flag: (table,))
        monkeypatch.setattr(smote, "SMOTE", PassThrough)
        bad = dict(example_record, smote_config=[dict(example_record["smote_config"][0], number="x")])
        for record in (example_record, bad):
            call(smote.smote_data, record)
            gc.collect()
            refs = sys.getrefcount(record), sys.getrefcount(table)
            tracemalloc.start()
            t0, _ = tracemalloc.get_traced_memory()
            for _ in range(300):
                call(smote.smote_data, record)
            gc.collect()
            t1, _ = tracemalloc.get_traced_memory()
            tracemalloc.stop()
            assert t1 - t0 < 64 * 1024
            assert (sys.getrefcount(record), sys.getrefcount(table)) == refs


# ----------------------------------------------------------------------- threads


class TestThreads:
    # On the interpreter-level path each thread runs imbalanced-learn, whose
    # neighbour search hands scikit-learn's configuration and the warning
    # filters to its joblib workers. It warns when it finds no filters, which
    # it does when another thread's copy of them has just emptied the list;
    # a warning raised in that moment meets no filter, so the default action
    # (here: drop it) applies.
    @pytest.mark.filterwarnings("ignore:`sklearn.utils.parallel.delayed` should be used:UserWarning")
    @pytest.mark.parametrize("path", ["fast", "interpreter-level"])
    def test_concurrent_calls_match_a_serial_call(self, path, request, monkeypatch):
        rng = np.random.default_rng(7)
        x = rng.random((3000, 4))
        x[::97, 2] = 1.5  # some rows out of range
        args = (x, [2], [6], [0.95], [0.05])
        if path == "interpreter-level":
            request.getfixturevalue("interpreter_path").force()
            monkeypatch.setattr(warnings, "defaultaction", "ignore")
        old = sys.getswitchinterval()
        expect = smote.smote(*args)
        results, errors = [], []

        def worker():
            try:
                for _ in range(3):
                    results.append(smote.smote(*args))
            except BaseException as exc:  # pragma: no cover - reported below
                errors.append(exc)

        sys.setswitchinterval(1e-6)
        try:
            threads = [threading.Thread(target=worker) for _ in range(6)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        finally:
            sys.setswitchinterval(old)
        assert not errors
        assert len(results) == 18
        n_kept = sum(expect[3])
        n_out = len(x) - n_kept
        for r in results:
            assert r[1] == expect[1] and r[2] == expect[2] and r[3] == expect[3]
            np.testing.assert_array_equal(r[0][: n_out + n_kept], expect[0][: n_out + n_kept])
            assert r[0].shape == expect[0].shape
