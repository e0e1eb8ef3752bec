"""The CSV reader: exports read with pyarrow's multi-threaded CSV reader.

:class:`CsvSource` reads a CSV export (UTF-8), wide or long (see
:mod:`get_data.formats`). The delimiter (``,`` or ``;``) is told from the
header line and, after a ``;``, a decimal comma from the first data lines,
unless the job record or the caller names them (:class:`~get_data.formats.CsvFormat`).

The header (and, for a decimal comma, the first data lines) is read here in
Python: it decides the layout, the delimiter and the decimal mark, and which
columns pyarrow reads at all. pyarrow then parses the body in parallel blocks,
converting only the needed columns: value columns straight to float64, the
timestamp column (and, in the long layout, the point column) as text.

The header record is read as Python's ``csv`` module reads it, in time
linear in its length and at most :data:`MAX_HEADER_BYTES` long.

Time stamps are checked and converted with vectorized pyarrow kernels
(:mod:`get_data.stamps`). When a
value column holds a cell the float parser refuses, the columns are read again
as text and converted here, which finds the first bad cell (or finds that the
cells were only blank, which is a missing reading). Errors name the line of
the file: the row number that pyarrow knows is turned into a line number by
counting the records of the file with Python's ``csv`` module, which is only
done when there is an error to report.
"""

from __future__ import annotations

import contextlib
import csv
import functools
import io
import os
import re
import threading
from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass
from typing import IO, Any, NoReturn, cast

import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.csv as pa_csv

from . import headroom
from .arrow_columns import ArrowColumns, looked_up, point_codes
from .columns import Columns, NumpyColumns
from .errors import DataError, MissingPointsError, SourceError
from .formats import (
    DELIMITERS,
    LONG_HEADER,
    LongPivot,
    Progress,
    ReadOptions,
    Table,
    Unstreamable,
    counted,
    missing_hint,
    native_file,
    open_regular,
    pivot,
)
from .stamps import ClockCarry, form_problem, instants, stamps_of

__all__ = ["CsvSource"]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]

_BOM = b"\xef\xbb\xbf"
# How many of a long export's point names a message on missing points weighs.
_HINT_NAMES = 10_000
# A number written with a decimal comma, as the first data lines may show one.
_COMMA_NUMBER = re.compile(r"\s*[+-]?\d*,\d+(?:[eE][+-]?\d+)?\s*")
# How far into the body the decimal mark is looked for.
_SAMPLE_BYTES = 1 << 16
_SAMPLE_LINES = 200
#: The longest header record a CSV export may have: far more than the names
#: of thousands of points, and a bound on the work when a quote is never closed.
MAX_HEADER_BYTES = 1 << 20
#: How much of the body one batch reads.
BATCH_BYTES = 64 << 20


