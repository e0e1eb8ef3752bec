"""smote_data(): reading the job record, the call-outs, the result; the self-test."""

from __future__ import annotations

import copy
import json

import numpy as np
import pytest

import smote
from conftest import EXAMPLE_TEXT, LOADED_NAMES, failure_of, unit_cells


class Driver:
    """Records the calls of smote_data and answers them."""

    def __init__(self):
        self.matrix = np.zeros((2, 4))
        self.clean_answer = lambda: (self.matrix, "timestamps", "points")
        self.smote_answer = lambda: ("balanced", "edges", "after", "before")
        self.clean_calls = []
        self.smote_calls = []

    def clean(self, *args, **kwargs):
        self.clean_calls.append((args, kwargs))
        return self.clean_answer()

    def smote(self, *args, **kwargs):
        self.smote_calls.append((args, kwargs))
        return self.smote_answer()

    @property
    def lists(self):
        (args, kwargs), = self.smote_calls
        assert kwargs == {}
        return args[1:]


@pytest.fixture
def driver(monkeypatch) -> Driver:
    d = Driver()
    monkeypatch.setattr(smote, "clean_clean_data", d.clean)
    monkeypatch.setattr(smote, "smote", d.smote)
    return d


def entry(point, number="2", high="2.0", low="0.0", checked=True):
    return {"pointId": point, "max": high, "min": low, "number": number, "LAY_CHECKED": checked}


def record(*entries, points="a,b,c,d"):
    return {"Train_Data": {"points": points}, "smote_config": list(entries)}


# ------------------------------------------------------------- the call-outs


def test_calls_and_result_on_the_example_record(driver, example_record):
    result = smote.smote_data(example_record)

    (clean_args, clean_kwargs), = driver.clean_calls
    assert clean_kwargs == {} and len(clean_args) == 2
    assert clean_args[0] is example_record and clean_args[1] is True

    (args, kwargs), = driver.smote_calls
    assert kwargs == {} and len(args) == 5
    assert args[0] is driver.matrix
    assert args[1:] == ([2], [20], [579.9], [430.11])
    assert [type(v[0]) for v in args[1:]] == [int, int, float, float]

    assert list(result) == ["original_data_num", "smote_data_num", "break_points"]
    assert result == {"original_data_num": "before", "smote_data_num": "after", "break_points": "edges"}
    assert type(result) is dict
    assert smote.smote_data(example_record) is not result


def test_result_values_are_the_items_themselves(driver, example_record):
    items = (object(), [1.0, 2.0], [5, 5], [3, 5])
    driver.smote_answer = lambda: items
    result = smote.smote_data(example_record)
    assert result["break_points"] is items[1]
    assert result["smote_data_num"] is items[2]
    assert result["original_data_num"] is items[3]


@pytest.mark.parametrize(
    "answer",
    [
        lambda m: (m,),
        lambda m: [m, 1, 2],
        lambda m: (v for v in (m, 1)),
        lambda m: iter([m]),
    ],
    ids=["one-item tuple", "list", "generator", "iterator"],
)
def test_first_item_of_the_cleaned_data_is_the_matrix(driver, example_record, answer):
    driver.clean_answer = lambda: answer(driver.matrix)
    smote.smote_data(example_record)
    assert driver.smote_calls[0][0][0] is driver.matrix


@pytest.mark.parametrize("answer", [lambda: (), lambda: [], lambda: iter(())], ids=["tuple", "list", "iterator"])
def test_empty_cleaned_data_fails_before_the_record_is_read(driver, answer):
    driver.clean_answer = answer
    with pytest.raises(ValueError) as caught:
        smote.smote_data({})  # reading this record would raise KeyError
    assert str(caught.value) == "need more than 0 values to unpack"
    assert driver.smote_calls == []


def test_errors_while_taking_the_cleaned_data_propagate(driver, example_record):
    failure = OSError("source went away")

    def rows():
        yield driver.matrix
        raise failure

    driver.clean_answer = rows
    with pytest.raises(OSError) as caught:
        smote.smote_data(example_record)
    assert caught.value is failure

    driver.clean_answer = lambda: None
    with pytest.raises(TypeError):
        smote.smote_data(example_record)
    assert driver.smote_calls == []


class _Counted:
    def __init__(self, items):
        self.items, self.taken = list(items), 0

    def __iter__(self):
        return self

    def __next__(self):
        if self.taken == len(self.items):
            raise StopIteration
        self.taken += 1
        return self.items[self.taken - 1]


