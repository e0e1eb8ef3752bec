"""The database reader: a table of PostgreSQL or SQLite read through ADBC.

:class:`DatabaseSource` asks the database for what the job needs and no
more: the time column and the job's points (a ``point IN (...)`` bound on a
long table, the points' columns of a wide one), each time range as a bound on
the time column, ordered by time, so that an index on the time column (and
the point column) does the work. The statements and the connection are
:mod:`get_data.sql`'s. The rows arrive as Arrow columns
and take the path of the Parquet reader's: a long table is pivoted, a wide
one's columns stay in Arrow memory (:class:`~get_data.arrow_columns.ArrowColumns`).

Time: a ``timestamp`` column holds wall-clock times and a ``timestamptz``
column instants. With a zone (``Train_Data.timezone``) the reader hands over
instants (UTC milliseconds): a ``timestamptz`` column as it is, a
``timestamp`` column taken in that zone; without one, wall-clock times: a
``timestamptz`` column in UTC. SQLite has no time type: its time column
holds texts of the export form ``YYYY-MM-DD HH:MM:SS[.fff]``.
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.compute as pc

from . import sql
from .arrow_columns import ArrowColumns
from .clock import instant_ranges, local_instants
from .errors import DataError, MissingPointsError, SourceError
from .formats import TIMESTAMP_FORM, LongPivot, ReadOptions, Table, Unstreamable, missing_hint, pivot
from .stamps import ClockCarry
from .uri import DatabaseURI

__all__ = ["DatabaseSource"]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]

_MS = 1000


def _is_text(t: pa.DataType) -> bool:
    return bool(pa.types.is_string(t) or pa.types.is_large_string(t))


def _text_seconds(ms: int) -> str:
    """A bound on an SQLite text time column: its whole second, in the export form."""
    return str(np.datetime64(ms // _MS * _MS, "ms").astype("datetime64[s]")).replace("T", " ")


class DatabaseSource:
    """A table (or view) of a database, long or wide (see the module), read
    as ``options`` say (:class:`~get_data.formats.ReadOptions`; its
    ``timezone`` is the record's zone).

    ``ranges`` are the record's inclusive time ranges (milliseconds, as
    written; None: every row): only their rows are asked for.
    """

    def __init__(self, uri: DatabaseURI, options: ReadOptions | None = None, *,
                 ranges: list[tuple[int, int]] | None = None) -> None:
        self.uri = uri
        self.name = uri.name
        self.options = options or ReadOptions()
        if not isinstance(self.options, ReadOptions):
            raise TypeError(f"options must be ReadOptions, not {type(self.options).__name__}")
        self.ranges = ranges

    @property
    def timezone(self) -> str | None:
        return self.options.timezone

    def _fail(self, problem: str) -> SourceError:
        return SourceError(self.uri.hide(f"{self.name}: {problem}"))

    def _run(self, connection: Any, text: str, params: list[object]) -> pa.Table:
        return sql.run(self.uri, connection, text, self._parameters(params) if params else None)

    def _parameters(self, params: list[object]) -> pa.RecordBatch:
        arrays = []
        for value in params:
            if isinstance(value, pa.Scalar):
                arrays.append(pa.array([value.as_py()], value.type))
            else:
                arrays.append(pa.array([value], pa.string()))
        return pa.record_batch(arrays, names=[f"p{i}" for i in range(len(arrays))])

    def read(self, points: Sequence[str]) -> Table:
        table = self._read_settled(points)
        if self.options.progress is not None:
            self.options.progress(100.0)
        return table

    def _read_settled(self, points: Sequence[str]) -> Table:
        uri = self.uri
        if uri.kind == "sqlite":
            assert uri.path is not None
            try:
                before = sql.sqlite_state(uri.path)
            except OSError:
                before = None  # connect() tells what is wrong with the file
            if before is not None:
                try:
                    table = self._read(points, immutable=True)
                except SourceError:
                    if sql.sqlite_settled(uri.path, before):
                        raise
                else:
                    if sql.sqlite_settled(uri.path, before):
                        return table
                # A writer opened the file meanwhile: read it as a live database.
        return self._read(points, immutable=False)

    def _read(self, points: Sequence[str], immutable: bool) -> Table:
        wanted = list(points)
        with sql.connect(self.uri, immutable=immutable) as connection:
            time, point, value, layout, text, params = self._query(connection, wanted)
            table = self._run(connection, text, params)
            if len(table) == 0:
                if layout == "long":
                    self._check_points(connection, point, wanted, set())
                raise self._fail(self._nothing(connection, time))
            if layout == "long":
                codes = self._codes(table.column(point), point, wanted)
                counts = np.bincount(codes[codes >= 0], minlength=len(wanted))
                self._check_points(connection, point, wanted, set(np.flatnonzero(counts).tolist()))
        if layout == "long":
            keep = codes >= 0
            stamps = self._timestamps(table.column(time), time, codes)
            return pivot(stamps[keep], codes[keep], self._values(table.column(value), value)[keep], wanted)
        stamps = self._timestamps(table.column(time), time)
        return Table(stamps, ArrowColumns({p: self._floats(table.column(p), p) for p in wanted}))

    def batches(self, points: Sequence[str], rows: int | None = None) -> Iterator[Table]:
        """The rows as :meth:`read` gives them, in the record batches the
        driver fetches (of about ``rows`` rows; None: the driver's own size), in time order; a long
        table's rows of one time stamp come in one batch. Raises Unstreamable
        where only the whole read gives its answer (no rows, a point missing,
        an error, an SQLite file written to meanwhile)."""
        wanted = list(points)
        uri = self.uri
        before = None
        if uri.kind == "sqlite":
            assert uri.path is not None
            try:
                before = sql.sqlite_state(uri.path)
            except OSError:
                before = None
            if before is None:
                raise Unstreamable()
        try:
            with sql.connect(uri, immutable=before is not None) as connection:
                time, point, value, layout, text, params = self._query(connection, wanted)
                with sql.stream(uri, connection, text, self._parameters(params) if params else None, rows) as reader:
                    parts = (pa.Table.from_batches([b]) for b in reader)
                    if layout == "long":
                        yield from self._long_batches(parts, time, point, value, wanted)
                    else:
                        clock, any_rows = ClockCarry(), False
                        for table in parts:
                            if len(table):
                                any_rows = True
                                stamps = self._timestamps(table.column(time), time, clock=clock)
                                yield Table(stamps, ArrowColumns({p: self._floats(table.column(p), p) for p in wanted}))
                        if not any_rows:
                            raise Unstreamable()  # the whole read says what the table holds
        except (DataError, pa.ArrowException, OSError) as exc:
            raise Unstreamable() from exc
        if before is not None and not sql.sqlite_settled(uri.path or "", before):
            raise Unstreamable()
        if self.options.progress is not None:
            self.options.progress(100.0)

    def cuts(self, points: Sequence[str], n: int) -> list[object] | None:
        """At most ``n - 1`` time values, in the time column's own type, that
        cut the table into ``n`` pieces of the time axis of about equal time
        inside the record's ranges (:meth:`piece`: each row in exactly one),
        on whole seconds, so that one time stamp never lies either side of a
        cut; None where the table is read whole: wall-clock times read in the
        record's zone (a repeated autumn hour may straddle a cut), a time
        column of another type, an empty table, or any error (the whole read
        reports it)."""
        uri = self.uri
        if n < 2:
            return None
        try:
            immutable = uri.kind == "sqlite" and sql.sqlite_state(uri.path or "") is not None
            with sql.connect(uri, immutable=immutable) as connection:
                time = self._query(connection, list(points))[0]
                ends = self._run(connection, sql.time_span(uri, time), [])
        except (DataError, pa.ArrowException, OSError):
            return None
        kind = ends.schema.field(0).type
        first, last = ends.column(0)[0], ends.column(1)[0]
        if not (first.is_valid and last.is_valid):
            return None
        if pa.types.is_timestamp(kind):
            if kind.tz is None and self.timezone is not None:
                return None
            bound = pa.timestamp("ms", tz="UTC" if kind.tz is not None else None)
            lo, hi = (int(pc.cast(v, bound, safe=False).cast(pa.int64()).as_py()) for v in (first, last))
        elif uri.kind == "sqlite" and _is_text(kind) and self.timezone is None:
            texts = first.as_py(), last.as_py()
            separator = "T" if texts[0][10:11] == "T" else " "
            try:
                lo, hi = (int(np.datetime64(t[:19].replace("T", " "), "ms").astype(np.int64)) for t in texts)
            except ValueError:
                return None
        else:
            return None
        spans = [(lo, hi)] if self.ranges is None else \
            [(max(a, lo), min(b, hi)) for a, b in self.ranges if max(a, lo) <= min(b, hi)]
        total = sum(b - a for a, b in spans)
        at: list[int] = []
        for i in range(1, n):
            left = total * i // n
            for a, b in spans:
                if left <= b - a:
                    # Whole seconds, after the first stamp: no piece begins before the table.
                    cut = (a + left) // _MS * _MS
                    if cut > lo and (not at or cut > at[-1]):
                        at.append(cut)
                    break
                left -= b - a
        if not at:
            return None
        if pa.types.is_timestamp(kind):
            return [pa.scalar(c, bound) for c in at]
        return [_text_seconds(c).replace(" ", separator) for c in at]

    def piece(self, points: Sequence[str], since: object, until: object
              ) -> tuple[list[Table], list[bool] | None, int]:
        """The rows of one piece of the time axis (``since <= time < until``,
        an end of None open; :meth:`cuts` gives the ends): its table (none
        for a piece without rows), for a long table which of ``points`` it
        holds, and the rows it read. What is about the whole table (no rows
        at all, a point missing) is for the caller to judge from every
        piece. Raises Unstreamable where only the whole read gives the
        table's answer (an error, an SQLite file written to meanwhile)."""
        wanted = list(points)
        uri = self.uri
        before = None
        if uri.kind == "sqlite":
            try:
                before = sql.sqlite_state(uri.path or "")
            except OSError:
                before = None
            if before is None:
                raise Unstreamable()
        tables: list[Table] = []
        held: list[bool] | None = None
        try:
            with sql.connect(uri, immutable=before is not None) as connection:
                time, point, value, layout, text, params = self._query(connection, wanted, (since, until))
                table = self._run(connection, text, params)
            rows = len(table)
            if not rows:  # SQLite types the columns of no row by guess: nothing to check
                held = [False] * len(wanted) if layout == "long" else None
            elif layout == "long":
                codes = self._codes(table.column(point), point, wanted)
                keep = codes >= 0
                stamps = self._timestamps(table.column(time), time, codes)[keep]
                values = self._values(table.column(value), value)[keep]
                seen = np.bincount(codes[keep], minlength=len(wanted)) > 0
                tables = [pivot(stamps, codes[keep], values, wanted)] if stamps.shape[0] else []
                held = seen.tolist()
            else:
                stamps = self._timestamps(table.column(time), time)
                tables = [Table(stamps, ArrowColumns({p: self._floats(table.column(p), p) for p in wanted}))]
        except (DataError, pa.ArrowException, OSError) as exc:
            raise Unstreamable() from exc
        if before is not None and not sql.sqlite_settled(uri.path or "", before):
            raise Unstreamable()
        return tables, held, rows

    def _long_batches(self, parts: Iterator[pa.Table], time: str, point: str, value: str,
                      wanted: list[str]) -> Iterator[Table]:
        pivoted = LongPivot(wanted)
        clock = ClockCarry()
        for table in parts:
            if not len(table):
                continue
            codes = self._codes(table.column(point), point, wanted)
            keep = codes >= 0
            stamps = self._timestamps(table.column(time), time, codes, clock)[keep]
            values = self._values(table.column(value), value)[keep]
            wide = pivoted.feed(stamps, codes[keep], values)
            if wide is not None:
                yield wide
        last = pivoted.finish()
        if last is not None:
            yield last

    def _query(self, connection: Any, wanted: list[str], piece: tuple[object, object] | None = None
               ) -> tuple[str, str, str, str, str, list[object]]:
        """The time, point and value columns, the layout, and the statement
        (with its parameters) that asks for the job's rows (those of one
        piece of the time axis, with ``piece``)."""
        uri = self.uri
        probe = self._run(connection, sql.probe(uri), [])
        names = list(probe.schema.names)
        time = self._time_column(names)
        point = uri.point or sql.POINT_COLUMN
        value = uri.value or sql.VALUE_COLUMN
        layout = uri.layout or ("long" if point in names and value in names else "wide")
        if layout == "long":
            for role, column in (("point", point), ("value", value)):
                if column not in names:
                    raise self._fail(f"has no {role} column {column!r} (name it with ?{role}=COLUMN); "
                                     f"its columns: {', '.join(names)}")
            columns = [point, value]
        else:
            others = [n for n in names if n != time]
            missing = [p for p in wanted if p not in others]
            if missing:
                layout_read = f"read as a wide table (time column {time!r}) with {len(others)} point columns"
                raise MissingPointsError(self.name, missing, missing_hint(layout_read, others, missing, names))
            columns = wanted
        zoned = pa.types.is_timestamp(probe.schema.field(time).type) and \
            probe.schema.field(time).type.tz is not None
        separator = " "
        if uri.kind == "sqlite" and self.ranges is not None:
            first = self._run(connection, sql.first_time(uri, time), []).column(0).to_pylist()
            if first and isinstance(first[0], str) and first[0][10:11] == "T":
                separator = "T"
        bounds, exclusive = self._bounds(zoned, separator)
        text, params = sql.select(uri, time, columns, point if layout == "long" else None, wanted,
                                  bounds, exclusive, piece=piece)
        return time, point, value, layout, text, params

    def _time_column(self, names: list[str]) -> str:
        if self.uri.time is not None:
            if self.uri.time not in names:
                raise self._fail(f"has no time column {self.uri.time!r}; its columns: {', '.join(names)}")
            return self.uri.time
        for candidate in sql.TIME_COLUMNS:
            if candidate in names:
                return candidate
        raise self._fail(f"has no time column {' or '.join(map(repr, sql.TIME_COLUMNS))} (name it with ?time=COLUMN); "
                         f"its columns: {', '.join(names)}")

    def _bounds(self, zoned: bool, separator: str = " ") -> tuple[list[tuple[object, object]] | None, bool]:
        """The time bounds to send, and whether their ends are excluded."""
        if self.ranges is None:
            return None, False
        ranges = self.ranges
        if zoned and self.timezone is not None:
            ranges = [(a, b) for a, b in instant_ranges(ranges, self.timezone) if a <= b]
        if self.uri.kind == "sqlite":
            # Texts compare as texts: whole seconds, the end's second taken in
            # whole, written with the table's separator between date and time
            # (a blank sorts before "T"); the cleaning then cuts at the exact ends.
            texts: list[tuple[object, object]] = []
            for a, b in ranges:
                low, high = _text_seconds(a), _text_seconds(b // _MS * _MS + _MS)
                texts.append((low.replace(" ", separator), high.replace(" ", separator)))
            return texts, True
        kind = pa.timestamp("ms", tz="UTC") if zoned else pa.timestamp("ms")
        return [(pa.scalar(a, kind), pa.scalar(b, kind)) for a, b in ranges], False

    def _nothing(self, connection: Any, time: str) -> str:
        if self.ranges is None:
            return f"table {self.uri.table!r} holds no rows of the job's points"
        shown = "; ".join(
            f"{np.datetime64(a, 'ms')} to {np.datetime64(b, 'ms')}".replace("T", " ") for a, b in self.ranges
        )
        # What the table does hold (cheap with an index on the time column).
        ends = self._run(connection, sql.time_span(self.uri, time), []).to_pylist()[0]
        first, last = ends.values()
        held = "the table is empty" if first is None else f"the table's rows run from {first} to {last}"
        return f"no rows of the job's points lie in the time ranges ({shown}); {held}"

    def _check_points(self, connection: Any, point: str, wanted: list[str], seen: set[int]) -> None:
        """Refuse the points that the table lacks altogether (not only in the ranges)."""
        absent = [p for i, p in enumerate(wanted) if i not in seen]
        if not absent:
            return
        text, params = sql.select(self.uri, point, [], point, absent, None, distinct=True)
        found = set(self._run(connection, text, params).column(0).to_pylist())
        missing = [p for p in absent if p not in found]
        if missing:
            raise MissingPointsError(self.name, missing)

    def _codes(self, column: pa.ChunkedArray, name: str, wanted: list[str]) -> IntArray:
        if pa.types.is_dictionary(column.type):
            column = column.cast(column.type.value_type)
        if not _is_text(column.type):
            raise self._fail(f"column {name!r} must hold text, not {column.type}")
        codes = pc.index_in(column, value_set=pa.array(wanted, type=column.type))
        return np.asarray(pc.fill_null(codes, -1).to_numpy(zero_copy_only=False), dtype=np.int64)

    def _timestamps(self, column: pa.ChunkedArray, name: str, keys: IntArray | None = None,
                    clock: ClockCarry | None = None) -> IntArray:
        """The time column in milliseconds: instants with a zone named, else
        wall-clock times; ``keys`` tell apart the series of a long table;
        ``clock`` holds what the batches before left."""
        if column.null_count:
            raise self._fail(f"column {name!r} has empty timestamps")
        run: IntArray | None = None
        if _is_text(column.type) and self.uri.kind == "sqlite":
            column, run = self._text_times(column, name)
        if not pa.types.is_timestamp(column.type):
            wanted = "timestamp or timestamptz" if self.uri.kind == "postgresql" else "text 'YYYY-MM-DD HH:MM:SS'"
            raise self._fail(f"column {name!r} must hold timestamps ({wanted}), not {column.type}")
        as_ms = pc.cast(column, pa.timestamp("ms", tz=column.type.tz), safe=False)
        stamps = np.asarray(as_ms.cast(pa.int64()).to_numpy(), dtype=np.int64)
        if run is not None:
            stamps = stamps[run]
        if column.type.tz is None and self.timezone is not None:
            # Wall-clock times of the record's zone, as an export's local time
            # stamps are read: in a repeated hour the order of the rows (of
            # one point) tells the passes apart.
            wall = stamps
            if clock is not None:
                stamps, skipped = clock.local_instants(wall, self.timezone, keys, None)
            else:
                stamps, skipped = local_instants(wall, self.timezone, keys)
            if skipped.size:
                shown = str(np.datetime64(int(wall[skipped[0]]), "ms")).replace("T", " ")
                raise self._fail(f"column {name!r}: not a time in {self.timezone}, whose clocks skip that hour: "
                                 f"{shown!r}")
        return stamps

    def _text_times(self, column: pa.ChunkedArray, name: str) -> tuple[pa.Array, IntArray]:
        """Texts of the export form as timestamps: those of each run of equal
        texts, and the run of each row. The rows come in time order, so a
        long table's rows of one time stamp (one per point) are one run, and
        each text is checked and converted once."""
        flat = column.combine_chunks()
        n = len(flat)
        change = np.ones(n, dtype=bool)
        if n > 1:
            change[1:] = np.asarray(pc.not_equal(flat.slice(1), flat.slice(0, n - 1)).to_numpy(zero_copy_only=False))
        texts = pc.take(flat, pa.array(np.flatnonzero(change)))
        form = np.asarray(pc.match_substring_regex(texts, f"^{TIMESTAMP_FORM}$").to_numpy(zero_copy_only=False),
                          dtype=bool)
        if not form.all():
            bad = texts[int(np.flatnonzero(~form)[0])].as_py()
            raise self._fail(f"column {name!r} holds a text that is not a timestamp of the form "
                             f"YYYY-MM-DD HH:MM:SS: {bad!r}")
        try:
            stamps = pc.cast(texts, pa.timestamp("ms"))
        except pa.ArrowInvalid as exc:
            raise self._fail(f"column {name!r}: not a valid date and time ({sql.reason(exc)})") from None
        run = np.cumsum(change, dtype=np.int64)
        run -= 1
        return stamps, run

    def _floats(self, column: pa.ChunkedArray, name: str) -> pa.ChunkedArray:
        kind = column.type
        if isinstance(kind, pa.ExtensionType) and _is_text(kind.storage_type) and \
                getattr(kind, "type_name", "") == "numeric":
            column = pa.chunked_array([c.storage for c in column.chunks], kind.storage_type)
            try:
                return pc.cast(column, pa.float64())
            except pa.ArrowInvalid:  # NaN and infinities of numeric are written out
                return pa.chunked_array([pa.array([float(v) if v is not None else None
                                                   for v in column.to_pylist()], pa.float64())])
        if not (pa.types.is_floating(kind) or pa.types.is_integer(kind) or pa.types.is_null(kind)):
            raise self._fail(f"column {name!r} must hold numbers, not {kind}")
        return pc.cast(column, pa.float64(), safe=False)

    def _values(self, column: pa.ChunkedArray, name: str) -> FloatArray:
        values = np.array(self._floats(column, name).to_numpy(), dtype=np.float64)
        values[~np.isfinite(values)] = np.nan
        return values

