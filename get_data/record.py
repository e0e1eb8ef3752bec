"""Reading the fields of a job record.

The record is the decoded JSON job description. The data preparation reads
the ``Train_Data`` object and the top-level ``conditon`` into a
:class:`JobSpec`; the grid reads the selected ``smote_config`` entries into
:class:`GridSettings`, derived as the job driver ``smote_data`` derives them;
the CSV format that a record names is a :class:`~get_data.formats.CsvFormat`. A malformed
field is reported as a :class:`~get_data.errors.RecordError` that names the
field and the piece.
"""

from __future__ import annotations

import difflib
import math
import os
import re
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any

import numpy as np

from cellgrid import edge

from .clock import zone
from .condition import Node, condition_points, parse_condition
from .errors import MissingFieldError, RecordError
from .formats import DECIMALS, DELIMITERS, TIMESTAMP_FORM, CsvFormat
from .uri import is_database, masked, parse_uri

__all__ = [
    "DEFAULT_DEAD_WINDOW",
    "SOURCE_ENV",
    "Limit",
    "csv_format",
    "JobSpec",
    "GridSettings",
    "parse_timestamp",
    "job_points",
    "check_distinct_points",
    "parse_job",
    "grid_settings",
    "record_warnings",
    "MAX_INTERVAL_MS",
    "MAX_CELLS",
]

#: Frozen-reading window: a point whose reading stays exactly the same for at
#: least this many consecutive samples is taken as dead for that stretch.
#: Twelve samples are one hour on the usual five-minute grid. A record may set
#: its own window as ``Train_Data.dead_window``.
DEFAULT_DEAD_WINDOW = 12

#: Environment variable naming the data file when the record names none.
SOURCE_ENV = "GET_DATA_SOURCE"

#: The longest ``Train_Data.interval``: 10^12 ms, about 31.7 years, longer
#: than any historian keeps; beyond it the grid's millisecond arithmetic
#: would leave 64-bit integers.
MAX_INTERVAL_MS = 10**12

#: The most grid cells (the product of the selected ``number`` values) a job
#: may have. A cell is topped up only when it holds at least 10 rows, so a
#: million cells already ask for ten million rows inside the range; far more
#: bins only cost time and memory (10^7 bins take seconds and gigabytes in
#: ``smote()`` for the edges alone, 10^12 cannot be held at all).
MAX_CELLS = 10**6

#: The keys that the record may hold, in each place; others are not read.
TOP_KEYS = ("Train_Data", "conditon", "smote_config", "Hyper_para", "type", "target_point", "smote")
TRAIN_DATA_KEYS = (
    "points", "source", "time", "interval", "dead", "dead_window", "limit", "uplow",
    "csv_delimiter", "decimal", "timezone", "time_format",
)
ENTRY_KEYS = ("pointId", "min", "max", "number", "LAY_CHECKED")

_TIMESTAMP = re.compile(TIMESTAMP_FORM)


@dataclass(frozen=True)
class Limit:
    """Inclusive bounds of one point; ``None`` means no bound on that side."""

    lower: float | None
    upper: float | None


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


@dataclass(frozen=True)
class JobSpec:
    """What the record asks of the data preparation."""

    points: list[str]
    source: str | None
    #: Inclusive (start, end) pairs in milliseconds, as written; None: all rows.
    ranges: list[tuple[int, int]] | None
    interval_ms: int | None
    dead: list[bool] | None
    dead_window: int
    limits: list[Limit | None] | None
    condition: Node | None
    #: How the record says its CSV export is written (``Train_Data.csv_delimiter``
    #: and ``Train_Data.decimal``); what it leaves open is told from the file.
    csv_format: CsvFormat = field(default_factory=CsvFormat)
    #: The IANA zone the export's and the record's wall-clock times are meant
    #: in (``Train_Data.timezone``); None: time stamps are taken as written.
    timezone: str | None = None
    #: How the export writes its time stamps (``Train_Data.time_format``,
    #: strftime-style); None: "YYYY-MM-DD HH:MM:SS".
    time_format: str | None = None

    @property
    def condition_points(self) -> list[str]:
        return [] if self.condition is None else condition_points(self.condition)

    @property
    def read_points(self) -> list[str]:
        """The points the job reads, each once: its points, then those only the condition names."""
        return list(dict.fromkeys([*self.points, *self.condition_points]))


