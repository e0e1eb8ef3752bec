"""``smote-job RECORD [RECORD ...] --out-dir DIR``: many jobs as one batch on Dask.

Each record is one job, run by :func:`run_job` in a Dask worker: it reads its
own record and data and balances the table through the steps of a single run
(:func:`smote_cli.run.run_balancing`), and writes ``NAME.balanced.csv`` (or
``.parquet``), ``NAME.result.json`` and ``NAME.report.json`` (what
``--report`` writes) into DIR through the single run's
outputs (:mod:`smote_cli.outputs`), where NAME is the record's file name
without its suffix. ``--data``, ``--delimiter`` and ``--decimal`` apply to
every job. The command prints a summary of all jobs (or, with ``--json``,
the list of per-job results), then on stderr what a single run of each
record would warn about (also in each job's ``warnings``), and exits 0 when
every job succeeded, 2 when any failed. SIGTERM and SIGHUP close the
cluster it started and remove the temporary files in DIR, as a single run
removes its own.

By default the batch runs on a ``LocalCluster`` started for it and closed
after it: one worker process per core (at most one per job), one thread each,
and the native oversampler of each worker given the cores left over
(``SMOTE_NUM_THREADS``), so that the workers and the oversampler's threads
together use each core once. ``--scheduler ADDRESS`` (or
``DASK_SCHEDULER_ADDRESS``) sends the jobs to a running cluster instead.

``--seed N`` gives each job the seed :func:`job_seed` derives from N and the
job's name; a job's outputs are those of ``smote-job RECORD --seed <that
seed>``, bit for bit. A single record with ``--out-dir`` runs in this process
unless a scheduler is named.
"""

from __future__ import annotations

import argparse
import contextlib
import glob
import hashlib
import json
import os
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any

import get_data
from get_data import is_database, resolved

from . import cluster, outputs, report, report_file, signals, writers
from .errors import PROG, UserError, one_line, printable
from .run import Progress, check_seed, inputs, read_record, run_balancing

__all__ = ["add_arguments", "is_batch", "single_record", "job_seed", "Task", "run_job", "run"]

FORMATS = {"csv": ".balanced.csv", "parquet": ".balanced.parquet"}
RESULT_SUFFIX = ".result.json"
REPORT_SUFFIX = ".report.json"


# ------------------------------------------------------------ command line


def add_arguments(p: argparse.ArgumentParser) -> None:
    """The batch options of ``smote-job``."""
    g = p.add_argument_group("many records (a batch on Dask)")
    g.add_argument(
        "--out-dir",
        metavar="DIR",
        help="run RECORD... as a batch and write each job's balanced table and JSON result into DIR",
    )
    g.add_argument(
        "--format",
        choices=sorted(FORMATS),
        help="file format of the balanced tables in DIR (default csv); a batch option only: a single "
        "run takes the format from the name given to --out",
    )
    cluster.add_arguments(g)


def is_batch(args: argparse.Namespace) -> bool:
    """Whether the command line asks for a batch rather than one job."""
    return args.out_dir is not None or len(args.record) > 1


def single_record(args: argparse.Namespace) -> str | None:
    """The one record of a single run; refuses options that only a batch takes."""
    for option, value in (("--format", args.format), ("--scheduler", args.scheduler), ("--workers", args.workers),
                          ("--connect-timeout", args.connect_timeout), ("--worker-timeout", args.worker_timeout)):
        if value is not None:
            raise UserError(f"{option} needs --out-dir DIR")
    return args.record[0] if args.record else None


def job_seed(seed: int, name: str) -> int:
    """The seed of the job ``name`` in a batch run with ``--seed seed``.

    The first four bytes (big-endian) of the SHA-256 of ``"{seed}:{name}"``
    in UTF-8 (a name that is not UTF-8 by the bytes of the file's name): the
    same on every machine and Python, different for every name, and within
    the range that ``--seed`` takes.
    """
    digest = hashlib.sha256(f"{seed}:".encode() + os.fsencode(name)).digest()
    return int.from_bytes(digest[:4], "big")


def _expand(patterns: Sequence[str]) -> list[str]:
    """The record paths: each pattern that the shell left unexpanded is
    expanded here; a name of an existing file (``[a].json``) is that file."""
    paths: list[str] = []
    for pattern in patterns:
        if glob.has_magic(pattern) and not os.path.lexists(pattern):
            found = sorted(glob.glob(pattern))
            if not found:
                raise UserError(f"{pattern}: no file matches")
            paths.extend(found)
        else:
            paths.append(pattern)
    unique: dict[str, str] = {}
    for path in paths:
        unique.setdefault(os.path.realpath(path), path)  # a record named twice runs once
    return list(unique.values())