@pytest.mark.parametrize(
    "items, wrap, message, taken",
    [
        (4, tuple, None, None),
        (4, list, None, None),
        (4, _Counted, None, 4),
        (3, tuple, "need more than 3 values to unpack", None),
        (2, list, "need more than 2 values to unpack", None),
        (1, tuple, "need more than 1 value to unpack", None),
        (0, tuple, "need more than 0 values to unpack", None),
        (3, _Counted, "need more than 3 values to unpack", 3),
        (1, _Counted, "need more than 1 value to unpack", 1),
        (5, tuple, "too many values to unpack (expected 4)", None),
        (6, list, "too many values to unpack (expected 4)", None),
        (7, _Counted, "too many values to unpack (expected 4)", 5),
    ],
)
def test_unpacking_the_balance_result(driver, example_record, items, wrap, message, taken):
    answer = wrap(["balanced", "edges", "after", "before", "x", "y", "z"][:items])
    driver.smote_answer = lambda: answer
    if message is None:
        assert smote.smote_data(example_record) == {
            "original_data_num": "before", "smote_data_num": "after", "break_points": "edges"}
    else:
        with pytest.raises(ValueError) as caught:
            smote.smote_data(example_record)
        assert str(caught.value) == message
    if taken is not None:
        assert answer.taken == taken


# ---------------------------------------------------------- reading the record


@pytest.mark.parametrize(
    "config, lists",
    [
        ([], ([], [], [], [])),
        ([{"LAY_CHECKED": False}, {"LAY_CHECKED": 0}, {"LAY_CHECKED": ""},
          {"LAY_CHECKED": None}, {"LAY_CHECKED": []}], ([], [], [], [])),
        ([entry("b", "5", "2.5", "0.5"), {"LAY_CHECKED": False, "pointId": "zz"},
          entry("d", 20.9, 7, "-1")], ([1, 3], [5, 20], [2.5, 7.0], [0.5, -1.0])),
        ([entry("c", checked=1), entry("a", checked="yes"), entry("b", checked=False)],
         ([2, 0], [2, 2], [2.0, 2.0], [0.0, 0.0])),
        ([entry("c", "20", "579.90", "430.11"), entry("c", " 7 ", "1e3", 4)],
         ([2, 2], [20, 7], [579.9, 1000.0], [430.11, 4.0])),
        ([entry("a", 20)], ([0], [20], [2.0], [0.0])),
    ],
    ids=["empty", "none selected", "skipped in between", "truthy flags", "conversions", "int number"],
)
def test_selected_entries(driver, config, lists):
    smote.smote_data(record(*config))
    assert driver.lists == lists
    for got in driver.lists:
        assert type(got) is list
    assert [type(v) for v in driver.lists[1]] == [int] * len(lists[1])
    assert [type(v) for v in driver.lists[2] + driver.lists[3]] == [float] * (2 * len(lists[2]))


@pytest.mark.parametrize(
    "points, point, position",
    [
        ("a, b,c", " b", 1),
        ("a,b,a", "a", 0),
        ("a,,b", "b", 2),
        ("a,,b", "", 1),
        ("a,b,", "", 2),
        ("QX:1.PNT,QX:2.PNT", "QX:2.PNT", 1),
    ],
)
def test_point_positions(driver, points, point, position):
    smote.smote_data(record(entry(point), points=points))
    assert driver.lists[0] == [position]


@pytest.mark.parametrize(
    "info, expected",
    [
        ({"smote_config": []}, failure_of(lambda: {}["Train_Data"])),
        ({"Train_Data": {}, "smote_config": []}, failure_of(lambda: {}["points"])),
        ({"Train_Data": {"points": "a"}}, failure_of(lambda: {}["smote_config"])),
        (record(entry("a"), {"pointId": "b"}), failure_of(lambda: {}["LAY_CHECKED"])),
        (record({"LAY_CHECKED": True, "pointId": "a"}), failure_of(lambda: {}["number"])),
        (record(entry("a"), points=["a"]), failure_of(lambda: ["a"].split)),
        ({"Train_Data": {"points": "a"}, "smote_config": 5}, failure_of(lambda: iter(5))),
        (record(entry("e")), failure_of(lambda: ["a"].index("e"))),
        (record(entry("a", "20.5")), failure_of(lambda: int("20.5"))),
        (record(entry("a", None)), failure_of(lambda: int(None))),
        (record(entry("a", high="abc")), failure_of(lambda: float("abc"))),
        (record(entry("a", low=[1.0])), failure_of(lambda: float([1.0]))),
        # the passes run one after another: position, number, max, min
        (record(entry("a", "x"), entry("zz")), failure_of(lambda: ["a"].index("zz"))),
        (record(entry("a", high="y"), entry("b", "x")), failure_of(lambda: int("x"))),
        (record(entry("a", low="m"), entry("b", high="M")), failure_of(lambda: float("M"))),
        (record({"pointId": "a"}, entry("zz")), failure_of(lambda: {}["LAY_CHECKED"])),
        (record(entry("zz"), {"pointId": "a"}), failure_of(lambda: ["a"].index("zz"))),
    ],
    ids=["no Train_Data", "no points", "no smote_config", "entry without flag",
         "no number", "points not text", "config not iterable", "unknown point",
         "fractional number text", "number None", "max not a number", "min a list",
         "position before number", "number before max", "max before min",
         "flag checked in order", "point checked in order"],
)
def test_record_errors(driver, info, expected):
    with pytest.raises(Exception) as caught:
        smote.smote_data(info)
    assert (type(caught.value), str(caught.value)) == expected
    assert len(driver.clean_calls) == 1 and driver.smote_calls == []


