"""One job record and its data as the page edits them: the preview and the run.

Nothing here knows of the web. The page sends its edits (:class:`Edits`: the
``smote_config`` rows, the time ranges, the interval and the condition); a
:class:`Workspace` lays them over the record it was started with, so the page
can change nothing else (never the file read, never where anything is
written). The data is read and cleaned when the workspace starts and again
only when an edit changes what the cleaning reads (``Train_Data`` or
``conditon``); a grid edit only places the cleaned rows anew.

The preview's numbers come from the functions ``smote-job`` prints with
(:func:`smote_cli.run.place`, :func:`cellgrid.top_up`,
:mod:`smote_cli.report`): the counts after follow from the counts before,
so no synthetic row is made for a preview. A run is the single run of
``smote-job RECORD --seed N --out FILE --plot FILE``: the edited record is
written to a file and run through :func:`smote_cli.run.run_balancing` and
:func:`smote_cli.outputs.write_all`.
"""

from __future__ import annotations

import copy
import datetime
import json
import math
import os
import shutil
import sys
import tempfile
import threading
import zoneinfo
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import IO, Any

import numpy as np
import numpy.typing as npt

import cellgrid
import get_data
from get_data import DataError, RecordError

from .. import outputs, report, writers
from ..errors import UserError, one_line
from ..run import place, read_record, run_balancing

__all__ = [
    "Edits", "EditError", "Workspace", "RunFiles", "without_password", "growth", "ENTRY_KEYS", "GROWTH_WARNING",
    "MAX_TABLE_ROWS", "MAX_BARS", "MAX_SERIES",
]

#: The keys of a ``smote_config`` row that the page edits.
ENTRY_KEYS = ("pointId", "min", "max", "number", "LAY_CHECKED")

#: The cell table sent to the page lists at most this many occupied cells.
MAX_TABLE_ROWS = 1000
#: The bar chart gets at most this many slots; each slot of a larger grid
#: shows the fullest of the neighbouring slots it covers.
MAX_BARS = 2000
#: A series over time of more rows is sent as the least and greatest value of
#: each of this many stretches of rows.
MAX_SERIES = 2000

#: A cell grown by more than this factor gets a note: more than nine in ten
#: of its rows are then synthetic, drawn from few real ones.
GROWTH_WARNING = 10

#: Runs whose files are kept for download; older ones are removed.
KEPT_RUNS = 4

_SCALAR = (str, int, float, bool, type(None))


class EditError(UserError):
    """An edit the page sent is malformed (not what the page itself sends)."""


@dataclass(frozen=True)
class Edits:
    """What the page may change in the record."""

    #: One row per table row of the page, each with the keys of :data:`ENTRY_KEYS`.
    rows: list[dict[str, Any]]
    #: ``Train_Data.time`` (None: no ranges, every row).
    time: str | None
    #: ``Train_Data.interval`` (None: no interval).
    interval: int | float | str | None
    #: ``conditon`` (None: no condition).
    condition: str | None

    @classmethod
    def from_json(cls, body: object) -> Edits:
        """The edits in a decoded request body; raises EditError for another shape."""
        if not isinstance(body, Mapping):
            raise EditError("the edits must be a JSON object")
        rows = body.get("smote_config")
        if not isinstance(rows, list):
            raise EditError("smote_config: must be an array of rows")
        checked: list[dict[str, Any]] = []
        for k, row in enumerate(rows):
            if not isinstance(row, Mapping) or set(row) != set(ENTRY_KEYS):
                raise EditError(f"smote_config[{k}]: must be an object of the keys {', '.join(ENTRY_KEYS)}")
            if not all(isinstance(v, _SCALAR) for v in row.values()) or not isinstance(row["pointId"], str):
                raise EditError(f"smote_config[{k}]: the values must be numbers, texts or true/false")
            checked.append({key: row[key] for key in ENTRY_KEYS})
        time, interval, condition = body.get("time"), body.get("interval"), body.get("conditon")
        if not isinstance(time, (str, type(None))) or not isinstance(condition, (str, type(None))):
            raise EditError("time and conditon must be texts")
        if isinstance(interval, bool) or not isinstance(interval, (int, float, str, type(None))):
            raise EditError("interval must be a number")
        return cls(checked, time, interval, condition)


@dataclass(frozen=True)
class RunFiles:
    """The files of one run, for download: the edited record, the balanced
    table, the job result (``--json``) and the chart (``--plot``, None
    without matplotlib)."""

    folder: str
    record: str
    table: str
    result: str
    chart: str | None
    seed: int | None


