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

import operator
import re
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass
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


@dataclass(frozen=True)
class Point:
    """A reading of the named point."""

    name: str


@dataclass(frozen=True)
class Number:
    """A numeric constant."""

    value: float


Operand = Point | Number


@dataclass(frozen=True)
class Comparison:
    left: Operand
    op: str
    right: Operand


@dataclass(frozen=True)
class Not:
    operand: Node


@dataclass(frozen=True)
class And:
    operands: tuple[Node, ...]


@dataclass(frozen=True)
class Or:
    operands: tuple[Node, ...]


Node = Comparison | Not | And | Or

_COMPARE: dict[str, Callable[[Any, Any], Any]] = {
    "<": operator.lt,
    "<=": operator.le,
    ">": operator.gt,
    ">=": operator.ge,
    "==": operator.eq,
    "!=": operator.ne,
}

_BLANKS = " \t\r\n"
_NUMBER = re.compile(r"[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?")
_WORD = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
_KEYWORDS = ("and", "or", "not")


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
        elif c.isdigit() or c in "+-.":
            m = _NUMBER.match(text, i)
            if m is None:
                raise ConditionError(f"unexpected {c!r}", text, i)
            yield _Token("number", m.group(), i, float(m.group()))
            i = m.end()
        elif c.isalpha() or c == "_":
            m = _WORD.match(text, i)
            assert m is not None
            word = m.group()
            if word.lower() in _KEYWORDS:
                yield _Token(word.lower(), word, i)
            else:
                raise ConditionError(
                    f"unexpected word {word!r} (only 'and', 'or', 'not' are words here; "
                    "point identifiers go in brackets)",
                    text,
                    i,
                )
            i = m.end()
        else:
            raise ConditionError(f"unexpected {c!r}", text, i)


class _Parser:
    def __init__(self, text: str) -> None:
        self.text = text
        self.tokens = list(_tokens(text))
        self.index = 0

    @property
    def current(self) -> _Token:
        return self.tokens[self.index]

    def advance(self) -> _Token:
        token = self.tokens[self.index]
        if token.kind != "end":
            self.index += 1
        return token

    def fail(self, problem: str, token: _Token | None = None) -> ConditionError:
        token = token or self.current
        return ConditionError(problem, self.text, token.position)

    def parse(self) -> Node:
        if self.current.kind == "end":
            raise self.fail("empty condition")
        node = self.disjunction()
        if self.current.kind != "end":
            if self.current.kind == "op":
                raise self.fail(
                    f"unexpected {_describe(self.current)} (a comparison takes exactly two operands)"
                )
            raise self.fail(f"expected 'and', 'or' or the end, found {_describe(self.current)}")
        return node

    def disjunction(self) -> Node:
        parts = [self.conjunction()]
        while self.current.kind == "or":
            self.advance()
            parts.append(self.conjunction())
        return parts[0] if len(parts) == 1 else Or(tuple(parts))

    def conjunction(self) -> Node:
        parts = [self.negation()]
        while self.current.kind == "and":
            self.advance()
            parts.append(self.negation())
        return parts[0] if len(parts) == 1 else And(tuple(parts))

    def negation(self) -> Node:
        token = self.current
        if token.kind == "not":
            self.advance()
            return Not(self.negation())
        if token.kind == "(":
            self.advance()
            node = self.disjunction()
            if self.current.kind != ")":
                raise self.fail(f"expected ')' to close the '(' at column "
                                f"{self._column(token)}, found {_describe(self.current)}")
            self.advance()
            return node
        return self.comparison()

    def _column(self, token: _Token) -> int:
        return token.position - (self.text.rfind("\n", 0, token.position) + 1) + 1

    def operand(self) -> Operand:
        token = self.current
        if token.kind == "point":
            self.advance()
            assert isinstance(token.value, str)
            return Point(token.value)
        if token.kind == "number":
            self.advance()
            assert isinstance(token.value, float)
            return Number(token.value)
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

    def walk(n: Node) -> None:
        if isinstance(n, Comparison):
            for side in (n.left, n.right):
                if isinstance(side, Point):
                    seen.setdefault(side.name, None)
        elif isinstance(n, Not):
            walk(n.operand)
        else:
            for part in n.operands:
                walk(part)

    walk(node)
    return list(seen)


def evaluate_condition(node: Node, columns: Mapping[str, FloatArray], rows: int) -> BoolArray:
    """Evaluate ``node`` over ``rows`` rows; ``columns`` maps each point to its readings.

    A comparison with a missing reading (NaN) is what IEEE comparison gives:
    false, except ``!=``, which is true.
    """

    def value(side: Operand) -> FloatArray | float:
        if isinstance(side, Point):
            return columns[side.name]
        return side.value

    def walk(n: Node) -> BoolArray:
        if isinstance(n, Comparison):
            with np.errstate(invalid="ignore"):
                result = _COMPARE[n.op](value(n.left), value(n.right))
            return np.broadcast_to(np.asarray(result, dtype=bool), (rows,))
        if isinstance(n, Not):
            return ~walk(n.operand)
        parts = [walk(part) for part in n.operands]
        combine = np.logical_and if isinstance(n, And) else np.logical_or
        out = parts[0]
        for part in parts[1:]:
            out = combine(out, part)
        return out

    return np.array(walk(node), dtype=bool)
