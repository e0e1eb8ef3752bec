"""The Parquet reader: exports read with pyarrow, wide or long.

:class:`ParquetSource` reads the columns a job needs and no others; a wide
export's value columns stay in pyarrow's memory as
:class:`~get_data.arrow_columns.ArrowColumns`. Time stamps are Arrow
timestamps or texts, read as :mod:`get_data.stamps` says;
values are floats or integers (integers beyond 2**53 become the nearest
float64, as the same digits in a CSV export do).
"""

from __future__ import annotations

import json
import os
from collections.abc import Iterator, Sequence

import numpy as np
import numpy.typing as npt
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq

from . import headroom
from .arrow_columns import ArrowColumns, point_codes
from .errors import DataError, MissingPointsError, SourceError
from .formats import (
    LONG_HEADER,
    LongPivot,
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

__all__ = ["ParquetSource"]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]

# How many of a long export's point names a message on missing points weighs.
_HINT_NAMES = 10_000
#: Rows of one batch, at most (a row group may be smaller).
BATCH_ROWS = 1 << 20


def _is_text(t: pa.DataType) -> bool:
    return bool(pa.types.is_string(t) or pa.types.is_large_string(t))


def _timestamp_field(schema: pa.Schema, wanted: Sequence[str]) -> int:
    """Which column of a wide Parquet export holds the timestamps.

    The first column, when it holds Arrow timestamps; else, among the columns
    of Arrow timestamps that are not points of the job (``wanted``), the index
    column that pandas records in the file's metadata (where
    ``DataFrame.to_parquet`` puts a time index: after the data columns), else
    the first of them; else the first column (text timestamps).
    """
    timed = [i for i, f in enumerate(schema) if pa.types.is_timestamp(f.type)]
    if not timed or timed[0] == 0:
        return 0
    timed = [i for i in timed if schema.names[i] not in wanted]
    if not timed:
        return 0
    try:
        pandas = json.loads((schema.metadata or {}).get(b"pandas", b"{}"))
        index = [c for c in pandas.get("index_columns", []) if isinstance(c, str)]
    except (ValueError, AttributeError):
        index = []
    in_index = [i for i in timed if schema.names[i] in index]
    return in_index[0] if len(in_index) == 1 else timed[0]