def _field_row(field: str, rows_of_entries: Sequence[int]) -> int | None:
    """The page's row of an error in ``smote_config[k]``."""
    if field.startswith("smote_config["):
        k = int(field[len("smote_config["):].split("]", 1)[0])
        if 0 <= k < len(rows_of_entries):
            return rows_of_entries[k]
    return None


def problem(exc: BaseException, rows_of_entries: Sequence[int] = ()) -> dict[str, Any]:
    """How the page shows an error: its one line, and the field and row it concerns."""
    field = exc.field if isinstance(exc, RecordError) else None
    return {
        "ok": False,
        "error": one_line(exc),
        "field": field,
        "row": None if field is None else _field_row(field, rows_of_entries),
    }


def _finite(value: float) -> float | None:
    return value if math.isfinite(value) else None


class Workspace:
    """The record file ``record_path`` and its data (``data``: ``--data``).

    Raises UserError, DataError or OSError when the record or its data cannot
    be read, as ``smote-job RECORD`` would.
    """

    def __init__(self, record_path: str, data: str | None = None) -> None:
        self.record_path = os.path.abspath(record_path)
        self.name = os.path.basename(record_path)
        self.record = read_record(record_path)
        self.data = data
        #: The file the data came from (None: the built-in example plant).
        self.source: str | None = None
        self._lock = threading.Lock()
        self._cleaned: tuple[str, get_data.JobData] | None = None
        self._points: list[dict[str, Any]] = []
        self._scratch = tempfile.mkdtemp(prefix="smote-serve-")
        self._runs: list[RunFiles] = []
        try:
            # A bad grid is not refused here: the page shows its message, to be mended there.
            self._clean(self.record)
        except BaseException:
            self.close()
            raise

    @property
    def shown_source(self) -> str:
        """Where the data came from, as ``smote-job`` names it: a file below
        the working directory by its relative path, a database by its URI
        with the password masked."""
        if self.source is None:
            return "the built-in example plant"
        if get_data.is_database(self.source):
            return get_data.masked(self.source)
        try:
            shown = os.path.relpath(self.source)
        except ValueError:  # another drive
            shown = self.source
        return get_data.masked(self.source if shown.startswith("..") else shown)

    @property
    def saved_source(self) -> str | None:
        """``Train_Data.source`` of a saved record: the file read, by its
        absolute path, or the database URI without its password (None: the
        built-in example plant)."""
        return None if self.source is None else without_password(self.source)

    @property
    def source_note(self) -> str | None:
        """What the page says when a saved record loses the source's password."""
        if self.source is None or self.saved_source == self.source:
            return None
        return ("the records that this page saves and downloads name the database without its password: "
                "give it through PGPASSWORD or the .pgpass file to run them")

    def close(self) -> None:
        """Remove the files of the runs."""
        shutil.rmtree(self._scratch, ignore_errors=True)

    # ------------------------------------------------------------ the record

    def rows(self) -> list[dict[str, Any]]:
        """The rows of the page's points table: the record's ``smote_config``
        entries, then each other point of the job, not selected."""
        config = self.record.get("smote_config")
        entries = config if isinstance(config, list) else []
        rows = [{key: e.get(key) for key in ENTRY_KEYS} for e in entries if isinstance(e, Mapping)]
        named = {r["pointId"] for r in rows}
        for p in self._points:
            if p["pointId"] in named:
                continue
            low, high = (math.nan if v is None else v for v in (p["low"], p["high"]))
            rows.append({"pointId": p["pointId"], "min": _shown(low), "max": _shown(high), "number": "10",
                         "LAY_CHECKED": False})
        return rows

    def edited(self, edits: Edits) -> tuple[dict[str, Any], list[int]]:
        """The record with ``edits`` laid over it, and the page's row of each
        ``smote_config`` entry.

        A row of the record's own entries keeps the entry's other keys; a row
        of a point the record has no entry for becomes one when selected.
        """
        record = copy.deepcopy(self.record)
        original = record.get("smote_config")
        entries_before = [e for e in original if isinstance(e, Mapping)] if isinstance(original, list) else []
        entries: list[Any] = []
        rows_of_entries: list[int] = []
        for i, row in enumerate(edits.rows):
            if i < len(entries_before):
                entries.append({**entries_before[i], **row})
            elif row["LAY_CHECKED"] is True:
                entries.append(dict(row))
            else:
                continue
            rows_of_entries.append(i)
        record["smote_config"] = entries
        train = record.get("Train_Data")
        if isinstance(train, dict):
            for key, value in (("time", edits.time), ("interval", edits.interval)):
                if value is None or value == "":
                    train.pop(key, None)
                else:
                    train[key] = value
        if edits.condition is None or edits.condition.strip() == "":
            record.pop("conditon", None)
        else:
            record["conditon"] = edits.condition
        return record, rows_of_entries

    def downloadable(self, record: Mapping[str, Any]) -> dict[str, Any]:
        """``record`` as it runs on its own: ``Train_Data.source`` is
        :attr:`saved_source` (nothing for the built-in example plant)."""
        out = copy.deepcopy(dict(record))
        train = out.get("Train_Data")
        if isinstance(train, dict):
            if self.saved_source is None:
                train.pop("source", None)
            else:
                train["source"] = self.saved_source
        return out

    # -------------------------------------------------------------- the data

    def _clean(self, record: Mapping[str, Any]) -> get_data.JobData:
        key = json.dumps([record.get("Train_Data"), record.get("conditon")], sort_keys=True, default=str)
        if self._cleaned is not None and self._cleaned[0] == key:
            return self._cleaned[1]

        planned = get_data.plan(record, data=self.data, record_path=self.record_path)
        self.source = planned.source
        data = planned.read()
        self._cleaned = (key, data)
        self._points = self._point_ranges(data)
        return data

    def _data(self) -> get_data.JobData:
        assert self._cleaned is not None
        return self._cleaned[1]

    @staticmethod
    def _value_range(data: get_data.JobData, j: int) -> tuple[float, float]:
        column = data.matrix[:, j]
        if not np.isfinite(column).any():
            return math.nan, math.nan
        return float(np.nanmin(column)), float(np.nanmax(column))

    def points(self) -> list[dict[str, Any]]:
        """Each point of the cleaned data: its value range, and its share of
        missing readings among the rows the missing rule judged, as the
        report gives it (``JobData.missing``)."""
        return self._points

    @classmethod
    def _point_ranges(cls, data: get_data.JobData) -> list[dict[str, Any]]:
        found = []
        for j, point in enumerate(data.points):
            low, high = cls._value_range(data, j)
            share = data.missing.get(point, 0) / data.judged if data.judged else 0.0
            found.append({"pointId": point, "low": _finite(low), "high": _finite(high), "missing": share})
        return found

    # ----------------------------------------------------------- the preview

    def preview(self, edits: Edits, shown_point: int = 0) -> dict[str, Any]:
        """What ``smote-job`` would print for the edited record, and the
        series of gridded point number ``shown_point`` over time; an error
        as its one line (:func:`problem`)."""
        record, rows_of_entries = self.edited(edits)
        with self._lock:
            try:
                grid = get_data.grid_settings(record)
                spec = get_data.parse_job(record)
                data = self._clean(record)
                placement, one_cell = place(grid, data)
            except (UserError, DataError, OSError) as exc:
                return problem(exc, rows_of_entries)
            points = self.points()
        counts = cellgrid.top_up(placement.cells)
        before, after = counts.before.tolist(), counts.after.tolist()
        table = report.cell_table(grid, placement, after, before)
        outside = int(placement.outside.sum())
        chart = report.chart(self.name, grid, table, outside)
        labels, numbers, _, _ = table
        notes = ["all rows inside the range lie in one cell: the table is balanced as it is"] if one_cell else []
        notes += _growth_notes(numbers, before, after)
        notes += get_data.record_warnings(record) + list(data.warnings)
        shown = min(max(shown_point, 0), len(grid.smote_index) - 1)
        return {
            "ok": True,
            "grid": [
                {"pointId": name, "bins": n, "low": lo, "high": hi}
                for name, n, lo, hi in zip(grid.names, grid.smote_num, grid.min_value, grid.max_value, strict=True)
            ],
            "cells": {
                "cell": numbers[:MAX_TABLE_ROWS],
                "range": labels[:MAX_TABLE_ROWS],
                "before": before[:MAX_TABLE_ROWS],
                "after": after[:MAX_TABLE_ROWS],
                "growth": [growth(b, a) for b, a in zip(before[:MAX_TABLE_ROWS], after[:MAX_TABLE_ROWS], strict=True)],
                "count": len(numbers),
                "total": [sum(before), sum(after)],
                "total_growth": growth(sum(before), sum(after)),
                "growth_warning": GROWTH_WARNING,
            },
            "chart": _bars(chart),
            "counts": report.summary(data, placement, outside + sum(after)),
            "notes": notes,
            "points": points,
            "series": self._series(data, grid, spec.ranges, shown, spec.timezone),
        }

    @staticmethod
    def _series(
        data: get_data.JobData, grid: get_data.GridSettings, ranges: list[tuple[int, int]] | None, shown: int,
        timezone: str | None = None,
    ) -> dict[str, Any]:
        """The series over time, in the record's wall-clock time: the time
        ranges are written in it, and the rows' stamps of a zoned job are
        instants, shown in its zone."""
        col = grid.smote_index[shown]
        values = data.matrix[:, col]
        stamps = data.timestamps.astype("datetime64[ms]")
        n = values.shape[0]
        if n > 2 * MAX_SERIES:
            # The least and greatest value of each stretch: every spike stays visible.
            starts = np.linspace(0, n, MAX_SERIES, endpoint=False).astype(np.intp)
            with np.errstate(invalid="ignore"):
                low = np.fmin.reduceat(values, starts)
                high = np.fmax.reduceat(values, starts)
            stamps = stamps[starts]
            times = np.repeat(stamps, 2)
            values = np.column_stack([low, high]).ravel()
        else:
            times = stamps
        if timezone is not None:
            times = _wall_clock(times, timezone)
        text = np.datetime_as_string(times).tolist()
        shown_ranges = [] if ranges is None else [
            [str(np.datetime64(a, "ms")), str(np.datetime64(b, "ms"))] for a, b in ranges
        ]
        return {
            "pointId": grid.names[shown],
            "index": shown,
            "time": text,
            "value": [None if not math.isfinite(v) else v for v in values.tolist()],
            "ranges": shown_ranges,
            "low": grid.min_value[shown],
            "high": grid.max_value[shown],
            "timezone": timezone,
        }

    # ---------------------------------------------------------------- a run

    def run(self, edits: Edits, seed: int | None, fmt: str) -> RunFiles:
        """Run the job of the edited record as ``smote-job RECORD --seed
        SEED --out FILE --plot FILE`` does; the files stay until
        :data:`KEPT_RUNS` newer runs were made or the workspace closes."""
        if fmt not in writers.TABLE_SUFFIXES.values():
            raise EditError("the table format must be csv or parquet")
        record, rows_of_entries = self.edited(edits)
        folder = tempfile.mkdtemp(dir=self._scratch)
        stem = os.path.splitext(self.name)[0] or "job"
        files = RunFiles(
            folder=folder,
            record=os.path.join(folder, self.name if self.name.endswith(".json") else f"{self.name}.json"),
            table=os.path.join(folder, f"{stem}.balanced.{fmt}"),
            result=os.path.join(folder, f"{stem}.result.json"),
            chart=os.path.join(folder, f"{stem}.chart.svg") if _has_matplotlib() else None,
            seed=seed,
        )
        try:
            with open(files.record, "w", encoding="utf-8") as f:
                json.dump(self.downloadable(record), f, indent=2, ensure_ascii=False)
                f.write("\n")
            targets = [outputs.target("--out", files.table), outputs.target(None, files.result)]
            if files.chart is not None:
                targets.append(outputs.target("--plot", files.chart))
            # The record file names the database without its password: the run reads the URI as given.
            secret = self.source if self.source != self.saved_source else None
            job = run_balancing(files.record, data=secret, seed=seed, targets=targets, shown=self.name)
            table = report.cell_table(job.grid, job.placement, job.after, job.before)
            result_text = outputs.json_text(job.result).encode("utf-8")
            written: list[outputs.Writer] = [
                lambda f: writers.write_table(f, fmt, job.balanced, job.data.points),
                lambda f: _write_bytes(f, result_text),
            ]
            if files.chart is not None:
                chart = report.chart(files.record, job.grid, table, outside=int(job.placement.outside.sum()))
                written.append(lambda f: writers.write_plot(f, "svg", chart))
            outputs.write_all(list(zip(targets, written, strict=True)), sys.stdout)
        except BaseException:
            shutil.rmtree(folder, ignore_errors=True)
            raise
        with self._lock:
            self._runs.append(files)
            while len(self._runs) > KEPT_RUNS:
                shutil.rmtree(self._runs.pop(0).folder, ignore_errors=True)
        return files

    def run_files(self, folder_name: str) -> RunFiles | None:
        """The kept run whose folder is named ``folder_name``."""
        with self._lock:
            for files in self._runs:
                if os.path.basename(files.folder) == folder_name:
                    return files
        return None


