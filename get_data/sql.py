"""Everything said to a database, in one place: the connection a URI names,
quoted identifiers, the statements, and a new table written whole.

Every value goes to the driver as a bound parameter and every identifier is
quoted (:func:`quoted`), so no name from a record or a URI can change a
statement. A connection (autocommit) is opened for one read or one write
and closed after it; every error it raises is a SourceError of one line
that names the source with its password masked.

An SQLite file is read through a read-only URI (``mode=ro``), so a read
never writes the file. A database in WAL mode would still get its ``-wal``
and ``-shm`` files made beside it, and left there, since a read-only
connection cannot remove them. When no ``-wal`` file exists (no connection
has the database open, and everything is in the file itself) it is read as
``immutable``, which makes nothing; should a writer open the file during
that read, the file's size or time stamp changes, or a ``-wal`` appears,
and the read is made again the usual way (:func:`sqlite_settled`).
"""

from __future__ import annotations

import importlib
import os
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from typing import Any

from .errors import SourceError
from .uri import DatabaseURI

__all__ = ["stream", "DRIVERS", "DB_EXTRA", "TIME_COLUMNS", "POINT_COLUMN", "VALUE_COLUMN", "quoted", "table_name",
           "select", "probe", "first_time", "time_span", "connect", "run", "create_table", "reason", "failures",
           "sqlite_state", "sqlite_settled"]

#: The ADBC driver module of each database.
DRIVERS = {"postgresql": "adbc_driver_postgresql.dbapi", "sqlite": "adbc_driver_sqlite.dbapi"}
#: What to install for them.
DB_EXTRA = 'pip install "smote[db]" (from a checkout: pip install ".[db]"), or pip install adbc-driver-manager {}'

#: Default column names: the time column is the first of these the table has.
TIME_COLUMNS = ("time", "timestamp")
POINT_COLUMN = "point"
VALUE_COLUMN = "value"

_PREFIXES = ("IO: ", "NOT_FOUND: ", "INVALID_ARGUMENT: ", "INVALID_STATE: ", "CANCELLED: ", "INTERNAL: ",
             "UNKNOWN: ", "TIMEOUT: ", "UNAUTHENTICATED: ", "[libpq] ", "Failed to connect: ",
             "Failed to prepare query: ", "Failed to execute query: ", "ERROR:  ", "FATAL:  ")


def quoted(name: str) -> str:
    """An SQL identifier in double quotes, a double quote inside doubled (PostgreSQL's and SQLite's rule)."""
    if name == "" or "\0" in name:
        raise ValueError(f"not a table or column name: {name!r}")
    return '"' + name.replace('"', '""') + '"'


def table_name(uri: DatabaseURI) -> str:
    """The quoted (schema-qualified) table of ``uri``."""
    return (quoted(uri.schema) + "." if uri.schema else "") + quoted(uri.table)


def reason(exc: BaseException) -> str:
    """The first line of a driver's message, without ADBC's status prefix."""
    text = str(exc).strip() or type(exc).__name__
    line = text.splitlines()[0].strip()
    for prefix in _PREFIXES:
        line = line.removeprefix(prefix)
    if "statement timeout" in text:
        line = "the statement ran longer than statement_timeout allows"
    return line.strip().rstrip(".") or type(exc).__name__


def failures() -> tuple[type[BaseException], ...]:
    """What a driver raises for a failed connection, statement or fetch
    (anything else is not the database's doing and is left as it is)."""
    import adbc_driver_manager
    import pyarrow as pa

    return (adbc_driver_manager.Error, pa.ArrowException)


def _failed(uri: DatabaseURI, problem: str) -> SourceError:
    return SourceError(uri.hide(f"{uri.name}: {problem}"))


def _driver(uri: DatabaseURI) -> Any:
    try:
        return importlib.import_module(DRIVERS[uri.kind])
    except ImportError:
        package = "adbc-driver-postgresql" if uri.kind == "postgresql" else "adbc-driver-sqlite"
        raise _failed(uri, f"reading a database needs its ADBC driver: {DB_EXTRA.format(package)}") from None


