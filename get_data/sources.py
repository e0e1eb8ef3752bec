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
"""

from __future__ import annotations

import csv
import math
import os
import re
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass, field
from typing import IO, Protocol

import numpy as np
import numpy.typing as npt

from .errors import MissingPointsError, SourceError

__all__ = [
    "Table",
    "Source",
    "CsvSource",
    "ParquetSource",
    "TableSource",
    "READERS",
    "open_source",
    "format_timestamps",
    "write_wide_csv",
]

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]

_LONG_HEADER = ["timestamp", "point", "value"]
_TIMESTAMP = re.compile(r"\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(?:\.\d{1,6})?")


@dataclass
class Table:
    """Readings of some points: ``timestamps`` in milliseconds since 1970-01-01
    (wall-clock time, no time zone), one float64 column per point."""

    timestamps: IntArray
    columns: dict[str, FloatArray] = field(default_factory=dict)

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


def _parse_values(texts: Sequence[str], where: Callable[[int], str]) -> FloatArray:
    """Float readings of a column of texts; empty, nan and infinite mean missing."""
    cleaned = [t if t.strip() else "nan" for t in texts]
    try:
        values = np.array(cleaned, dtype=str).astype(np.float64) if cleaned else np.empty(0)
    except ValueError:
        for i, text in enumerate(cleaned):
            try:
                float(text)
            except ValueError:
                raise SourceError(f"{where(i)}: not a number: {texts[i]!r}") from None
        raise
    values[~np.isfinite(values)] = np.nan
    return values


def _pivot(
    timestamps: IntArray, points: Sequence[str], values: FloatArray, wanted: Sequence[str]
) -> Table:
    """Long readings to a wide table; a repeated (timestamp, point) keeps its last reading."""
    stamps, row = np.unique(timestamps, return_inverse=True)
    row = row.reshape(-1)
    names = np.asarray(points, dtype=object)
    columns = {}
    for p in wanted:
        at = np.flatnonzero(names == p)[::-1]  # latest line first
        rows_p, first = np.unique(row[at], return_index=True)
        column = np.full(stamps.shape[0], np.nan)
        column[rows_p] = values[at[first]]
        columns[p] = column
    return Table(stamps.astype(np.int64), columns)


class CsvSource:
    """A CSV export (comma-separated, UTF-8), wide or long."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = os.fspath(path)
        self.name = self.path

    def read(self, points: Sequence[str]) -> Table:
        wanted = _unique(points)
        with open(self.path, newline="", encoding="utf-8-sig") as f:
            try:
                return self._read(f, wanted)
            except UnicodeDecodeError as exc:
                raise SourceError(f"{self.name}: not a UTF-8 text file ({exc.reason})") from None
            except csv.Error as exc:
                raise SourceError(f"{self.name}: not a readable CSV file ({exc})") from None

    def _read(self, f: IO[str], wanted: list[str]) -> Table:
        reader = csv.reader(f)
        header = next(reader, None)
        while header is not None and not header:
            header = next(reader, None)
        if header is None:
            raise SourceError(f"{self.name}: the file is empty")
        if [h.strip().lower() for h in header] == _LONG_HEADER:
            return self._read_long(reader, wanted)
        return self._read_wide(reader, header, wanted)

    def _read_wide(self, reader: Iterable[list[str]], header: list[str], wanted: list[str]) -> Table:
        if len(header) < 2:
            raise SourceError(
                f"{self.name}: the header must name a timestamp column and point columns "
                "(or be 'timestamp,point,value')"
            )
        position: dict[str, int] = {}
        for i, name in enumerate(header[1:], start=1):
            if name in position and name in wanted:
                raise SourceError(f"{self.name}: the header names point {name!r} twice")
            position.setdefault(name, i)
        missing = [p for p in wanted if p not in position]
        if missing:
            raise MissingPointsError(self.name, missing)
        width = len(header)
        stamps: list[str] = []
        texts: dict[str, list[str]] = {p: [] for p in wanted}
        lines: list[int] = []
        line_num = 1
        for row in reader:
            line_num = getattr(reader, "line_num", line_num + 1)
            if not row:
                continue
            if len(row) != width:
                raise SourceError(
                    f"{self.name}, line {line_num}: {len(row)} fields where the header has {width}"
                )
            lines.append(line_num)
            stamps.append(row[0].strip())
            for p in wanted:
                texts[p].append(row[position[p]])

        def where(point: str) -> Callable[[int], str]:
            return lambda i: f"{self.name}, line {lines[i]}, column {point!r}"

        timestamps = _parse_timestamps(stamps, where(header[0]))
        return Table(timestamps, {p: _parse_values(texts[p], where(p)) for p in wanted})

    def _read_long(self, reader: Iterable[list[str]], wanted: list[str]) -> Table:
        wanted_set = set(wanted)
        stamps: list[str] = []
        names: list[str] = []
        texts: list[str] = []
        lines: list[int] = []
        seen: set[str] = set()
        line_num = 1
        for row in reader:
            line_num = getattr(reader, "line_num", line_num + 1)
            if not row:
                continue
            if len(row) != 3:
                raise SourceError(
                    f"{self.name}, line {line_num}: {len(row)} fields where 'timestamp,point,value' has 3"
                )
            if row[1] in wanted_set:
                seen.add(row[1])
                lines.append(line_num)
                stamps.append(row[0].strip())
                names.append(row[1])
                texts.append(row[2])
        missing = [p for p in wanted if p not in seen]
        if missing:
            raise MissingPointsError(self.name, missing)
        timestamps = _parse_timestamps(stamps, lambda i: f"{self.name}, line {lines[i]}, column 'timestamp'")
        values = _parse_values(texts, lambda i: f"{self.name}, line {lines[i]}, column 'value'")
        return _pivot(timestamps, names, values, wanted)


