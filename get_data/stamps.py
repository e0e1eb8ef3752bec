"""Time stamps of an export: texts to milliseconds, and wall-clock times to instants.

Both file readers turn their time stamp texts into milliseconds here, with
vectorized pyarrow kernels: by default the form ``YYYY-MM-DD HH:MM:SS``
(:data:`~get_data.formats.TIMESTAMP_FORM`), optionally followed by a zone
(``Z``, ``+01:00``, ``+0100``); or, when the record names one
(``Train_Data.time_format``), a strftime-style form read by pyarrow's
``strptime``. A text with a zone gives its instant (UTC milliseconds), one
without gives its wall-clock time.

:func:`instants` then makes the time axis the cleaning gets: without a zone
named (``Train_Data.timezone``) wall-clock times as written, and zoned texts
are refused; with one, every time stamp as its instant, the repeated hour of
an autumn change resolved by the export's order (:func:`~get_data.clock.local_instants`)
and a time in a skipped spring hour refused.
"""

from __future__ import annotations

from collections.abc import Callable, Sequence
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.compute as pc

from .clock import local_instants
from .errors import SourceError
from .formats import TIMESTAMP_FORM

__all__ = ["Stamps", "ClockCarry", "stamps_of", "form_problem", "instants"]

IntArray = npt.NDArray[np.int64]
BoolArray = npt.NDArray[np.bool_]

# The accepted forms (checked by RE2 inside pyarrow).
_LOCAL_RE2 = f"^{TIMESTAMP_FORM}$"
_ZONED_RE2 = rf"^{TIMESTAMP_FORM}(?:Z|[+-]\d{{2}}:?\d{{2}})$"
_EPOCH = "1970-01-01 00:00:00"
# Rows of time stamp text handled by one thread.
_GROUP_ROWS = 1 << 17
# The length of "YYYY-MM-DD HH:MM:SS".
_PLAIN_LENGTH = 19

#: Milliseconds of each text, whether it has the accepted form, whether it is
#: a real date and time (a refused form counts as real here), and whether it
#: carried a zone (its milliseconds are then an instant).
Stamps = tuple[IntArray, BoolArray, BoolArray, BoolArray]


def form_problem(time_format: str | None) -> str:
    """How an error calls a text that is not of the export's time stamp form."""
    if time_format is None:
        return "not a timestamp of the form YYYY-MM-DD HH:MM:SS (name the export's form in Train_Data.time_format)"
    return f"not a timestamp of the form {time_format!r} (Train_Data.time_format)"


def stamps_of(texts: pa.Array | pa.ChunkedArray, time_format: str | None = None) -> Stamps:
    """The milliseconds of time stamp texts (see :data:`Stamps`); blanks around are allowed."""
    n = len(texts)
    ones = np.ones(n, dtype=bool)
    if time_format is not None:
        return _formatted(texts, time_format)
    if texts.null_count == 0:
        ms = _plain_milliseconds(texts.chunks if isinstance(texts, pa.ChunkedArray) else [texts])
        if ms is not None:
            return ms, ones, ones.copy(), ~ones
        if pc.all(pc.match_substring_regex(texts, _LOCAL_RE2)).as_py() is not False:
            try:
                return _milliseconds(pc.cast(texts, pa.timestamp("us"))), ones, ones.copy(), ~ones
            except pa.ArrowInvalid:
                pass
    # A refused form is replaced by a valid one, so that the casts below fail
    # only on dates such as 2021-02-30.
    if isinstance(texts, pa.ChunkedArray):
        texts = texts.combine_chunks() if texts.num_chunks else pa.array([], pa.string())
    trimmed = pc.utf8_trim_whitespace(pc.fill_null(texts, ""))
    local = _matches(trimmed, _LOCAL_RE2)
    zoned = ~local & _matches(trimmed, _ZONED_RE2)
    valid = ones
    ms = _cast(trimmed, local, pa.timestamp("us"), _EPOCH, valid)
    if zoned.any():
        ms = np.where(zoned, _cast(trimmed, zoned, pa.timestamp("us", "UTC"), _EPOCH + "Z", valid), ms)
    return ms, local | zoned, valid, zoned


