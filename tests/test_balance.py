"""smote(): range filtering, the grid, cell labels, and the oversampler call.

Most tests replace the oversampler by the recording stand-in of conftest, so
that what smote() hands to it and what it makes of the answer can be checked
exactly. The same checks run on a float64 matrix and on other row sources
(a list of rows, strided views), which take different routes through the
extension and must give the same results.
"""

from __future__ import annotations

import warnings
from fractions import Fraction

import numpy as np
import pytest

import smote
from conftest import failure_of, table, unit_cells

NAN = float("nan")


def strided(a):
    """The same values as ``a`` in a view with negative row and wide column strides."""
    wide = np.zeros((a.shape[0], 2 * a.shape[1]))
    wide[:, ::2] = a
    view = wide[::-1].copy()[::-1, ::2]
    assert np.array_equal(view, a, equal_nan=True) and view.strides[0] < 0
    return view


FORMS = {"array": lambda a: a, "rows": lambda a: list(a)}
LAYOUTS = dict(FORMS, strided=strided, fortran=np.asfortranarray)


@pytest.fixture(params=sorted(FORMS))
def form(request):
    return FORMS[request.param]


@pytest.fixture(params=sorted(LAYOUTS))
def layout(request):
    return LAYOUTS[request.param]


def same(a, b):
    return np.array_equal(np.asarray(a), np.asarray(b), equal_nan=True)


def labels_seen(sampler):
    y = sampler.y
    assert isinstance(y, np.ndarray) and y.shape == (len(sampler.X), 1)
    assert y.dtype == np.float64
    return y.ravel().tolist()


def grid(cells):
    """``smote()`` arguments for one gridded point (column 1) over [0, cells]."""
    return [1], [cells], [float(cells)], [0.0]


# ----------------------------------------------------------------- range split


class TestRangeSplit:
    def test_bounds_are_inclusive_and_nan_rows_are_dropped(self, layout, sampler):
        values = [430.11, 500.0, 579.9, 430.10999999999996, 579.9000000000001, NAN, 440.0, 1000.0, -5.0]
        x = table(values)
        kept = x.copy()
        bounds_max, bounds_min = [579.9], [430.11]
        result = smote.smote(layout(x), [1], [20], bounds_max, bounds_min)

        inside = [0, 1, 2, 6]
        outside = [3, 4, 7, 8]
        assert same(sampler.X, x[inside])
        assert same(result[0], np.vstack([x[outside], sampler.returned[0]]))
        assert same(x, kept) and bounds_max == [579.9] and bounds_min == [430.11]

    def test_without_outside_rows_item_0_is_the_oversampler_output(self, form, sampler):
        x = table(unit_cells([1, 2, 2, 1]))
        result = smote.smote(form(x), *grid(2))
        assert result[0] is sampler.returned[0]

    def test_outside_rows_come_first_in_input_order(self, form, sampler):
        x = table([9.0] + unit_cells([1] * 10 + [2] * 12) + [-1.0, 7.0])
        result = smote.smote(form(x), *grid(2))
        assert same(result[0][:3], x[[0, 23, 24]])
        assert same(result[0][3:], sampler.returned[0])
        assert len(result[0]) == 3 + 24

    @pytest.mark.parametrize(
        "make",
        [lambda a: iter(list(a)), lambda a: (row for row in a), lambda a: map(np.asarray, a)],
        ids=["list iterator", "generator", "map"],
    )
    def test_one_shot_iterator_keeps_outside_rows(self, sampler, make):
        x = table([9.0] + unit_cells([1] * 10 + [2] * 12) + [-1.0])
        from_array = smote.smote(x, *grid(2))
        from_iterator = smote.smote(make(x), *grid(2))
        assert same(from_iterator[0], from_array[0])
        assert same(from_iterator[0][:2], x[[0, 23]])
        assert from_iterator[2:] == from_array[2:] == ([12, 12], [10, 12])

    def test_several_points_are_judged_value_by_value(self, form, sampler):
        # point A in [0, 2], point B in [0, 3]
        rows = [
            (1.0, 1.0), (-1.0, 1.0), (1.0, 4.0), (NAN, 1.0), (NAN, 4.0),
            (2.0, 3.0), (-1.0, 4.0), (NAN, NAN), (0.0, 0.0), (1.0, NAN),
        ]
        x = np.array([[r, a, b] for r, (a, b) in enumerate(rows)])
        result = smote.smote(form(x), [1, 2], [2, 3], [2.0, 3.0], [0.0, 0.0])
        assert same(sampler.X, x[[0, 5, 8]])
        assert same(result[0], np.vstack([x[[1, 2, 4, 6]], sampler.returned[0]]))


