"""``smote-job``: run a grid-balancing job from a job record and show the result.

With no arguments the example job runs on the example plant. Exit status 0 on
success, 2 on a user error (one line on stderr, nothing written).
"""

from __future__ import annotations

import argparse
import contextlib
import csv
import json
import math
import os
import sys
import tempfile
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any, NoReturn

import numpy as np
import numpy.typing as npt

import get_data
from get_data.errors import DataError, MissingFieldError, RecordError

__all__ = ["main", "GridSettings", "grid_settings", "cell_numbers", "UserError"]

PROG = "smote-job"


class UserError(Exception):
    """A problem with what the user gave us; reported in one line, exit status 2."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UserError(f"{message} (see {PROG} --help)")


def _parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog=PROG,
        description=(
            "Balance the sample table of a job record over the grid cells of its "
            "selected points and print the rows per cell before and after. "
            "Without RECORD the built-in example job runs."
        ),
    )
    p.add_argument("record", nargs="?", metavar="RECORD.json", help="the job record (JSON)")
    p.add_argument(
        "--data",
        metavar="FILE",
        help="data export to read (CSV or Parquet); overrides the record's Train_Data.source "
        f"and ${get_data.SOURCE_ENV}",
    )
    p.add_argument("--json", action="store_true", help="print the job result as JSON instead of a table")
    p.add_argument("--out", metavar="FILE.csv", help="write the balanced table as CSV")
    p.add_argument("--plot", metavar="FILE", help="save a before/after chart of the cells (.png or .svg)")
    p.add_argument("--seed", metavar="N", type=int, help="seed numpy's global generator so synthetic rows repeat")
    p.add_argument(
        "--example-data",
        metavar="FILE.csv",
        help="write the built-in example plant as a wide CSV export and stop",
    )
    return p


# ---------------------------------------------------------------- settings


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


def grid_settings(info: Mapping[str, Any]) -> GridSettings:
    """Selected ``smote_config`` entries (truthy ``LAY_CHECKED``) to grid settings.

    Raises RecordError naming the field for anything the driver would fail on.
    """
    points = get_data.job_points(info)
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
        if not entry["LAY_CHECKED"]:
            continue
        for key in ("pointId", "number", "max", "min"):
            if key not in entry:
                raise MissingFieldError(f"{where}.{key}")
        point = entry["pointId"]
        if point not in points:
            raise RecordError(f"{where}.pointId", "is not one of Train_Data.points", point)
        try:
            bins = int(entry["number"])
        except (TypeError, ValueError):
            raise RecordError(f"{where}.number", "must be a whole number", entry["number"]) from None
        if bins < 1:
            raise RecordError(f"{where}.number", "must be at least 1", entry["number"])
        bounds = []
        for key in ("max", "min"):
            try:
                bound = float(entry[key])
            except (TypeError, ValueError):
                raise RecordError(f"{where}.{key}", "must be a number", entry[key]) from None
            if not math.isfinite(bound):
                raise RecordError(f"{where}.{key}", "must be a finite number", entry[key])
            bounds.append(bound)
        if bounds[1] > bounds[0]:
            raise RecordError(where, "min is above max", f"{entry['min']} > {entry['max']}")
        index.append(points.index(point))
        num.append(bins)
        high.append(bounds[0])
        low.append(bounds[1])
    if not index:
        raise RecordError("smote_config", "no entry is selected (LAY_CHECKED)")
    return GridSettings(points, index, num, high, low)


def _edges(s: GridSettings, i: int) -> list[float]:
    step = (s.max_value[i] - s.min_value[i]) / s.smote_num[i]
    return [s.min_value[i] + step * j for j in range(s.smote_num[i] + 1)]


@dataclass
class Placement:
    inside: npt.NDArray[np.bool_]
    outside: npt.NDArray[np.bool_]
    cells: npt.NDArray[np.int64]  # cell number of each inside row

    @property
    def left_out(self) -> int:
        return int((~self.inside & ~self.outside).sum())


def cell_numbers(matrix: npt.NDArray[np.float64], s: GridSettings) -> Placement:
    """Which rows are inside the grid, which outside, and the cell of each inside row.

    A row is inside when every gridded value lies within its bounds (both
    ends included), outside when any lies below or above them, and neither
    when a gridded value is missing (NaN) and none is out of range. Along a
    point, the bin is the number of edges at or below the value, kept within
    1..number so the upper bound falls into the last bin; cells count the
    last point's bin fastest, from 1.
    """
    rows = matrix.shape[0]
    inside = np.ones(rows, dtype=bool)
    outside = np.zeros(rows, dtype=bool)
    with np.errstate(invalid="ignore"):
        for i, col in enumerate(s.smote_index):
            v = matrix[:, col]
            inside &= (v >= s.min_value[i]) & (v <= s.max_value[i])
            outside |= (v < s.min_value[i]) | (v > s.max_value[i])
    cells = np.zeros(int(inside.sum()), dtype=np.int64)
    for i, col in enumerate(s.smote_index):
        v = matrix[inside, col]
        b = np.clip(np.searchsorted(np.array(_edges(s, i)), v, side="right"), 1, s.smote_num[i])
        cells = cells * s.smote_num[i] + (b - 1)
    return Placement(inside, outside, cells + 1)


def _bins_of_cell(cell: int, s: GridSettings) -> list[int]:
    bins = []
    rest = cell - 1
    for n in reversed(s.smote_num):
        bins.append(rest % n + 1)
        rest //= n
    return bins[::-1]


def _decimals(step: float) -> int:
    if step <= 0 or not math.isfinite(step):
        return 2
    return max(0, min(6, 2 - math.floor(math.log10(step))))


def cell_range(cell: int, s: GridSettings) -> str:
    parts = []
    for i, b in enumerate(_bins_of_cell(cell, s)):
        edges = _edges(s, i)
        d = _decimals(edges[1] - edges[0])
        high = s.max_value[i] if b == s.smote_num[i] else edges[b]
        close = "]" if b == s.smote_num[i] else ")"
        parts.append(f"[{edges[b - 1]:.{d}f}, {high:.{d}f}{close}")
    return " x ".join(parts)


# ---------------------------------------------------------------- output


@contextlib.contextmanager
def _staged(paths: Sequence[str]) -> Iterator[list[str]]:
    """Temporary files beside ``paths``; renamed onto them only if the block succeeds."""
    temps: list[str] = []
    try:
        for path in paths:
            directory = os.path.dirname(os.path.abspath(path))
            if os.path.isdir(path):
                raise UserError(f"{path}: is a directory")
            try:
                fd, temp = tempfile.mkstemp(prefix=".smote-job-", suffix=".tmp", dir=directory)
            except OSError as exc:
                raise UserError(f"{path}: cannot write there ({exc.strerror or exc})") from None
            os.close(fd)
            temps.append(temp)
        yield temps
        for temp, path in zip(temps, paths, strict=True):
            os.replace(temp, path)
    finally:
        for temp in temps:
            with contextlib.suppress(FileNotFoundError):
                os.remove(temp)


def _write_matrix(path: str, matrix: npt.NDArray[np.float64], points: Sequence[str]) -> None:
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(points)
        writer.writerows(["" if math.isnan(v) else repr(v) for v in row] for row in matrix.tolist())


def _write_plot(path: str, fmt: str, labels: list[str], before: list[int], after: list[int], title: str) -> None:
    from matplotlib.figure import Figure

    fig = Figure(figsize=(max(6.0, 0.45 * len(labels) + 2.0), 4.5), layout="constrained")
    ax = fig.add_subplot()
    x = np.arange(len(labels))
    ax.bar(x - 0.2, before, 0.4, label="before")
    ax.bar(x + 0.2, after, 0.4, label="after")
    ax.set_xticks(x, labels, rotation=60, ha="right", fontsize=8)
    ax.set_ylabel("rows")
    ax.set_title(title, fontsize=10)
    ax.legend()
    fig.savefig(path, format=fmt)


def _json_default(value: object) -> object:
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"cannot write {type(value).__name__} as JSON")


# ---------------------------------------------------------------- running


class _Progress:
    def __init__(self, stream: IO[str]) -> None:
        self.stream = stream
        self.on = bool(getattr(stream, "isatty", lambda: False)())
        self.width = 0

    def __call__(self, message: str) -> None:
        if self.on:
            text = f"{PROG}: {message}"
            self.stream.write("\r" + text.ljust(self.width))
            self.stream.flush()
            self.width = len(text)

    def done(self) -> None:
        if self.on and self.width:
            self.stream.write("\r" + " " * self.width + "\r")
            self.stream.flush()
            self.width = 0


def _read_record(path: str) -> dict[str, Any]:
    try:
        with open(path, encoding="utf-8-sig") as f:
            text = f.read()
    except UnicodeDecodeError:
        raise UserError(f"{path}: not a UTF-8 text file") from None
    try:
        record = json.loads(text)
    except json.JSONDecodeError as exc:
        raise UserError(f"{path}: not valid JSON: {exc.msg} at line {exc.lineno}, column {exc.colno}") from None
    if not isinstance(record, dict):
        raise UserError(f"{path}: the job record must be a JSON object, not {type(record).__name__}")
    return record


def _with_source(record: dict[str, Any], data: str | None, record_path: str | None) -> dict[str, Any]:
    """The record with ``Train_Data.source`` set to the file the job should read."""
    train = record.get("Train_Data")
    if not isinstance(train, dict):
        return record
    if data is not None:
        source: object = os.path.abspath(data)
    elif record_path is not None and isinstance(train.get("source"), str) and train["source"]:
        source = os.path.join(os.path.dirname(os.path.abspath(record_path)), train["source"])
    else:
        return record
    record = dict(record)
    record["Train_Data"] = dict(train, source=source)
    return record


def _seed(seed: int | None) -> None:
    if seed is not None:
        np.random.seed(seed)


def _balance(smote_fn: Callable[..., Any], data: get_data.JobData, s: GridSettings) -> tuple[Any, ...]:
    if data.rows == 0:
        raise UserError(f"no rows are left after cleaning the data of {data.source}")
    placement = cell_numbers(data.matrix, s)
    if not placement.inside.any():
        bounds = ", ".join(
            f"{name} in [{lo:g}, {hi:g}]" for name, lo, hi in zip(s.names, s.min_value, s.max_value, strict=True)
        )
        raise UserError(f"no row of the cleaned data has {bounds}")
    try:
        result = tuple(smote_fn(data.matrix, s.smote_index, s.smote_num, s.max_value, s.min_value))
    except (ValueError, IndexError) as exc:
        raise UserError(f"balancing failed: {exc}") from None
    return result


def _summary(data: get_data.JobData, placement: Placement, balanced_rows: int) -> list[tuple[str, int]]:
    lines = [("rows read", data.rows_read)]
    for rule, count in data.dropped.items():
        verb = "merged into intervals" if rule == "interval" else f"dropped by {rule}"
        lines.append((verb, count))
    inside = int(placement.inside.sum())
    outside = int(placement.outside.sum())
    lines += [
        ("rows after cleaning", data.rows),
        ("outside the range", outside),
        ("left out (gridded value missing)", placement.left_out),
        ("inside the range", inside),
        ("synthetic rows added", balanced_rows - outside - inside),
        ("rows in the balanced table", balanced_rows),
    ]
    return lines


def _table(
    data: get_data.JobData, s: GridSettings, placement: Placement, result: tuple[Any, ...]
) -> tuple[list[str], list[int], list[int], list[int]]:
    cells, counts = np.unique(placement.cells, return_counts=True)
    before = [int(c) for c in result[3]]
    after = [int(c) for c in result[2]]
    if before != counts.tolist() or len(after) != len(before):
        raise RuntimeError(
            f"the balancing step reports cell counts {before} -> {after}, "
            f"but the rows fall into cells {cells.tolist()} with counts {counts.tolist()}"
        )
    labels = [cell_range(int(c), s) for c in cells]
    return labels, [int(c) for c in cells], before, after



def _shown_path(source: str) -> str:
    """A source path relative to the working directory when it lies below it."""
    try:
        path = Path(source).resolve()
        return str(path.relative_to(Path.cwd().resolve()))
    except (OSError, ValueError):
        return source

def _format_report(
    job: str,
    data: get_data.JobData,
    s: GridSettings,
    table: tuple[list[str], list[int], list[int], list[int]],
    summary: list[tuple[str, int]],
) -> str:
    labels, cells, before, after = table
    out = [f"job:  {job}", f"data: {_shown_path(data.source)}"]
    for i, name in enumerate(s.names):
        out.append(f"grid: {name}, {s.smote_num[i]} bins over [{s.min_value[i]:g}, {s.max_value[i]:g}]")
    out.append("")
    width = max([len("value range"), *(len(label) for label in labels)])
    num_w = max(6, len(f"{sum(after)}"))
    out.append(f"{'cell':>5}  {'value range':<{width}}  {'before':>{num_w}}  {'after':>{num_w}}")
    for cell, label, b, a in zip(cells, labels, before, after, strict=True):
        out.append(f"{cell:>5}  {label:<{width}}  {b:>{num_w}}  {a:>{num_w}}")
    out.append(f"{'':>5}  {'all cells':<{width}}  {sum(before):>{num_w}}  {sum(after):>{num_w}}")
    out.append("")
    label_w = max(len(label) for label, _ in summary)
    value_w = max(len(f"{v}") for _, v in summary)
    out.extend(f"{label:<{label_w}}  {value:>{value_w}}" for label, value in summary)
    return "\n".join(out) + "\n"


def _write_example(path: str) -> str:
    plant = get_data.example_plant()
    with _staged([path]) as (temp,):
        with open(temp, "w", newline="", encoding="utf-8") as f:
            get_data.write_wide_csv(f, plant)
    return f"wrote {len(plant)} rows of {len(plant.columns)} points to {path}\n"


def _plot_format(path: str) -> str:
    fmt = os.path.splitext(path)[1].lower().lstrip(".")
    if fmt not in ("png", "svg"):
        raise UserError(f"--plot {path}: the file name must end in .png or .svg")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise UserError("--plot needs matplotlib, which is not installed") from None
    return fmt


def run(args: argparse.Namespace, stdout: IO[str], stderr: IO[str]) -> None:
    """Run the job that ``args`` describe; raises UserError or DataError for user errors."""
    progress = _Progress(stderr)
    try:
        _run(args, stdout, progress)
    finally:
        progress.done()


def _run(args: argparse.Namespace, stdout: IO[str], progress: _Progress) -> None:
    if args.example_data is not None:
        if args.record or args.data or args.json or args.out or args.plot or args.seed is not None:
            raise UserError("--example-data takes no record and no other options")
        progress("writing the example plant")
        message = _write_example(args.example_data)
        progress.done()
        stdout.write(message)
        return

    plot_fmt = _plot_format(args.plot) if args.plot else None
    if args.seed is not None and not 0 <= args.seed < 2**32:
        raise UserError(f"--seed {args.seed}: must be between 0 and {2**32 - 1}")
    if args.record is None:
        record: dict[str, Any] = get_data.example_record()
    else:
        record = _read_record(args.record)
    record = _with_source(record, args.data, args.record)
    settings = grid_settings(record)
    get_data.parse_job(record)  # report a malformed record before any data is read

    import smote  # the compiled extension

    text: str
    result: tuple[Any, ...] | None = None
    data: get_data.JobData | None = None
    if args.json:
        progress("running the job")
        _seed(args.seed)
        try:
            answer = smote.smote_data(record)
        except (ValueError, IndexError) as exc:
            if isinstance(exc, DataError):
                raise
            raise UserError(f"balancing failed: {exc}") from None
        text = json.dumps(answer, default=_json_default) + "\n"
    if not args.json or args.out or args.plot:
        progress("reading and cleaning the data")
        data = get_data.load_job_data(record, True)
        progress(f"balancing {data.rows:,} rows")
        _seed(args.seed)
        result = _balance(smote.smote, data, settings)
        placement = cell_numbers(data.matrix, settings)
        table = _table(data, settings, placement, result)
        if not args.json:
            job = "the built-in example job" if args.record is None else args.record
            text = _format_report(job, data, settings, table, _summary(data, placement, len(result[0])))

    outputs = [p for p in (args.out, args.plot) if p]
    if outputs:
        assert result is not None and data is not None
        progress("writing")
        with _staged(outputs) as temps:
            k = 0
            if args.out:
                _write_matrix(temps[k], np.asarray(result[0]), data.points)
                k += 1
            if args.plot:
                assert plot_fmt is not None
                labels, cells, before, after = table
                title = ", ".join(settings.names) + f" ({data.source})"
                _write_plot(temps[k], plot_fmt, labels, before, after, title)
    progress.done()
    stdout.write(text)


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of ``smote-job``; returns the exit status."""
    stderr = sys.stderr
    try:
        args = _parser().parse_args(argv)
        run(args, sys.stdout, stderr)
    except (UserError, DataError) as exc:
        stderr.write(f"{PROG}: {str(exc).splitlines()[0]}\n")
        return 2
    except OSError as exc:
        where = f"{exc.filename}: " if exc.filename else ""
        stderr.write(f"{PROG}: {where}{exc.strerror or exc}\n")
        return 2
    except KeyboardInterrupt:
        stderr.write(f"{PROG}: interrupted\n")
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