def without_password(source: str) -> str:
    """A database URI without its password, as a saved record keeps it
    (libpq takes it again from ``PGPASSWORD`` or the ``.pgpass`` file); any
    other source as it is.

    The password is what :func:`get_data.masked` hides: everything between
    ``://user:`` and the last ``@`` before the query, and every ``password=``
    of the query.
    """
    if not get_data.is_database(source) or get_data.masked(source) == source:
        return source
    head, mark, query = source.partition("?")
    scheme, _, rest = head.partition("://")
    user_info, at, place = rest.rpartition("@")
    if at and ":" in user_info:
        head = f"{scheme}://{user_info.split(':', 1)[0]}@{place}"
    kept = [pair for pair in query.split("&") if pair.split("=", 1)[0].lower() != "password"]
    return head + (mark + "&".join(kept) if any(kept) else "")


def growth(before: int, after: int) -> str:
    """How far a cell grows, as the page shows it: ``"13.7×"``."""
    if before <= 0:
        return ""
    factor = after / before
    return f"{factor:.{2 if factor < 10 else 1}f}×"


def _growth_notes(cells: Sequence[int], before: Sequence[int], after: Sequence[int]) -> list[str]:
    """One note on the cells grown by more than :data:`GROWTH_WARNING`, the most grown first."""
    grown = sorted(((a / b, c, b, a) for c, b, a in zip(cells, before, after, strict=True)
                    if b > 0 and a > GROWTH_WARNING * b), reverse=True)
    if not grown:
        return []
    if len(grown) == 1:
        _, c, b, a = grown[0]
        return [f"cell {c} grows {growth(b, a)} ({b:,} → {a:,} rows), more than {GROWTH_WARNING}×: "
                "most of its rows are synthetic, made from few real ones"]
    shown = ", ".join(f"cell {c}: {b:,} → {a:,} rows ({growth(b, a)})" for _, c, b, a in grown[:3])
    more = f" and {len(grown) - 3:,} more" if len(grown) > 3 else ""
    return [f"{len(grown):,} cells grow more than {GROWTH_WARNING}×, most of their rows synthetic, made from few "
            f"real ones: {shown}{more}"]