def parse_timestamp(text: str) -> int:
    """Milliseconds since 1970-01-01 of "YYYY-MM-DD HH:MM:SS[.ffffff]" (no time zone).

    A "T" may stand in place of the blank. Raises ValueError otherwise.
    """
    if not _TIMESTAMP.fullmatch(text):
        raise ValueError(f"not a timestamp of the form YYYY-MM-DD HH:MM:SS: {text!r}")
    return int(np.datetime64(text, "ms").astype(np.int64))


def _get(mapping: object, key: str, path: str, required: bool = True) -> object:
    if not isinstance(mapping, Mapping):
        parent = path.rpartition(".")[0] or "the job record"
        raise RecordError(parent, f"must be an object, not {type(mapping).__name__}")
    if key not in mapping:
        if required:
            raise MissingFieldError(path)
        return None
    return mapping[key]


def _parse_ranges(value: object) -> list[tuple[int, int]]:
    field = "Train_Data.time"
    if not isinstance(value, str):
        raise RecordError(field, f"must be a string of ranges, not {type(value).__name__}")
    ranges = []
    for piece in value.split(";"):
        ends = piece.split(",")
        if len(ends) != 2:
            raise RecordError(field, "a range must be two timestamps separated by ','", piece)
        try:
            start, end = (parse_timestamp(e.strip()) for e in ends)
        except ValueError:
            raise RecordError(
                field, "a range must be two timestamps 'YYYY-MM-DD HH:MM:SS'", piece
            ) from None
        if start > end:
            raise RecordError(field, "a range must not end before it starts", piece)
        ranges.append((start, end))
    return ranges


def _parse_timezone(value: object) -> str | None:
    if value is None:
        return None
    if not isinstance(value, str):
        raise RecordError("Train_Data.timezone", f"must be an IANA time zone name, not {type(value).__name__}")
    try:
        zone(value)
    except ValueError as error:
        raise RecordError("Train_Data.timezone", str(error)) from None
    return value


def _parse_time_format(value: object) -> str | None:
    if value is None:
        return None
    if not isinstance(value, str) or "%" not in value or "\0" in value:
        raise RecordError(
            "Train_Data.time_format", "must be a strftime-style format such as '%d.%m.%Y %H:%M:%S'", value
        )
    return value


def _number(value: object) -> float:
    """``float(value)``, without the digit separators ("1_000") that Python's
    number syntax allows; raises TypeError or ValueError."""
    if isinstance(value, str) and "_" in value:
        raise ValueError(value)
    return float(value)  # type: ignore[arg-type]


def _whole_number(value: object, field: str, what: str, least: int, most: int | None = None) -> int:
    """A whole number given as a JSON number or a number string ("12", "12.0",
    "1.2e1"); raises RecordError for anything else, a fraction included."""
    unit = f"must be a whole number of {what}" if what else "must be a whole number"
    number: int | float
    if isinstance(value, bool):
        raise RecordError(field, unit, value)
    if isinstance(value, int):
        number = value
    elif isinstance(value, (float, str)):
        try:
            number = _number(value)
        except ValueError:
            raise RecordError(field, unit, value) from None
        if not math.isfinite(number) or number != math.floor(number):
            raise RecordError(field, unit, value)
        number = int(number)
    else:
        raise RecordError(field, unit, value)
    if number < least:
        raise RecordError(field, f"must be at least {least}", value)
    if most is not None and number > most:
        raise RecordError(field, f"must be at most {most:,}", value)
    return number


