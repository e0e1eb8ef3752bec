"""Benchmark of writing the balanced table, measured side by side in one run.

(a) Writing one table of 13 columns (by default 2,000,000 rows: the balanced
    table of the job in (b), its rows repeated), each in a fresh child process
    that loads the table first and then times the writing alone, to a file in
    the working folder:

    * ``csv, before``   the writer this one replaced, kept here as the
                        reference: every value through ``repr`` and the
                        ``csv`` module, from ``matrix.tolist()``;
    * ``csv``           ``smote_cli.writers.write_csv`` (native, all cores);
    * ``csv, 1 thread`` the same with ``SMOTE_NUM_THREADS=1``;
    * ``pyarrow csv``   ``pyarrow.csv.write_csv`` of the table's columns
                        (the Arrow table made inside the clock);
    * ``csv + stamps``  the same with a first column of time stamps, as
                        ``--with-cells`` writes it (a stamp 150 s apart per row);
    * ``csv + zoned stamps`` the same stamps written in Europe/Berlin with
                        their offsets (a record's ``Train_Data.timezone``),
                        the offsets found inside the clock;
    * ``parquet, before`` the Parquet writer before: each column copied out
                        of the row-ordered table, every column dictionary
                        encoded;
    * ``parquet``       ``smote_cli.writers.write_parquet`` (``--out x.parquet``);
    * ``pyarrow parquet`` ``pyarrow.parquet.write_table(use_dictionary=False)``
                        of the same table, made into Arrow columns before
                        the clock: the floor;
    * ``python``        a child that only loads the table: the memory floor.

    Every CSV is read back (``csv`` module and ``float()``) once and checked
    bit for bit against the table before the timing runs.

(b) A whole job, each in a fresh process started as ``smote-job RECORD``
    with ``--json``, ``--out x.csv`` or ``--out x.parquet`` (and once with
    ``--out x.csv`` through the writer it replaced): wall time of the process
    and its peak resident memory.

The export is made from the built-in example plant (59,310 time stamps of 17
points, 150 s apart), repeated in time up to ``--rows`` lines, and written
with ``smote_cli.writers.write_wide_csv``; the record is the example job's
without its time ranges and with the plant's own interval (150 s), so every
line that the cleaning keeps is a row of the job. Each kind runs ``--repeat``
times, the kinds taking turns; the median is shown with its ratio.

(c) The native CSV writer (to a file, and to a file object that keeps
    nothing), Parquet and pyarrow's floor on the table's rows repeated to
    10^6 and to ``--large-rows`` (10^7) rows: the time at 10^7 over the time
    at 10^6 shows whether a writer keeps its speed.

(d) The job's memory from the cleaned matrix to the written file: each of
    ``--json``, ``--out x.csv``, ``--out x.parquet`` and ``--with-cells``
    in a fresh process whose high-water mark is reset once the data are
    read (``--job`` and ``--data`` run another record, e.g. a larger
    export). Shown: the cleaned matrix, the balanced table, the resident
    memory when the reading was done, the peak after it, and the growth
    after the reading plus the matrix as a multiple of (matrix + table).

Run:  python bench/bench_writing.py [--rows 1000000] [--repeat 3] [--dir DIR]
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from memory import peak_rss  # bench/memory.py, beside this script

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


# ---------------------------------------------------------------- the writer before


def write_csv_before(file, matrix, points, progress=None) -> None:
    """The balanced table as CSV as it was written before the native writer."""
    import csv
    import io
    import math

    text = io.TextIOWrapper(file, encoding="utf-8", newline="")
    try:
        writer = csv.writer(text, lineterminator="\n")
        writer.writerow(points)
        writer.writerows(["" if math.isnan(v) else repr(v) for v in row] for row in matrix.tolist())
        text.flush()
    finally:
        text.detach()


def write_parquet_before(out, matrix, points) -> None:
    """The balanced table as Parquet as it was written before: each column
    copied out of the row-ordered matrix, every column dictionary encoded."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    table = pa.Table.from_arrays([pa.array(np.ascontiguousarray(matrix[:, i])) for i in range(len(points))],
                                 names=list(points))
    with pq.ParquetWriter(out, table.schema) as writer:
        for start in range(0, max(len(table), 1), 1024 * 1024):
            writer.write_table(table.slice(start, 1024 * 1024), row_group_size=1024 * 1024)


