"""``smote-job``: run a grid-balancing job from a job record and show the result.

With no arguments the example job runs on the example plant. Exit status 0 on
success, 2 on a user error (one line on stderr, nothing written).

The record is read once (:func:`get_data.parse_record`), the data read and
cleaned once, and ``smote()`` called once; the table, ``--json``, ``--out``
and ``--plot`` all show that one call's result. This module holds the command
line and the run; :mod:`smote_cli.report` formats the table and
:mod:`smote_cli.outputs` writes the files.
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import json
import math
import os
import stat
import sys
import threading
import time
from collections.abc import Callable, Sequence
from typing import IO, Any, NoReturn

import numpy as np

import get_data
from get_data.errors import DataError

from . import batch, outputs, report
from .errors import PROG, Terminated, UserError

__all__ = ["main", "run", "UserError"]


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
    p.add_argument(
        "record",
        nargs="*",
        metavar="RECORD.json",
        help="the job record (JSON); several (or a wildcard pattern) run as a batch, see --out-dir",
    )
    p.add_argument(
        "--data",
        metavar="FILE",
        help="data export to read (CSV or Parquet); overrides the record's Train_Data.source "
        f"and ${get_data.SOURCE_ENV}",
    )
    p.add_argument(
        "--delimiter",
        metavar="CHAR",
        type=_delimiter,
        help="the field delimiter of a CSV export: ',', ';', '|' or a tab ('tab' or '\\t'); overrides the "
        "record's Train_Data.csv_delimiter (default: ',' or ';', told from the header)",
    )
    p.add_argument(
        "--decimal",
        metavar="MARK",
        type=_decimal,
        help="the decimal mark of a CSV export: '.' or ','; overrides the record's Train_Data.decimal "
        "(default: told from the first lines after a ';' header, else '.')",
    )
    p.add_argument("--json", action="store_true", help="print the job result as JSON instead of a table")
    p.add_argument(
        "--out",
        metavar="FILE",
        help="write the balanced table: as Parquet when FILE ends in .parquet or .pq, else as CSV",
    )
    p.add_argument("--plot", metavar="FILE", help="save a before/after chart of the cells (.png or .svg)")
    p.add_argument("--seed", metavar="N", type=int, help="seed numpy's global generator so synthetic rows repeat")
    p.add_argument(
        "--example-data",
        metavar="FILE.csv",
        help="write the built-in example plant as a wide CSV export and stop",
    )
    batch.add_arguments(p)
    return p


def _delimiter(text: str) -> str:
    char = {"tab": "\t", "\\t": "\t"}.get(text.lower(), text)
    if char not in get_data.sources.DELIMITERS:
        raise argparse.ArgumentTypeError(f"must be ',', ';', '|' or a tab ('tab' or '\\t'), not {text!r}")
    return char


def _decimal(text: str) -> str:
    if text not in get_data.sources.DECIMALS:
        raise argparse.ArgumentTypeError(f"must be '.' or ',', not {text!r}")
    return text


class _Progress:
    """One line on a terminal, rewritten in place and cleared at the end."""

    #: The least time between two updates of a percentage, in seconds.
    INTERVAL = 0.1

    def __init__(self, stream: IO[str], clock: Callable[[], float] = time.monotonic) -> None:
        self.stream = stream
        self.on = bool(getattr(stream, "isatty", lambda: False)())
        self.width = 0
        self.clock = clock
        # Percentages arrive from reader threads while the main thread may
        # write a message or clear the line.
        self.lock = threading.Lock()
        self.cleared = 0

    def _show(self, message: str) -> None:
        text = f"{PROG}: {message}"
        self.stream.write("\r" + text.ljust(self.width))
        self.stream.flush()
        self.width = len(text)

    def __call__(self, message: str) -> None:
        if self.on:
            with self.lock:
                self._show(message)

    def percent(self, message: str) -> Callable[[float], None]:
        """A hook showing ``message`` with a percentage, callable from any thread.

        It writes at most every :attr:`INTERVAL` seconds (and at 100 %), and
        nothing once the line was cleared after it was made.
        """
        with self.lock:
            made = self.cleared
        last = -math.inf

        def show(share: float) -> None:
            nonlocal last
            if not self.on:
                return
            with self.lock:
                now = self.clock()
                if self.cleared != made or (share < 100 and now - last < self.INTERVAL):
                    return
                last = now
                self._show(f"{message} ({share:.0f}% read)")

        return show

    def done(self) -> None:
        if self.on:
            with self.lock:
                self.cleared += 1
                if self.width:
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
    except RecursionError:
        raise UserError(f"{path}: not a job record: arrays or objects nested too deeply") from None
    except ValueError as exc:  # a number of more digits than Python converts
        raise UserError(f"{path}: not a job record: {str(exc).split(';')[0]}") from None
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


def _with_format(spec: get_data.JobSpec, delimiter: str | None, decimal: str | None) -> get_data.JobSpec:
    """The record's CSV format with what the command line names in its place."""
    written = spec.csv_format
    chosen = dataclasses.replace(
        written,
        delimiter=written.delimiter if delimiter is None else delimiter,
        decimal=written.decimal if decimal is None else decimal,
    )
    return dataclasses.replace(spec, csv_format=chosen)


