"""What every reader shares: the table it hands over, the forms of an export,
and opening a data file.

A reader hands the cleaning a :class:`Table`: one timestamp per row and one
float64 column per requested point, NaN where a row has no reading of that
point. Exports come in two shapes, told apart by their header:

* long: exactly the three columns ``timestamp``, ``point``, ``value``
  (:data:`LONG_HEADER`; any letter case, any order for Parquet, this order
  for CSV), one reading a line; a repeated (timestamp, point) keeps its last
  line (:func:`pivot`);
* wide: anything else; the first column holds the timestamps and every further
  column is named by a point identifier, exactly as the job record writes it;
  a repeated timestamp keeps the row of its last line (:func:`last_line_wins`).

Timestamps are written ``YYYY-MM-DD HH:MM:SS`` (:data:`TIMESTAMP_FORM`,
optionally with a fraction of a second, and with "T" allowed in place of the
blank) and carry no time zone. An empty cell, ``nan`` or an infinite value is
a missing reading.
"""

from __future__ import annotations

import os
import re
import stat
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import IO, Protocol

import numpy as np
import numpy.typing as npt

from .columns import NumpyColumns, as_columns
from .errors import SourceError

__all__ = [
    "Progress",
    "DELIMITERS",
    "DECIMALS",
    "LONG_HEADER",
    "TIMESTAMP_FORM",
    "Table",
    "Source",
    "open_regular",
    "parse_timestamps",
    "pivot",
    "last_line_wins",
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
    #: A dict of numpy arrays, or a column store (:mod:`get_data.columns`).
    columns: Mapping[str, FloatArray] = field(default_factory=dict)

    def __len__(self) -> int:
        return int(self.timestamps.shape[0])


class Source(Protocol):
    """Something that yields readings for named points."""

    #: How messages name the source (a file path, or a description).
    name: str

    def read(self, points: Sequence[str]) -> Table:
        """Return a table with one column for each of ``points`` (distinct names).

        Raises MissingPointsError listing every requested point it lacks.
        """
        ...


def _kind(mode: int) -> str:
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISFIFO(mode):
        return "a FIFO, not a regular file"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device, not a regular file"
    if stat.S_ISSOCK(mode):
        return "a socket, not a regular file"
    return "not a regular file"


_O_NONBLOCK = getattr(os, "O_NONBLOCK", 0)
_O_BINARY = getattr(os, "O_BINARY", 0)


def open_regular(path: str, name: str, what: str = "a data export") -> IO[bytes]:
    """The file at ``path`` opened for reading, refused unless it is a regular file.

    A device or a FIFO never ends and a directory is no file to read: each is
    refused with a SourceError of one line, "``name``: a FIFO, not a regular
    file; ``what`` must be a regular file". The check is made on the opened
    file, so nothing can be swapped in between; opening without blocking keeps
    a FIFO without a writer from waiting for ever. Every input of a job is
    opened here, once.
    """
    try:
        fd = os.open(path, os.O_RDONLY | _O_NONBLOCK | _O_BINARY)
    except OSError:
        # Some systems refuse to open a directory or a socket at all.
        try:
            mode = os.stat(path).st_mode
        except OSError:
            mode = stat.S_IFREG
        if not stat.S_ISREG(mode):
            raise SourceError(f"{name}: {_kind(mode)}; {what} must be a regular file") from None
        raise
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise SourceError(f"{name}: {_kind(mode)}; {what} must be a regular file")
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def parse_timestamps(texts: Sequence[str], where: Callable[[int], str]) -> IntArray:
    """Milliseconds of time stamp texts; ``where(i)`` names the place of text i in messages."""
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


def last_line_wins(table: Table) -> Table:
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
    columns = as_columns(table.columns)
    return Table(ts[keep], NumpyColumns({p: columns.take(p, keep) for p in columns}))


def pivot(timestamps: IntArray, codes: IntArray, values: FloatArray, wanted: Sequence[str]) -> Table:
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
