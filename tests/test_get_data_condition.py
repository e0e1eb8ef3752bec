"""The condition language of job records: what it accepts, what it means, what it refuses."""

import builtins
import contextlib
import sys

import numpy as np
import pytest

from get_data import ConditionError, example_record
from get_data.condition import (
    MAX_DEPTH,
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


# ---------------------------------------------------------------- depth, length, characters


@contextlib.contextmanager
def little_stack(frames=60):
    """Python's recursion limit just above the current depth: code that recurses fails."""
    depth, frame = 0, sys._getframe()
    while frame is not None:
        depth, frame = depth + 1, frame.f_back
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(depth + frames)
    try:
        yield
    finally:
        sys.setrecursionlimit(old)


def nested_alternation(depth):
    """[A] > 0 and ([B] > 1 or ([A] > 2 and ( ... ))), with its value computed directly."""
    text, expected = f"[A] > {depth}", A > depth
    for k in reversed(range(depth)):
        word, name = ("and", "A") if k % 2 == 0 else ("or", "B")
        column = A if name == "A" else B
        text = f"[{name}] > {k} {word} ({text})"
        expected = (column > k) & expected if word == "and" else (column > k) | expected
    return text, expected


@pytest.mark.parametrize(
    "text, expected",
    [
        ("(" * 1000 + "[A] > 1" + ")" * 1000, A > 1),
        ("(" * MAX_DEPTH + "[A] > 1" + ")" * MAX_DEPTH, A > 1),
        ("not " * 1000 + "[A] > 1", A > 1),
        ("not (" * 1001 + "[A] > 1" + ")" * 1001, ~(A > 1)),
        nested_alternation(1000),
        nested_alternation(MAX_DEPTH // 2),
        (" or ".join(f"[A] == {k} and not [B] == {k}" for k in range(20_000)), np.isin(A, range(20_000)) & (A != B)),
    ],
    ids=["1000 parentheses", "the deepest", "1000 nots", "1001 nots around parentheses",
         "1000 levels of and / or", "the deepest and / or", "40,000 comparisons"],
)
def test_deep_and_long_conditions_work_without_recursion(text, expected):
    with little_stack():
        node = parse_condition(text)
        got = evaluate_condition(node, COLUMNS, len(A))
        points = condition_points(node)
    assert got.tolist() == expected.tolist()
    assert set(points) <= {"A", "B"} and points[0] == ("B" if text.startswith("[B]") else "A")


@pytest.mark.parametrize(
    "text, position",
    [
        ("(" * (MAX_DEPTH + 1) + "[A] > 1" + ")" * (MAX_DEPTH + 1), MAX_DEPTH),
        ("(" * 100_000, MAX_DEPTH),
        ("not " * (MAX_DEPTH + 1) + "[A] > 1", 4 * MAX_DEPTH),
        ("not (" * 5000 + "(" + "[A] > 1", 5 * 5000),
    ],
    ids=["parentheses", "100,000 parentheses", "nots", "both"],
)
def test_absurd_depth_is_one_error_with_its_place(text, position):
    with little_stack(), pytest.raises(ConditionError) as info:
        parse_condition(text)
    assert info.value.position == position
    assert str(info.value).splitlines()[0] == (
        f"conditon: nested more than 10,000 levels deep (parentheses and 'not') at line 1, column {position + 1}")


@pytest.mark.parametrize(
    "character, shown",
    [
        *((c, repr(c)) for c in ";.,'\"$#@&|~^%*/\\{}:?`"),
        ("\x00", r"'\x00' (U+0000)"),
        ("\x0b", r"'\x0b' (U+000B)"),
        ("\u00a0", r"'\xa0' (U+00A0 NO-BREAK SPACE)"),
        ("\u2028", r"'\u2028' (U+2028 LINE SEPARATOR)"),
        ("\u0430", "'\u0430' (U+0430 CYRILLIC SMALL LETTER A)"),
        ("\u00e9", "'\u00e9' (U+00E9 LATIN SMALL LETTER E WITH ACUTE)"),
        ("\u0663", "'\u0663' (U+0663 ARABIC-INDIC DIGIT THREE)"),
        ("\u00b2", "'\u00b2' (U+00B2 SUPERSCRIPT TWO)"),
        ("\uff08", "'\uff08' (U+FF08 FULLWIDTH LEFT PARENTHESIS)"),
        ("\U0001f600", "'\U0001f600' (U+1F600 GRINNING FACE)"),
    ],
)
def test_every_character_outside_the_grammar_is_named_with_its_place(character, shown):
    text = f"[A] > 1 and\n  {character}[B] > 2"
    with pytest.raises(ConditionError) as info:
        parse_condition(text)
    err = info.value
    assert (err.line, err.column) == (2, 3)
    assert str(err).splitlines()[0].startswith(f"conditon: unexpected {shown}")


@pytest.mark.parametrize(
    "text, column, shown",
    [
        ("[A] > 1 \u0430nd [B] > 2", 9, "U+0430 CYRILLIC SMALL LETTER A"),  # looks like "and"
        ("[A] > 1 an\u0434 [B] > 2", 11, "U+0434 CYRILLIC SMALL LETTER DE"),
        ("[A] > \u0663", 7, "U+0663 ARABIC-INDIC DIGIT THREE"),  # not read as the number 3
        ("[\u0410] > 1 and [A] > 1", 0, None),  # inside brackets anything goes
    ],
)
def test_letters_and_digits_of_other_scripts(text, column, shown):
    if shown is None:
        assert condition_points(parse_condition(text)) == ["\u0410", "A"]
        return
    with pytest.raises(ConditionError) as info:
        parse_condition(text)
    assert info.value.column == column and shown in str(info.value).splitlines()[0]


def test_a_long_line_is_shown_around_the_place():
    text = "[A] > 1 and " * 10_000 + "[B] >> 2"
    with pytest.raises(ConditionError) as info:
        parse_condition(text)
    head, shown, caret = str(info.value).splitlines()
    assert head.endswith(f"at line 1, column {len(text) - 2}")
    assert shown.startswith("    ...") and shown.endswith("[B] >> 2") and len(shown) < 200
    assert len(caret) == len(shown) - 2 and caret.endswith("^")