def _seed(seed: int | None) -> None:
    if seed is not None:
        np.random.seed(seed)


def _check_rows(data: get_data.JobData, grid: get_data.GridSettings, placement: get_data.Placement) -> None:
    """Stop with a plain message when no row can be balanced."""
    if data.rows == 0:
        raise UserError(f"no rows are left after cleaning the data of {data.source}")
    if not placement.inside.any():
        bounds = ", ".join(
            f"{name} in [{lo:g}, {hi:g}]"
            for name, lo, hi in zip(grid.names, grid.min_value, grid.max_value, strict=True)
        )
        raise UserError(f"no row of the cleaned data has {bounds}")


def run(args: argparse.Namespace, stdout: IO[str], stderr: IO[str]) -> None:
    """Run the job that ``args`` describe; raises UserError or DataError for user errors."""
    progress = _Progress(stderr)
    try:
        _run(args, stdout, stderr, progress)
    finally:
        progress.done()


def _inputs(record_path: str | None, data: str | None) -> list[tuple[str, str]]:
    """The files named on the command line that the job reads."""
    inputs = []
    if record_path is not None:
        inputs.append(("the job record", record_path))
    if data is not None:
        inputs.append(("the data export (--data)", data))
    return inputs


def _check_regular(what: str, path: str) -> None:
    """Refuse to read what is not a regular file (a device or a FIFO never ends)."""
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return  # opening it reports the problem
    if not stat.S_ISREG(mode):
        kind = "a directory" if stat.S_ISDIR(mode) else "not a regular file"
        raise UserError(f"{path}: {kind}; {what} must be a regular file")