class TestComparisons:
    """The row tests are `min <= r[i] <= max` and `r[i] < min or r[i] > max`."""

    class Result:
        def __init__(self, log, name, truth):
            self.log, self.name, self.truth = log, name, truth

        def __bool__(self):
            self.log.append(("truth", self.name))
            return self.truth

    def make(self, log, outcomes):
        Result = self.Result
        index = [1]

        def op(symbol):
            def compare(left, right):
                log.append((left.name, symbol, right.name))
                return Result(log, f"{left.name}{symbol}{right.name}", outcomes[symbol])
            return compare

        selections = []

        def comparable(class_name):
            # two unrelated classes: neither operand takes precedence as a subclass
            return type(class_name, (), {
                "__init__": lambda self, n: setattr(self, "name", n),
                "__le__": op("<="), "__ge__": op(">="),
                "__lt__": op("<"), "__gt__": op(">"),
            })

        Bound, Selection = comparable("Bound"), comparable("Selection")

        class Row:
            def __getitem__(self, key):
                assert key is index
                selections.append(Selection(f"v{len(selections) + 1}"))
                log.append(("select", selections[-1].name))
                return selections[-1]

        return [Row()], index, Bound("max"), Bound("min")

    @pytest.mark.parametrize(
        "outcomes, expected",
        [
            ({"<=": True, "<": False, ">": False},
             [("select", "v1"), ("min", "<=", "v1"), ("truth", "min<=v1"),
              ("v1", "<=", "max"), ("truth", "v1<=max"),
              ("select", "v2"), ("v2", "<", "min"), ("truth", "v2<min"),
              ("select", "v3"), ("v3", ">", "max"), ("truth", "v3>max")]),
            ({"<=": False, "<": True, ">": False},
             [("select", "v1"), ("min", "<=", "v1"), ("truth", "min<=v1"), ("truth", "min<=v1"),
              ("select", "v2"), ("v2", "<", "min"), ("truth", "v2<min"), ("truth", "v2<min")]),
        ],
        ids=["inside", "below"],
    )
    def test_operand_order_and_truth_tests(self, sampler, outcomes, expected):
        log = []
        rows, index, upper, lower = self.make(log, outcomes)
        with pytest.raises(IndexError):  # the rows are no matrix: the column selection fails
            smote.smote(rows, index, [1], upper, lower)
        assert log == expected


# ------------------------------------------------------------------- the grid


class TestGrid:
    def test_plant_example_edges(self, form, sampler):
        x = table([430.11, 500.0, 579.9])
        edges = smote.smote(form(x), [1], [20], [579.9], [430.11])[1]
        assert type(edges) is list and len(edges) == 21
        assert edges == [430.11 + 7.489499999999998 * j for j in range(21)]
        assert edges[:3] == [430.11, 437.59950000000003, 445.089]
        assert edges[-2:] == [572.4105, 579.9]

    @pytest.mark.parametrize(
        "bounds, bins, edges",
        [
            (([0.9], [0.0]), [3], [0.0, 0.3, 0.6, 0.8999999999999999]),
            (([10], [0]), [4], [0.0, 2.5, 5.0, 7.5, 10.0]),
            (([5.0], [5.0]), [2], [5.0, 5.0, 5.0]),
            (([Fraction(9, 10)], [Fraction(0)]), [3], [Fraction(0), Fraction(3, 10), Fraction(3, 5), Fraction(9, 10)]),
            (((0.9,), (0.0,)), [3], [0.0, 0.3, 0.6, 0.8999999999999999]),
        ],
        ids=["floats", "ints", "empty range", "fractions", "tuples"],
    )
    def test_edges_use_the_bounds_own_arithmetic(self, form, sampler, bounds, bins, edges):
        x = table([float(edges[0])] * 3)
        got = smote.smote(form(x), [1], bins, *bounds)[1]
        assert got == edges
        assert [type(e) for e in got] == [type(e) for e in edges]

    def test_item_1_holds_the_first_point_only(self, form, sampler):
        x = table([0.5, 1.5, 2.5], columns=4)
        edges = smote.smote(form(x), [1, 1], [2, 3], [2.0, 3.0], [0.0, 0.0])[1]
        assert edges == [0.0, 1.0, 2.0]

    def test_edges_are_new_per_call(self, sampler):
        x = table([0.5, 1.5])
        first = smote.smote(x, *grid(2))[1]
        second = smote.smote(x, *grid(2))[1]
        assert first == second and first is not second


