"""The row condition of a job record (its ``conditon`` field).

A condition is a small boolean expression over point readings::

    [QX_D2_20DAS05A:LAC20CE101.PNT]>50 and
    ([PUMP_A:CURRENT] < 50 or not [PUMP_A:SPEED] >= 100)

Grammar (blanks, tabs and line breaks may stand between any two tokens)::

    expression := disjunction
    disjunction := conjunction ("or" conjunction)*
    conjunction := negation ("and" negation)*
    negation   := "not" negation | "(" expression ")" | comparison
    comparison := operand ("<" | "<=" | ">" | ">=" | "==" | "!=") operand
    operand    := "[" point identifier "]" | number
    number     := ["+" | "-"] digits ["." digits] [("e" | "E") ["+" | "-"] digits]
                  (".5" and "5." are numbers too)

``not`` binds tighter than ``and``, which binds tighter than ``or``; the words
may be written in any letter case. A point identifier is everything between
the brackets, taken as it stands (no blanks trimmed); it cannot hold "]" or a
line break. A comparison compares exactly two operands; ``1 < [A] < 5`` must
be written ``1 < [A] and [A] < 5``.

The text is tokenised and parsed here and evaluated over numpy columns; it is
never handed to Python's compiler or evaluator, so nothing in it can run.
Anything outside the grammar raises :class:`~get_data.errors.ConditionError`
naming the line and column.
"""

from __future__ import annotations

import re
import unicodedata
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from .errors import ConditionError

__all__ = [
    "Point",
    "Number",
    "Comparison",
    "Not",
    "And",
    "Or",
    "Node",
    "parse_condition",
    "condition_points",
    "evaluate_condition",
]

BoolArray = npt.NDArray[np.bool_]
FloatArray = npt.NDArray[np.float64]


@dataclass(frozen=True, slots=True)
class Point:
    """A reading of the named point."""

    name: str


@dataclass(frozen=True, slots=True)
class Number:
    """A numeric constant."""

    value: float


Operand = Point | Number


@dataclass(frozen=True, slots=True)
class Comparison:
    left: Operand
    op: str
    right: Operand


@dataclass(frozen=True, slots=True)
class Not:
    operand: Node


@dataclass(frozen=True, slots=True)
class And:
    operands: tuple[Node, ...]


@dataclass(frozen=True, slots=True)
class Or:
    operands: tuple[Node, ...]


Node = Comparison | Not | And | Or

_COMPARE: dict[str, Callable[..., Any]] = {
    "<": np.less,
    "<=": np.less_equal,
    ">": np.greater,
    ">=": np.greater_equal,
    "==": np.equal,
    "!=": np.not_equal,
}

_BLANKS = " \t\r\n"
_DIGITS = "0123456789"
# ASCII only: a digit or letter of another script is outside the grammar.
_NUMBER = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_KEYWORDS = ("and", "or", "not")

#: How deep parentheses and ``not`` may nest. Far beyond what anyone writes;
#: parsing and evaluation take no recursion, this only stops absurd input
#: with one line.
MAX_DEPTH = 10_000


@dataclass(frozen=True)
class _Token:
    kind: str  # "point", "number", "op", "and", "or", "not", "(", ")", "end"
    text: str
    position: int
    value: object = None


def _describe(token: _Token) -> str:
    if token.kind == "end":
        return "end of the condition"
    return repr(token.text)


def _character(c: str) -> str:
    """A character for a message; named where it could be mistaken for another."""
    if c.isascii() and c.isprintable():
        return repr(c)
    name = unicodedata.name(c, "")
    return f"{c!r} (U+{ord(c):04X}{' ' + name if name else ''})"