class CsvSource:
    """A CSV export (UTF-8), wide or long, read as ``options`` say
    (:class:`~get_data.formats.ReadOptions`): its ``csv_format`` names the
    delimiter and decimal mark where they are not to be told from the file;
    ``progress`` is called with the percentage of the file read (from a
    reading thread)."""

    def __init__(self, path: str | os.PathLike[str], options: ReadOptions | None = None) -> None:
        self.path = os.fspath(path)
        self.name = self.path
        self.options = options or ReadOptions()
        if not isinstance(self.options, ReadOptions):
            raise TypeError(f"options must be ReadOptions, not {type(self.options).__name__}")

    def read(self, points: Sequence[str]) -> Table:
        wanted = list(points)
        options = self.options
        with open_regular(self.path, self.name, options.what) as f:
            size = os.fstat(f.fileno()).st_size
            header = _read_header(f, self.name, options.csv_format.delimiter, options.csv_format.decimal)
            reader = _Reader(self.path, self.name, header, size, options.progress, options.timezone,
                             options.time_format)
            try:
                if [h.strip().lower() for h in header.fields] == LONG_HEADER:
                    return pivot(*reader.long(f, wanted), wanted)
                return Table(*reader.wide(f, wanted))
            finally:
                # pyarrow's parsed blocks go back before the table is made.
                pa.default_memory_pool().release_unused()

    def batches(self, points: Sequence[str], rows: int | None = None, *, start: int | None = None,
                end: int | None = None) -> Iterator[Table]:
        """The export as :meth:`read` gives it, in batches of about ``rows``
        lines (None: :data:`BATCH_BYTES` of the body) in file order; a long
        export's lines of one time stamp come in one batch. Raises
        Unstreamable for anything but a plain read (an error to report, a
        quoted line break, lines out of time order).

        ``start`` and ``end`` (byte offsets, each at the start of a line or
        the end of the file) read only the lines between them, the header
        still read from the file's start: a part of the export."""
        wanted = list(points)
        options = self.options
        with open_regular(self.path, self.name, options.what) as f:
            size = os.fstat(f.fileno()).st_size
            try:
                header = _read_header(f, self.name, options.csv_format.delimiter, options.csv_format.decimal)
                reader = _Reader(self.path, self.name, header, size, options.progress, options.timezone,
                                 options.time_format)
                reader.span = (max(header.offset, start or 0), min(size, size if end is None else end))
                if [h.strip().lower() for h in header.fields] == LONG_HEADER:
                    yield from reader.long_batches(f, wanted, rows)
                else:
                    yield from reader.wide_batches(f, wanted, rows)
            except (DataError, _BadWidth, pa.ArrowException, OSError) as exc:
                raise Unstreamable() from exc
            finally:
                pa.default_memory_pool().release_unused()


@dataclass
class _Header:
    fields: list[str]
    #: Byte offset of the first body line (after the header record).
    offset: int
    #: Physical lines up to and including the header record.
    lines: int
    delimiter: str
    decimal: str
    #: Whether the delimiter was named by the caller rather than told from the header.
    named: bool = False
    #: Whether the decimal mark was named by the caller rather than told from the file.
    decimal_named: bool = False


# ---------------------------------------------------------------- the header


def _read_header(f: IO[bytes], name: str, delimiter: str | None, decimal: str | None) -> _Header:
    head = f.read(MAX_HEADER_BYTES + 1)
    offset = len(_BOM) if head.startswith(_BOM) else 0
    if not head[offset:].strip():
        raise SourceError(f"{name}: the file is empty")
    named = delimiter is not None
    decimal_named = decimal is not None
    # The header record is found by the quoting rules of the delimiter: a
    # quote opens a quoted field only at the start of a field (``PIPE 2"``
    # holds a literal one), so which delimiter it is decides where it ends.
    found: dict[str, tuple[list[str], int, int]] = {}
    refused: list[SourceError] = []
    for candidate in (delimiter,) if delimiter else DELIMITERS[:2]:
        try:
            found[candidate] = _header_record(head, offset, candidate, name)
        except SourceError as exc:
            refused.append(exc)
    if not found or (refused and max(len(f[0]) for f in found.values()) < 2):
        raise refused[0]
    if delimiter is None:
        delimiter = max(found, key=lambda d: len(found[d][0]))
    fields, end, lines = found[delimiter]
    if end > MAX_HEADER_BYTES:
        raise SourceError(
            f"{name}: the header record runs past {MAX_HEADER_BYTES >> 20} MiB "
            f"(a quoted field in it that never closes?) at the delimiter {delimiter!r}"
        )
    if end == len(head) and lines > 1 and _unclosed(head[offset:], delimiter):
        raise SourceError(
            f"{name}: a quoted field of the header record is never closed: it takes in the whole file"
        )
    if decimal is None:
        decimal = "."
        if delimiter != ",":
            long = [h.strip().lower() for h in fields] == LONG_HEADER
            f.seek(end)
            decimal = _sniff_decimal(f, delimiter, long)
    f.seek(end)
    return _Header(fields, end, lines, delimiter, decimal, named, decimal_named)


