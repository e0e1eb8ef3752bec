"""The condition language of job records: what it accepts, what it means, what it refuses."""

import builtins

import numpy as np
import pytest

from get_data import ConditionError, example_record
from get_data.condition import (
    And,
    Comparison,
    Number,
    Point,
    condition_points,
    evaluate_condition,
    parse_condition,
)

A = np.array([0.0, 1.0, 2.0, 3.0, np.nan])
B = np.array([3.0, 2.0, 2.0, 0.0, 1.0])
COLUMNS = {"A": A, "B": B, "P:X.PNT": B}


def run(text):
    return evaluate_condition(parse_condition(text), COLUMNS, len(A)).tolist()


@pytest.mark.parametrize(
    "text, expected",
    [
        ("[A] > 1", [False, False, True, True, False]),
        ("[A]>=2", [False, False, True, True, False]),
        ("[A] < 1", [True, False, False, False, False]),
        ("[A] <= 1", [True, True, False, False, False]),
        ("[A] == 2", [False, False, True, False, False]),
        ("[A] != 2", [True, True, False, True, True]),  # NaN != 2 is true, as in IEEE
        ("[A] < [B]", [True, True, False, False, False]),
        ("1.5 < [A]", [False, False, True, True, False]),
        ("[A] > -1e0", [True, True, True, True, False]),
        ("[A] > .5", [False, True, True, True, False]),
        ("[P:X.PNT] >= 2", [True, True, True, False, False]),
        ("[A]>0 and [B]>0", [False, True, True, False, False]),
        ("[A]>2 or [B]>2", [True, False, False, True, False]),
        ("not [A] > 1", [True, True, False, False, True]),
        # not binds tighter than and, and tighter than or
        ("not [A] > 1 and [B] > 1", [True, True, False, False, False]),
        ("[A] > 2 or [B] > 1 and [A] < 1", [True, False, False, True, False]),
        ("([A] > 2 or [B] > 1) and [A] < 2", [True, True, False, False, False]),
        ("not ([A] > 1 or [B] > 2)", [False, True, False, False, True]),
        ("not not [A] > 1", [False, False, True, True, False]),
        ("[A] > 0 AND Not [B] == 2 Or [A] == 0", [True, False, False, True, False]),
        ("  [A]\n>\t1\r\n", [False, False, True, True, False]),
        ("1 < 2", [True] * 5),
    ],
)
def test_meaning(text, expected):
    assert run(text) == expected


def test_example_condition_parses_to_five_comparisons_in_order():
    text = example_record()["conditon"]
    node = parse_condition(text)
    assert isinstance(node, And) and len(node.operands) == 5
    assert node.operands[0] == Comparison(Point("QX_D2_20DAS05A:LAC20CE101.PNT"), ">", Number(50.0))
    assert node.operands[4] == Comparison(Point("QX_D2_20MCS12A:MCS01FU101.PNT"), ">", Number(295.0))
    assert condition_points(node) == [
        "QX_D2_20DAS05A:LAC20CE101.PNT",
        "QX_D2_20DAS05A:LAC10CE101.PNT",
        "QX_D2_20DAS05A:LAC30CE101.PNT",
        "QX_D2_20DAS05A:LAC30CE102.PNT",
        "QX_D2_20MCS12A:MCS01FU101.PNT",
    ]


def test_point_identifier_is_taken_as_written():
    assert condition_points(parse_condition("[ A ] > 1 or [A] > 1 or [ A ] < 0")) == [" A ", "A"]


@pytest.mark.parametrize(
    "text, position, problem",
    [
        ("__import__('os').system('x')", 0, "unexpected word '__import__'"),
        ("[A] > 1 and __import__('os')", 12, "unexpected word '__import__'"),
        ("[A].__class__ > 1", 3, "unexpected '.'"),
        ("[A] > 1; import os", 7, "unexpected ';'"),
        ("[A] > 1 or eval('1')", 11, "unexpected word 'eval'"),
        ("lambda: 1", 0, "unexpected word 'lambda'"),
        ("A > 1", 0, "unexpected word 'A'"),
        ("[A] > 'x'", 6, "unexpected \"'\""),
        ("[A] + 1 > 2", 4, "unexpected '+'"),
        ("[A] = 1", 4, "unexpected '='"),
        ("[A] 5", 4, "expected a comparison"),
        ("[A] >", 5, "found end of the condition"),
        ("[A] > 1 and", 11, "found end of the condition"),
        ("[A] > 1 [B] > 2", 8, "expected 'and', 'or' or the end"),
        ("1 < [A] < 3", 8, "exactly two operands"),
        ("([A] > 1", 8, "expected ')'"),
        ("[A] > 1)", 7, "expected 'and', 'or' or the end"),
        ("() ", 1, "expected a [point] or a number"),
        ("[A > 1", 0, "unclosed '['"),
        ("[A\n] > 1", 0, "unclosed '['"),
        ("[] > 1", 0, "empty point identifier"),
        ("", 0, "empty condition"),
        ("5e > [A]", 1, "unexpected word 'e'"),
    ],
)
def test_rejected_with_place(text, position, problem):
    with pytest.raises(ConditionError) as info:
        parse_condition(text)
    err = info.value
    assert err.position == position
    assert problem in str(err).splitlines()[0]
    assert isinstance(err, ValueError) and err.field == "conditon"


def test_error_shows_line_column_and_caret():
    text = "[A] > 1 and\n  [B] >> 2\n"
    with pytest.raises(ConditionError) as info:
        parse_condition(text)
    err = info.value
    assert (err.line, err.column) == (2, 8)
    assert str(err).splitlines() == [
        "conditon: expected a [point] or a number, found '>' at line 2, column 8",
        "      [B] >> 2",
        "           ^",
    ]


def test_never_reaches_python_evaluation(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("the condition reached Python's evaluator")

    for name in ("eval", "exec", "compile"):
        monkeypatch.setattr(builtins, name, refuse)
    node = parse_condition("not ([A] > 3 or [B] < 1) and 0 < [A]")
    assert evaluate_condition(node, COLUMNS, len(A)).tolist() == [False, True, True, False, False]
    with pytest.raises(ConditionError):
        parse_condition("__import__('os').system('echo hacked')")