def _placeholder(uri: DatabaseURI, n: int) -> str:
    return f"${n}" if uri.kind == "postgresql" else "?"


def select(
    uri: DatabaseURI, time: str, columns: Sequence[str], point: str | None, points: Sequence[str],
    bounds: Sequence[tuple[object, object]] | None, exclusive_end: bool = False, distinct: bool = False,
    piece: tuple[object, object] | None = None,
) -> tuple[str, list[object]]:
    """The SELECT of one read and its parameters, in order.

    ``columns`` are selected after ``time``; with ``point`` (a long table)
    only the rows of ``points``; ``bounds`` are (start, end) pairs of the time
    column, ends included (excluded with ``exclusive_end``); an empty list
    of bounds selects nothing, None (not a list) everything. ``distinct``
    selects each row once. ``piece`` (since, until) keeps the rows of one
    piece of the time axis: ``since <= time < until``, an end of None open
    (a piece without a start also holds the rows whose time is empty), so
    that pieces cut at the same values hold each row once.
    """
    params: list[object] = []

    def slot(value: object) -> str:
        params.append(value)
        return _placeholder(uri, len(params))

    chosen = ", ".join(quoted(c) for c in [time, *columns])
    where = []
    if point is not None:
        where.append(f"{quoted(point)} IN ({', '.join(slot(p) for p in points)})")
    if bounds is not None:
        end = "<" if exclusive_end else "<="
        each = [f"({quoted(time)} >= {slot(a)} AND {quoted(time)} {end} {slot(b)})" for a, b in bounds]
        where.append("(" + " OR ".join(each) + ")" if each else "1 = 0")
    if piece is not None:
        since, until = piece
        if since is None:
            where.append(f"({quoted(time)} < {slot(until)} OR {quoted(time)} IS NULL)" if until is not None
                         else "1 = 1")
        else:
            where.append(f"{quoted(time)} >= {slot(since)}" + (f" AND {quoted(time)} < {slot(until)}"
                                                                 if until is not None else ""))
    text = f"SELECT {'DISTINCT ' if distinct else ''}{chosen} FROM {table_name(uri)}"
    if where:
        text += " WHERE " + " AND ".join(where)
    return text + f" ORDER BY {quoted(time)}", params


def probe(uri: DatabaseURI) -> str:
    """The statement that gives the table's columns and no row."""
    return f"SELECT * FROM {table_name(uri)} LIMIT 0"


def first_time(uri: DatabaseURI, time: str) -> str:
    """The statement that gives one time stamp of the table."""
    return f"SELECT {quoted(time)} FROM {table_name(uri)} WHERE {quoted(time)} IS NOT NULL LIMIT 1"


def time_span(uri: DatabaseURI, time: str) -> str:
    """The statement that gives the first and the last time stamp of the table."""
    return f"SELECT min({quoted(time)}), max({quoted(time)}) FROM {table_name(uri)}"


def sqlite_state(path: str) -> tuple[int, int] | None:
    """What tells whether an SQLite file changed (its size and time stamp),
    or None when it is to be read the usual way: a ``-wal`` file beside it
    means that a connection may hold changes not yet in the file."""
    if os.path.exists(path + "-wal"):
        return None
    held = os.stat(path)
    return held.st_size, held.st_mtime_ns


def sqlite_settled(path: str, before: tuple[int, int] | None) -> bool:
    """Whether an immutable read of ``path`` that began in state ``before`` read a file nobody changed meanwhile."""
    return before is None or sqlite_state(path) == before


def _target(uri: DatabaseURI, write: bool, immutable: bool) -> str:
    if uri.kind != "sqlite":
        return uri.target
    base = uri.target.partition("?")[0]
    if write:
        return base
    return base + ("?mode=ro&immutable=1" if immutable else "?mode=ro")