# --------------------------------------------------------------------- jobs


@dataclass(frozen=True)
class Task:
    """One job of a batch, as its worker gets it (absolute paths)."""

    #: The record as the user named it (None: the built-in example job).
    shown: str | None
    record: str | None
    name: str
    data: str | None
    out_dir: str
    fmt: str
    seed: int | None
    #: ``--delimiter`` and ``--decimal``, over what each record names.
    delimiter: str | None = None
    decimal: str | None = None

    @property
    def table_path(self) -> str:
        return os.path.join(self.out_dir, self.name + FORMATS[self.fmt])

    @property
    def result_path(self) -> str:
        return os.path.join(self.out_dir, self.name + RESULT_SUFFIX)

    @property
    def report_path(self) -> str:
        return os.path.join(self.out_dir, self.name + REPORT_SUFFIX)

    @property
    def temp_prefix(self) -> str:
        """How the job's temporary files in DIR begin: a dead worker's are found by it."""
        return f".{self.name}."


def _plan(args: argparse.Namespace) -> list[Task]:
    if args.example_data is not None:
        raise UserError("--example-data takes no record and no other options")
    if args.out_dir is None:
        raise UserError("several records need --out-dir DIR (their outputs go there)")
    for option, value in (("--out", args.out), ("--plot", args.plot), ("--report", args.report)):
        if value is not None:
            raise UserError(f"{option} writes the output of one job; a batch writes into --out-dir")
    check_seed(args.seed)
    out_dir = os.path.abspath(args.out_dir)
    if os.path.exists(out_dir) and not os.path.isdir(out_dir):
        raise UserError(f"--out-dir {args.out_dir}: not a directory")

    shown: list[str | None] = list(_expand(args.record)) if args.record else [None]
    names: dict[str, str | None] = {}
    tasks = []
    for path in shown:
        name = "example" if path is None else Path(path).stem
        other = names.setdefault(name.casefold(), path)
        if other != path:
            raise UserError(f"{other} and {path} have the same name {name!r}: their outputs would be the same files")
        seed = None if args.seed is None else job_seed(args.seed, name)
        record = None if path is None else os.path.abspath(path)
        data = None if args.data is None else _data_source(args.data)
        tasks.append(Task(path, record, name, data, out_dir, args.format or "csv", seed, args.delimiter, args.decimal))
    if os.path.isdir(out_dir):  # else no output exists yet, and none can be an input
        # Checked here, before a cluster starts, and again by each job.
        targets = [
            outputs.target(None, os.path.join(args.out_dir, t.name + suffix))
            for t in tasks
            for suffix in (FORMATS[t.fmt], RESULT_SUFFIX, REPORT_SUFFIX)
        ]
        read = inputs(None, args.data)
        for t in tasks:
            read += inputs(t.shown, None)
            export = None if t.record is None or args.data is not None else _export_of(t.record)
            if export is not None:
                read.append((f"the data export of {t.shown}", export))
        outputs.check_distinct(targets, read)
    return tasks


def _export_of(record: str) -> str | None:
    """The file that the job of the record file ``record`` reads (the one its
    record or $GET_DATA_SOURCE names; none for a database server), as its
    plan tells without reading data: a record that cannot be read is its
    job's failure, reported by the job."""
    try:
        return get_data.plan(read_record(record), record_path=record).file
    except (UserError, get_data.DataError, OSError):
        return None


def _load_extension() -> None:
    # Other threads importing it meanwhile wait for the load to finish.
    import smote  # noqa: F401


def _blank(task: Task) -> dict[str, Any]:
    """The per-job result of a job that has not succeeded; names are
    :func:`~smote_cli.errors.printable`, as everything the batch shows."""
    return {
        "record": None if task.shown is None else printable(task.shown),
        "name": printable(task.name),
        "seed": task.seed,
        "status": "failed",
        "error": None,
        "rows_in": None,
        "rows_out": None,
        "cells_topped_up": None,
        "seconds": None,
        "table": None,
        "result_file": None,
        "report_file": None,
        "result": None,
        "warnings": [],
    }