class _CountingRecord(dict):
    def __init__(self, *args):
        super().__init__(*args)
        self.reads = []

    def __getitem__(self, key):
        self.reads.append(key)
        return super().__getitem__(key)


def test_record_is_read_key_by_key_and_left_unchanged(driver, example_record):
    info = _CountingRecord(example_record)
    before = copy.deepcopy(example_record)
    smote.smote_data(info)
    assert info.reads == ["Train_Data"] + ["smote_config"] * 4
    assert dict(info) == before
    assert driver.clean_calls[0][0][0] is info


# ------------------------------------------------------- with the real smote()


def test_two_selected_points_report_the_first_points_edges(monkeypatch, sampler):
    rows = [(a, b) for a in (0.5, 1.5, 2.5) for b in (0.25, 1.75) for _ in range(4)]
    matrix = np.array([[r, a, b] for r, (a, b) in enumerate(rows)] + [[99.0, 5.0, 1.0]])
    seen = []

    def clean(info, flag):
        seen.append(flag)
        return (matrix,)

    monkeypatch.setattr(smote, "clean_clean_data", clean)
    info = record(entry("q", "3", "3", "0"), entry("r", "2", "2", "0"), points="p,q,r")
    result = smote.smote_data(info)
    assert seen == [True]
    assert result == {
        "original_data_num": [4, 4, 4, 4, 4, 4],
        "smote_data_num": [4, 4, 4, 4, 4, 4],
        "break_points": [0.0, 1.0, 2.0, 3.0],
    }
    assert sampler.y.ravel()[::4].tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]


def test_job_tops_up_cells_with_the_real_oversampler(monkeypatch):
    rng = np.random.RandomState(1)
    labels = [1] * 25 + [2] * 11 + [3] * 4
    values = np.array(unit_cells(labels)) + rng.uniform(-0.3, 0.3, len(labels))
    matrix = np.column_stack([rng.normal(size=len(labels)), values])
    monkeypatch.setattr(smote, "clean_clean_data", lambda info, flag: (matrix,))
    np.random.seed(2)
    result = smote.smote_data(record(entry("b", "3", "3", "0"), points="a,b"))
    assert result == {
        "original_data_num": [25, 11, 4],
        "smote_data_num": [25, 25, 4],
        "break_points": [0.0, 1.0, 2.0, 3.0],
    }


def test_example_job_on_the_example_plant(monkeypatch, example_record):
    get_data = pytest.importorskip("get_data")
    if not hasattr(get_data, "example_plant"):
        pytest.skip("get_data has no example plant")
    monkeypatch.delenv(getattr(get_data, "SOURCE_ENV", "GET_DATA_SOURCE"), raising=False)
    matrix = get_data.clean_clean_data(copy.deepcopy(example_record), True)[0]
    np.random.seed(0)
    result = smote.smote_data(example_record)

    assert list(result) == ["original_data_num", "smote_data_num", "break_points"]
    edges = result["break_points"]
    assert len(edges) == 21 and edges[0] == 430.11 and edges[-1] == 579.9
    assert edges[1] == 437.59950000000003
    before, after = result["original_data_num"], result["smote_data_num"]
    column = matrix[:, 2]
    assert sum(before) == np.count_nonzero((column >= 430.11) & (column <= 579.9))
    fullest = max(before)
    assert after == [fullest if count >= 10 else count for count in before]
    assert any(10 <= count < fullest for count in before), "the example should balance something"


# ------------------------------------------------------------------ self-test


SELF_TEST = "import smote_cli.selftest as s; raise SystemExit(s.main([]))"


def test_self_test_prints_one_line(run_python):
    done = run_python(SELF_TEST)
    assert done.stdout == "aaa\n"


def test_self_test_namespace(run_python):
    done = run_python(
        """
        import contextlib, io, json, sys, types
        plain = set(vars(types.ModuleType("plain"))) | {"__file__", "__builtins__"}
        import smote_cli.selftest as s
        with contextlib.redirect_stdout(io.StringIO()) as out:
            code = s.main([])
        import smote
        names = [k for k in vars(smote) if k not in plain]
        print(json.dumps({
            "code": code,
            "printed": out.getvalue(),
            "names": names,
            "info": smote.info,
            "json": smote.json is json,
            "res": list(smote.res.items()),
            "test": [type(smote.__test__).__name__, len(smote.__test__)],
        }))
        """
    )
    seen = json.loads(done.stdout)
    assert seen["code"] == 0 and seen["printed"] == "aaa\n"
    assert seen["names"] == LOADED_NAMES[:-1] + ["json", "info", "res", "__test__"]
    assert seen["info"] == EXAMPLE_TEXT
    assert seen["json"] is True
    assert [k for k, _ in seen["res"]] == ["original_data_num", "smote_data_num", "break_points"]
    assert len(dict(seen["res"])["break_points"]) == 21
    assert seen["test"] == ["dict", 0]