def _run(args: argparse.Namespace, stdout: IO[str], stderr: IO[str], progress: _Progress) -> None:
    if args.example_data is not None:
        if (
            args.record or args.data or args.json or args.out or args.plot or args.seed is not None
            or args.delimiter is not None or args.decimal is not None
        ):
            raise UserError("--example-data takes no record and no other options")
        out = outputs.target(None, args.example_data)
        progress("writing the example plant")
        message = outputs.write_example(out, stdout)
        progress.done()
        (stderr if out.kind == "stdout" else stdout).write(message)
        return

    # Every output is checked before anything is read.
    targets = [outputs.target(option, path) for option, path in (("--out", args.out), ("--plot", args.plot)) if path]
    inputs = _inputs(args.record, args.data)
    outputs.check_distinct(targets, inputs)
    plot_fmt = outputs.plot_format(args.plot) if args.plot else None
    if args.seed is not None and not 0 <= args.seed < 2**32:
        raise UserError(f"--seed {args.seed}: must be between 0 and {2**32 - 1}")
    for what, path in inputs:
        _check_regular(what, path)
    if args.record is None:
        record: dict[str, Any] = get_data.example_record()
    else:
        record = _read_record(args.record)
    record = _with_source(record, args.data, args.record)
    job = get_data.parse_record(record)  # a malformed record is reported before any data is read
    grid = job.grid
    spec = _with_format(job.spec, args.delimiter, args.decimal)
    if args.record is not None:
        for warning in get_data.record_warnings(record):
            stderr.write(f"{PROG}: warning: {args.record}: {warning}\n")
    source = job.spec.source or os.environ.get(get_data.SOURCE_ENV) or None
    if source is None:
        if args.record is not None:
            stderr.write(
                f"{PROG}: warning: {args.record} names no Train_Data.source, and neither --data nor "
                f"${get_data.SOURCE_ENV} names a file: the job runs on the built-in example plant\n"
            )
    else:
        if args.data is None:
            outputs.check_distinct(targets, [("the data export", source)])
        _check_regular("the data export", source)

    import smote  # the compiled extension

    progress("reading and cleaning the data")
    reading = progress.percent("reading and cleaning the data") if progress.on else None
    data = get_data.load_data(spec, True, progress=reading)
    placement = get_data.cell_numbers(data.matrix, *grid.smote_args)
    if not args.json:
        # With --json a job that cannot be balanced fails as smote_data() would,
        # with smote()'s own message.
        _check_rows(data, grid, placement)
    one_cell = placement.cells.size > 0 and bool((placement.cells == placement.cells[0]).all())
    if one_cell:
        # The oversampler needs two cells to tell apart; one cell is balanced as it is.
        balanced = np.concatenate([data.matrix[placement.outside], data.matrix[placement.inside]])
        edges = get_data.bin_edges(grid.min_value[0], grid.max_value[0], grid.smote_num[0])
        before = after = [int(placement.cells.size)]
    else:
        progress(f"balancing {data.rows:,} rows")
        _seed(args.seed)
        try:
            balanced, edges, after, before = smote.smote(data.matrix, *grid.smote_args)
        except (ValueError, IndexError) as exc:
            raise UserError(f"balancing failed: {exc}") from None

    table = report.cell_table(grid, placement, after, before) if not args.json or args.plot else None
    if args.json:
        # The same dictionary, in the same key order, as smote_data() returns.
        text = outputs.json_text({"original_data_num": before, "smote_data_num": after, "break_points": edges})
    else:
        assert table is not None
        name = "the built-in example job" if args.record is None else args.record
        notes = ["all rows inside the range lie in one cell: the table is balanced as it is"] if one_cell else []
        counts = report.summary(data, placement, len(balanced))
        text = report.format_report(name, data, grid, table, counts, notes)

    if targets:
        progress("writing")
        writers: list[outputs.Writer] = []
        if args.out:
            matrix = np.asarray(balanced)
            table_fmt = outputs.table_format(args.out)
            writers.append(lambda f: outputs.write_table(f, table_fmt, matrix, data.points))
        if args.plot:
            assert plot_fmt is not None and table is not None
            labels, _, counts_before, counts_after = table
            title = ", ".join(grid.names) + f" ({data.source})"
            writers.append(lambda f: outputs.write_plot(f, plot_fmt, labels, counts_before, counts_after, title))
        outputs.write_all(list(zip(targets, writers, strict=True)), stdout)
    progress.done()
    # Standard output carries an output written to "-"; the report goes to stderr then.
    (stderr if any(t.kind == "stdout" for t in targets) else stdout).write(text)


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of ``smote-job``; returns the exit status."""
    stderr = sys.stderr
    try:
        args = _parser().parse_args(argv)
        if batch.is_batch(args):
            for option in ("delimiter", "decimal"):
                if getattr(args, option) is not None:
                    raise UserError(
                        f"--{option} applies to one job; in a batch, each record names its own "
                        f"(Train_Data.{'csv_delimiter' if option == 'delimiter' else 'decimal'})"
                    )
            return batch.run(args, sys.stdout, stderr)
        args.record = batch.single_record(args)
        run(args, sys.stdout, stderr)
    except (UserError, DataError) as exc:
        stderr.write(f"{PROG}: {str(exc).splitlines()[0]}\n")
        return 2
    except BrokenPipeError:
        # The reader of standard output went away (``| head``): stop quietly,
        # as a pipeline expects, and keep the interpreter from reporting it
        # again when it flushes standard output at exit.
        with contextlib.suppress(OSError, ValueError, AttributeError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return 128 + 13  # as if ended by SIGPIPE
    except OSError as exc:
        where = f"{exc.filename}: " if exc.filename else ""
        stderr.write(f"{PROG}: {where}{exc.strerror or exc}\n")
        return 2
    except KeyboardInterrupt:
        stderr.write(f"{PROG}: interrupted\n")
        return 130
    except Terminated as exc:
        stderr.write(f"{PROG}: terminated by {exc.name}\n")
        return 128 + exc.signum
    return 0


if __name__ == "__main__":
    sys.exit(main())