def _parse_interval(value: object) -> int:
    return _whole_number(value, "Train_Data.interval", "milliseconds", 1, MAX_INTERVAL_MS)


def _split_list(value: object, field: str, sep: str, count: int) -> list[str]:
    if not isinstance(value, str):
        raise RecordError(field, f"must be a string, not {type(value).__name__}")
    pieces = value.split(sep)
    if len(pieces) != count:
        raise RecordError(
            field,
            f"has {len(pieces)} entries separated by {sep!r} but Train_Data.points has {count} points",
            value,
        )
    return pieces


def _parse_flags(value: object, field: str, count: int) -> list[bool]:
    flags = []
    for piece in _split_list(value, field, ",", count):
        text = piece.strip()
        if text not in ("0", "1"):
            raise RecordError(field, "each flag must be 0 or 1", piece)
        flags.append(text == "1")
    return flags


def _parse_bound(text: str, field: str, pair: str) -> float | None:
    text = text.strip()
    if text.lower() == "null":
        return None
    try:
        bound = _number(text)
    except ValueError:
        raise RecordError(field, "a bound must be a number or null", pair) from None
    if math.isnan(bound):
        raise RecordError(field, "a bound must be a number or null", pair)
    return bound


def _parse_limits(limit: object, uplow: object, count: int) -> list[Limit | None]:
    flags = _parse_flags(limit, "Train_Data.limit", count)
    if uplow is None:
        if any(flags):
            raise MissingFieldError("Train_Data.uplow")
        return [None] * count
    pairs = _split_list(uplow, "Train_Data.uplow", ";", count)
    limits: list[Limit | None] = []
    for flag, pair in zip(flags, pairs, strict=True):
        ends = pair.split(",")
        if len(ends) != 2:
            raise RecordError("Train_Data.uplow", "a pair must be two values separated by ','", pair)
        lower, upper = (_parse_bound(e, "Train_Data.uplow", pair) for e in ends)
        if lower is not None and upper is not None and lower > upper:
            raise RecordError("Train_Data.uplow", "the lower bound is above the upper bound", pair)
        limits.append(Limit(lower, upper) if flag and (lower, upper) != (None, None) else None)
    return limits


def _parse_window(value: object) -> int:
    return _whole_number(value, "Train_Data.dead_window", "samples", 2)


def job_points(info: object) -> list[str]:
    """The point list of the record: ``Train_Data.points`` split at every ","."""
    train = _get(info, "Train_Data", "Train_Data")
    points = _get(train, "points", "Train_Data.points")
    if not isinstance(points, str):
        raise RecordError(
            "Train_Data.points",
            f"must be a string of point identifiers separated by ',', not {type(points).__name__}",
        )
    return points.split(",")


def check_distinct_points(points: list[str]) -> None:
    """Refuse a point list that names a point twice.

    The matrix takes such a list as it stands (a column per entry), but a
    table whose columns are named by point would have two columns of one
    name, which no reader takes back: what writes one checks first.
    """
    seen: set[str] = set()
    for name in points:
        if name in seen:
            raise RecordError("Train_Data.points", "names a point twice", name)
        seen.add(name)


