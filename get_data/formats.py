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
  a repeated timestamp keeps the row of its last line (the cleaning keeps it).

Timestamps are written ``YYYY-MM-DD HH:MM:SS`` (:data:`TIMESTAMP_FORM`,
optionally with a fraction of a second, and with "T" allowed in place of the
blank) and carry no time zone, unless the record names the export's zone or
its own form (:mod:`get_data.stamps`). An empty cell, ``nan`` or an infinite value is
a missing reading.

Every reader takes its settings as one :class:`ReadOptions`, checked when it
is made, and hands pyarrow a native file (:func:`native_file`), so that none
of pyarrow's threads ever runs Python code: a thread still reading when an
error is raised, or when the interpreter exits, then holds nothing of it.
"""

from __future__ import annotations

import difflib
import os
import stat
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import IO, TYPE_CHECKING, Protocol

import numpy as np
import numpy.typing as npt

from .clock import zone
from .errors import SourceError

__all__ = [
    "LongPivot",
    "Progress",
    "CsvFormat",
    "ReadOptions",
    "DELIMITERS",
    "DECIMALS",
    "LONG_HEADER",
    "TIMESTAMP_FORM",
    "Table",
    "Source",
    "Unstreamable",
    "open_regular",
    "native_file",
    "pivot",
    "missing_hint",
    "counted",
]

if TYPE_CHECKING:
    import pyarrow as pa

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]

#: Called during a long read with the share of the file read so far, in
#: percent (0 to 100, rising; 100 once the whole file is read).
Progress = Callable[[float], None]

#: Field delimiters a CSV export may use, and decimal marks its values may use.
DELIMITERS = (",", ";", "\t", "|")
DECIMALS = (".", ",")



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


@dataclass(frozen=True)
class ReadOptions:
    """How a reader reads, the same object for every reader; checked when made
    (ValueError, or TypeError for a value of the wrong type)."""

    #: Follows the read (see :data:`Progress`); called from reading threads.
    progress: Progress | None = None
    #: What messages call the file ("a data export", "the data export (--data)").
    what: str = "a data export"
    #: The IANA zone the source's wall-clock times are meant in; None: as written.
    timezone: str | None = None
    #: How the source writes its time stamps (strftime-style); None: :data:`TIMESTAMP_FORM`.
    time_format: str | None = None
    #: How a CSV export is written; the other readers do not look at it.
    csv_format: CsvFormat = field(default_factory=CsvFormat)

    def __post_init__(self) -> None:
        if self.progress is not None and not callable(self.progress):
            raise TypeError(f"progress must be callable, not {type(self.progress).__name__}")
        if not isinstance(self.what, str) or not self.what.strip():
            raise ValueError(f"what must name the file in words, not {self.what!r}")
        if self.timezone is not None:
            if not isinstance(self.timezone, str):
                raise TypeError(f"timezone must be an IANA time zone name, not {type(self.timezone).__name__}")
            zone(self.timezone)
        if self.time_format is not None and (
            not isinstance(self.time_format, str) or "%" not in self.time_format or "\0" in self.time_format
        ):
            raise ValueError(f"time_format must be strftime-style, such as '%d.%m.%Y %H:%M:%S', "
                             f"not {self.time_format!r}")
        if not isinstance(self.csv_format, CsvFormat):
            raise TypeError(f"csv_format must be a CsvFormat, not {type(self.csv_format).__name__}")


#: The header of a long export (any letter case).
LONG_HEADER = ["timestamp", "point", "value"]
#: The accepted time stamp form, in records and exports alike.
TIMESTAMP_FORM = r"\d{4}-\d{2}-\d{2}[ T]\d{2}:\d{2}:\d{2}(?:\.\d{1,6})?"


@dataclass
class Table:
    """Readings of some points: ``timestamps`` in milliseconds since 1970-01-01
    (wall-clock time as written, or instants in UTC when the record names the
    export's zone), one float64 column per point."""

    timestamps: IntArray
    #: A dict of numpy arrays, or a column store (:mod:`get_data.columns`).
    columns: Mapping[str, FloatArray] = field(default_factory=dict)
    #: Readings that a later line of the same time stamp and point replaced
    #: while the table was made (:func:`pivot`). A table may still repeat a
    #: time stamp: the cleaning keeps the row of its last line and counts the others.
    repeated: int = 0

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


# A reader may also give its rows in batches, in file order, each a Table of
# about ``rows`` rows (None: the reader's own size):
#
#     def batches(self, points: Sequence[str], rows: int | None = None) -> Iterator[Table]
#
# which raises Unstreamable where the whole read is needed (see Plan.read).


class Unstreamable(Exception):
    """Raised by a reader's ``batches`` when it cannot give the source in
    batches exactly as its ``read`` gives it whole (an error to report, a
    form only the whole read handles): the caller then reads it whole, which
    reports the error as it always has."""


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


def _same_file(a: os.stat_result, b: os.stat_result) -> bool:
    return (a.st_dev, a.st_ino) == (b.st_dev, b.st_ino)


def native_file(f: IO[bytes], path: str, name: str) -> pa.NativeFile:
    """The file at ``path`` that ``f`` (from :func:`open_regular`) has open, opened again
    as pyarrow's own file, at ``f``'s position.

    pyarrow reads a Python file object from its own threads, which then run
    Python code; when a read fails, such a thread may still be reading after
    the error is raised, and one that runs at exit aborts the interpreter. A
    native file is read without Python. It is the same file as ``f``: opened
    through the descriptor where the system allows it (``/proc/self/fd``,
    ``/dev/fd``), else by name and then compared with ``f`` (a file swapped in
    between is refused with a SourceError).
    """
    import pyarrow as pa

    fd = f.fileno()
    held = os.fstat(fd)
    opened = None
    for alias in (f"/proc/self/fd/{fd}", f"/dev/fd/{fd}"):
        try:
            if _same_file(os.stat(alias), held):
                opened = pa.OSFile(alias, mode="r")
                break
        except OSError:
            continue
    if opened is None:
        opened = pa.OSFile(path, mode="r")
    if not _same_file(os.fstat(opened.fileno()), held):
        opened.close()
        raise SourceError(f"{name}: the file changed while it was being opened")
    opened.seek(f.tell())
    return opened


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
        repeated = int(place.shape[0] - take.shape[0])
        return Table(stamps.astype(np.int64), {p: matrix[i] for i, p in enumerate(wanted)}, repeated)
    return Table(stamps.astype(np.int64), {p: matrix[i] for i, p in enumerate(wanted)})


class LongPivot:
    """A long export's readings pivoted batch by batch, in file order.

    The lines of the last time stamp so far are held back, as the next batch
    may hold more of them. Raises :class:`Unstreamable` for readings out of
    time order, and at the end for a wanted point without a reading: the
    whole read reports those as it always has.
    """

    def __init__(self, wanted: Sequence[str]) -> None:
        self.wanted = list(wanted)
        self._seen = np.zeros(len(self.wanted), dtype=bool)
        self._held: tuple[IntArray, IntArray, FloatArray] | None = None

    def feed(self, timestamps: IntArray, codes: IntArray, values: FloatArray) -> Table | None:
        """The wide rows complete so far of a batch's readings (``codes``
        index the wanted points; readings of other points already left out)."""
        self._seen[codes] = True
        if self._held is not None:
            timestamps = np.concatenate((self._held[0], timestamps))
            codes = np.concatenate((self._held[1], codes))
            values = np.concatenate((self._held[2], values))
        n = timestamps.shape[0]
        if not n:
            return None
        if n > 1 and not bool(np.all(timestamps[1:] >= timestamps[:-1])):
            raise Unstreamable()  # out of time order: pivoted whole
        cut = int(np.searchsorted(timestamps, timestamps[-1], side="left"))
        self._held = timestamps[cut:], codes[cut:], values[cut:]
        return pivot(timestamps[:cut], codes[:cut], values[:cut], self.wanted) if cut else None

    def finish(self) -> Table | None:
        """The rows of the last time stamp."""
        if not self._seen.all():
            raise Unstreamable()  # the whole read names the missing points
        return None if self._held is None else pivot(*self._held, self.wanted)


#: How many names of an export a message shows.
_SHOWN = 3


def counted(n: int, noun: str) -> str:
    """``n`` and ``noun``, in the plural unless ``n`` is 1 ("7 point columns")."""
    return f"{n:,} {noun}{'s' * (n != 1)}"


def _shown(names: Sequence[str]) -> str:
    listed = ", ".join(repr(n) for n in names[:_SHOWN])
    return listed + (f" and {len(names) - _SHOWN:,} more" if len(names) > _SHOWN else "")


def missing_hint(layout: str, names: Sequence[str], missing: Sequence[str], header: Sequence[str] = ()) -> str:
    """What a message on missing points adds: how the export was read
    (``layout``, ending in what the names are), the names it holds (``names``: its columns, or the points of
    a long export) and, for each missing point, the nearest of them; a
    ``header`` of three columns close to the long layout's names is told so."""
    parts = [f"{layout}: {_shown(names)}" if names else f"{layout}: none"]
    lowered = [n.strip().lower() for n in header]
    if len(lowered) == 3 and sum(n in lowered for n in LONG_HEADER) >= 2:
        parts.append("a long export's header is 'timestamp,point,value' in this order")
    near = []
    for point in missing:
        # The name as a prefix ("U1:LOAD.MW (Unit load)") is the likeliest match.
        found = [n for n in names if n.startswith(point) and n != point][:1] or difflib.get_close_matches(
            point, list(names), n=1, cutoff=0.6
        )
        if found:
            near.append(f"{found[0]!r} for {point!r}")
    if near:
        parts.append("nearest: " + ", ".join(near[:_SHOWN]))
    return "; ".join(parts)
