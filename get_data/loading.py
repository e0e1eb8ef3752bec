"""Loading a job's data in two steps: the read planned (the record read once,
the source resolved, the file to be read known), then the source read and cleaned.

A caller checks what it must against the :class:`Plan` (its outputs against
the file to be read, say) before it calls :meth:`Plan.read`; :func:`load`
does both steps at once.
"""

from __future__ import annotations

import contextlib
import dataclasses
import os
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np
import numpy.typing as npt

from .cleaning import Carry, Cleaned, Cleaner, Gridded, OutOfOrder, clean_matrix, grid_table
from .clock import wall_clock
from .example import example_source
from .formats import CsvFormat, Progress, ReadOptions, Source, Unstreamable
from .readers import open_source
from .record import SOURCE_ENV, JobSpec, parse_job
from .uri import input_file, is_database, resolved

__all__ = ["JobData", "Plan", "plan", "load", "clean_clean_data"]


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


@dataclass(frozen=True)
class Plan:
    """What a job will read, found without reading it (see :func:`plan`)."""

    #: What the record asks of the data preparation.
    spec: JobSpec
    #: Whether the record's cleaning rules apply (else only its ``time`` ranges).
    clean: bool
    #: The file path or database URI to be read (a relative SQLite file made
    #: absolute); None for the example plant or a given source object.
    source: str | None
    #: How the source will be read: the caller's options, the record's CSV
    #: format, zone and time format filling what they leave open.
    options: ReadOptions
    #: The source object given by the caller, if any.
    given: Source | None = None

    @property
    def file(self) -> str | None:
        """The file on this machine that the read opens (an SQLite database's
        file); None for a database server, the example plant or a given source."""
        return None if self.source is None else input_file(self.source)

    @property
    def example(self) -> bool:
        """Whether the job runs on the built-in example plant."""
        return self.source is None and self.given is None

    def read(self, progress: Progress | None = None, *, batch_rows: int | None = None) -> JobData:
        """Read and clean the planned source; ``progress`` (see
        :data:`~get_data.formats.Progress`), if given, follows the reading
        in place of the options' own.

        A file or database is read and cleaned in batches of about
        ``batch_rows`` rows (None: the reader's own size), so that only the
        gridded rows are held; an export that is not in time order, or whose
        reading meets an error, is read again whole, as before.

        Raises a :class:`DataError` (a ValueError) for a missing point,
        unreadable file content or a path that is not a regular file, and
        OSError when the file cannot be opened.
        """
        origin = self._origin(progress)
        matrix, cleaned = _read_clean(origin, self.spec, self.clean, batch_rows)
        return self.job_data(matrix, cleaned, origin.name)

    def gridded(self, progress: Progress | None = None, *,
                batch_rows: int | None = None) -> tuple[Gridded, Carry, str]:
        """What :meth:`read` reads, put on the grid but not yet judged by the
        rules that judge gridded rows (:class:`~get_data.cleaning.Judge`):
        the gridded rows, the carry that counted them, and the source's name."""
        origin = self._origin(progress)
        cleaner = _batched(origin, self.spec, self.clean, batch_rows)
        if cleaner is None:
            grid, carry = grid_table(origin.read(self.spec.read_points), self.spec, self.clean, list(self.spec.points))
            return grid, carry, origin.name
        try:
            return cleaner.gridded(), cleaner.carry, origin.name
        finally:
            cleaner.threads.close()

    def job_data(self, matrix: npt.NDArray[np.float64], cleaned: Cleaned, source: str) -> JobData:
        """The job's data: the cleaned ``matrix`` and what ``cleaned`` counted, read from ``source``."""
        spec = self.spec
        return JobData(
            matrix=matrix,
            timestamps=cleaned.timestamps.astype("datetime64[ms]"),
            points=list(spec.points),
            source=source,
            rows_read=cleaned.rows_read,
            dropped=cleaned.dropped,
            repeated=cleaned.repeated,
            span=None if cleaned.span is None else (_stamp_text(cleaned.span[0], spec.timezone),
                                                    _stamp_text(cleaned.span[1], spec.timezone)),
            warnings=cleaned.warnings,
            judged=cleaned.judged,
            missing=cleaned.missing,
        )

    def _origin(self, progress: Progress | None) -> Source:
        shown = self.options.progress if progress is None else progress
        options = dataclasses.replace(self.options, progress=None if shown is None else _Rising(shown))
        if self.given is not None:
            return self.given
        if self.source is None:
            return example_source()
        return open_source(self.source, options, ranges=self.spec.ranges)