def _header_record(head: bytes, offset: int, delimiter: str, name: str) -> tuple[list[str], int, int]:
    """The first record of ``head`` that is not blank, read as Python's ``csv``
    reads it: its fields, the byte offset after it and its last line; in time
    linear in its length."""
    lines = head[offset:].splitlines(keepends=True)
    used = [offset]

    def decoded() -> Iterator[str]:
        for line in lines:
            used[0] += len(line)
            try:
                yield line.decode("utf-8")
            except UnicodeDecodeError as exc:
                if used[0] > MAX_HEADER_BYTES:
                    return  # a character cut at the bound
                raise SourceError(f"{name}: not a UTF-8 text file ({exc.reason})") from None

    reader = csv.reader(decoded(), delimiter=delimiter)
    try:
        for record in reader:
            if record:
                return record, used[0], reader.line_num
    except csv.Error as exc:
        if "field limit" in str(exc):
            raise SourceError(
                f"{name}: a field of the header record runs past {csv.field_size_limit() >> 10} KiB "
                "(a quote that opens in it and never closes?)"
            ) from None
        raise SourceError(f"{name}: not a readable CSV file ({exc})") from None
    return [], used[0], reader.line_num


def _unclosed(head: bytes, delimiter: str) -> bool:
    """Whether the file ends inside a quoted field of its first record."""
    text = head.decode("utf-8", errors="replace")
    try:
        next(csv.reader(io.StringIO(text, newline=""), delimiter=delimiter, strict=True), None)
    except csv.Error as exc:
        return "unexpected end of data" in str(exc)
    return False


def _sniff_decimal(f: IO[bytes], delimiter: str, long: bool) -> str:
    """"," when a value cell among the first data lines is written with a decimal comma."""
    sample = f.read(_SAMPLE_BYTES)
    text = sample.decode("utf-8", errors="replace").splitlines()[:_SAMPLE_LINES]
    for row in csv.reader(text, delimiter=delimiter):
        cells = row[2:3] if long else row[1:]
        if any(_COMMA_NUMBER.fullmatch(c) for c in cells):
            return ","
    return "."


# ---------------------------------------------------------------- the body


#: How often the share of the file read is looked at, in seconds: a lseek each time, and often
#: enough to follow an export of a few MB, which is read in milliseconds.
_PROGRESS_INTERVAL = 0.001