def parse_job(info: object, clean: bool = True) -> JobSpec:
    """Read what the data preparation needs from the job record ``info``.

    With ``clean`` false only the point list, the source and ``time`` are read;
    the other fields are not looked at.
    """
    points = job_points(info)
    train = _get(info, "Train_Data", "Train_Data")
    source = _get(train, "source", "Train_Data.source", required=False)
    if source is not None:
        if not isinstance(source, (str, os.PathLike)) or os.fspath(source) in ("", b""):
            shown = masked(source) if isinstance(source, str) else source
            raise RecordError("Train_Data.source", "must be the path of a data file or a database URI", shown)
        source = os.fspath(source)
        if is_database(source):
            try:
                parse_uri(source)
            except ValueError as error:
                raise RecordError("Train_Data.source", str(error)) from None
        elif "\0" in source:
            raise RecordError("Train_Data.source", "a path cannot hold a NUL character", source)
    time = _get(train, "time", "Train_Data.time", required=False)
    ranges = None if time is None else _parse_ranges(time)
    written = csv_format(info)
    timezone = _parse_timezone(_get(train, "timezone", "Train_Data.timezone", required=False))
    time_format = _parse_time_format(_get(train, "time_format", "Train_Data.time_format", required=False))
    if not clean:
        return JobSpec(
            points, source, ranges, None, None, DEFAULT_DEAD_WINDOW, None, None, written, timezone, time_format
        )

    count = len(points)
    interval = _get(train, "interval", "Train_Data.interval", required=False)
    dead = _get(train, "dead", "Train_Data.dead", required=False)
    window = _get(train, "dead_window", "Train_Data.dead_window", required=False)
    limit = _get(train, "limit", "Train_Data.limit", required=False)
    uplow = _get(train, "uplow", "Train_Data.uplow", required=False)
    text = _get(info, "conditon", "conditon", required=False)
    return JobSpec(
        points=points,
        source=source,
        ranges=ranges,
        interval_ms=None if interval is None else _parse_interval(interval),
        dead=None if dead is None else _parse_flags(dead, "Train_Data.dead", count),
        dead_window=DEFAULT_DEAD_WINDOW if window is None else _parse_window(window),
        limits=None if limit is None else _parse_limits(limit, uplow, count),
        condition=None if text is None or (isinstance(text, str) and text.strip() == "")
        else parse_condition(text),
        csv_format=written,
        timezone=timezone,
        time_format=time_format,
    )


@dataclass(frozen=True)
class GridSettings:
    """The balancing settings of a record, derived as the job driver derives them."""

    points: list[str]
    smote_index: list[int]
    smote_num: list[int]
    max_value: list[float]
    min_value: list[float]

    @property
    def names(self) -> list[str]:
        return [self.points[i] for i in self.smote_index]

    @property
    def smote_args(self) -> tuple[list[int], list[int], list[float], list[float]]:
        """``(smote_index, smote_num, max_value, min_value)``, as ``smote()`` takes them."""
        return self.smote_index, self.smote_num, self.max_value, self.min_value