class ParquetSource:
    """A Parquet export, wide or long (needs pyarrow)."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.path = os.fspath(path)
        self.name = self.path

    def read(self, points: Sequence[str]) -> Table:
        try:
            import pyarrow as pa
            import pyarrow.parquet as pq
        except ImportError:
            raise SourceError(f"{self.name}: reading Parquet needs pyarrow, which is not installed") from None
        wanted = _unique(points)
        try:
            schema = pq.read_schema(self.path)
        except pa.ArrowInvalid as exc:
            raise SourceError(f"{self.name}: not a readable Parquet file ({exc})") from None
        names = list(schema.names)
        lowered = {n.strip().lower(): n for n in names}
        if len(names) == 3 and set(lowered) == set(_LONG_HEADER):
            ts_name, point_name, value_name = (lowered[k] for k in _LONG_HEADER)
            table = pq.read_table(self.path, columns=[ts_name, point_name, value_name])
            point_column = table.column(point_name)
            if not (pa.types.is_string(point_column.type) or pa.types.is_large_string(point_column.type)):
                raise SourceError(f"{self.name}: column {point_name!r} must hold text")
            labels = point_column.to_pylist()
            keep = np.array([label in set(wanted) for label in labels], dtype=bool)
            seen = {label for label, k in zip(labels, keep, strict=True) if k}
            missing = [p for p in wanted if p not in seen]
            if missing:
                raise MissingPointsError(self.name, missing)
            timestamps = self._timestamps(table.column(ts_name), ts_name)[keep]
            values = self._values(table.column(value_name), value_name)[keep]
            kept_labels = [label for label, k in zip(labels, keep, strict=True) if k]
            return _pivot(timestamps, kept_labels, values, wanted)
        if len(names) < 2:
            raise SourceError(f"{self.name}: needs a timestamp column and point columns")
        ts_name = names[0]
        if len(set(names)) != len(names):
            for p in wanted:
                if names[1:].count(p) > 1:
                    raise SourceError(f"{self.name}: names point {p!r} twice")
        missing = [p for p in wanted if p not in names[1:]]
        if missing:
            raise MissingPointsError(self.name, missing)
        table = pq.read_table(self.path, columns=[ts_name, *wanted])
        timestamps = self._timestamps(table.column(ts_name), ts_name)
        return Table(timestamps, {p: self._values(table.column(p), p) for p in wanted})

    def _timestamps(self, column: object, name: str) -> IntArray:
        import pyarrow as pa
        import pyarrow.compute as pc

        assert isinstance(column, pa.ChunkedArray)
        if column.null_count:
            raise SourceError(f"{self.name}: column {name!r} has empty timestamps")
        if pa.types.is_timestamp(column.type):
            # Zoned timestamps are taken in UTC; naive ones as they stand.
            as_ms = pc.cast(column, pa.timestamp("ms", tz=column.type.tz), safe=False)
            return np.asarray(as_ms.cast(pa.int64()).to_numpy(), dtype=np.int64)
        if pa.types.is_string(column.type) or pa.types.is_large_string(column.type):
            texts = [t.strip() for t in column.to_pylist()]
            return _parse_timestamps(texts, lambda i: f"{self.name}, row {i + 1}, column {name!r}")
        raise SourceError(f"{self.name}: column {name!r} must hold timestamps, not {column.type}")

    def _values(self, column: object, name: str) -> FloatArray:
        import pyarrow as pa

        assert isinstance(column, pa.ChunkedArray)
        if not (pa.types.is_floating(column.type) or pa.types.is_integer(column.type)):
            raise SourceError(f"{self.name}: column {name!r} must hold numbers, not {column.type}")
        values = np.array(column.cast(pa.float64()).to_numpy(), dtype=np.float64)
        values[~np.isfinite(values)] = np.nan
        return values


#: File readers by lower-case file suffix; any other suffix is read as CSV.
READERS: dict[str, Callable[[str], Source]] = {
    ".csv": CsvSource,
    ".parquet": ParquetSource,
    ".pq": ParquetSource,
}


def open_source(path: str | os.PathLike[str]) -> Source:
    """The source for the data file at ``path``, chosen by its suffix."""
    path = os.fspath(path)
    reader = READERS.get(os.path.splitext(path)[1].lower(), CsvSource)
    return reader(path)


def format_timestamps(timestamps: IntArray) -> list[str]:
    """Texts "YYYY-MM-DD HH:MM:SS" (with ".fff" only where needed) of ms timestamps."""
    texts = np.datetime_as_string(np.asarray(timestamps, dtype=np.int64).astype("datetime64[ms]"))
    return [t.replace("T", " ").removesuffix(".000") for t in texts.tolist()]


def _format_value(v: float) -> str:
    return "" if math.isnan(v) else repr(v)


def write_wide_csv(out: IO[str], table: Table, points: Sequence[str] | None = None) -> None:
    """Write ``table`` as a wide CSV export (readable by :class:`CsvSource`).

    Values are written in full precision so a file read back gives the same
    floats; missing readings are empty cells.
    """
    names = list(table.columns) if points is None else list(points)
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["timestamp", *names])
    stamps = format_timestamps(table.timestamps)
    columns = [table.columns[p].tolist() for p in names]
    writer.writerows(
        [stamp, *(_format_value(column[i]) for column in columns)] for i, stamp in enumerate(stamps)
    )
