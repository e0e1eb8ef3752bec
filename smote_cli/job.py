"""``smote-job``: run a grid-balancing job from a job record and show the result.

With no arguments the example job runs on the example plant. Exit status 0 on
success, 2 on a user error (one line on stderr, nothing written).

The record is read once (its grid by :func:`get_data.grid_settings`, its data
fields by :func:`get_data.load`), the data read and cleaned once, and
``smote()`` called once; the table, ``--json``, ``--out``
and ``--plot`` all show that one call's result. This module holds the command
line and what a single run shows; :mod:`smote_cli.run` holds the job's steps
(the same for a batch job), :mod:`smote_cli.report` formats the table and
:mod:`smote_cli.outputs` writes the files.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
from collections.abc import Sequence
from typing import IO, NoReturn

import numpy as np

import get_data
from cellgrid import layout
from get_data import DataError, is_database, parse_uri, resolved

from . import batch, on_cluster, outputs, report, report_file, writers
from .errors import PROG, Terminated, UserError, one_line, out_of_memory, printable, stopped
from .offsets import NAT, utc_offsets
from .run import JobRun, Progress, run_balancing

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
        epilog=f"{PROG} serve RECORD.json [--data FILE] [--port N] serves a local page to design the job's grid "
        f"and run it (see {PROG} serve --help); a record file named serve is given as ./serve.",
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
        help="data export to read (CSV or Parquet), or a database table (sqlite:///FILE.db?table=NAME, "
        "postgresql://USER@HOST:PORT/DB?table=NAME); overrides the record's Train_Data.source "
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
        help="write the balanced table: as CSV when FILE ends in .csv, as Parquet when it ends in .parquet "
        "or .pq ('-': CSV on standard output)",
    )
    p.add_argument(
        "--with-cells",
        action="store_true",
        help="add to --out's table a first column 'timestamp' (of each real row; in the record's "
        "Train_Data.timezone with its offset when it names one) and last columns 'cell' "
        "(0: outside the range) and 'synthetic' (1 for a synthetic row)",
    )
    p.add_argument("--plot", metavar="FILE", help="save a before/after chart of the cells (.png or .svg)")
    p.add_argument(
        "--report",
        metavar="FILE.json",
        help="write a report for programs (JSON): each occupied cell's bins, value range and rows before and "
        "after, the cleaning counts, the missing share per point, the warnings, the source, the seed and the "
        "version ('-': standard output)",
    )
    p.add_argument("--seed", metavar="N", type=int, help="seed numpy's global generator so synthetic rows repeat")
    p.add_argument(
        "--example-data",
        metavar="FILE",
        help="write the built-in example plant as a wide export and stop: as CSV when FILE ends in .csv, "
        "as Parquet when it ends in .parquet or .pq (what --data reads back from that name); "
        "into a new database table when FILE is a URI (sqlite:///plant.db?table=plant, postgresql://...; "
        "&layout=wide for one column per point)",
    )
    p.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    batch.add_arguments(p)
    on_cluster.add_arguments(p)
    return p


def _version() -> str:
    return report_file.version()


def _delimiter(text: str) -> str:
    char = {"tab": "\t", "\\t": "\t"}.get(text.lower(), text)
    if char not in get_data.DELIMITERS:
        raise argparse.ArgumentTypeError(f"must be ',', ';', '|' or a tab ('tab' or '\\t'), not {text!r}")
    return char


def _decimal(text: str) -> str:
    if text not in get_data.DECIMALS:
        raise argparse.ArgumentTypeError(f"must be '.' or ',', not {text!r}")
    return text


def run(args: argparse.Namespace, stdout: IO[str], stderr: IO[str]) -> None:
    """Run the job that ``args`` describe; raises UserError or DataError for user errors."""
    progress = Progress(stderr)
    try:
        _run(args, stdout, stderr, progress)
    finally:
        progress.done()


def _run(args: argparse.Namespace, stdout: IO[str], stderr: IO[str], progress: Progress) -> None:
    if args.example_data is not None:
        if (
            args.record or args.data or args.json or args.out or args.plot or args.seed is not None or args.with_cells
            or args.delimiter is not None or args.decimal is not None or args.report is not None
        ):
            raise UserError("--example-data takes no record and no other options")
        if is_database(args.example_data):
            stdout.write(_example_database(args.example_data))
            return
        out = outputs.target("--example-data", args.example_data)
        progress("writing the example plant")
        message = outputs.write_example(out, stdout)
        progress.done()
        (stderr if out.kind == "stdout" else stdout).write(message)
        return

    # Every output is checked before anything is read (against the inputs by run_balancing).
    targets = [outputs.target(option, path) for option, path in
               (("--out", args.out), ("--plot", args.plot), ("--report", args.report)) if path]
    table_fmt = outputs.table_format(targets[0]) if args.out else None
    if args.with_cells and not args.out:
        raise UserError("--with-cells adds columns to the table of --out: give --out too")
    plot_fmt = writers.plot_format(args.plot) if args.plot else None

    warnings: list[str] = []

    def warn(message: str) -> None:
        warnings.append(message)
        stderr.write(f"{PROG}: warning: {printable(message)}\n")

    job = run_balancing(
        args.record,
        data=args.data,
        delimiter=args.delimiter,
        decimal=args.decimal,
        seed=args.seed,
        targets=targets,
        # With --json a job that cannot be balanced fails as smote_data() would,
        # with smote()'s own message.
        check_rows=not args.json,
        progress=progress,
        warn=warn,
    )
    grid, data, placement = job.grid, job.data, job.placement
    cells = _row_cells(job) if args.with_cells else None

    wanted = not args.json or args.plot or args.report
    table = report.cell_table(grid, placement, job.after, job.before) if wanted else None
    if args.json:
        # The same dictionary, in the same key order, as smote_data() returns.
        text = outputs.json_text(job.result)
    else:
        assert table is not None
        name = report.EXAMPLE_JOB if args.record is None else args.record
        notes = ["all rows inside the range lie in one cell: the table is balanced as it is"] if job.one_cell else []
        counts = report.summary(data, placement, len(job.balanced))
        text = report.format_report(name, data, grid, table, counts, notes)

    if targets:
        progress("writing")
        written: list[outputs.Writer] = []
        if args.out:
            assert table_fmt is not None
            shown = progress.percent("writing the balanced table", "written") if progress.on else None
            written.append(lambda f: writers.write_table(f, table_fmt, job.balanced, data.points, shown, cells))
        if args.plot:
            assert plot_fmt is not None and table is not None
            chart = report.chart(args.record, grid, table, outside=int(placement.outside.sum()))
            written.append(lambda f: writers.write_plot(f, plot_fmt, chart))
        if args.report:
            assert table is not None
            written.append(outputs.text_writer(report_file.text(report_file.build(job, table, args.record, warnings))))
        outputs.write_all(list(zip(targets, written, strict=True)), stdout)
    progress.done()
    # Standard output carries an output written to "-"; the report goes to stderr then.
    (stderr if any(t.kind == "stdout" for t in targets) else stdout).write(text)


def _example_database(text: str) -> str:
    """Write the example plant into a new table of the database that ``text``
    names (a relative SQLite file from the working directory); the message."""
    try:
        uri = parse_uri(resolved(text, None))
    except ValueError as error:
        raise UserError(f"--example-data {error}") from None
    written = uri.layout or "long"
    plant = get_data.example_plant()
    rows = writers.write_database(uri, plant, written)
    return f"wrote {rows} rows of {len(plant.columns)} points ({written} layout) to {uri.name}\n"


def _row_cells(job: JobRun) -> writers.RowCells:
    """The time stamp, cell and synthetic flag of each row of the job's balanced table."""
    taken = sorted(set(writers.RowCells.NAMES) & set(job.data.points))
    if taken:
        raise UserError(f"--with-cells: the job has a point named {taken[0]!r}, a name of an added column")
    occupied = np.unique(job.placement.cells)
    rows = layout(job.placement, occupied, np.asarray(job.after, dtype=np.int64) - np.asarray(job.before))
    stamps = np.full(rows.sources.size, NAT, dtype=np.int64)
    real = ~rows.synthetic
    times = job.data.timestamps.astype("datetime64[ms]").view(np.int64)
    stamps[real] = times[rows.sources[real]]
    if job.timezone is None:
        return writers.RowCells(stamps, rows.cells, rows.synthetic)
    offsets = np.zeros_like(stamps)
    offsets[real] = utc_offsets(times, job.timezone)[rows.sources[real]]  # the time axis is in order
    return writers.RowCells(stamps, rows.cells, rows.synthetic, job.timezone, offsets)


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of ``smote-job``; returns the exit status."""
    arguments = sys.argv[1:] if argv is None else list(argv)
    if arguments[:1] == ["serve"]:
        # The subcommand; a record file named "serve" is given as ./serve.
        from .serve import main as serve

        return serve(arguments[1:])
    stderr = sys.stderr
    try:
        # SIGTERM and SIGHUP end any step (reading, balancing, writing) as
        # Ctrl-C does: outputs cleaned up, one line. Python runs the handler
        # between bytecodes, so one that arrives during a native call that
        # holds no GIL (the oversampler, pyarrow's readers) acts when it returns.
        with outputs.terminating_signals_raise():
            args = _parser().parse_args(arguments)
            if args.distributed or args.partition_rows is not None:
                on_cluster.run(args, sys.stdout, stderr)
                return 0
            if batch.is_batch(args):
                if args.with_cells:
                    raise UserError("--with-cells is for the --out of a single run, not a batch")
                return batch.run(args, sys.stdout, stderr)
            args.record = batch.single_record(args)
            run(args, sys.stdout, stderr)
    except (UserError, DataError) as exc:
        stderr.write(f"{PROG}: {one_line(exc)}\n")
        return 2
    except BrokenPipeError:
        # The reader of standard output went away (``| head``): stop quietly,
        # as a pipeline expects, and keep the interpreter from reporting it
        # again when it flushes standard output at exit.
        with contextlib.suppress(OSError, ValueError, AttributeError):
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
        return 128 + 13  # as if ended by SIGPIPE
    except (OSError, MemoryError) as exc:
        stderr.write(f"{PROG}: {one_line(exc)}\n")
        return 2
    except RuntimeError as exc:
        if not out_of_memory(exc):
            raise
        stderr.write(f"{PROG}: {one_line(exc)}\n")
        return 2
    except (KeyboardInterrupt, Terminated) as exc:
        line, status = stopped(exc)
        stderr.write(f"{PROG}: {line}\n")
        return status
    return 0


if __name__ == "__main__":
    sys.exit(main())
