"""Where the readings come from.

A source hands the cleaning stage a :class:`Table`: one timestamp per row and
one float64 column per requested point, NaN where a row has no reading of that
point. Everything that knows about file formats lives here; the cleaning stage
only ever sees tables. A new format needs a class with a ``name`` and a
``read(points)`` method (the :class:`Source` protocol) and an entry in
:data:`READERS`.

Exports come in two shapes, told apart by their header:

* long: exactly the three columns ``timestamp``, ``point``, ``value`` (any
  letter case, any order for Parquet, this order for CSV), one reading a line;
* wide: anything else; the first column holds the timestamps and every further
  column is named by a point identifier, exactly as the job record writes it.

Timestamps are written ``YYYY-MM-DD HH:MM:SS`` (optionally with a fraction of
a second, and with "T" allowed in place of the blank) and carry no time zone.
An empty cell, ``nan`` or an infinite value is a missing reading.

CSV exports are read by pyarrow's multi-threaded reader (see
:mod:`get_data.csv_reading`); the delimiter (``,`` or ``;``) is told from the
header line and, after a ``;``, a decimal comma from the first data lines,
unless the job record or the caller names them (:class:`CsvFormat`).
"""

from __future__ import annotations

import json
import os
import re
import stat
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import IO, Any, Protocol

import numpy as np
import numpy.typing as npt

from .columns import Rows, as_columns
from .errors import MissingPointsError, RecordError, SourceError

__all__ = [
    "Table",
    "Source",
    "CsvFormat",
    "csv_format",
    "CsvSource",
    "ParquetSource",
    "TableSource",
    "READERS",
    "open_source",
    "open_regular",
]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]

#: Called during a long read with the share of the file read so far, in
#: percent (0 to 100, rising; 100 once the whole file is read).
Progress = Callable[[float], None]

#: Field delimiters a CSV export may use, and decimal marks its values may use.
DELIMITERS = (",", ";", "\t", "|")
DECIMALS = (".", ",")

#: The header of a long export (any letter case).
LONG_HEADER = ["timestamp", "point", "value"]
#: The accepted time stamp form, in records and exports alike.
TIMESTAMP_FORM = r"\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(?:\.\d{1,6})?"
_TIMESTAMP = re.compile(TIMESTAMP_FORM)


@dataclass
class Table:
    """Readings of some points: ``timestamps`` in milliseconds since 1970-01-01
    (wall-clock time, no time zone), one float64 column per point."""

    timestamps: IntArray
    #: A dict, or a reader's own :class:`~get_data.columns.Columns`.
    columns: Mapping[str, FloatArray] = field(default_factory=dict)

    def __len__(self) -> int:
        return int(self.timestamps.shape[0])


class Source(Protocol):
    """Something that yields readings for named points."""

    #: How messages name the source (a file path, or a description).
    name: str

    def read(self, points: Sequence[str]) -> Table:
        """Return a table with one column for each of ``points``.

        Raises MissingPointsError listing every requested point it lacks.
        """
        ...


def _unique(points: Iterable[str]) -> list[str]:
    return list(dict.fromkeys(points))


