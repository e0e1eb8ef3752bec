"""Loading a job's data: the source resolved and the file checked once, read, cleaned."""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping
from dataclasses import dataclass, field, replace
from typing import Any

import numpy as np
import numpy.typing as npt

from .cleaning import clean_matrix
from .clock import wall_clock
from .example import example_source
from .formats import Progress, Source
from .readers import open_source
from .record import SOURCE_ENV, parse_job
from .uri import is_database, resolved

__all__ = ["JobData", "load", "source_path", "clean_clean_data"]


@dataclass
class JobData:
    """The prepared data of a job and how it came about."""

    #: Samples, one row per grid interval, one column per point (C-contiguous float64).
    matrix: npt.NDArray[np.float64]
    #: Time of each row (the start of its interval when gridded).
    timestamps: npt.NDArray[np.datetime64]
    #: ``Train_Data.points`` split at ",": the name of each column.
    points: list[str]
    #: Where the readings came from (a path, or the example plant).
    source: str
    #: Rows (distinct timestamps) that the source gave.
    rows_read: int
    #: Rows that each applied rule removed, in :data:`RULES` order; under
    #: "interval", the readings merged into the rows of their interval.
    dropped: dict[str, int]
    #: Lines of the export (readings, in the long layout) that a later line of
    #: the same time stamp (and point) replaced.
    repeated: int = 0
    #: The first and last time stamp the source gave, as text (None: it gave none).
    span: tuple[str, str] | None = None
    #: What the record asks that the data makes look mistaken, one line each.
    warnings: list[str] = field(default_factory=list)
    #: Rows that the ``missing`` rule judged (after ``time`` and ``interval``),
    #: and of those the rows without a reading of each point the job reads
    #: (None and empty when the data was not cleaned).
    judged: int | None = None
    missing: dict[str, int] = field(default_factory=dict)

    @property
    def rows(self) -> int:
        return int(self.matrix.shape[0])

    def why_empty(self) -> str:
        """Why no row is left: the rule that removed the last rows, and the span
        of the time stamps read."""
        if self.rows_read == 0 or self.span is None:
            return "the source holds no readings"
        rules = [r for r, n in self.dropped.items() if n and r != "interval"]
        rule = rules[-1] if rules else "time"
        span = f"{self.rows_read:,} rows read, from {self.span[0]} to {self.span[1]}"
        if rule == "time":
            return f"the time rule removed every row: no time stamp lies in Train_Data.time ({span})"
        return f"the {rule} rule removed the last rows ({span})"


def load(
    record: Mapping[str, Any],
    *,
    clean: bool = True,
    data: str | os.PathLike[str] | Source | None = None,
    record_path: str | os.PathLike[str] | None = None,
    delimiter: str | None = None,
    decimal: str | None = None,
    progress: Progress | None = None,
    before_reading: Callable[[str | None], str | None] | None = None,
) -> JobData:
    """Read and clean the data of the job record ``record`` (a decoded JSON object).

    The readings come from ``data`` if given (a path, made absolute, or any
    object with ``name`` and ``read(points)``), else from the record's
    ``Train_Data.source`` (a relative one is taken from the folder of the
    record file ``record_path`` when that is given, else from the working
    directory), else from ``$GET_DATA_SOURCE``, else from the built-in example
    plant. ``delimiter`` and ``decimal`` stand in place of the record's
    ``Train_Data.csv_delimiter`` and ``Train_Data.decimal`` for a CSV export.
    With ``clean`` false only the record's ``time`` ranges are applied.

    ``before_reading`` is called with the path of the file to be read (the URI
    of a database; None for the example plant or a ``data`` object) once the record is read and before
    the file is opened: a caller checks its outputs against it there, and may
    return how messages call the file ("the data export"; default "a data
    export").
    ``progress`` follows the reading of a file (see :data:`Progress`).

    Raises a :class:`DataError` (a ValueError) for a malformed record, a
    missing point, unreadable file content or a path that is not a regular
    file, and OSError when the file cannot be opened.
    """
    spec = parse_job(record, clean=bool(clean))
    written = replace(
        spec.csv_format,
        delimiter=spec.csv_format.delimiter if delimiter is None else delimiter,
        decimal=spec.csv_format.decimal if decimal is None else decimal,
    )
    given: Source | None = None
    if data is None or isinstance(data, (str, os.PathLike)):
        path = _source_path(spec.source, data, record_path)
    else:
        given, path = data, None
    what = before_reading(path) if before_reading is not None else None
    origin: Source
    if given is not None:
        origin = given
    elif path is None:
        origin = example_source()
    else:
        origin = open_source(
            path, written, progress, what or "a data export", timezone=spec.timezone, time_format=spec.time_format,
            ranges=spec.ranges,
        )
    table = origin.read(spec.read_points)
    matrix, cleaned = clean_matrix(table, spec, bool(clean), list(spec.points))
    return JobData(
        matrix=matrix,
        timestamps=cleaned.timestamps.astype("datetime64[ms]"),
        points=list(spec.points),
        source=origin.name,
        rows_read=cleaned.rows_read,
        dropped=cleaned.dropped,
        repeated=cleaned.repeated,
        span=None if cleaned.span is None else (_stamp_text(cleaned.span[0], spec.timezone),
                                                _stamp_text(cleaned.span[1], spec.timezone)),
        warnings=cleaned.warnings,
        judged=cleaned.judged,
        missing=cleaned.missing,
    )


def source_path(
    record: Mapping[str, Any],
    data: str | os.PathLike[str] | None = None,
    record_path: str | os.PathLike[str] | None = None,
) -> str | None:
    """The path of the file that :func:`load` would read for these arguments
    (None: the example plant), found without reading it; raises DataError for
    a record that names no readable source field."""
    return _source_path(parse_job(record, clean=False).source, data, record_path)


def _stamp_text(ms: int, timezone: str | None) -> str:
    """A time stamp of the time axis as text: wall-clock time, in the record's zone when it names one."""
    wall = ms if timezone is None else wall_clock(ms, timezone)
    text = str(np.datetime64(wall // 1000, "s") if wall % 1000 == 0 else np.datetime64(wall, "ms"))
    return text.replace("T", " ") + ("" if timezone is None else f" {timezone}")


def _source_path(
    source: str | None, data: str | os.PathLike[str] | None, record_path: str | os.PathLike[str] | None
) -> str | None:
    """The file or database a job reads: ``data``, else the record's source
    (from the record's folder), else ``$GET_DATA_SOURCE``; None for the
    example plant. A database URI stays a URI; a relative SQLite file in it
    is taken from the same folder as a relative file path would be."""
    if data is not None:
        data = os.fspath(data)
        return resolved(data, None) if is_database(data) else os.path.abspath(data)
    if source is not None:
        folder = None if record_path is None else os.path.dirname(os.path.abspath(record_path))
        if is_database(source):
            return resolved(source, folder)
        return source if folder is None else os.path.join(folder, source)
    from_env = os.environ.get(SOURCE_ENV) or None
    return resolved(from_env, None) if from_env is not None else None


def clean_clean_data(
    info: Mapping[str, Any], clean: bool = True
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.datetime64], list[str]]:
    """``(matrix, timestamps, points)`` of the job record ``info``.

    With ``clean`` true every cleaning rule of the record is applied; with
    ``clean`` false only its ``time`` ranges are.
    """
    data = load(info, clean=clean)
    return data.matrix, data.timestamps, data.points