class _Rising:
    """A progress callback shown only its rising values (a source read
    again whole is not shown going back)."""

    def __init__(self, progress: Progress) -> None:
        self.progress, self.shown = progress, -1.0

    def __call__(self, percent: float) -> None:
        if percent > self.shown:
            self.shown = percent
            self.progress(percent)


def _read_clean(
    origin: Source, spec: JobSpec, clean: bool, batch_rows: int | None
) -> tuple[npt.NDArray[np.float64], Cleaned]:
    """The cleaned matrix of ``origin`` and what was kept: in batches when
    the source gives them, else (or when the batches cannot give the whole
    read's result) from the whole table."""
    cleaner = _batched(origin, spec, clean, batch_rows)
    if cleaner is not None:
        return cleaner.finish()
    return clean_matrix(origin.read(spec.read_points), spec, clean, list(spec.points))


def _batched(origin: Source, spec: JobSpec, clean: bool, batch_rows: int | None) -> Cleaner | None:
    """A cleaner that has gridded ``origin`` batch by batch (its rules still
    to judge); None when the source gives no batches, or when they cannot give
    the whole read's result: the source is then read whole."""
    batches = getattr(origin, "batches", None)
    if batches is None:
        return None
    cleaner = Cleaner(spec, clean, list(spec.points))
    try:
        # Closed on any way out, so that a reader stopped early lets go of its file.
        with contextlib.closing(batches(spec.read_points, batch_rows)) as stream:
            for batch in stream:
                cleaner.feed(batch)
    except (OutOfOrder, Unstreamable):
        cleaner.threads.close()
        return None
    except BaseException:
        cleaner.threads.close()
        raise
    return cleaner


def plan(
    record: Mapping[str, Any],
    *,
    clean: bool = True,
    data: str | os.PathLike[str] | Source | None = None,
    record_path: str | os.PathLike[str] | None = None,
    options: ReadOptions | None = None,
) -> Plan:
    """Plan the read of the job record ``record`` (a decoded JSON object),
    which is parsed here, once.

    The readings come from ``data`` if given (a path, made absolute, or any
    object with ``name`` and ``read(points)``), else from the record's
    ``Train_Data.source`` (a relative one is taken from the folder of the
    record file ``record_path`` when that is given, else from the working
    directory), else from ``$GET_DATA_SOURCE``, else from the built-in example
    plant. ``options`` (:class:`~get_data.formats.ReadOptions`) say how to
    read; what they leave open (a delimiter, a decimal mark, a zone, a time
    format) comes from the record. With ``clean`` false only the record's
    ``time`` ranges are applied.

    Raises a :class:`DataError` for a malformed record or a malformed database URI.
    """
    spec = parse_job(record, clean=bool(clean))
    given = options or ReadOptions()
    if not isinstance(given, ReadOptions):
        raise TypeError(f"options must be ReadOptions, not {type(given).__name__}")
    asked, written = given.csv_format, spec.csv_format
    # One account of how the source is written, for the reader and the cleaning alike.
    spec = dataclasses.replace(
        spec,
        csv_format=CsvFormat(
            asked.delimiter if asked.delimiter is not None else written.delimiter,
            asked.decimal if asked.decimal is not None else written.decimal,
        ),
        timezone=given.timezone if given.timezone is not None else spec.timezone,
        time_format=given.time_format if given.time_format is not None else spec.time_format,
    )
    merged = dataclasses.replace(
        given, csv_format=spec.csv_format, timezone=spec.timezone, time_format=spec.time_format
    )
    if data is None or isinstance(data, (str, os.PathLike)):
        return Plan(spec, bool(clean), _source_path(spec.source, data, record_path), merged)
    return Plan(spec, bool(clean), None, merged, data)


def load(
    record: Mapping[str, Any],
    *,
    clean: bool = True,
    data: str | os.PathLike[str] | Source | None = None,
    record_path: str | os.PathLike[str] | None = None,
    options: ReadOptions | None = None,
) -> JobData:
    """Read and clean the data of the job record ``record``: :func:`plan`, then :meth:`Plan.read`."""
    return plan(record, clean=clean, data=data, record_path=record_path, options=options).read()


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