def _matches(texts: pa.Array, pattern: str) -> BoolArray:
    return np.asarray(pc.match_substring_regex(texts, pattern).to_numpy(zero_copy_only=False), dtype=bool)


def _cast(texts: pa.Array, use: BoolArray, to: pa.DataType, stand_in: str, valid: BoolArray) -> IntArray:
    """Milliseconds of ``texts`` where ``use``, cast to ``to``; texts that are
    no real date and time are marked in ``valid``."""
    good = pc.if_else(pa.array(use), texts, stand_in)
    try:
        micro = pc.cast(good, to)
    except pa.ArrowInvalid:
        for i in _failures(good, lambda a: pc.cast(a, to)):
            valid[i] = False
        micro = pc.cast(pc.if_else(pa.array(valid), good, stand_in), to)
    return _milliseconds(micro)


def _formatted(texts: pa.Array | pa.ChunkedArray, time_format: str) -> Stamps:
    """Texts of a strftime-style form, read by pyarrow's ``strptime`` (groups of
    chunks on threads); a form with ``%z`` gives instants."""

    def parse(group: list[pa.Array]) -> pa.ChunkedArray:
        trimmed = pc.utf8_trim_whitespace(pc.fill_null(pa.chunked_array(group, pa.string()), ""))
        return pc.strptime(trimmed, format=time_format, unit="ms", error_is_null=True)

    groups = _groups(texts.chunks if isinstance(texts, pa.ChunkedArray) else [texts]) or [[]]
    try:
        with ThreadPoolExecutor(max(1, min(len(groups), 8))) as pool:
            parts = list(pool.map(parse, groups))
    except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as exc:
        raise SourceError(f"Train_Data.time_format: not a form pyarrow's strptime reads: {time_format!r} ({exc})") \
            from None
    parsed = pa.chunked_array([c for p in parts for c in p.chunks], parts[0].type)
    form_ok = np.asarray(pc.is_valid(parsed).to_numpy(zero_copy_only=False), dtype=bool)
    ms = np.asarray(pc.fill_null(parsed.cast(pa.int64()), 0).to_numpy(), dtype=np.int64)
    zoned = np.full(len(texts), parsed.type.tz is not None)
    return ms, form_ok, np.ones(len(texts), dtype=bool), zoned


def _groups(chunks: Sequence[pa.Array]) -> list[list[pa.Array]]:
    """The chunks in consecutive groups of about :data:`_GROUP_ROWS` rows."""
    groups: list[list[pa.Array]] = []
    rows = _GROUP_ROWS
    for chunk in chunks:
        if rows >= _GROUP_ROWS:
            groups.append([])
            rows = 0
        groups[-1].append(chunk)
        rows += len(chunk)
    return groups


def _plain_milliseconds(chunks: Sequence[pa.Array]) -> IntArray | None:
    """Milliseconds of time stamp texts when every one is exactly
    "YYYY-MM-DD HH:MM:SS" (or with "T") and a valid date and time, else None.

    pyarrow's ISO 8601 cast reads a text of 19 bytes only in that form, in
    ASCII digits (a zone needs a zoned type, and every shorter form is
    shorter), so the byte length and the cast together check the form; the
    tests hold pyarrow to it. Texts with a fraction or blanks around are left
    to the regular expression. Groups of chunks are checked and cast on threads.
    """

    def convert(group: list[pa.Array]) -> IntArray | None:
        texts = pa.chunked_array(group, pa.string())
        if not len(texts):
            return np.empty(0, dtype=np.int64)
        if texts.null_count:
            return None
        lengths = pc.min_max(pc.binary_length(texts)).as_py()
        if lengths["min"] != _PLAIN_LENGTH or lengths["max"] != _PLAIN_LENGTH:
            return None
        try:
            ms = pc.cast(texts, pa.timestamp("ms"))
        except pa.ArrowInvalid:
            return None
        return np.asarray(ms.cast(pa.int64()).to_numpy(), dtype=np.int64)

    if chunks and not all(pa.types.is_string(c.type) for c in chunks):
        return None
    groups = _groups(chunks)
    if len(groups) < 2:
        return convert(groups[0] if groups else [])
    with ThreadPoolExecutor(min(len(groups), 8)) as pool:
        parts = list(pool.map(convert, groups))
    if any(p is None for p in parts):
        return None
    return np.concatenate(parts)  # type: ignore[arg-type]