# ----------------------------------------------------------------- cell labels


@pytest.mark.parametrize(
    "bins, upper, lower, values, cells",
    [
        ([20], [579.9], [430.11],
         [430.11, 437.5, 437.59950000000003, 500.0, 579.8999, 579.9],
         [1, 1, 2, 10, 20, 20]),
        # the last edge lies below the bound: values in between join the last bin
        ([3], [0.9], [0.0],
         [0.85, 0.8999999999999999, 0.9, 0.0, 0.3, 0.6, 0.5999999],
         [3, 3, 3, 1, 2, 3, 2]),
        ([4], [5.0], [5.0], [5.0, 5.0], [4, 4]),
        ([4], [10], [0], [0.0, 2.5, 9.99, 10.0, 7.5], [1, 2, 4, 4, 4]),
        ([1], [1.0], [0.0], [0.0, 0.5, 1.0], [1, 1, 1]),
    ],
    ids=["plant", "edge below bound", "empty range", "int bounds", "one bin"],
)
def test_cell_labels_one_point(layout, sampler, bins, upper, lower, values, cells):
    smote.smote(layout(table(values)), [1], bins, upper, lower)
    assert labels_seen(sampler) == [float(c) for c in cells]


@pytest.mark.parametrize(
    "rows, cells",
    [
        # cells of bins [2, 3] in order: (1,1) (1,2) (1,3) (2,1) (2,2) (2,3)
        ([(0.5, 0.5), (0.5, 1.0), (0.5, 2.9), (1.5, 0.5), (1.5, 1.5), (1.5, 2.5)], [1, 2, 3, 4, 5, 6]),
        ([(1.0, 2.0), (2.0, 3.0), (0.0, 0.0), (2.0, 0.0), (0.0, 3.0)], [6, 6, 1, 4, 3]),
    ],
    ids=["each cell", "edges and bounds"],
)
def test_cell_labels_several_points(form, sampler, rows, cells):
    x = np.array([[a, -1.0, b] for a, b in rows])
    smote.smote(form(x), [0, 2], [2, 3], [2.0, 3.0], [0.0, 0.0])
    assert labels_seen(sampler) == [float(c) for c in cells]


def test_several_points_value_below_the_bound_past_the_last_edge(form, sampler):
    # Each point over [0, 0.9] in 3 bins: its last edge, 0.8999999999999999,
    # lies below the bound. A value in between belongs to that point's last
    # bin, as with one point, whatever the other point's bin is.
    below = 0.8999999999999999
    rows = [(below, 0.1), (0.1, below), (below, below), (0.9, 0.9), (0.3, 0.6), (below, 0.45)]
    x = np.array([[a, b] for a, b in rows])
    smote.smote(form(x), [0, 1], [3, 3], [0.9, 0.9], [0.0, 0.0])
    # cell = 1 + (bin_a - 1) * 3 + (bin_b - 1)
    assert labels_seen(sampler) == [7.0, 3.0, 9.0, 9.0, 6.0, 8.0]


def test_negative_column_positions(form, sampler):
    x = table(unit_cells([2, 1, 2]), columns=2, at=1)
    smote.smote(form(x), [-1], [2], [2.0], [0.0])
    assert labels_seen(sampler) == [2.0, 1.0, 2.0]