def _kind(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a regular file"


def _not_regular(name: str, mode: int) -> SourceError:
    return SourceError(f"{name}: {_kind(mode)}, not a regular file; a data export must be a regular file")


def check_regular(path: str, name: str) -> None:
    """Refuse a path that exists but is not a regular file (a device or a FIFO
    never ends, a directory is no export); a missing file is left to opening."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return
    if not stat.S_ISREG(mode):
        raise _not_regular(name, mode)


_O_NONBLOCK = getattr(os, "O_NONBLOCK", 0)
_O_BINARY = getattr(os, "O_BINARY", 0)


def open_regular(path: str, name: str) -> IO[bytes]:
    """The file at ``path`` opened for reading, refused unless it is a regular file.

    The check is made on the opened file, so nothing can be swapped in between;
    opening without blocking keeps a FIFO without a writer from waiting for ever.
    """
    fd = os.open(path, os.O_RDONLY | _O_NONBLOCK | _O_BINARY)
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise _not_regular(name, mode)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def _last_line_wins(table: Table) -> Table:
    """A wide table with one row per timestamp: a repeated timestamp keeps the
    row of its last line, as a repeated reading of the long form does."""
    ts = table.timestamps
    if ts.shape[0] < 2 or bool((ts[1:] > ts[:-1]).all()):
        return table
    order = np.argsort(ts, kind="stable")
    ordered = ts[order]
    last = np.ones(ordered.shape[0], dtype=bool)
    last[:-1] = ordered[1:] != ordered[:-1]
    if last.all():
        return table
    keep = np.sort(order[last])  # the kept rows stay in file order
    return Table(ts[keep], Rows(as_columns(table.columns), keep))


class TableSource:
    """A source serving a table held in memory (the built-in example plant)."""

    def __init__(self, table: Table, name: str) -> None:
        self.table = table
        self.name = name

    def read(self, points: Sequence[str]) -> Table:
        wanted = _unique(points)
        missing = [p for p in wanted if p not in self.table.columns]
        if missing:
            raise MissingPointsError(self.name, missing)
        return Table(
            self.table.timestamps.copy(),
            {p: self.table.columns[p].copy() for p in wanted},
        )


def _parse_timestamps(texts: Sequence[str], where: Callable[[int], str]) -> IntArray:
    for i, text in enumerate(texts):
        if not _TIMESTAMP.fullmatch(text):
            raise SourceError(f"{where(i)}: not a timestamp of the form YYYY-MM-DD HH:MM:SS: {text!r}")
    try:
        return np.array(texts, dtype="datetime64[ms]").astype(np.int64)
    except ValueError:
        for i, text in enumerate(texts):
            try:
                np.datetime64(text, "ms")
            except ValueError:
                raise SourceError(f"{where(i)}: not a valid date and time: {text!r}") from None
        raise


def _pivot(timestamps: IntArray, codes: IntArray, values: FloatArray, wanted: Sequence[str]) -> Table:
    """Long readings to a wide table; ``codes`` index ``wanted``.

    A repeated (timestamp, point) keeps the reading of its last line.
    """
    if timestamps.shape[0] and bool((timestamps[1:] >= timestamps[:-1]).all()):
        # Exports in time order: each time stamp is one run of lines.
        change = timestamps[1:] != timestamps[:-1]
        stamps = timestamps[np.flatnonzero(np.concatenate(([True], change)))]
        row = np.empty(timestamps.shape[0], dtype=np.int64)
        row[0] = 0
        np.cumsum(change, out=row[1:])
    else:
        stamps, row = np.unique(timestamps, return_inverse=True)
        row = row.reshape(-1).astype(np.int64)
    # The place of each reading in the matrix, one row per point.
    place = np.multiply(codes, stamps.shape[0], dtype=np.int64)
    place += row
    matrix = np.full((len(wanted), stamps.shape[0]), np.nan)
    filled = np.zeros(matrix.size, dtype=bool)
    filled[place] = True
    if np.count_nonzero(filled) == place.shape[0]:
        matrix.reshape(-1)[place] = values
    else:
        key = row * max(len(wanted), 1) + codes
        order = np.argsort(key, kind="stable")  # lines of one key stay in file order
        ordered = key[order]
        last = np.ones(ordered.shape[0], dtype=bool)
        last[:-1] = ordered[1:] != ordered[:-1]
        take = order[last]
        matrix[codes[take], row[take]] = values[take]
    return Table(stamps.astype(np.int64), {p: matrix[i] for i, p in enumerate(wanted)})


@dataclass(frozen=True)
class CsvFormat:
    """How a CSV export is written; ``None`` means "tell from the file"."""

    delimiter: str | None = None
    decimal: str | None = None

    def __post_init__(self) -> None:
        if self.delimiter is not None and self.delimiter not in DELIMITERS:
            raise ValueError(f"a CSV delimiter is one of {', '.join(map(repr, DELIMITERS))}, not {self.delimiter!r}")
        if self.decimal is not None and self.decimal not in DECIMALS:
            raise ValueError(f"a decimal mark is one of {', '.join(map(repr, DECIMALS))}, not {self.decimal!r}")


def csv_format(info: object) -> CsvFormat:
    """The CSV format that the job record ``info`` names (``Train_Data.csv_delimiter``
    and ``Train_Data.decimal``, both optional)."""
    train = info.get("Train_Data") if isinstance(info, Mapping) else None
    if not isinstance(train, Mapping):
        return CsvFormat()
    chosen: dict[str, str | None] = {}
    for key, attribute, allowed in (
        ("csv_delimiter", "delimiter", DELIMITERS),
        ("decimal", "decimal", DECIMALS),
    ):
        value = train.get(key)
        if value is not None and value not in allowed:
            shown = " ".join(repr(a) for a in allowed)
            raise RecordError(f"Train_Data.{key}", f"must be one of {shown}", value)
        chosen[attribute] = value
    return CsvFormat(**chosen)


class CsvSource:
    """A CSV export (UTF-8), wide or long.

    ``csv_format`` names the delimiter and decimal mark where they are not to
    be told from the file; ``progress`` is called with the percentage of the
    file read (from pyarrow's reading threads).
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        csv_format: CsvFormat | None = None,
        progress: Progress | None = None,
    ) -> None:
        self.path = os.fspath(path)
        self.name = self.path
        self.csv_format = csv_format or CsvFormat()
        self.progress = progress

    def read(self, points: Sequence[str]) -> Table:
        from .csv_reading import read_csv_export

        wanted = _unique(points)
        result = read_csv_export(
            self.path, self.name, wanted, self.csv_format.delimiter, self.csv_format.decimal, self.progress
        )
        if len(result) == 2:
            timestamps, columns = result
            return _last_line_wins(Table(timestamps, columns))
        timestamps, codes, values = result
        return _pivot(timestamps, codes, values, wanted)


def _is_text(t: object) -> bool:
    import pyarrow as pa

    return bool(pa.types.is_string(t) or pa.types.is_large_string(t))


def _timestamp_field(schema: object) -> int:
    """Which column of a wide Parquet export holds the timestamps.

    The first column, when it holds Arrow timestamps; else the index column
    that pandas records in the file's metadata, when it holds them (where
    ``DataFrame.to_parquet`` puts a time index: after the data columns); else
    the only column of timestamps; else the first column (text timestamps).
    """
    import pyarrow as pa

    assert isinstance(schema, pa.Schema)
    timed = [i for i, f in enumerate(schema) if pa.types.is_timestamp(f.type)]
    if not timed or timed[0] == 0:
        return 0
    try:
        pandas = json.loads((schema.metadata or {}).get(b"pandas", b"{}"))
        index = [c for c in pandas.get("index_columns", []) if isinstance(c, str)]
    except (ValueError, AttributeError):
        index = []
    in_index = [i for i in timed if schema.names[i] in index]
    if len(in_index) == 1:
        return in_index[0]
    return timed[0] if len(timed) == 1 else 0


class ParquetSource:
    """A Parquet export, wide or long."""

    def __init__(self, path: str | os.PathLike[str], progress: Progress | None = None) -> None:
        self.path = os.fspath(path)
        self.name = self.path
        self.progress = progress

    def _unreadable(self, exc: BaseException) -> SourceError:
        reason = (str(exc).strip().splitlines() or [type(exc).__name__])[0]
        return SourceError(f"{self.name}: not a readable Parquet file ({reason})")

    def read(self, points: Sequence[str]) -> Table:
        import pyarrow as pa
        import pyarrow.parquet as pq

        wanted = _unique(points)
        with open_regular(self.path, self.name) as f:
            # Once the file is open, every error of pyarrow's is about its content.
            try:
                parquet = pq.ParquetFile(f)
                schema = parquet.schema_arrow
            except (pa.ArrowException, OSError) as exc:
                raise self._unreadable(exc) from None

            def columns(names: list[str]) -> pa.Table:
                try:
                    table = parquet.read(columns=names, use_threads=True)
                except (pa.ArrowException, OSError) as exc:
                    raise self._unreadable(exc) from None
                if self.progress is not None:
                    self.progress(100.0)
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
                    raise MissingPointsError(self.name, missing)
                timestamps = self._timestamps(table.column(ts_name), ts_name)[keep]
                values = self._values(table.column(value_name), value_name)[keep]
                return _pivot(timestamps, codes[keep], values, wanted)
            if len(names) < 2:
                raise SourceError(f"{self.name}: needs a timestamp column and point columns")
            at = _timestamp_field(schema)
            ts_name = names[at]
            point_names = names[:at] + names[at + 1 :]
            if len(set(names)) != len(names):
                for p in wanted:
                    if point_names.count(p) > 1:
                        raise SourceError(f"{self.name}: names point {p!r} twice")
            missing = [p for p in wanted if p not in point_names]
            if missing:
                raise MissingPointsError(self.name, missing)
            table = columns([ts_name, *wanted])
        from .arrow_columns import ArrowColumns

        timestamps = self._timestamps(table.column(ts_name), ts_name)
        floats = ArrowColumns({p: self._floats(table.column(p), p) for p in wanted})
        return _last_line_wins(Table(timestamps, floats))

    def _point_codes(self, column: Any, name: str, wanted: list[str]) -> IntArray:
        import pyarrow as pa
        import pyarrow.compute as pc

        from .csv_reading import _point_codes

        assert isinstance(column, pa.ChunkedArray)
        if pa.types.is_dictionary(column.type) and _is_text(column.type.value_type):
            # A pandas category: each chunk's few texts are looked up once.
            return _point_codes(column.cast(pa.dictionary(pa.int32(), pa.string())), wanted)
        if not _is_text(column.type):
            raise SourceError(f"{self.name}: column {name!r} must hold text, not {column.type}")
        codes = pc.index_in(column.cast(pa.string()), value_set=pa.array(wanted, type=pa.string()))
        return np.asarray(pc.fill_null(codes, -1).to_numpy(zero_copy_only=False), dtype=np.int64)

    def _timestamps(self, column: Any, name: str) -> IntArray:
        import pyarrow as pa
        import pyarrow.compute as pc

        assert isinstance(column, pa.ChunkedArray)
        if pa.types.is_dictionary(column.type):
            column = column.cast(column.type.value_type)
        if column.null_count:
            raise SourceError(f"{self.name}: column {name!r} has empty timestamps")
        if pa.types.is_timestamp(column.type):
            if column.type.tz is not None:
                # The record's ranges are wall-clock times, and CSV exports
                # refuse a zone: a zoned column is refused too, not guessed at.
                raise SourceError(
                    f"{self.name}: column {name!r} holds timestamps in the time zone {column.type.tz}; "
                    "exports carry the plant's local time without a zone: convert them to that zone "
                    "and drop the zone (pandas: .tz_convert(zone).tz_localize(None))"
                )
            as_ms = pc.cast(column, pa.timestamp("ms"), safe=False)
            return np.asarray(as_ms.cast(pa.int64()).to_numpy(), dtype=np.int64)
        if _is_text(column.type):
            texts = [t.strip() for t in column.to_pylist()]
            return _parse_timestamps(texts, lambda i: f"{self.name}, row {i + 1}, column {name!r}")
        raise SourceError(f"{self.name}: column {name!r} must hold timestamps, not {column.type}")

    def _floats(self, column: Any, name: str) -> object:
        """The column as float64, still in pyarrow's memory."""
        import pyarrow as pa
        import pyarrow.compute as pc

        assert isinstance(column, pa.ChunkedArray)
        if pa.types.is_dictionary(column.type):
            column = column.cast(column.type.value_type)
        if not (pa.types.is_floating(column.type) or pa.types.is_integer(column.type)):
            raise SourceError(f"{self.name}: column {name!r} must hold numbers, not {column.type}")
        # Integers beyond 2**53 become the nearest float64, as the same digits
        # in a CSV export do; smaller ones are exact.
        return pc.cast(column, pa.float64(), safe=False)

    def _values(self, column: object, name: str) -> FloatArray:
        import pyarrow as pa

        floats = self._floats(column, name)
        assert isinstance(floats, pa.ChunkedArray)
        values = np.array(floats.to_numpy(), dtype=np.float64)
        values[~np.isfinite(values)] = np.nan
        return values


#: File readers by lower-case file suffix; any other suffix is read as CSV.
READERS: dict[str, Callable[[str], Source]] = {
    ".csv": CsvSource,
    ".parquet": ParquetSource,
    ".pq": ParquetSource,
}


def open_source(
    path: str | os.PathLike[str],
    csv_format: CsvFormat | None = None,
    progress: Progress | None = None,
) -> Source:
    """The source for the data file at ``path``, chosen by its suffix.

    ``csv_format`` applies to a CSV export; ``progress`` (see :data:`Progress`)
    is passed to readers that report it. A path that is not a regular file (a
    directory, a device, a FIFO) is refused with a SourceError; the readers
    check again when they open the file.
    """
    path = os.fspath(path)
    check_regular(path, path)
    reader = READERS.get(os.path.splitext(path)[1].lower(), CsvSource)
    if reader is CsvSource:
        return CsvSource(path, csv_format, progress)
    if reader is ParquetSource:
        return ParquetSource(path, progress)
    return reader(path)
