"""``smote-job RECORD --out DIR --distributed``: one job balanced on a Dask
cluster (:mod:`grid_cluster`), its balanced table written as a Parquet
dataset into DIR.

The cluster is the one ``--scheduler`` (or ``$DASK_SCHEDULER_ADDRESS``)
names, probed as a batch probes it, else a local one started for the job
(:mod:`smote_cli.cluster`). On a terminal the command shows the dashboard's
address and how far the job is.
"""

from __future__ import annotations

import argparse
import contextlib
import os
from typing import IO

import grid_cluster
from get_data import DataError

from . import cluster, outputs
from .errors import PROG, UserError, one_line
from .run import Progress, _csv_format, check_seed

__all__ = ["add_arguments", "run"]

#: Times Dask runs a task of the job again after its worker died (Dask's default).
RETRIES = 3


def add_arguments(p: argparse.ArgumentParser) -> None:
    g = p.add_argument_group("one job on a Dask cluster")
    g.add_argument(
        "--distributed", action="store_true",
        help="balance the one RECORD on a Dask cluster (--scheduler, else a local one) and write the balanced "
        "table as a Parquet dataset into the folder --out DIR",
    )
    g.add_argument(
        "--partition-rows", metavar="N", type=int,
        help=f"gridded rows per partition of a --distributed job "
        f"(default {grid_cluster.PARTITION_ROWS:,})",
    )


def _check(args: argparse.Namespace) -> None:
    if len(args.record) != 1:
        raise UserError("--distributed balances one record: give one RECORD.json")
    if not args.out:
        raise UserError("--distributed writes a Parquet dataset: give --out DIR")
    if args.out == outputs.STDOUT:
        raise UserError("--distributed writes a folder of Parquet parts, not standard output: give --out DIR")
    for option, value in (("--out-dir", args.out_dir), ("--format", args.format), ("--plot", args.plot),
                          ("--report", args.report), ("--with-cells", args.with_cells or None),
                          ("--example-data", args.example_data)):
        if value is not None:
            raise UserError(f"{option} is not taken with --distributed")
    if args.partition_rows is not None and args.partition_rows < 1:
        raise UserError(f"--partition-rows {args.partition_rows}: must be a positive number of rows")
    check_seed(args.seed)


def run(args: argparse.Namespace, stdout: IO[str], stderr: IO[str]) -> None:
    """Run the distributed job that ``args`` describe; raises UserError or DataError."""
    if args.partition_rows is not None and not args.distributed:
        raise UserError("--partition-rows needs --distributed")
    _check(args)
    opts = cluster.options(args)
    progress = Progress(stderr)
    record = args.record[0]

    def note(message: str) -> None:
        if progress.on:
            progress.done()
            stderr.write(f"{PROG}: {message}\n")
            stderr.flush()

    def tell(message: str) -> None:
        progress.done()
        stderr.write(f"{PROG}: {message}\n")
        stderr.flush()

    import get_data

    read = get_data.ReadOptions(what="the data export (--data)" if args.data is not None else "the data export",
                                csv_format=_csv_format(args.delimiter, args.decimal))
    try:
        with contextlib.ExitStack() as stack:
            if opts.address is None:
                workers, threads = cluster.local_size(cluster.worker_bound(), opts.workers)
                progress(f"starting a local cluster of {workers} workers")
                client, _ = cluster.start_local(stack, workers, threads, note, tell, allowed_failures=RETRIES)
            else:
                progress(f"connecting to {opts.address}")
                client = cluster.connect(stack, opts, tell)
            result = grid_cluster.balance(
                record, args.out, client, data=args.data, seed=args.seed, options=read,
                partition_rows=args.partition_rows or grid_cluster.PARTITION_ROWS,
                progress=lambda done: progress(str(done)),
            )
    except grid_cluster.ClusterJobError as exc:
        raise UserError(one_line(exc)) from None
    except DataError:
        raise
    finally:
        progress.done()
    if args.json:
        stdout.write(outputs.json_text(result))
        return
    import pyarrow.parquet as pq

    before, after = result["original_data_num"], result["smote_data_num"]
    grown = sum(a > b for b, a in zip(before, after, strict=True))
    parts = sum(1 for n in os.listdir(args.out) if n.endswith(".parquet"))
    rows = pq.read_metadata(os.path.join(args.out, "_metadata")).num_rows
    stdout.write(
        f"job:     {record}\n"
        f"dataset: {args.out} ({parts} parts and _metadata, {rows} rows)\n"
        f"cells:   {grown} of {len(before)} occupied cells topped up: {sum(before)} rows inside the range, "
        f"{sum(after)} after\n"
    )