def grid_settings(info: Mapping[str, Any]) -> GridSettings:
    """Selected ``smote_config`` entries (``LAY_CHECKED`` true) to grid settings.

    Raises RecordError naming the field for anything the driver would fail on,
    and for what it would take without sense: a ``LAY_CHECKED`` that is not
    true or false (the text "false" would be selected), a fractional
    ``number`` (it would be cut to a whole one), bounds so far apart that the
    bin width or an edge overflows, more than :data:`MAX_CELLS` cells.
    """
    points = job_points(info)
    # The first column of each point, as list.index gives it, looked up in
    # constant time: a record may hold thousands of entries and points.
    column: dict[str, int] = {}
    for i, name in enumerate(points):
        column.setdefault(name, i)
    if "smote_config" not in info:
        raise MissingFieldError("smote_config")
    config = info["smote_config"]
    if not isinstance(config, list):
        raise RecordError("smote_config", f"must be an array of objects, not {type(config).__name__}")
    index: list[int] = []
    num: list[int] = []
    high: list[float] = []
    low: list[float] = []
    for k, entry in enumerate(config):
        where = f"smote_config[{k}]"
        if not isinstance(entry, Mapping):
            raise RecordError(where, f"must be an object, not {type(entry).__name__}")
        if "LAY_CHECKED" not in entry:
            raise MissingFieldError(f"{where}.LAY_CHECKED")
        checked = entry["LAY_CHECKED"]
        if not (isinstance(checked, bool) or (type(checked) is int and checked in (0, 1))):
            raise RecordError(f"{where}.LAY_CHECKED", "must be true or false", checked)
        if not checked:
            continue
        for key in ("pointId", "number", "max", "min"):
            if key not in entry:
                raise MissingFieldError(f"{where}.{key}")
        point = entry["pointId"]
        if not isinstance(point, str) or point not in column:
            raise RecordError(f"{where}.pointId", "is not one of Train_Data.points", point)
        bins = _whole_number(entry["number"], f"{where}.number", "", 1, MAX_CELLS)
        bounds = []
        for key in ("max", "min"):
            try:
                bound = _number(entry[key])
            except (TypeError, ValueError):
                raise RecordError(f"{where}.{key}", "must be a number", entry[key]) from None
            if not math.isfinite(bound):
                raise RecordError(f"{where}.{key}", "must be a finite number", entry[key])
            bounds.append(bound)
        if bounds[1] > bounds[0]:
            raise RecordError(where, "min is above max", f"{entry['min']} > {entry['max']}")
        # Bounds near the largest doubles can give a step, or a last edge,
        # beyond them: every edge and value range would be infinite or NaN.
        width, last = (bounds[0] - bounds[1]) / bins, edge(bounds[1], bounds[0], bins, bins)
        if not (math.isfinite(width) and math.isfinite(last)):
            shown = f"({entry['max']} - {entry['min']}) / {entry['number']}"
            raise RecordError(where, "the bin width (max - min) / number overflows", shown)
        index.append(column[point])
        num.append(bins)
        high.append(bounds[0])
        low.append(bounds[1])
    if not index:
        raise RecordError("smote_config", "no entry is selected (LAY_CHECKED)")
    cells = 1
    for bins in num:
        cells *= bins
        if cells > MAX_CELLS:  # stop here: the whole product may have more digits than Python formats
            raise RecordError("smote_config", _too_many_cells(num))
    return GridSettings(points, index, num, high, low)


#: Up to this many selected entries, a refused grid's message shows each bin count.
_SHOWN_BINS = 8


def _too_many_cells(num: list[int]) -> str:
    if len(num) <= _SHOWN_BINS:  # a product of at most 8 numbers of at most 10^6: a short text
        shown = " x ".join(str(n) for n in num)
        return f"the grid has {shown} = {math.prod(num):,} cells, more than {MAX_CELLS:,}"
    return f"the grid has {len(num):,} selected entries, whose bins give more than {MAX_CELLS:,} cells"


def _nearest(key: str, known: tuple[str, ...], cutoff: float) -> str | None:
    lowered = {k.lower(): k for k in known}
    match = difflib.get_close_matches(key.lower(), list(lowered), n=1, cutoff=cutoff)
    return lowered[match[0]] if match else None


def record_warnings(info: Mapping[str, Any]) -> list[str]:
    """What looks misspelled in the record: each key that is not read, with
    the nearest known one.

    Every unknown key at the top and in ``Train_Data`` is named; in a
    ``smote_config`` entry only one close to a known key, since entries
    exported from a table often carry keys of their own.
    """
    found: list[str] = []

    def check(mapping: object, known: tuple[str, ...], prefix: str, all_unknown: bool) -> None:
        if not isinstance(mapping, Mapping):
            return
        for key in mapping:
            if not isinstance(key, str) or key in known:
                continue
            cutoff = 0.6 if all_unknown else 0.7
            nearest = _nearest(key, known, cutoff)
            if nearest is None and not all_unknown:
                continue
            hint = f" (did you mean '{prefix}{nearest}'?)" if nearest is not None else ""
            found.append(f"unknown key '{prefix}{key}' is not read{hint}")

    check(info, TOP_KEYS, "", True)
    check(info.get("Train_Data"), TRAIN_DATA_KEYS, "Train_Data.", True)
    config = info.get("smote_config")
    if isinstance(config, list):
        for k, entry in enumerate(config):
            check(entry, ENTRY_KEYS, f"smote_config[{k}].", False)
    return found