@contextmanager
def connect(uri: DatabaseURI, write: bool = False, immutable: bool = False) -> Iterator[Any]:
    """A connection (autocommit) to the database of ``uri``, closed at the end.

    ``write`` opens an SQLite file for writing (made when it does not exist);
    a read opens it read-only (``immutable``: as a file nobody writes, see
    the module) and refuses a missing file. Every error names the source
    with its password masked, in one line.
    """
    driver = _driver(uri)
    if uri.kind == "sqlite":
        assert uri.path is not None
        if not write and not os.path.isfile(uri.path):
            raise _failed(uri, f"no database file {uri.path}")
    try:
        connection = driver.connect(_target(uri, write, immutable), autocommit=True)
    except failures() as exc:
        raise _failed(uri, f"cannot connect: {reason(exc)}") from None
    try:
        if uri.kind == "postgresql":
            cursor = connection.cursor()
            try:
                # Zoned columns come as instants, never in the session's zone.
                cursor.execute("SET TIME ZONE 'UTC'")
                if uri.statement_timeout is not None:
                    cursor.execute(f"SET statement_timeout = {int(uri.statement_timeout)}")
            finally:
                cursor.close()
        yield connection
    except failures() as exc:
        raise _failed(uri, reason(exc)) from None
    finally:
        try:
            connection.close()
        except failures():  # a connection the server dropped may refuse to close cleanly
            pass


@contextmanager
def _cursor(connection: Any) -> Iterator[Any]:
    """A cursor of ``connection``, closed afterwards; quietly, as a cursor of
    a connection the server dropped may refuse to close."""
    cursor = connection.cursor()
    try:
        yield cursor
    finally:
        try:
            cursor.close()
        except failures():
            pass


#: Rows of one record batch from SQLite.
_SQLITE_ROWS = 1 << 16


@contextmanager
def stream(uri: DatabaseURI, connection: Any, text: str, parameters: Any = None,
           rows: int | None = None) -> Iterator[Any]:
    """The rows of the statement ``text`` (as :func:`run`) as a stream of
    Arrow record batches, as the driver fetches them (about ``rows`` rows
    each when given: the SQLite driver counts rows, PostgreSQL's bytes)."""
    with _cursor(connection) as cursor:
        try:
            if uri.kind == "sqlite":
                # The driver's own batches are of 1,024 rows: too small for the work per batch.
                cursor.adbc_statement.set_options(
                    **{"adbc.sqlite.query.batch_rows": str(max(1, rows or _SQLITE_ROWS))})
            elif rows is not None:
                cursor.adbc_statement.set_options(
                    **{"adbc.postgresql.batch_size_hint_bytes": str(max(1, rows) * 32)})
            cursor.execute(text, parameters)
            yield cursor.fetch_record_batch()
        except failures() as exc:
            raise _failed(uri, reason(exc)) from None


def run(uri: DatabaseURI, connection: Any, text: str, parameters: Any = None) -> Any:
    """The rows (an Arrow table) of the statement ``text``, its parameters
    bound from ``parameters`` (an Arrow record batch of one row, or None)."""
    with _cursor(connection) as cursor:
        try:
            cursor.execute(text, parameters)
            return cursor.fetch_arrow_table()
        except failures() as exc:
            raise _failed(uri, reason(exc)) from None


def create_table(uri: DatabaseURI, data: Any, indexed: Sequence[str]) -> int:
    """The Arrow table ``data`` as the new table of ``uri``, with an index on
    the columns ``indexed``; the number of rows written. An existing table is
    never replaced."""
    with connect(uri, write=True) as connection:
        with _cursor(connection) as cursor:
            try:
                cursor.adbc_ingest(uri.table, data, mode="create", db_schema_name=uri.schema)
                index = quoted(f"{uri.table}_{'_'.join(indexed)}")
                on = ", ".join(quoted(c) for c in indexed)
                cursor.execute(f"CREATE INDEX {index} ON {table_name(uri)} ({on})")
                cursor.execute(f"ANALYZE {table_name(uri)}")
            except failures() as exc:
                problem = reason(exc)
                if "already exists" in problem:
                    problem = f"table {uri.table!r} already exists; drop it or name another table"
                raise _failed(uri, problem) from None
    return len(data)