def _tokens(text: str) -> Iterator[_Token]:
    i, n = 0, len(text)
    while True:
        while i < n and text[i] in _BLANKS:
            i += 1
        if i >= n:
            yield _Token("end", "", n)
            return
        c = text[i]
        if c == "[":
            j = i + 1
            while j < n and text[j] not in "]\n\r":
                j += 1
            if j >= n or text[j] != "]":
                raise ConditionError("unclosed '[' of a point identifier", text, i)
            name = text[i + 1 : j]
            if name == "":
                raise ConditionError("empty point identifier '[]'", text, i)
            yield _Token("point", text[i : j + 1], i, name)
            i = j + 1
        elif c in "<>=!":
            two = text[i : i + 2]
            if two in _COMPARE:
                yield _Token("op", two, i)
                i += 2
            elif c in "<>":
                yield _Token("op", c, i)
                i += 1
            else:
                raise ConditionError(f"unexpected {c!r} (comparisons are < <= > >= == !=)", text, i)
        elif c in "()":
            yield _Token(c, c, i)
            i += 1
        elif c in _DIGITS or c in "+-.":
            m = _NUMBER.match(text, i)
            if m is None:
                raise ConditionError(f"unexpected {c!r}", text, i)
            yield _Token("number", m.group(), i, float(m.group()))
            i = m.end()
        elif (m := _WORD.match(text, i)) is not None:
            word = m.group()
            after = m.end()
            if after < n and not text[after].isascii() and (text[after].isalnum() or text[after] == "_"):
                raise ConditionError(f"unexpected {_character(text[after])}", text, after)
            if word.lower() in _KEYWORDS:
                yield _Token(word.lower(), word, i)
            else:
                raise ConditionError(
                    f"unexpected word {word!r} (only 'and', 'or', 'not' are words here; "
                    "point identifiers go in brackets)",
                    text,
                    i,
                )
            i = after
        else:
            raise ConditionError(f"unexpected {_character(c)}", text, i)


@dataclass
class _Group:
    """An expression being read: the top level or one inside parentheses."""

    opening: _Token | None
    #: ``not`` words read before the operand that comes next.
    nots: int = 0
    ors: list[Node] = field(default_factory=list)
    ands: list[Node] = field(default_factory=list)

    def add(self, node: Node) -> None:
        if self.nots % 2:  # not not x is x: comparisons give plain truth values
            node = Not(node)
        self.nots = 0
        self.ands.append(node)

    def close_and(self) -> None:
        self.ors.append(_joined(And, self.ands))
        self.ands = []

    def node(self) -> Node:
        self.close_and()
        return _joined(Or, self.ors)


def _joined(kind: type[And] | type[Or], parts: list[Node]) -> Node:
    if len(parts) == 1:
        return parts[0]
    flat: list[Node] = []
    for part in parts:  # (a and b) and c is a and b and c
        flat.extend(part.operands if isinstance(part, kind) else (part,))
    return kind(tuple(flat))


class _Parser:
    """Reads the grammar with a stack of open groups in place of recursion, so
    that nesting is limited by :data:`MAX_DEPTH`, not by Python's stack."""

    def __init__(self, text: str) -> None:
        self.text = text
        self.tokens = _tokens(text)
        self.current = next(self.tokens)
        # One object per distinct point and number: a long condition that
        # names the same points again holds each name once.
        self.points: dict[str, Point] = {}
        self.numbers: dict[float, Number] = {}

    def advance(self) -> _Token:
        token = self.current
        if token.kind != "end":
            self.current = next(self.tokens)
        return token

    def fail(self, problem: str, token: _Token | None = None) -> ConditionError:
        token = token or self.current
        return ConditionError(problem, self.text, token.position)

    def _column(self, token: _Token) -> int:
        return token.position - (self.text.rfind("\n", 0, token.position) + 1) + 1

    def parse(self) -> Node:
        if self.current.kind == "end":
            raise self.fail("empty condition")
        groups = [_Group(None)]
        depth = 0
        while True:
            # An operand: "not"s and "("s, then a comparison.
            while True:
                token = self.current
                if token.kind == "not":
                    groups[-1].nots += 1
                elif token.kind == "(":
                    groups.append(_Group(token))
                else:
                    break
                depth += 1
                if depth > MAX_DEPTH:
                    raise self.fail(f"nested more than {MAX_DEPTH:,} levels deep (parentheses and 'not')")
                self.advance()
            group = groups[-1]
            depth -= group.nots
            group.add(self.comparison())
            # After an operand: "and", "or", or the end of groups.
            while True:
                token = self.current
                if token.kind == "and":
                    self.advance()
                    break
                if token.kind == "or":
                    self.advance()
                    group.close_and()
                    break
                if token.kind == "op":
                    raise self.fail(f"unexpected {_describe(token)} (a comparison takes exactly two operands)")
                if group.opening is None:
                    if token.kind == "end":
                        return group.node()
                    raise self.fail(f"expected 'and', 'or' or the end, found {_describe(token)}")
                if token.kind != ")":
                    raise self.fail(
                        f"expected ')' to close the '(' at column {self._column(group.opening)}, "
                        f"found {_describe(token)}"
                    )
                self.advance()
                groups.pop()
                depth -= 1
                outer = groups[-1]
                depth -= outer.nots
                outer.add(group.node())
                group = outer

    def operand(self) -> Operand:
        token = self.current
        if token.kind == "point":
            self.advance()
            assert isinstance(token.value, str)
            return self.points.setdefault(token.value, Point(token.value))
        if token.kind == "number":
            self.advance()
            assert isinstance(token.value, float)
            return self.numbers.setdefault(token.value, Number(token.value))
        raise self.fail(f"expected a [point] or a number, found {_describe(token)}")

    def comparison(self) -> Comparison:
        left = self.operand()
        token = self.current
        if token.kind != "op":
            raise self.fail(f"expected a comparison (< <= > >= == !=), found {_describe(token)}")
        self.advance()
        right = self.operand()
        return Comparison(left, token.text, right)