# -------------------------------------------------------------- missing bounds


class TestMissingBounds:
    def test_both_missing_use_the_range_of_the_data(self, form, sampler):
        values = [3.0, NAN, 1.0, 2.0, 5.0, 4.5]
        x = table(values)
        result = smote.smote(form(x), [1], [4])
        assert same(sampler.X, x[[0, 2, 3, 4, 5]])
        assert result[0] is sampler.returned[0]
        assert result[1] == [1.0, 2.0, 3.0, 4.0, 5.0]
        assert labels_seen(sampler) == [3.0, 1.0, 2.0, 4.0, 4.0]

    def test_both_missing_with_several_points(self, form, sampler):
        x = np.array([[0.0, 10.0], [2.0, 30.0], [1.0, NAN], [1.0, 20.0], [NAN, 10.0]])
        result = smote.smote(form(x), [0, 1], [2, 2])
        assert same(sampler.X, x[[0, 1, 3]])
        assert result[0] is sampler.returned[0]
        assert result[1] == [0.0, 1.0, 2.0]
        assert labels_seen(sampler) == [1.0, 4.0, 4.0]

    @pytest.mark.parametrize("values", [[0.5, 1.5], [-5.0, -4.0], [50.0, 60.0]], ids=["in", "below", "above"])
    @pytest.mark.parametrize(
        "bounds, message",
        [
            ({"min_value": [0.0]}, "smote() max_value is None but min_value is given: give both bounds or neither"),
            ({"max_value": [9.0]}, "smote() min_value is None but max_value is given: give both bounds or neither"),
        ],
        ids=["max missing", "min missing"],
    )
    def test_one_missing_bound_is_named_before_any_row_is_read(self, form, sampler, values, bounds, message):
        # Wherever the rows lie (none reaching the None in a comparison
        # included), the call ends in the same TypeError.
        with pytest.raises(TypeError) as caught:
            smote.smote(form(table(values)), [1], [2], **bounds)
        assert str(caught.value) == message
        assert sampler.made == 0


# -------------------------------------------------------------------- failures


_LIST_ROW = [0.0, 0.5, 1.0]


@pytest.mark.parametrize(
    "args, expected",
    [
        # no row in range
        ((table([0.5, 1.5]), [1], [2], [0.0], [2.0]), failure_of(lambda: np.array([])[:, [1]])),
        ((table([NAN, NAN]), [1], [2], [2.0], [0.0]), failure_of(lambda: np.array([])[:, [1]])),
        ((np.empty((0, 3)), [1], [2], [2.0], [0.0]), failure_of(lambda: np.array([])[:, [1]])),
        ((table([NAN]), [1], [2]), failure_of(lambda: np.array([])[:, [1]])),
        # bad bin counts
        ((table([0.5]), [1], [2.0], [2.0], [0.0]), failure_of(lambda: range(3.0))),
        ((table([0.5]), [1], [0], [2.0], [0.0]), failure_of(lambda: 2.0 / 0)),
        # rows that cannot be subscripted by a list
        (([[0.0, 0.5, 1.0]], [1], [2], [2.0], [0.0]), failure_of(lambda: _LIST_ROW[[1]])),
        # a column that is not there
        ((table([0.5]), [5], [2], [2.0], [0.0]), failure_of(lambda: np.zeros(3)[[5]])),
    ],
    ids=["min above max", "all nan", "no rows", "no bounds all nan",
         "float bin count", "zero bins", "list rows", "bad column"],
)
def test_failures_are_those_of_the_failing_operation(sampler, args, expected):
    with pytest.raises(Exception) as caught:
        smote.smote(*args)
    assert (type(caught.value), str(caught.value)) == expected
    assert sampler.made == 0


def test_no_gridded_points_fails(form, sampler):
    # The truth of an empty comparison raises (numpy 2.2 and later) or is
    # false with a warning, which then leaves no row in range.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        with pytest.raises((ValueError, IndexError)):
            smote.smote(form(table([0.5])), [], [], [], [])
    assert sampler.made == 0