class ParquetSource:
    """A Parquet export, wide or long, read as ``options`` say
    (:class:`~get_data.formats.ReadOptions`; its ``csv_format`` is not looked at)."""

    def __init__(self, path: str | os.PathLike[str], options: ReadOptions | None = None) -> None:
        self.path = os.fspath(path)
        self.name = self.path
        self.options = options or ReadOptions()
        if not isinstance(self.options, ReadOptions):
            raise TypeError(f"options must be ReadOptions, not {type(self.options).__name__}")

    def _unreadable(self, exc: BaseException) -> SourceError:
        reason = (str(exc).strip().splitlines() or [type(exc).__name__])[0]
        return SourceError(f"{self.name}: not a readable Parquet file ({reason})")

    def read(self, points: Sequence[str]) -> Table:
        wanted = list(points)
        options = self.options
        with open_regular(self.path, self.name, options.what) as f:
            # Once the file is open, every error of pyarrow's is about its content.
            try:
                parquet = pq.ParquetFile(native_file(f, self.path, self.name))
                schema = parquet.schema_arrow
            except MemoryError:
                raise  # pyarrow's too: memory ran out, the file may be fine
            except (pa.ArrowException, OSError) as exc:
                raise self._unreadable(exc) from None

            def columns(names: list[str]) -> pa.Table:
                # A read that an address-space limit cannot hold is refused first.
                headroom.check(lambda: headroom.parquet_read_need(parquet.metadata, names), f"reading {self.name}")
                try:
                    table = parquet.read(columns=names, use_threads=True)
                except MemoryError:
                    raise
                except (pa.ArrowException, OSError) as exc:
                    raise self._unreadable(exc) from None
                if options.progress is not None:
                    options.progress(100.0)
                return table

            names = list(schema.names)
            lowered = {n.strip().lower(): n for n in names}
            if len(names) == 3 and set(lowered) == set(LONG_HEADER):
                ts_name, point_name, value_name = (lowered[k] for k in LONG_HEADER)
                table = columns([ts_name, point_name, value_name])
                codes = self._point_codes(table.column(point_name), point_name, wanted)
                keep = codes >= 0
                seen = set(np.unique(codes[keep]).tolist())
                missing = [p for i, p in enumerate(wanted) if i not in seen]
                if missing:
                    held = pc.unique(table.column(point_name).cast(pa.string()))
                    layout = f"read as a long export ({','.join(names)}) with {counted(len(held), 'point')}"
                    raise MissingPointsError(
                        self.name, missing, missing_hint(layout, held.slice(0, _HINT_NAMES).to_pylist(), missing)
                    )
                timestamps = self._timestamps(table.column(ts_name), ts_name, keep, codes[keep])
                values = self._values(table.column(value_name), value_name)[keep]
                return pivot(timestamps, codes[keep], values, wanted)
            if len(names) < 2:
                raise SourceError(f"{self.name}: needs a timestamp column and point columns")
            at = _timestamp_field(schema, wanted)
            ts_name = names[at]
            point_names = names[:at] + names[at + 1 :]
            if len(set(names)) != len(names):
                for p in wanted:
                    if point_names.count(p) > 1:
                        raise SourceError(f"{self.name}: names point {p!r} twice")
            missing = [p for p in wanted if p not in point_names]
            if missing:
                columns_found = counted(len(point_names), "point column")
                layout = f"read as a wide export (time stamps in {ts_name!r}) with {columns_found}"
                raise MissingPointsError(self.name, missing, missing_hint(layout, point_names, missing, names))
            table = columns([ts_name, *wanted])
        timestamps = self._timestamps(table.column(ts_name), ts_name)
        store = ArrowColumns({p: self._floats(table.column(p), p) for p in wanted})
        return Table(timestamps, store)

    def batches(self, points: Sequence[str], rows: int | None = None, *,
                row_groups: Sequence[int] | None = None) -> Iterator[Table]:
        """The export as :meth:`read` gives it, in batches of at most ``rows``
        rows (None: :data:`BATCH_ROWS`, or a row group) in file order; a long
        export's lines of one time stamp come in one batch. ``row_groups``:
        only those row groups (consecutive, rising) of a wide export. Raises
        Unstreamable for anything but a plain read (an error to report, rows
        out of time order)."""
        wanted = list(points)
        options = self.options
        with open_regular(self.path, self.name, options.what) as f:
            try:
                parquet = pq.ParquetFile(native_file(f, self.path, self.name))
                schema = parquet.schema_arrow
                names = list(schema.names)
                lowered = {n.strip().lower(): n for n in names}
                long = len(names) == 3 and set(lowered) == set(LONG_HEADER)
                if long and row_groups is not None:
                    raise Unstreamable()  # a cut between row groups may part the lines of one time stamp
                if long:
                    read = [lowered[k] for k in LONG_HEADER]
                else:
                    if len(names) < 2 or len(set(names)) != len(names):
                        raise Unstreamable()
                    ts_name = names[_timestamp_field(schema, wanted)]
                    if any(p not in names or p == ts_name for p in wanted):
                        raise Unstreamable()
                    read = [ts_name, *wanted]
                headroom.check(lambda: headroom.parquet_read_need(parquet.metadata, read, largest_group=True),
                               f"reading {self.name}")
                groups = None if row_groups is None else list(row_groups)
                stream = parquet.iter_batches(batch_size=rows or BATCH_ROWS, columns=read, use_threads=True,
                                              row_groups=groups)
                parts = (pa.Table.from_batches([b]) for b in stream)
                if long:
                    yield from self._long_batches(parts, read, wanted)
                else:
                    clock = ClockCarry()
                    # The rows before the first group read, for the row numbers of messages.
                    done = sum(parquet.metadata.row_group(g).num_rows for g in range(groups[0])) if groups else 0
                    for table in parts:
                        timestamps = self._timestamps(table.column(ts_name), ts_name, offset=done, clock=clock)
                        done += len(table)
                        yield Table(timestamps, ArrowColumns({p: self._floats(table.column(p), p) for p in wanted}))
                if options.progress is not None:
                    options.progress(100.0)
            except (DataError, pa.ArrowException, OSError) as exc:
                raise Unstreamable() from exc

    def _long_batches(self, parts: Iterator[pa.Table], read: list[str], wanted: list[str]) -> Iterator[Table]:
        ts_name, point_name, value_name = read
        pivoted = LongPivot(wanted)
        clock = ClockCarry()
        done = 0
        for table in parts:
            codes = self._point_codes(table.column(point_name), point_name, wanted)
            keep = codes >= 0
            timestamps = self._timestamps(table.column(ts_name), ts_name, keep, codes[keep], done, clock)
            values = self._values(table.column(value_name), value_name)[keep]
            done += len(table)
            wide = pivoted.feed(timestamps, codes[keep], values)
            if wide is not None:
                yield wide
        last = pivoted.finish()
        if last is not None:
            yield last

    def _point_codes(self, column: pa.ChunkedArray, name: str, wanted: list[str]) -> IntArray:
        if pa.types.is_dictionary(column.type) and _is_text(column.type.value_type):
            # A pandas category: each chunk's few texts are looked up once.
            return point_codes(column.cast(pa.dictionary(pa.int32(), pa.string())), wanted)
        if not _is_text(column.type):
            raise SourceError(f"{self.name}: column {name!r} must hold text, not {column.type}")
        codes = pc.index_in(column.cast(pa.string()), value_set=pa.array(wanted, type=pa.string()))
        return np.asarray(pc.fill_null(codes, -1).to_numpy(zero_copy_only=False), dtype=np.int64)

    def _timestamps(
        self, column: pa.ChunkedArray, name: str, keep: npt.NDArray[np.bool_] | None = None,
        keys: IntArray | None = None, offset: int = 0, clock: ClockCarry | None = None,
    ) -> IntArray:
        """The time axis of the rows ``keep`` (all if None), as
        :func:`~get_data.stamps.instants` makes it; ``keys`` are the rows' points (long layout).
        The rows are a batch's, ``offset`` rows into the file, after the
        batches whose time stamps left ``clock``."""
        if pa.types.is_dictionary(column.type):
            column = column.cast(column.type.value_type)
        if keep is not None:
            column = column.filter(pa.array(keep))
        if column.null_count:
            raise SourceError(f"{self.name}: column {name!r} has empty timestamps")
        rows = None if keep is None else np.flatnonzero(keep)

        def where(i: int) -> str:
            return f"{self.name}, row {offset + (i if rows is None else int(rows[i])) + 1}, column {name!r}"

        def text_of(i: int) -> str:
            return str(column[i].as_py()).strip()

        if pa.types.is_timestamp(column.type):
            if column.type.tz is not None and self.options.timezone is None:
                # The record's ranges are wall-clock times: a zoned column is
                # read only when the record names the zone they are meant in.
                raise SourceError(
                    f"{self.name}: column {name!r} holds timestamps in the time zone {column.type.tz}; "
                    "to read zoned time stamps, name the zone the record's ranges are meant in "
                    "(Train_Data.timezone), or convert them to the plant's zone and drop the zone "
                    "(pandas: .tz_convert(zone).tz_localize(None))"
                )
            as_ms = pc.cast(column, pa.timestamp("ms", column.type.tz), safe=False)
            ms = np.asarray(as_ms.cast(pa.int64()).to_numpy(), dtype=np.int64)
            zoned = np.full(ms.shape[0], column.type.tz is not None)
            return instants(ms, zoned, self.options.timezone, where, text_of, keys, clock)
        if _is_text(column.type):
            written = self.options.time_format
            ms, form_ok, valid, zoned = stamps_of(column.cast(pa.string()), written)
            for ok, problem in ((form_ok, form_problem(written)), (valid, "not a valid date and time")):
                bad = np.flatnonzero(~ok)
                if bad.size:
                    raise SourceError(f"{where(int(bad[0]))}: {problem}: {text_of(int(bad[0]))!r}")
            return instants(ms, zoned, self.options.timezone, where, text_of, keys, clock)
        raise SourceError(f"{self.name}: column {name!r} must hold timestamps, not {column.type}")

    def _floats(self, column: pa.ChunkedArray, name: str) -> pa.ChunkedArray:
        """The column as float64, still in pyarrow's memory."""
        if pa.types.is_dictionary(column.type):
            column = column.cast(column.type.value_type)
        if not (pa.types.is_floating(column.type) or pa.types.is_integer(column.type)):
            raise SourceError(f"{self.name}: column {name!r} must hold numbers, not {column.type}")
        # Integers beyond 2**53 become the nearest float64, as the same digits
        # in a CSV export do; smaller ones are exact.
        return pc.cast(column, pa.float64(), safe=False)

    def _values(self, column: pa.ChunkedArray, name: str) -> FloatArray:
        floats = self._floats(column, name)
        values = np.array(floats.to_numpy(), dtype=np.float64)
        values[~np.isfinite(values)] = np.nan
        return values