def parse_condition(text: object) -> Node:
    """Parse a condition; raises ConditionError for anything outside the grammar."""
    if not isinstance(text, str):
        raise ConditionError(f"must be a string, not {type(text).__name__}", "", 0)
    return _Parser(text).parse()


def condition_points(node: Node) -> list[str]:
    """The point identifiers that ``node`` reads, each once, in order of appearance."""
    seen: dict[str, None] = {}
    todo = [node]  # a stack in place of recursion: nodes may nest deeply
    while todo:
        n = todo.pop()
        if isinstance(n, Comparison):
            for side in (n.left, n.right):
                if isinstance(side, Point):
                    seen.setdefault(side.name, None)
        elif isinstance(n, Not):
            todo.append(n.operand)
        else:
            todo.extend(reversed(n.operands))
    return list(seen)


def evaluate_condition(node: Node, columns: Mapping[str, FloatArray], rows: int) -> BoolArray:
    """Evaluate ``node`` over ``rows`` rows; ``columns`` maps each point to its readings.

    A comparison with a missing reading (NaN) is what IEEE comparison gives:
    false, except ``!=``, which is true.

    Each open ``and`` / ``or`` keeps one array that its operands are folded
    into as they come, so memory grows with the nesting depth, not with the
    number of terms; a stack stands in for recursion.
    """

    def value(side: Operand) -> FloatArray | float:
        if isinstance(side, Point):
            return columns[side.name]
        return side.value

    def compare(n: Comparison) -> BoolArray:
        out = np.empty(rows, dtype=bool)
        _COMPARE[n.op](value(n.left), value(n.right), out=out)
        return out

    with np.errstate(invalid="ignore"):
        return _fold(node, compare)


def _fold(node: Node, compare: Callable[[Comparison], BoolArray]) -> BoolArray:
    """The truth values of ``node``, with ``compare`` giving a new array for each comparison."""

    # Frames of the open Not, And and Or nodes: [node, next operand, folded so far].
    frames: list[list[Any]] = []
    current: Node = node
    while True:
        while not isinstance(current, Comparison):
            if isinstance(current, Not):
                frames.append([current, 0, None])
                current = current.operand
            else:
                frames.append([current, 1, None])
                current = current.operands[0]
        result = compare(current)
        while frames:
            frame = frames[-1]
            n = frame[0]
            if isinstance(n, Not):
                np.logical_not(result, out=result)
                frames.pop()
                continue
            if frame[2] is None:
                frame[2] = result
            else:
                (np.logical_and if isinstance(n, And) else np.logical_or)(frame[2], result, out=frame[2])
            if frame[1] < len(n.operands):
                current = n.operands[frame[1]]
                frame[1] += 1
                break
            result = frame[2]
            frames.pop()
        else:
            return result