# ------------------------------------------------------------ the oversampler


class TestOversamplerCall:
    def test_tops_up_the_listed_cells_to_the_fullest(self, form, sampler):
        labels = [4] * 10 + [1] * 30 + [3] * 5 + [2] * 12 + [4] * 20
        x = table(unit_cells(labels))
        result = smote.smote(form(x), *grid(4))
        assert list(sampler.strategy.items()) == [(2.0, 30)]
        assert result[2] == [30, 30, 5, 30]
        assert result[3] == [30, 12, 5, 30]

    @pytest.mark.parametrize(
        "labels, targets",
        [
            ([5] * 9 + [1] * 10 + [3] * 15 + [2] * 25 + [4] * 40 + [6] * 15,
             [(2.0, 40), (3.0, 40), (6.0, 40), (1.0, 40)]),
            ([6] * 15 + [3] * 15 + [2] * 20, [(6.0, 20), (3.0, 20)]),
            ([1, 3] * 12 + [2] * 20, [(1.0, 20), (3.0, 20)]),
            ([3, 1] * 12 + [2] * 20, [(3.0, 20), (1.0, 20)]),
            ([1] * 9 + [2] * 50, []),
            ([1] * 9 + [2] * 5, []),
            ([1] * 12 + [2] * 12, []),
            ([2] * 30, []),
        ],
        ids=["fullest first", "ties by first row", "interleaved 1 first",
             "interleaved 3 first", "too small", "all small", "all full", "one cell"],
    )
    def test_target_mapping(self, form, sampler, labels, targets):
        x = table(unit_cells(labels))
        smote.smote(form(x), *grid(6))
        assert sampler.made == 1 and len(sampler.fits) == 1
        assert sampler.args == () and list(sampler.kwargs) == ["sampling_strategy"]
        assert type(sampler.strategy) is dict
        assert list(sampler.strategy.items()) == targets
        assert all(type(k) is float and type(v) is int for k, v in sampler.strategy.items())

    def test_rows_and_labels_handed_over(self, form, sampler):
        x = table([5.0, 0.5, 1.5, 0.5], columns=4)
        smote.smote(form(x), [1], [2], [2.0], [0.0])
        assert isinstance(sampler.X, np.ndarray) and sampler.X.dtype == np.float64
        assert same(sampler.X, x[[1, 2, 3]])
        assert labels_seen(sampler) == [1.0, 2.0, 1.0]

    @pytest.mark.parametrize(
        "respond, after",
        [
            (lambda X, y: (X[::-1], y.ravel()[::-1]), [3, 2, 1]),
            (lambda X, y: (X[:2], y.ravel()[:2]), [1, 1]),
            (lambda X, y: (X, [3.0, 1.0, 3.0, 2.0, 1.0, 1.0, 2.0]), [3, 2, 2]),
            (lambda X, y: (X, np.array([3, 3, 1, 1, 2, 3])), [2, 1, 3]),
        ],
        ids=["reversed", "fewer rows", "list labels", "int labels"],
    )
    def test_counts_after_come_from_the_oversampler_answer(self, form, sampler, respond, after):
        x = table(unit_cells([3, 1, 1, 2, 1, 2]))
        sampler.respond = respond
        result = smote.smote(form(x), *grid(3))
        assert result[2] == after
        assert result[3] == [3, 2, 1]

    def test_result_items(self, form, sampler):
        x = table(unit_cells([2] * 11 + [1] * 14) + [8.0])
        result = smote.smote(form(x), *grid(2))
        assert type(result) is tuple and len(result) == 4
        assert isinstance(result[0], np.ndarray) and result[0].shape == (1 + 28, 3)
        assert type(result[1]) is list
        for counts in result[2:]:
            assert type(counts) is list and all(type(c) is int for c in counts)
        assert result[2:] == ([14, 14], [14, 11])

    def test_oversampler_errors_propagate_unchanged(self, monkeypatch):
        failure = RuntimeError("neighbours")

        class Failing:
            def __init__(self, **kwargs):
                pass

            def fit_resample(self, X, y):
                raise failure

        monkeypatch.setattr(smote, "SMOTE", Failing)
        with pytest.raises(RuntimeError) as caught:
            smote.smote(table([0.5]), [1], [1], [1.0], [0.0])
        assert caught.value is failure