# ---------------------------------------------------------------- children


def _record(export: str) -> dict:
    from get_data import example_record

    record = example_record()
    del record["Train_Data"]["time"]
    record["Train_Data"]["interval"] = 150_000  # the plant's own: every line is a row
    record["Train_Data"]["source"] = export
    return record


def make_inputs(folder: str, rows: int, table_rows: int) -> None:
    """The export, the record, and the table to write (as .npy, with its
    points): the job's balanced table, its rows repeated up to ``table_rows``."""
    import numpy as np

    import get_data
    from smote_cli import run, writers

    plant = get_data.example_plant()
    n = len(plant)
    span = int(plant.timestamps[-1] - plant.timestamps[0]) + 150_000
    copies = -(-rows // n)
    stamps = np.concatenate([plant.timestamps + k * span for k in range(copies)])[:rows]
    columns = {p: np.tile(c, copies)[:rows] for p, c in plant.columns.items()}
    export = os.path.join(folder, "export.csv")
    with open(export, "wb") as f:
        writers.write_wide_csv(f, get_data.Table(stamps, columns))
    record = os.path.join(folder, "job.json")
    with open(record, "w") as f:
        json.dump(_record(export), f)
    np.random.seed(1)
    job = run.run_balancing(record)
    table = job.balanced[np.arange(table_rows) % len(job.balanced)]
    np.save(os.path.join(folder, "table.npy"), table)
    with open(os.path.join(folder, "points.json"), "w") as f:
        json.dump(list(job.data.points), f)


def check(folder: str) -> None:
    """Every CSV writer's file reads back as the table, bit for bit."""
    import csv

    import numpy as np

    from smote_cli import writers

    matrix = np.load(os.path.join(folder, "table.npy"))
    with open(os.path.join(folder, "points.json")) as f:
        points = json.load(f)
    for name, write in (("csv, before", write_csv_before), ("csv", writers.write_csv)):
        path = os.path.join(folder, "check.csv")
        with open(path, "wb") as f:
            write(f, matrix, points)
        with open(path, newline="") as f:
            rows = csv.reader(f)
            assert next(rows) == points, name
            back = np.array([[float(v) if v else np.nan for v in row] for row in rows])
        os.remove(path)
        same = (back.view(np.uint64) == matrix.view(np.uint64)) | (np.isnan(back) & np.isnan(matrix))
        assert back.shape == matrix.shape and same.all(), f"{name}: the table does not read back"
    print(json.dumps(list(matrix.shape)))


class _Sink:
    """A file that takes the text and keeps nothing: the writer without the disk."""

    def write(self, chunk) -> int:  # type: ignore[no-untyped-def]
        return len(chunk)


def child_write(kind: str, folder: str, rows: str = "") -> None:
    """Time one writer; with ``rows``, on the table's rows repeated up to that many."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.csv as pa_csv
    import pyarrow.parquet  # noqa: F401

    from smote_cli import writers

    matrix = np.load(os.path.join(folder, "table.npy"))
    if rows:
        matrix = matrix[np.arange(int(rows)) % len(matrix)]
    with open(os.path.join(folder, "points.json")) as f:
        points = json.load(f)
    path = os.path.join(folder, "out")
    if os.path.exists(path):
        os.remove(path)
    pa.array(np.zeros(1))  # its first call imports pandas (to tell a pandas object): not the writers' time
    start = time.perf_counter()
    if kind == "python":
        pass
    elif kind == "csv, to no file":
        writers.write_csv(_Sink(), matrix, points)  # type: ignore[arg-type]
    elif kind == "pyarrow parquet":
        table = pa.Table.from_arrays([pa.array(np.ascontiguousarray(matrix[:, j])) for j in range(len(points))],
                                     names=points)
        start = time.perf_counter()  # the floor: the Arrow table made before the clock
        pyarrow.parquet.write_table(table, path, use_dictionary=False)
    elif kind == "parquet, before":
        write_parquet_before(path, matrix, points)
    elif kind == "pyarrow csv":
        table = pa.Table.from_arrays([pa.array(np.ascontiguousarray(matrix[:, j])) for j in range(len(points))],
                                     names=points)
        pa_csv.write_csv(table, path)
    elif kind.startswith("csv + "):
        from smote_cli import _csvtext
        from smote_cli.offsets import utc_offsets

        stamps = 1_704_067_200_000 + 150_000 * np.arange(matrix.shape[0], dtype=np.int64)  # from 2024
        start = time.perf_counter()
        offsets = utc_offsets(stamps, "Europe/Berlin") if kind == "csv + zoned stamps" else None
        with open(path, "wb") as f:
            f.write((",".join(["timestamp", *points]) + "\n").encode())
            _csvtext.write_columns(f, stamps, [matrix[:, j] for j in range(len(points))], offsets=offsets)
    else:
        write = {"csv, before": write_csv_before, "csv": writers.write_csv, "csv, 1 thread": writers.write_csv,
                 "parquet": writers.write_parquet}[kind]
        with open(path, "wb") as f:
            write(f, matrix, points)
    seconds = time.perf_counter() - start
    size = os.path.getsize(path) if os.path.exists(path) else 0
    print(json.dumps({"seconds": seconds, "peak": peak_rss(), "bytes": size}))


#: The jobs of (b), by their names on a child's command line.
JOBS = {"json": "--json", "csv": "--out x.csv", "parquet": "--out x.parquet", "before": "--out x.csv, before"}


def _rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def child_phases(record: str, *options: str) -> None:
    """One job as ``smote-job RECORD OPTIONS`` runs it, with the peak memory
    from the cleaned matrix to the written file: the high-water mark is
    reset once the data are read (Linux's clear_refs), just before the rows
    are placed. Prints the sizes of the cleaned matrix and the balanced
    table beside it, the resident memory when the data were read and the
    whole job's peak."""
    from smote_cli import job, run

    seen: dict[str, int] = {}
    place = run.place

    def placed(grid, data, check_rows=True):  # type: ignore[no-untyped-def]
        seen["matrix"] = data.matrix.nbytes
        seen["start"] = _rss()
        seen["reading"] = peak_rss()
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return place(grid, data, check_rows)

    balancing = run.run_balancing

    def balance(*args, **kwargs):  # type: ignore[no-untyped-def]
        made = balancing(*args, **kwargs)
        seen["balanced"] = made.balanced.nbytes
        return made

    run.place, job.run_balancing = placed, balance
    with open(os.devnull, "w") as quiet:
        sys.stdout = quiet
        status = job.main([record, "--seed", "1", *options])
        sys.stdout = sys.__stdout__
    assert status == 0
    print(json.dumps({**seen, "peak": peak_rss()}))


def child_job(kind: str, folder: str) -> None:
    """One job as smote-job runs it, with the CSV writer before for "--out x.csv, before"."""
    from smote_cli import job, writers

    if kind.endswith("before"):
        writers.write_csv = write_csv_before
    out = {"--json": ["--json"], "--out x.parquet": ["--out", os.path.join(folder, "x.parquet")]}.get(
        kind, ["--out", os.path.join(folder, "x.csv")])
    sys.exit(job.main([os.path.join(folder, "job.json"), "--seed", "1", *out]))


# ---------------------------------------------------------------- the run


def _child(*args: str, env: dict[str, str] | None = None) -> str:
    """Run this file as a child; returns its output."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (ROOT, os.environ.get("PYTHONPATH")) if p))
    environment.update(env or {})
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *args],
                          capture_output=True, text=True, env=environment)
    if done.returncode != 0:
        raise SystemExit(f"{args}: exit {done.returncode}\n{done.stderr}")
    return done.stdout


def _table(title: str, results: dict[str, list[dict]], base: str, extra: str = "") -> None:
    print(f"\n{title}")
    floor = statistics.median(r["seconds"] for r in results[base])
    print(f"  {'':28} {'median':>9} {'x ' + base:>16} {'peak MiB':>9}{extra}")
    for kind, runs in results.items():
        seconds = statistics.median(r["seconds"] for r in runs)
        peak = max(r["peak"] for r in runs) / 2**20
        ratio = f"{seconds / floor:15.2f}x" if kind != "python" else ""
        more = f" {runs[0]['bytes'] / 1e6:9.0f} MB" if extra and runs[0].get("bytes") else ""
        print(f"  {kind:28} {seconds:8.3f}s {ratio:>16} {peak:9.0f}{more}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1_000_000, help="data lines of the export")
    parser.add_argument("--table-rows", type=int, default=2_000_000, help="rows of the table that (a) writes")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each measurement")
    parser.add_argument("--dir", help="where to write the inputs and outputs (default: a temporary folder)")
    parser.add_argument("--large-rows", type=int, default=10_000_000, help="rows of the large table that (c) writes")
    parser.add_argument("--parts", default="abcd", help="which parts to run (default: abcd)")
    parser.add_argument("--job", help="the record of (d) (default: the bench's own job)")
    parser.add_argument("--data", help="the export that (d) reads (default: the record's)")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        what, *rest = args.child
        {"inputs": lambda: make_inputs(rest[0], int(rest[1]), int(rest[2])), "check": lambda: check(rest[0]),
         "write": lambda: child_write(*rest), "job": lambda: child_job(JOBS[rest[0]], rest[1]),
         "phases": lambda: child_phases(*json.loads(rest[0]))}[what]()
        return

    with tempfile.TemporaryDirectory(prefix="bench-writing-") as temp:
        folder = args.dir or temp
        os.makedirs(folder, exist_ok=True)
        tables = bool(set(args.parts) & set("abc")) or args.job is None
        if tables and not os.path.exists(os.path.join(folder, "table.npy")):
            _child("inputs", folder, str(args.rows), str(args.table_rows))
        rows, columns = json.loads(_child("check", folder)) if tables else (0, 0)
        shown = f"the job {args.job}" if args.job and not tables else f"an export of {args.rows:,} lines"
        print(f"{os.cpu_count()} CPUs; {shown}; median of {args.repeat} runs, "
              "each in a fresh process; peak = largest peak RSS of a child")

        if "a" in args.parts:
            writing = ["csv, before", "csv", "csv, 1 thread", "csv + stamps", "csv + zoned stamps", "pyarrow csv",
                       "parquet, before", "parquet", "pyarrow parquet", "python"]
            results: dict[str, list[dict]] = {k: [] for k in writing}
            for _ in range(args.repeat):
                for kind in writing:
                    env = {"SMOTE_NUM_THREADS": "1"} if kind == "csv, 1 thread" else None
                    out = _child("write", kind, folder, env=env)
                    results[kind].append(json.loads(out.strip().splitlines()[-1]))
            _table(f"(a) writing the balanced table, {rows:,} x {columns}", results, "csv", "      file")

        if "c" in args.parts:
            sizes = [1_000_000, args.large_rows]
            large = ["csv", "csv, to no file", "parquet", "pyarrow parquet"]
            scaled: dict[str, list[dict]] = {f"{k}, {n:.0e}": [] for n in sizes for k in large}
            for _ in range(args.repeat):
                for n in sizes:
                    for kind in large:
                        out = _child("write", kind, folder, str(n))
                        scaled[f"{kind}, {n:.0e}"].append(json.loads(out.strip().splitlines()[-1]))
            print(f"\n(c) the table's rows repeated to {sizes[0]:,} and to {sizes[1]:,}")
            print(f"  {'':28} {'rows':>11} {'median':>9} {'x pyarrow parquet':>18} {'peak MiB':>9} {'file':>9}")
            median = {k: statistics.median(r["seconds"] for r in runs) for k, runs in scaled.items()}
            for n in sizes:
                for kind in large:
                    runs = scaled[f"{kind}, {n:.0e}"]
                    print(f"  {kind:28} {n:11,} {median[f'{kind}, {n:.0e}']:8.3f}s "
                          f"{median[f'{kind}, {n:.0e}'] / median[f'pyarrow parquet, {n:.0e}']:17.2f}x "
                          f"{max(r['peak'] for r in runs) / 2**20:9.0f} {runs[0]['bytes'] / 1e6:6.0f} MB")
            for kind in large:
                grown = median[f"{kind}, {sizes[1]:.0e}"] / median[f"{kind}, {sizes[0]:.0e}"]
                print(f"  {kind:28} {grown:8.1f}x the time for {sizes[1] / sizes[0]:.0f}x the rows")

        if "d" in args.parts:
            print("\n(d) the job from the cleaned matrix to the written file: the high-water mark reset once "
                  "the data are read\n"
                  f"  {'':28} {'matrix':>7} {'table':>7} {'at start':>9} {'peak':>7} {'peak - start + matrix':>22}")
            record = args.job or os.path.join(folder, "job.json")
            data = ["--data", args.data] if args.data else []
            for name, options in (("--json", ["--json"]), ("--out x.csv", ["--out", os.path.join(folder, "x.csv")]),
                                  ("--out x.parquet", ["--out", os.path.join(folder, "x.parquet")]),
                                  ("--out x.csv --with-cells",
                                   ["--out", os.path.join(folder, "x.csv"), "--with-cells"])):
                given = json.dumps([record, *data, *options])  # options as one argument: not taken for this script's
                runs = [json.loads(_child("phases", given).strip().splitlines()[-1])
                        for _ in range(args.repeat)]
                seen = min(runs, key=lambda r: r["peak"] - r["start"])
                both = seen["matrix"] + seen["balanced"]
                mib = 2**20
                print(f"  {name:28} {seen['matrix'] / mib:6.0f}M {seen['balanced'] / mib:6.0f}M "
                      f"{seen['start'] / mib:8.0f}M {seen['peak'] / mib:6.0f}M "
                      f"{(seen['peak'] - seen['start'] + seen['matrix']) / both:12.2f}x (matrix + table)")

        if "b" in args.parts:
            results = {k: [] for k in JOBS.values()}
            for i in range(args.repeat):
                for name, kind in JOBS.items():
                    if kind.endswith("before") and i > 0:
                        continue  # slow, and only the reference
                    results[kind].append(_job(name, folder))
            _table("(b) the whole job, smote-job RECORD ...", results, "--json")


def _job(kind: str, folder: str) -> dict:
    """One job in a fresh process: its wall time and peak memory (the parent
    stays small, so the peak that a child starts from is small too)."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in (ROOT, os.environ.get("PYTHONPATH")) if p))
    with tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", "job", kind, folder],
                                 stdout=subprocess.DEVNULL, stderr=err, env=environment)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - start
        child.returncode = status
        if status != 0:
            err.seek(0)
            raise SystemExit(f"{JOBS[kind]}: {err.read().decode()}")
    peak = usage.ru_maxrss if sys.platform == "darwin" else usage.ru_maxrss * 1024
    return {"seconds": seconds, "peak": peak}


if __name__ == "__main__":
    main()
