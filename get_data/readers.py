"""Which reader reads a source: a database by its URI, a data file by its suffix.

The readers (:mod:`get_data.csv_reading`, :mod:`get_data.parquet_reading`,
:mod:`get_data.database`) load pyarrow, so they are imported only when a file is read; ``import
get_data`` stays light for the ``smote`` module, which imports it at load.
"""

from __future__ import annotations

import os

from .errors import SourceError
from .formats import ReadOptions, Source
from .uri import is_database, parse_uri

__all__ = ["PARQUET_SUFFIXES", "open_source"]

#: Lower-case suffixes of the files read as Parquet; any other is read as CSV.
PARQUET_SUFFIXES = (".parquet", ".pq")


def open_source(
    path: str | os.PathLike[str],
    options: ReadOptions | None = None,
    *,
    ranges: list[tuple[int, int]] | None = None,
) -> Source:
    """The reader for the data file at ``path``, chosen by its suffix, or for
    the database that the URI ``path`` names, reading as ``options`` say;
    nothing is opened yet.

    A database is asked only for the rows inside ``ranges`` (the record's
    inclusive time ranges, as written); a file reader reads every row. A
    database URI that is malformed raises a SourceError here. The reader
    refuses a path that is not a regular file (a directory, a device, a
    FIFO) with a SourceError when it opens it.
    """
    path = os.fspath(path)
    options = options or ReadOptions()
    if is_database(path):
        from .database import DatabaseSource

        try:
            uri = parse_uri(path)
        except ValueError as error:
            raise SourceError(str(error)) from None
        return DatabaseSource(uri, options, ranges=ranges)
    if os.path.splitext(path)[1].lower() in PARQUET_SUFFIXES:
        from .parquet_reading import ParquetSource

        return ParquetSource(path, options)
    from .csv_reading import CsvSource

    return CsvSource(path, options)
