"""Sample matrices for grid-balanced oversampling jobs.

``clean_clean_data(info, clean)`` reads the readings that a job record asks
for, cleans them by the record's rules and returns
``(matrix, timestamps, points)``: a C-contiguous float64 matrix with one
column per point of ``Train_Data.points`` (split at ","), in that order; the
row timestamps as ``datetime64[ms]``; and the point list.

The readings come from the data file named by ``Train_Data.source``, else by
the environment variable ``GET_DATA_SOURCE``, else from the built-in example
plant. ``load_job_data`` does the same and also says how many rows each
cleaning rule removed; ``load_data`` does it for a record already read by
``parse_job`` or ``parse_record``.
"""

from __future__ import annotations

import os
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from .cleaning import RULES, clean_matrix
from .errors import (
    ConditionError,
    DataError,
    MissingFieldError,
    MissingPointsError,
    RecordError,
    SourceError,
)
from .example import EXAMPLE_RECORD_TEXT, example_plant, example_record, example_source
from .grid import Placement, bin_edges, cell_numbers
from .record import (
    DEFAULT_DEAD_WINDOW,
    MAX_CELLS,
    MAX_INTERVAL_MS,
    SOURCE_ENV,
    GridSettings,
    Job,
    JobSpec,
    grid_settings,
    job_points,
    parse_job,
    parse_record,
    record_warnings,
)
from .sources import CsvFormat, Progress, Source, Table, csv_format, open_source

__all__ = [
    "clean_clean_data",
    "load_job_data",
    "load_data",
    "resolve_source",
    "JobData",
    "RULES",
    "DEFAULT_DEAD_WINDOW",
    "SOURCE_ENV",
    "EXAMPLE_RECORD_TEXT",
    "example_record",
    "example_plant",
    "example_source",
    "job_points",
    "parse_job",
    "JobSpec",
    "grid_settings",
    "GridSettings",
    "parse_record",
    "record_warnings",
    "MAX_CELLS",
    "MAX_INTERVAL_MS",
    "Job",
    "cell_numbers",
    "bin_edges",
    "Placement",
    "Source",
    "Table",
    "open_source",
    "CsvFormat",
    "csv_format",
    "Progress",
    "DataError",
    "RecordError",
    "MissingFieldError",
    "ConditionError",
    "SourceError",
    "MissingPointsError",
]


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

    @property
    def rows(self) -> int:
        return int(self.matrix.shape[0])


def resolve_source(
    info: Mapping[str, Any] | None = None,
    source: str | os.PathLike[str] | Source | None = None,
) -> Source:
    """The source a job reads: ``source`` if given, else the record's
    ``Train_Data.source``, else ``$GET_DATA_SOURCE``, else the example plant.

    A CSV export is read as the record's ``Train_Data.csv_delimiter`` and
    ``Train_Data.decimal`` say, where it sets them.
    """
    written = CsvFormat()
    if info is not None:
        spec = parse_job(info, clean=False)
        written = spec.csv_format
        if source is None:
            source = spec.source
    return _open(source, written)


def _open(
    source: str | os.PathLike[str] | Source | None,
    written: CsvFormat | None = None,
    progress: Progress | None = None,
) -> Source:
    """The named source, else ``$GET_DATA_SOURCE``, else the example plant."""
    if source is not None and not isinstance(source, (str, os.PathLike)):
        return source
    if source is None:
        source = os.environ.get(SOURCE_ENV) or None
    if source is None:
        return example_source()
    return open_source(source, written, progress)


def load_job_data(
    info: Mapping[str, Any],
    clean: bool = True,
    *,
    source: str | os.PathLike[str] | Source | None = None,
) -> JobData:
    """Read and clean the data of the job record ``info``.

    ``source`` overrides where the readings come from (a path, or any object
    with ``name`` and ``read(points)``); a CSV export is read as the record's
    ``Train_Data.csv_delimiter`` and ``Train_Data.decimal`` say. Raises a
    :class:`DataError` (a ValueError) for a malformed record, a missing point,
    unreadable file content or a path that is not a regular file, and OSError
    when the file cannot be opened.
    """
    return load_data(parse_job(info, clean=bool(clean)), clean, source=source)


def load_data(
    spec: JobSpec,
    clean: bool = True,
    *,
    source: str | os.PathLike[str] | Source | None = None,
    progress: Progress | None = None,
) -> JobData:
    """Read and clean the data that the parsed record ``spec`` asks for.

    As :func:`load_job_data`; ``spec`` comes from :func:`parse_job` with the
    same ``clean`` (or is the ``spec`` of :func:`parse_record`, for ``clean``
    true). A CSV export is read with ``spec.csv_format``; ``progress`` follows
    the reading of a file (see :data:`Progress`).
    """
    origin = _open(source if source is not None else spec.source, spec.csv_format, progress)
    needed = list(dict.fromkeys([*spec.points, *spec.condition_points]))
    table = origin.read(needed)
    matrix, cleaned = clean_matrix(table, spec, bool(clean), list(spec.points))
    return JobData(
        matrix=matrix,
        timestamps=cleaned.timestamps.astype("datetime64[ms]"),
        points=list(spec.points),
        source=origin.name,
        rows_read=cleaned.rows_read,
        dropped=cleaned.dropped,
    )


def clean_clean_data(
    info: Mapping[str, Any], clean: bool = True
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.datetime64], list[str]]:
    """``(matrix, timestamps, points)`` of the job record ``info``.

    With ``clean`` true every cleaning rule of the record is applied; with
    ``clean`` false only its ``time`` ranges are.
    """
    data = load_job_data(info, clean)
    return data.matrix, data.timestamps, data.points