def _wall_clock(instants: npt.NDArray[np.datetime64], timezone: str) -> npt.NDArray[np.datetime64]:
    """Instants (``datetime64[ms]``, UTC) as wall-clock time in ``timezone``."""
    where = zoneinfo.ZoneInfo(timezone)
    epoch = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    ms = instants.astype(np.int64)
    one = datetime.timedelta(milliseconds=1)
    # At most a few thousand stamps are shown: one look-up each.
    offsets = np.array([(epoch + v * one).astimezone(where).utcoffset() // one for v in ms.tolist()], dtype=np.int64)
    return (ms + offsets).astype("datetime64[ms]")


def _shown(value: float) -> str:
    return "" if not math.isfinite(value) else f"{value:g}"


def _write_bytes(file: IO[bytes], data: bytes) -> None:
    file.write(data)


def _has_matplotlib() -> bool:
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


def _bars(chart: report.Chart) -> dict[str, Any]:
    """The chart's slots, at most :data:`MAX_BARS` of them (the fullest of
    each group of neighbouring slots beyond)."""
    n = len(chart.labels)
    labels, cells, before, after, kinds = chart.labels, chart.cells, chart.before, chart.after, chart.kinds
    grouped = 1
    if n > MAX_BARS:
        grouped = -(-n // MAX_BARS)
        starts = np.arange(0, n, grouped)
        before = np.maximum.reduceat(np.asarray(before, dtype=np.int64), starts).tolist()
        after = np.maximum.reduceat(np.asarray(after, dtype=np.int64), starts).tolist()
        labels = [labels[i] for i in starts]
        cells = [cells[i] for i in starts]
        kinds = [kinds[i] for i in starts]
    return {"title": chart.title, "xlabel": chart.xlabel, "labels": labels, "cells": cells, "before": before,
            "after": after, "kinds": kinds, "outside": chart.outside, "grouped": grouped}