def _milliseconds(micro: pa.Array | pa.ChunkedArray) -> IntArray:
    us = np.asarray(micro.cast(pa.int64()).to_numpy(), dtype=np.int64)
    # A fraction finer than a millisecond is cut off, toward the past.
    return us // 1000


def _failures(array: pa.Array, convert: Callable[[pa.Array], object]) -> list[int]:
    """Indices of every element that ``convert`` refuses, by halving the failing parts."""
    found: list[int] = []
    pending = [(0, len(array))]
    while pending:
        lo, hi = pending.pop()
        try:
            convert(array.slice(lo, hi - lo))
        except pa.ArrowInvalid:
            if hi - lo == 1:
                found.append(lo)
            else:
                mid = (lo + hi) // 2
                pending += [(mid, hi), (lo, mid)]
    return sorted(found)


# How far back in time the lines a batch's repeated hour may repeat are
# carried: more than any zone's change of the clocks.
_CARRIED_MS = 3 * 3_600_000


class ClockCarry:
    """What turning an export's wall-clock times into instants carries from
    one batch to the next: the lines of the last hours (their wall-clock
    times and keys), as a repeated hour's second pass is told from the first
    by the lines before it. An export in time order repeats a wall-clock time
    within the hour of the change, so the lines of a few hours suffice."""

    def __init__(self) -> None:
        self.wall = np.empty(0, dtype=np.int64)
        self.keys = np.empty(0, dtype=np.int64)

    def local_instants(
        self, wall: IntArray, name: str, keys: IntArray | None, fixed: BoolArray | None
    ) -> tuple[IntArray, IntArray]:
        """:func:`~get_data.clock.local_instants` of one batch, after the batches before."""
        c = self.wall.shape[0]
        every = np.concatenate((self.wall, wall))
        every_keys = None if keys is None else np.concatenate((self.keys, keys))
        every_fixed = None if fixed is None else np.concatenate((np.zeros(c, dtype=bool), fixed))
        out, skipped = local_instants(every, name, every_keys, every_fixed)
        if out.shape[0]:
            recent = out >= out.max() - _CARRIED_MS
            if every_fixed is not None:
                recent &= ~every_fixed
            self.wall = every[recent]
            self.keys = np.zeros(self.wall.shape[0], np.int64) if every_keys is None else every_keys[recent]
        return out[c:], skipped - c


def instants(
    ms: IntArray,
    zoned: BoolArray,
    timezone: str | None,
    where: Callable[[int], str],
    text: Callable[[int], str],
    keys: IntArray | None = None,
    carry: ClockCarry | None = None,
) -> IntArray:
    """The time axis of an export (see the module's description) from
    :func:`stamps_of`'s milliseconds; ``where(i)`` names the place of stamp
    i and ``text(i)`` shows it in messages; ``keys`` tell apart the series
    that pass through a repeated hour on their own (the points of a long
    export). ``carry`` holds what the batches before this one left (see
    :class:`ClockCarry`).
    """
    if timezone is None:
        if zoned.any():
            i = int(np.flatnonzero(zoned)[0])
            raise SourceError(
                f"{where(i)}: a time stamp with a time zone: {text(i)!r}; to read zoned time stamps, name the zone "
                "the export's other time stamps and the record's ranges are meant in (Train_Data.timezone)"
            )
        return ms
    fixed = zoned if zoned.any() else None
    if carry is not None:
        out, skipped = carry.local_instants(ms, timezone, keys, fixed)
    else:
        out, skipped = local_instants(ms, timezone, keys, fixed)
    if skipped.size:
        i = int(skipped[0])
        raise SourceError(
            f"{where(i)}: not a time in {timezone}, whose clocks skip that hour: {text(i)!r}; an export written "
            "in standard time all year needs a fixed zone such as 'Etc/GMT-1' (Train_Data.timezone)"
        )
    return out