@contextlib.contextmanager
def _watched(native: pa.NativeFile, size: int, progress: Progress | None) -> Iterator[None]:
    """Reports the share of ``native`` read so far, from a thread of its own
    that is stopped and joined however the read ends."""
    if progress is None:
        yield
        return
    stop = threading.Event()
    fd = native.fileno()

    def watch() -> None:
        shown = -1
        while True:
            try:
                at = os.lseek(fd, 0, os.SEEK_CUR)
            except OSError:
                return
            percent = min(99, at * 100 // max(size, 1))
            if percent > shown:
                shown = percent
                progress(float(percent))
            if stop.wait(_PROGRESS_INTERVAL):
                return

    thread = threading.Thread(target=watch, name="get_data read progress", daemon=True)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()
    progress(100.0)


class _BadWidth(Exception):
    """pyarrow found rows whose field count differs from the header's."""


class _Reader:
    def __init__(
        self, path: str, name: str, header: _Header, size: int, progress: Progress | None,
        timezone: str | None, time_format: str | None,
    ) -> None:
        self.path = path
        self.name = name
        self.header = header
        self.size = size
        self.progress = progress
        self.timezone = timezone
        self.time_format = time_format
        self.width = len(header.fields)
        self.names = [f"c{i}" for i in range(self.width)]
        #: The bytes of the body that the batches read.
        self.span = (header.offset, size)

    # -- reading with pyarrow

    def _options(self, types: dict[str, pa.DataType]) -> tuple[pa_csv.ReadOptions, pa_csv.ConvertOptions]:
        """How pyarrow reads the body's columns ``types`` (by position name "cN")."""
        convert = pa_csv.ConvertOptions(
            include_columns=list(types),
            column_types=types,
            null_values=[""],
            strings_can_be_null=False,
            quoted_strings_can_be_null=True,
            decimal_point=self.header.decimal,
        )
        return pa_csv.ReadOptions(column_names=self.names, use_threads=True), convert

    def _read(self, f: IO[bytes], types: dict[str, pa.DataType]) -> pa.Table:
        """The body's columns ``types`` (by position name "cN"), with the errors mapped."""
        read_options, convert_options = self._options(types)
        # pyarrow's reader may abort the process when it meets an address-space
        # limit, so a read that would is refused before it starts.
        headroom.check(
            lambda: headroom.csv_read_need(f, self.header.offset, self.size, self.header.delimiter.encode(), types),
            f"reading {self.name}",
        )
        # A quoted line break splits a row only where it meets a block
        # boundary; such a file is read again with the slower, exact chunking.
        for newlines_in_values in (False, True):
            parse_options = pa_csv.ParseOptions(
                delimiter=self.header.delimiter,
                newlines_in_values=newlines_in_values,
            )
            progress, self.progress = self.progress, None  # a second pass is not shown again
            f.seek(self.header.offset)
            # Not closed here: a thread of pyarrow's may still hold it after a
            # failed read, and closes it when it lets go.
            body = native_file(f, self.path, self.name)
            try:
                with _watched(body, self.size, progress):
                    table = pa_csv.read_csv(
                        body,
                        read_options=read_options,
                        parse_options=parse_options,
                        convert_options=convert_options,
                    )
            except pa.ArrowInvalid as exc:
                message = str(exc)
                if "Empty CSV file" in message:
                    return pa.table({c: pa.array([], type=t) for c, t in types.items()})
                if "conversion error to double" in message:
                    raise
                if "invalid UTF8" in message:
                    raise SourceError(f"{self.name}: not a UTF-8 text file (invalid UTF-8 data)") from None
                if not newlines_in_values:
                    continue
                if "CSV parse error: Expected" in message:
                    # A row of another width than the header's: Python's csv
                    # module finds its line (pyarrow's own account of the row
                    # cannot be had for a row that is not UTF-8).
                    raise _BadWidth() from None
                raise SourceError(f"{self.name}: not a readable CSV file ({message})") from None
            return table
        raise AssertionError("unreachable")

    def _read_checked(self, f: IO[bytes], types: dict[str, pa.DataType], expected: str) -> tuple[pa.Table, bool]:
        """As :meth:`_read`; on a refused number the value columns are read as text.

        Returns the table and whether its value columns are text.
        """
        try:
            try:
                return self._read(f, types), False
            except pa.ArrowInvalid:
                text_types = {c: (pa.string() if t == pa.float64() else t) for c, t in types.items()}
                return self._read(f, text_types), True
        except _BadWidth:
            self._raise_bad_width(expected)

    # -- the two layouts

    def wide(self, f: IO[bytes], wanted: list[str]) -> tuple[IntArray, Columns]:
        types, position = self._wide_types(wanted)
        fields = self.header.fields
        table, as_text = self._read_checked(f, types, "the header has")
        stamps = table.column("c0")
        named = {p: table.column(self.names[position[p]]) for p in wanted}
        del table
        if as_text:
            timestamps = self._timestamps(stamps, None, fields[0])
            return timestamps, NumpyColumns({p: self._text_values(named.pop(p), None, p) for p in wanted})
        # The columns are checked for missing readings while the time stamps are.
        with ThreadPoolExecutor(max(2, min(len(wanted), 8, os.cpu_count() or 1))) as pool:
            checked = pool.submit(self._timestamps, stamps, None, fields[0])
            columns = ArrowColumns(named, pool)
            return checked.result(), columns

    def wide_batches(self, f: IO[bytes], wanted: list[str], rows: int | None) -> Iterator[Table]:
        types, position = self._wide_types(wanted)
        label = self.header.fields[0]
        clock = ClockCarry()
        with ThreadPoolExecutor(max(2, min(len(wanted), 8, os.cpu_count() or 1))) as pool:
            for table, offset in self._segments(f, types, rows):
                stamps = table.column("c0")
                named = {p: table.column(self.names[position[p]]) for p in wanted}
                del table
                checked = pool.submit(self._timestamps, stamps, None, label, None, offset, clock)
                columns = ArrowColumns(named, pool)
                yield Table(checked.result(), columns)

    def long_batches(self, f: IO[bytes], wanted: list[str], rows: int | None) -> Iterator[Table]:
        text = pa.dictionary(pa.int32(), pa.string())
        types = {"c0": text, "c1": text, "c2": pa.float64()}
        pivoted = LongPivot(wanted)
        clock = ClockCarry()
        for table, offset in self._segments(f, types, rows):
            codes = point_codes(table.column("c1"), wanted)
            keep = None if codes.min(initial=0) >= 0 else codes >= 0
            if keep is not None:
                codes = codes[keep]
            timestamps = self._timestamps(table.column("c0"), keep, "timestamp", codes, offset, clock)
            values = _float_values(table.column("c2"))
            del table
            if keep is not None:
                values = values[keep]
            wide = pivoted.feed(timestamps, codes, values)
            if wide is not None:
                yield wide
        last = pivoted.finish()
        if last is not None:
            yield last

    def _segments(self, f: IO[bytes], types: dict[str, pa.DataType], rows: int | None) -> Iterator[
            tuple[pa.Table, int]]:
        """The body's columns ``types`` in pieces of whole lines, each with the
        number of body rows before it. Each piece is read by pyarrow's
        threaded reader; a piece that a quoted line break would split, or
        any other failure, raises what pyarrow raises."""
        h = self.header
        read_options, convert_options = self._options(types)
        parse_options = pa_csv.ParseOptions(delimiter=h.delimiter, newlines_in_values=False)
        span = BATCH_BYTES if rows is None else max(1, int(rows * _line_bytes(f, h.offset)))
        f.seek(h.offset)
        body = native_file(f, self.path, self.name)

        first, limit = self.span

        def read(at: int) -> tuple[pa.Table | None, int]:
            # pyarrow's reader may abort the process when it meets an address-space
            # limit, so a piece that would is refused before it is read.
            headroom.check(functools.partial(headroom.csv_read_need, f, at, min(limit, at + 2 * span),
                                             h.delimiter.encode(), types, at == first), f"reading {self.name}")
            piece = _piece(body, at, span, limit)
            if not len(piece):
                return None, limit
            try:
                return pa_csv.read_csv(pa.BufferReader(piece), read_options=read_options,
                                       parse_options=parse_options, convert_options=convert_options), at + len(piece)
            except pa.ArrowInvalid as exc:
                if "Empty CSV file" in str(exc):
                    return None, at + len(piece)
                raise

        done = 0
        try:
            # The next piece is read while this one is cleaned.
            with _watched(body, self.size, self.progress), ThreadPoolExecutor(1) as ahead:
                pending: Future[tuple[pa.Table | None, int]] | None = ahead.submit(read, first)
                while pending is not None:
                    table, end = pending.result()
                    pending = ahead.submit(read, end) if end < limit else None
                    if table is not None and table.num_rows:
                        yield table, done
                        done += table.num_rows
                    del table
        finally:
            body.close()

    def _wide_types(self, wanted: list[str]) -> tuple[dict[str, pa.DataType], dict[str, int]]:
        """The columns a wide export's body is read for, and each point's column."""
        fields = self.header.fields
        if self.width < 2:
            shown = fields[0] if fields else ""
            shown = repr(shown if len(shown) <= 60 else shown[:57] + "...")
            how = "the delimiter named" if self.header.named else "told from the header: ',' or ';'"
            raise SourceError(
                f"{self.name}: the header {shown} is one field at the delimiter {self.header.delimiter!r} "
                f"({how}); it must name a timestamp column and point columns (or be 'timestamp,point,value'): "
                "if its fields are separated by another character, name it "
                "(Train_Data.csv_delimiter in the record, --delimiter for smote-job)"
            )
        position: dict[str, int] = {}
        for i, point in enumerate(fields[1:], start=1):
            if point in position and point in wanted:
                raise SourceError(f"{self.name}: the header names point {point!r} twice")
            position.setdefault(point, i)
        missing = [p for p in wanted if p not in position]
        if missing:
            raise MissingPointsError(self.name, missing, self._header_hint(missing))
        types: dict[str, pa.DataType] = {"c0": pa.string()}
        for p in wanted:
            types[self.names[position[p]]] = pa.float64()
        return types, position

    def _header_hint(self, missing: list[str]) -> str:
        """How the header was read, for a message on missing points."""
        h = self.header
        layout = (
            f"read as a wide export (the header on line {h.lines}, delimiter {h.delimiter!r}, "
            f"time stamps in {h.fields[0]!r}) with {counted(len(h.fields) - 1, 'point column')}"
        )
        hint = missing_hint(layout, h.fields[1:], missing, h.fields)
        if h.lines == 1:
            below = self._next_record()
            if below is not None and any(p in below[1:] for p in missing):
                hint += "; the next line names them: a description line above the header must be removed"
        return hint

    def _next_record(self) -> list[str] | None:
        with self._records() as reader:
            try:
                return next(reader, None)
            except csv.Error:
                return None

    def long(self, f: IO[bytes], wanted: list[str]) -> tuple[IntArray, IntArray, FloatArray]:
        text = pa.dictionary(pa.int32(), pa.string())
        types = {"c0": text, "c1": text, "c2": pa.float64()}
        table, as_text = self._read_checked(f, types, "'timestamp,point,value' has")
        codes = point_codes(table.column("c1"), wanted)
        # Mostly every line is of a wanted point: then nothing is gathered.
        keep = None if codes.min(initial=0) >= 0 else codes >= 0
        if keep is not None:
            codes = codes[keep]
        seen = np.zeros(len(wanted), dtype=bool)
        seen[codes] = True
        missing = [p for p, s in zip(wanted, seen, strict=True) if not s]
        if missing:
            held = pc.unique(pa.chunked_array([c.dictionary for c in table.column("c1").chunks], pa.string()))
            names = held.slice(0, _HINT_NAMES).to_pylist()
            layout = f"read as a long export ({','.join(self.header.fields)}) with {counted(len(held), 'point')}"
            raise MissingPointsError(self.name, missing, missing_hint(layout, names, missing))
        timestamps = self._timestamps(table.column("c0"), keep, "timestamp", codes)
        value = table.column("c2")
        if as_text:
            return timestamps, codes, self._text_values(value, keep, "value")
        values = _float_values(value)
        return timestamps, codes, values if keep is None else values[keep]

    # -- conversions

    def _timestamps(
        self, column: pa.ChunkedArray, keep: npt.NDArray[np.bool_] | None, label: str, keys: IntArray | None = None,
        offset: int = 0, clock: ClockCarry | None = None,
    ) -> IntArray:
        """The time axis of the rows ``keep`` (all if None), as
        :func:`~get_data.stamps.instants` makes it; ``keys`` are the rows' points (long layout).
        The rows are a batch's, ``offset`` body rows into the file, after the
        batches whose time stamps left ``clock``."""
        rows = None if keep is None else np.flatnonzero(keep)

        def where(i: int) -> str:
            return self._where(offset + (i if rows is None else int(rows[i])), label)

        texts: pa.Array | pa.ChunkedArray = column
        at = rows
        if pa.types.is_dictionary(column.type):
            # Each block's distinct texts are parsed once, then looked up per
            # line; an empty cell looks up a blank text, which is refused.
            chunks = column.chunks
            texts = pa.concat_arrays([c.dictionary for c in chunks] + [pa.array([""], pa.string())])
            start = np.cumsum([0] + [len(c.dictionary) for c in chunks])
            ms, form_ok, valid, zoned = stamps_of(texts, self.time_format)
            if form_ok[:-1].all() and valid.all() and not column.null_count:
                # Every text is good: only the milliseconds are looked up.
                line_ms = looked_up(chunks, ms, start, keep)
                line_zoned = np.zeros(line_ms.shape[0], dtype=bool)
                if zoned.any():
                    line_zoned = looked_up(chunks, zoned.astype(np.int64), start, keep).astype(bool)

                def entry_text(i: int) -> str:
                    return _entry_text(chunks, texts, i if rows is None else int(rows[i]))

                return instants(line_ms, line_zoned, self.timezone, where, entry_text, keys, clock)
            parts = []
            for chunk, first in zip(chunks, start, strict=False):
                index = np.asarray(pc.fill_null(chunk.indices, -1).to_numpy(), dtype=np.int64)
                parts.append(np.where(index < 0, len(texts) - 1, index + first))
            entry = np.concatenate(parts or [np.empty(0, np.int64)])
            at = entry if rows is None else entry[rows]
        else:
            ms, form_ok, valid, zoned = stamps_of(texts, self.time_format)
        if at is not None:
            ms, form_ok, valid, zoned = ms[at], form_ok[at], valid[at], zoned[at]

        def text_of(i: int) -> str:
            return str(texts[i if at is None else int(at[i])].as_py() or "").strip()

        for ok, problem in ((form_ok, form_problem(self.time_format)), (valid, "not a valid date and time")):
            bad = np.flatnonzero(~ok)
            if bad.size:
                raise SourceError(f"{where(int(bad[0]))}: {problem}: {text_of(int(bad[0]))!r}")
        return instants(ms, zoned, self.timezone, where, text_of, keys, clock)

    def _text_values(self, column: pa.ChunkedArray, keep: npt.NDArray[np.bool_] | None, label: str) -> FloatArray:
        """Float readings of a text column; blank cells, nan and infinities are missing."""
        if keep is not None:
            column = column.filter(pa.array(keep))
        values = np.empty(len(column), dtype=np.float64)
        start = 0
        for chunk in column.chunks:
            converted, bad = _floats_of(chunk, self.header.decimal)
            if bad is not None:
                row = start + bad
                if keep is not None:
                    row = int(np.flatnonzero(keep)[row])
                text = chunk[bad].as_py()
                hint = ""
                if self.header.decimal == "." and _COMMA_NUMBER.fullmatch(text or ""):
                    how = "named" if self.header.decimal_named else "told from the first lines"
                    hint = (f" (the decimal mark is '.', {how}; for a decimal comma name it: "
                            "--decimal , for smote-job, Train_Data.decimal in the record)")
                raise SourceError(f"{self._where(row, label)}: not a number: {text!r}{hint}")
            values[start : start + len(chunk)] = converted
            start += len(chunk)
        return values


    # -- places in the file

    @contextlib.contextmanager
    def _records(self) -> Iterator[Any]:
        """Python's ``csv`` reader over the body (for the line numbers of errors)."""
        with open(self.path, "rb") as f:
            f.seek(self.header.offset)
            text = io.TextIOWrapper(f, encoding="utf-8", errors="replace", newline="")
            yield csv.reader(text, delimiter=self.header.delimiter)

    def _line_of(self, row: int) -> int:
        """The line (1-based, of the file) on which body row ``row`` ends."""
        with self._records() as reader:
            count = -1
            try:
                for record in reader:
                    if record:  # pyarrow skips empty lines, so they hold no row
                        count += 1
                        if count == row:
                            break
            except csv.Error as exc:  # a field past the csv module's limit
                raise SourceError(f"{self.name}: not a readable CSV file ({exc})") from None
            return int(self.header.lines + reader.line_num)

    def _where(self, row: int, label: str) -> str:
        return f"{self.name}, line {self._line_of(row)}, column {label!r}"

    def _raise_bad_width(self, expected: str) -> NoReturn:
        with self._records() as reader:
            try:
                for record in reader:
                    if record and len(record) != self.width:
                        line = self.header.lines + reader.line_num
                        raise SourceError(
                            f"{self.name}, line {line}: {len(record)} fields where {expected} {self.width}"
                        )
            except csv.Error as exc:
                raise SourceError(f"{self.name}: not a readable CSV file ({exc})") from None
        raise SourceError(f"{self.name}: not a readable CSV file (rows of another width than the header's)")


# ---------------------------------------------------------------- vectorized conversions


def _line_bytes(f: IO[bytes], offset: int) -> float:
    """The mean length of the body's first lines (``f`` is left where it was)."""
    where = f.tell()
    try:
        f.seek(offset)
        sample = f.read(1 << 16)
    finally:
        f.seek(where)
    return max(1.0, len(sample) / max(1, sample.count(b"\n")))


def _piece(body: pa.NativeFile, at: int, span: int, size: int) -> pa.Buffer:
    """The whole lines of ``body`` from byte ``at``: about ``span`` bytes, more
    when a line is longer (all the rest up to byte ``size``)."""
    while True:
        body.seek(at)
        buffer = body.read_buffer(min(span, size - at))
        if at + len(buffer) >= size or not len(buffer):
            return buffer
        end = _after_last_newline(buffer)
        if end:
            return buffer.slice(0, end) if end < len(buffer) else buffer
        span *= 2


def _after_last_newline(buffer: pa.Buffer) -> int:
    """The offset after the last line break of ``buffer`` (0: none), looked for from its end."""
    view = memoryview(buffer)
    end, window = len(view), 1 << 16
    while end > 0:
        start = max(0, end - window)
        found = view[start:end].tobytes().rfind(b"\n")
        if found >= 0:
            return start + found + 1
        end, window = start, window * 2
    return 0


def _entry_text(chunks: Sequence[pa.DictionaryArray], texts: pa.Array, line: int) -> str:
    """The text of line ``line`` of dictionary ``chunks`` (their dictionaries one
    after another in ``texts``)."""
    first = 0
    for chunk in chunks:
        if line < len(chunk):
            return str(texts[first + chunk.indices[line].as_py()].as_py() or "").strip()
        line -= len(chunk)
        first += len(chunk.dictionary)
    raise IndexError(line)


def _floats_of(texts: pa.Array, decimal: str) -> tuple[FloatArray, int | None]:
    """Float readings of texts, or the index of the first one that is not a number."""
    trimmed = pc.utf8_trim_whitespace(pc.fill_null(texts, ""))
    blank = pc.equal(pc.utf8_length(trimmed), 0)
    if decimal == ",":
        # The float parser takes only "." : a "." in the text is refused,
        # as pyarrow's reader refuses it with a decimal comma.
        dotted = pc.match_substring(trimmed, ".")
        trimmed = pc.if_else(dotted, "not a number", pc.replace_substring(trimmed, ",", "."))
    prepared = pc.if_else(blank, "nan", trimmed)
    try:
        floats = pc.cast(prepared, pa.float64())
    except pa.ArrowInvalid:
        return np.empty(0), _first_failure(prepared, lambda a: pc.cast(a, pa.float64()))
    values = np.array(floats.to_numpy(zero_copy_only=False), dtype=np.float64)
    values[~np.isfinite(values)] = np.nan
    return values, None


def _float_values(column: pa.ChunkedArray) -> FloatArray:
    """A float64 column as numpy; empty cells (null), nan and infinities as NaN."""
    if not len(column):
        return np.empty(0)
    values = column.to_numpy()
    if not values.flags.writeable:
        values = values.copy()
    values[~np.isfinite(values)] = np.nan
    return cast(FloatArray, values)


def _first_failure(array: pa.Array, convert: Callable[[pa.Array], object]) -> int:
    """Index of the first element that ``convert`` refuses (one is known to fail)."""
    lo, hi = 0, len(array)
    while hi - lo > 1:
        mid = (lo + hi) // 2
        try:
            convert(array.slice(lo, mid - lo))
        except pa.ArrowInvalid:
            hi = mid
        else:
            lo = mid
    return lo