def run_job(task: Task) -> dict[str, Any]:
    """Run one job of a batch and write its outputs; never raises for a failed job.

    Returns the per-job result: the record, its name and seed, ``status``
    ("ok" or "failed"), ``error`` (the one-line reason, or None), the row
    counts, the seconds taken, the files written, the job ``result`` (what
    ``smote-job RECORD --json`` prints) and ``warnings`` (what a single run
    of the record warns about on stderr, without the "smote-job: warning: ").
    """
    answer = _blank(task)
    started = time.perf_counter()
    try:
        cluster.announce_start()
        _load_extension()
        started = time.perf_counter()  # the load happens once per worker: not part of the job's time
        os.makedirs(task.out_dir, exist_ok=True)
        table_out, result_out, report_out = (
            outputs.target(None, p) for p in (task.table_path, task.result_path, task.report_path)
        )
        job = run_balancing(
            task.record,
            data=task.data,
            delimiter=task.delimiter,
            decimal=task.decimal,
            seed=task.seed,
            targets=[table_out, result_out, report_out],
            warn=lambda message: answer["warnings"].append(printable(message)),
            shown=task.shown,
        )
        result_text = outputs.json_text(job.result)
        table = report.cell_table(job.grid, job.placement, job.after, job.before)
        report_text = report_file.text(report_file.build(job, table, task.shown, answer["warnings"]))
        outputs.write_all(
            [(table_out, lambda f: writers.write_table(f, task.fmt, job.balanced, job.data.points)),
             (result_out, outputs.text_writer(result_text)),
             (report_out, outputs.text_writer(report_text))],
            sys.stdout,
            temp_prefix=task.temp_prefix,
        )
        answer.update(
            status="ok",
            rows_in=job.data.rows,
            rows_out=int(job.balanced.shape[0]),
            cells_topped_up=job.cells_topped_up,
            table=printable(task.table_path),
            result_file=printable(task.result_path),
            report_file=printable(task.report_path),
            result=json.loads(result_text),
        )
    except Exception as exc:  # one failed job is reported; the others go on
        answer["error"] = one_line(exc)
    answer["seconds"] = round(time.perf_counter() - started, 3)
    return answer


# ------------------------------------------------------------------ running


def _data_source(data: str) -> str:
    """``--data`` as each worker reads it: a path made absolute, a database URI
    with its relative SQLite file made absolute."""
    return resolved(data, None) if is_database(data) else os.path.abspath(data)


def _failed(task: Task, reason: str) -> dict[str, Any]:
    return dict(_blank(task), error=reason)


def _on_dask(tasks: list[Task], opts: cluster.Options, say: Callable[[str], None],
             note: Callable[[str], None], tell: Callable[[str], None]) -> list[dict[str, Any]]:
    distributed = cluster.import_distributed()
    from distributed.scheduler import KilledWorker

    # Signals are raised only where the batch's own code runs, and the
    # cluster is closed before.
    with signals.terminal_signals_held() as stop_if_signalled, contextlib.ExitStack() as stack:
        if opts.address is None:
            workers, threads = cluster.local_size(len(tasks), opts.workers)
            say(f"starting a local cluster of {workers} workers")
            client, workers = cluster.start_local(stack, workers, threads, note, tell)
            # The local scheduler runs a job whose worker died no more itself,
            # and gets no more jobs than its workers run: a worker that dies
            # was running each job Dask fails with it.
            retries, in_flight = cluster.RETRIES, workers
        else:
            say(f"connecting to {opts.address}")
            client = cluster.connect(stack, opts, tell, stop_if_signalled)
            retries, in_flight = 0, len(tasks)  # that scheduler's own allowed-failures and queue apply
        queue = list(range(len(tasks)))[::-1]  # the jobs not sent yet, the next one last
        futures: dict[Any, int] = {}
        pending = distributed.as_completed()

        def send(i: int) -> None:
            future = client.submit(run_job, tasks[i], pure=False)
            futures[future] = i
            pending.add(future)

        stop_if_signalled()
        while queue and len(futures) < in_flight:
            send(queue.pop())
        deaths, waits = [0] * len(tasks), [0] * len(tasks)
        results: list[dict[str, Any] | None] = [None] * len(tasks)
        say(f"0/{len(tasks)} jobs done")
        watch = cluster.WorkerWatch(client, opts, tell) if opts.address is not None else None
        done = 0
        while not pending.is_empty():
            stop_if_signalled()
            if not pending.has_ready():
                if watch is not None and not watch.has_workers():
                    for i in [*futures.values(), *queue]:  # no worker will run them
                        results[i] = _failed(tasks[i], watch.reason)
                    client.cancel(list(futures))
                    break
                time.sleep(0.05)
                continue
            future = next(pending)
            i = futures.pop(future)
            try:
                results[i] = future.result()
            except KilledWorker as exc:  # the job's worker died
                why = cluster.why_killed(client, future.key, exc, started=opts.address is None)
                deaths[i] += why != "waiting"
                waits[i] += why == "waiting"
                if why == "memory":
                    results[i] = _failed(tasks[i], "killed: the worker ran out of memory")
                elif (why == "waiting" and waits[i] <= cluster.WAITS) or (why == "died" and deaths[i] <= retries):
                    send(i)
                    continue
                else:
                    results[i] = _failed(tasks[i], f"killed: its worker died each time it ran the job "
                                                   f"({max(deaths[i] + waits[i], 1 + exc.allowed_failures)} times)")
            except Exception as exc:
                results[i] = _failed(tasks[i], cluster.lost(exc) or one_line(exc))
            done += 1
            say(f"{done}/{len(tasks)} jobs done")
            if queue:
                send(queue.pop())
    return [r for r in results if r is not None]


