"""Benchmark of reading a job's rows from a database, side by side in one run.

The table is the built-in example plant in the long layout (59,310 time
stamps of 17 points: 1,008,270 rows, with an index on its time column, as
``smote-job --example-data`` writes it), in
PostgreSQL (a throw-away cluster, as the tests make one) and in an SQLite
file. For each database it measures, each in a fresh child process:

* ``job read``        ``DatabaseSource.read`` of all 17 points, every row
                      (the statement with the points pushed down, the rows
                      fetched and pivoted into the job's table);
* ``adbc fetch``      the ADBC fetch of the same rows alone: the same
                      statement and parameters, ``fetch_arrow_table``, nothing
                      done with the rows;
* ``tenth, pushed``   ``get_data.load`` of a job whose time ranges hold a
                      tenth of the table: only those rows are asked for;
* ``tenth, whole``    the same job reading the whole table and cutting the
                      ranges afterwards (what a reader without push-down does);
* ``clean, batches``  ``get_data.load`` of the example job over every row, read
                      and cleaned in the driver's record batches;
* ``clean, whole``    the same from a source that can only be read whole (the
                      rows fetched as one table, then cleaned).

PostgreSQL is reached over the cluster's Unix socket, so that the
connection's password hashing (SCRAM over TCP: about 50 ms here, paid once
per job) does not hide the reading. Each kind runs ``--repeat`` times, the kinds taking turns; the median and
the best time are shown, with the ratios the targets are about (``job
read`` / ``adbc fetch``: within 1.5; ``tenth, whole`` / ``tenth, pushed``:
at least 5). Peak memory is the largest peak resident set size of the
kind's children, imports included.

Run:  python bench/bench_database.py [--repeat 3] [--only postgresql|sqlite]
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
from typing import Any

from memory import peak_rss  # bench/memory.py, beside this script

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

KINDS = ["job read", "adbc fetch", "tenth, pushed", "tenth, whole", "clean, batches", "clean, whole"]
# A tenth of the plant's time span (2020-01-01 to 2020-04-13), in three ranges.
TENTH = "2020-01-10 00:00:00,2020-01-13 11:59:59;2020-02-10 00:00:00,2020-02-13 11:59:59;" \
        "2020-03-10 00:00:00,2020-03-13 11:59:59"


def child(kind: str, source: str) -> dict[str, float]:
    import adbc_driver_postgresql.dbapi  # noqa: F401  (imports outside the clock)
    import adbc_driver_sqlite.dbapi  # noqa: F401

    import get_data

    uri = get_data.parse_uri(source)
    points = list(get_data.example_plant().columns)
    record = get_data.example_record()
    record["Train_Data"]["time"] = TENTH
    started = time.perf_counter()
    if kind == "job read":
        rows = len(get_data.open_source(source).read(points)) * len(points)
    elif kind == "adbc fetch":
        # The driver alone, on the statement a long table's read sends.
        rows = len(_fetch(uri, points))
    elif kind == "tenth, pushed":
        rows = get_data.load(record, data=source).rows_read
    elif kind.startswith("clean"):
        del record["Train_Data"]["time"]
        if kind == "clean, batches":
            rows = get_data.load(record, data=source).rows_read
        else:
            reader = get_data.open_source(source)

            class Whole:  # a source without batches
                name = reader.name
                read = reader.read

            rows = get_data.load(record, data=Whole()).rows_read
    else:  # every row read, then cut to the time ranges by the cleaning
        rows = get_data.load(record, data=get_data.open_source(source)).rows_read
    seconds = time.perf_counter() - started
    return {"seconds": seconds, "rows": rows, "peak": peak_rss()}


def _fetch(uri: Any, points: list[str]) -> Any:
    """The rows of the plant's points, fetched by the ADBC driver with no more than it needs."""
    import importlib

    import pyarrow as pa

    driver = importlib.import_module(f"adbc_driver_{uri.kind}.dbapi")
    marks = ", ".join(f"${i + 1}" if uri.kind == "postgresql" else "?" for i in range(len(points)))
    text = f'SELECT "time", "point", "value" FROM "{uri.table}" WHERE "point" IN ({marks}) ORDER BY "time"'
    batch = pa.record_batch([pa.array([p]) for p in points], names=[f"p{i}" for i in range(len(points))])
    target = uri.target if uri.kind == "postgresql" else uri.target.partition("?")[0] + "?mode=ro"
    with driver.connect(target, autocommit=True) as connection, connection.cursor() as cursor:
        cursor.execute(text, batch)
        return cursor.fetch_arrow_table()


def measure(kind: str, source: str) -> dict[str, float]:
    done = subprocess.run([sys.executable, __file__, "--child", kind, source], check=True, capture_output=True,
                          text=True, env={**os.environ, "PYTHONPATH": ROOT + os.pathsep + HERE})
    return dict(json.loads(done.stdout.strip().splitlines()[-1]))


def run(name: str, source: str, repeat: int) -> None:
    results: dict[str, list[dict[str, float]]] = {k: [] for k in KINDS}
    for _ in range(repeat):
        for kind in KINDS:
            results[kind].append(measure(kind, source))
    median = {k: statistics.median(r["seconds"] for r in v) for k, v in results.items()}
    print(f"\n{name}: 1,008,270 long rows (17 points), {repeat} runs each")
    print(f"  {'kind':<15} {'median s':>9} {'best s':>8} {'rows':>10} {'peak MiB':>9}")
    for kind, runs in results.items():
        best = min(r["seconds"] for r in runs)
        peak = max(r["peak"] for r in runs) / 2**20
        print(f"  {kind:<15} {median[kind]:>9.3f} {best:>8.3f} {int(runs[0]['rows']):>10,} {peak:>9.0f}")
    print(f"  job read / adbc fetch      {median['job read'] / median['adbc fetch']:.2f}  (target: at most 1.5)")
    print(f"  tenth: whole / pushed      {median['tenth, whole'] / median['tenth, pushed']:.2f}  (target: at least 5)")
    peaks = {k: max(r["peak"] for r in v) for k, v in results.items()}
    print(f"  clean: batches / whole     {median['clean, batches'] / median['clean, whole']:.2f} of the time, "
          f"{peaks['clean, batches'] / peaks['clean, whole']:.2f} of the peak")


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--repeat", type=int, default=3)
    p.add_argument("--only", choices=["postgresql", "sqlite"])
    p.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = p.parse_args()
    if args.child:
        print(json.dumps(child(*args.child)))
        return

    import get_data
    from get_data import parse_uri
    from smote_cli.writers import write_database

    plant = get_data.example_plant()
    if args.only in (None, "sqlite"):
        with tempfile.TemporaryDirectory() as folder:
            source = f"sqlite:///{folder}/plant.db?table=plant"
            write_database(parse_uri(source), plant, "long")
            run("SQLite", source, args.repeat)
    if args.only in (None, "postgresql"):
        import pg_cluster

        with pg_cluster.cluster() as cluster:
            write_database(parse_uri(cluster.uri(table="plant")), plant, "long")
            # Over the cluster's Unix socket (trusted): a TCP login's password
            # hashing (SCRAM, about 50 ms a connection here) is not reading.
            source = f"postgresql://{pg_cluster.USER}@/postgres?host={cluster.folder}&port={cluster.port}&table=plant"
            cluster.sql("VACUUM ANALYZE plant")
            run("PostgreSQL", source, args.repeat)


if __name__ == "__main__":
    main()