class _Items:
    """An iterator over ``items`` that counts how many were taken."""

    def __init__(self, items, then=None):
        self.items, self.then, self.taken = list(items), then, 0

    def __iter__(self):
        return self

    def __next__(self):
        if self.taken < len(self.items):
            self.taken += 1
            return self.items[self.taken - 1]
        if self.then is not None:
            raise self.then
        raise StopIteration


@pytest.mark.parametrize(
    "answer, message, taken",
    [
        (lambda X, y: (X, y, None), "too many values to unpack (expected 2)", None),
        (lambda X, y: [X, y, None, None], "too many values to unpack (expected 2)", None),
        (lambda X, y: (X,), "need more than 1 value to unpack", None),
        (lambda X, y: [], "need more than 0 values to unpack", None),
        (lambda X, y: _Items([X, y, None, None]), "too many values to unpack (expected 2)", 3),
        (lambda X, y: _Items([X]), "need more than 1 value to unpack", 1),
        (lambda X, y: _Items([]), "need more than 0 values to unpack", 0),
    ],
    ids=["tuple of 3", "list of 4", "tuple of 1", "empty list", "iterator of 4",
         "iterator of 1", "empty iterator"],
)
def test_unpacking_the_oversampler_answer(sampler, answer, message, taken):
    made = []

    def respond(X, y):
        made.append(answer(X, y))
        return made[-1]

    sampler.respond = respond
    with pytest.raises(ValueError) as caught:
        smote.smote(table([0.5]), [1], [1], [1.0], [0.0])
    assert str(caught.value) == message
    if taken is not None:
        assert made[0].taken == taken


def test_unpacking_accepts_any_two_item_iterable(sampler):
    x = table(unit_cells([1, 2, 2]))
    sampler.respond = lambda X, y: _Items([X, y.ravel()])
    assert smote.smote(x, *grid(2))[2:] == ([1, 2], [1, 2])

    failure = LookupError("third item")
    sampler.respond = lambda X, y: _Items([X, y.ravel()], then=failure)
    with pytest.raises(LookupError) as caught:
        smote.smote(x, *grid(2))
    assert caught.value is failure


# ------------------------------------------------------ the real oversampler


def _plant_rows(seed=3):
    rng = np.random.RandomState(seed)
    labels = [1] * 30 + [2] * 12 + [3] * 5
    order = rng.permutation(len(labels))
    values = np.array(unit_cells(labels))[order] + rng.uniform(-0.4, 0.4, len(labels))
    x = np.column_stack([rng.normal(size=len(labels)), values, rng.normal(size=len(labels))])
    outside = np.array([[0.0, -2.0, 0.0], [1.0, 7.5, 1.0], [2.0, 3.5, 2.0]])
    return np.vstack([outside[:1], x[:20], outside[1:], x[20:]])


class TestRealOversampler:
    def test_end_to_end(self, form):
        x = _plant_rows()
        np.random.seed(11)
        result = smote.smote(form(x), *grid(3))
        assert result[1] == [0.0, 1.0, 2.0, 3.0]
        assert result[2] == [30, 30, 5]
        assert result[3] == [30, 12, 5]
        balanced = result[0]
        assert balanced.shape == (3 + 30 + 30 + 5, 3)
        assert same(balanced[:3], x[[0, 21, 22]])
        inside = np.delete(x, [0, 21, 22], axis=0)
        assert same(balanced[3:3 + 47], inside)
        synthetic = balanced[3 + 47:]
        assert len(synthetic) == 18
        assert np.all((synthetic[:, 1] >= 1.0) & (synthetic[:, 1] < 2.0))

    def test_seeded_runs_repeat(self, form):
        x = _plant_rows()
        np.random.seed(5)
        first = smote.smote(x, *grid(3))
        np.random.seed(5)
        second = smote.smote(form(x), *grid(3))
        assert same(first[0], second[0])
        assert first[1:] == second[1:]