def _remove_leftovers(tasks: list[Task]) -> None:
    """Temporary files of a worker that died while writing (its job ran
    again, or the batch was stopped): in DIR, and beside the file that an
    output which is a symlink leads to, where the temporary file is made."""
    for t in tasks:
        paths = (t.table_path, t.result_path, t.report_path)
        places = {t.out_dir, *(os.path.dirname(os.path.realpath(p)) for p in paths)}
        for place in places:
            for temp in glob.glob(os.path.join(glob.escape(place), outputs.temp_pattern(t.temp_prefix))):
                with contextlib.suppress(OSError):
                    os.remove(temp)


def _cell(value: object) -> str:
    return "-" if value is None else str(value)


def format_summary(results: list[dict[str, Any]], seeded: bool) -> str:
    """The table of all jobs: record, rows in and out, cells topped up, time, status."""
    head = ["record", *(["seed"] if seeded else []), "rows in", "rows out", "cells topped up", "time", "status"]
    rows = []
    for r in results:
        status = "ok" if r["status"] == "ok" else f"failed: {r['error']}"
        seconds = "-" if r["seconds"] is None else f"{r['seconds']:.1f} s"
        rows.append([
            r["record"] or "the built-in example job",
            *([_cell(r["seed"])] if seeded else []),
            _cell(r["rows_in"]), _cell(r["rows_out"]), _cell(r["cells_topped_up"]), seconds, status,
        ])
    widths = [max(len(h), *(len(row[k]) for row in rows)) for k, h in enumerate(head)]
    last = len(head) - 1

    def line(cells: list[str]) -> str:
        parts = [c.ljust(widths[k]) if k in (0, last) else c.rjust(widths[k]) for k, c in enumerate(cells)]
        return "  ".join(parts).rstrip()

    failed = sum(r["status"] != "ok" for r in results)
    jobs = "1 job" if len(results) == 1 else f"{len(results)} jobs"
    tail = f"{jobs}: {len(results) - failed} succeeded, {failed} failed"
    return "\n".join([line(head), *(line(row) for row in rows), "", tail]) + "\n"


def run(args: argparse.Namespace, stdout: IO[str], stderr: IO[str]) -> int:
    """Run the batch that ``args`` describe; returns the exit status (0, or 2 when a job failed).

    Raises UserError for a command line that cannot start a batch, and
    Terminated on SIGTERM or SIGHUP, once the cluster it started is closed
    and the temporary files in DIR are removed.
    """
    tasks = _plan(args)
    opts = cluster.options(args)
    progress = Progress(stderr)

    def note(message: str) -> None:
        if progress.on:
            progress.done()
            stderr.write(f"{PROG}: {message}\n")
            stderr.flush()

    def tell(message: str) -> None:  # on a terminal or not
        progress.done()
        stderr.write(f"{PROG}: {message}\n")
        stderr.flush()

    with outputs.terminating_signals_raise():
        try:
            os.makedirs(tasks[0].out_dir, exist_ok=True)
            if len(tasks) == 1 and opts.address is None:
                progress("running 1 job")
                results = [run_job(tasks[0])]
            else:
                results = _on_dask(tasks, opts, progress, note, tell)
        finally:
            progress.done()
            _remove_leftovers(tasks)
    if args.json:
        stdout.write(outputs.json_text(results))
    else:
        stdout.write(format_summary(results, args.seed is not None))
    for r in results:
        for warning in r["warnings"]:
            stderr.write(f"{PROG}: warning: {warning}\n")
    failed = [r["record"] or r["name"] for r in results if r["status"] != "ok"]
    if failed:
        stderr.write(f"{PROG}: {len(failed)} of {len(results)} jobs failed: {', '.join(failed)}\n")
        return 2
    return 0
