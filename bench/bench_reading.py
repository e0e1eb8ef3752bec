"""Benchmark of reading CSV exports, measured side by side in one run.

For each export it measures, each in a fresh child process:

* ``get_data``     read + clean of the example job's points by
                   ``get_data.load`` (the example record without its time
                   ranges, so every row goes through every rule), batch by
                   batch as it always reads a file;
* ``get_data whole`` the same from a source that can only be read whole
                   (the reader's ``read``, then the cleaning of the whole
                   table): what ``get_data`` did before it read in batches;
* ``get_data read`` the reading alone (the CSV reader's ``read`` of those points);
* ``read + matrix`` the reading, then the matrix of the job's points at the
                   last reading of each grid interval, with no rule applied:
                   what any cleaning of this job must at least do;
* ``pyarrow``      ``pyarrow.csv.read_csv(path)`` with its defaults
                   (multi-threaded, every column, types inferred);
* ``pyarrow stream`` ``pyarrow.csv.open_csv(path)``, its batches read one
                   after another and let go: pyarrow's streaming reader;
* ``pandas``       ``pandas.read_csv(path)`` (when pandas is installed);
* ``python``       a child that only imports numpy, pyarrow and get_data: the
                   memory floor every other child starts from;
* ``get_data zone UTC`` (wide exports) ``get_data`` with the record's
                   ``Train_Data.timezone`` set to UTC: every time stamp goes
                   through the conversion to instants (the plant is written
                   in a time without clock changes, so a zone with them
                   would refuse its spring hours).

Each kind runs ``--repeat`` times, the kinds taking turns, so that the
machine's load falls on all of them alike; the median and the best time are
shown, each with its ratio to pyarrow's. A time is of the call alone: every
module a measured call loads (pyarrow's CSV reader and compute functions,
get_data's CSV reader, pandas) is imported before the clock starts; opening
the file is inside it for every kind. The export's columns are all points of
the job, so ``get_data`` and ``pyarrow`` convert the same columns. Peak
memory is the largest peak resident set size of the kind's children (VmHWM
on Linux, ``ru_maxrss`` elsewhere), imports included.
``--compare-with DIR`` (which may be given several times) also times
``get_data`` from another tree (e.g. a ``git worktree`` of an older commit)
as ``get_data @DIR``, taking turns with the other kinds, with its ratio to
this tree's ``get_data``.

The exports are made from the built-in example plant (59,310 time stamps of
17 points, 150 s apart), repeated in time until the export has the requested
number of data lines: wide (one line per time stamp), long (one line per
reading, ``timestamp,point,value``), and wide with the time stamps written
``dd.mm.yyyy HH:MM:SS``, read with the record's ``Train_Data.time_format``;
for that one the ratio of ``get_data`` to ``get_data`` on the wide export of
the default form is shown too.

``--export FILE --record FILE`` measures one existing export (such as
those ``bench_scale.py`` makes) with that job record, as it stands (its
time ranges kept): ``get_data``, ``get_data whole``, ``pyarrow``,
``pyarrow stream`` and ``python``; ``--kinds`` picks some of them (one
big run at a time: ``--kinds "get_data,pyarrow stream"``).

Run:  python bench/bench_reading.py [--rows 100000,1000000] [--repeat 3] [--dir DIR]
      python bench/bench_reading.py --export /work/data/x.csv --record job.json [--repeat 1]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from collections.abc import Sequence

import numpy as np
from memory import peak_rss  # bench/memory.py, beside this script

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


# ---------------------------------------------------------------- making exports


def _tiled_plant(stamps: int) -> tuple[np.ndarray, dict[str, np.ndarray]]:
    """``stamps`` time stamps of the example plant, repeated after its last day."""
    from get_data import example_plant

    plant = example_plant()
    n = len(plant)
    span = int(plant.timestamps[-1] - plant.timestamps[0]) + 150_000
    copies = -(-stamps // n)
    t = np.concatenate([plant.timestamps + k * span for k in range(copies)])[:stamps]
    columns = {p: np.tile(c, copies)[:stamps] for p, c in plant.columns.items()}
    return t, columns


def _texts(ms: np.ndarray) -> list[str]:
    from smote_cli.writers import format_timestamps

    return format_timestamps(ms)


def write_wide(path: str, lines: int, dotted: bool = False) -> None:
    import pyarrow as pa
    import pyarrow.csv as pa_csv

    t, columns = _tiled_plant(lines)
    texts = _texts(t)
    if dotted:  # "2020-01-01 00:00:00" as "01.01.2020 00:00:00"
        texts = [f"{s[8:10]}.{s[5:7]}.{s[0:4]}{s[10:]}" for s in texts]
    table = pa.table({"timestamp": pa.array(texts), **{p: pa.array(c) for p, c in columns.items()}})
    pa_csv.write_csv(table, path, pa_csv.WriteOptions(quoting_style="none"))


def write_dotted(path: str, lines: int) -> None:
    write_wide(path, lines, dotted=True)


def write_long(path: str, lines: int) -> None:
    import pyarrow as pa
    import pyarrow.csv as pa_csv

    points = 17
    t, columns = _tiled_plant(-(-lines // points))
    names = list(columns)
    stamps = np.repeat(np.array(_texts(t), dtype=object), len(names))[:lines]
    point = np.tile(np.array(names, dtype=object), t.shape[0])[:lines]
    value = np.column_stack([columns[p] for p in names]).reshape(-1)[:lines]
    table = pa.table({"timestamp": pa.array(stamps, pa.string()), "point": pa.array(point, pa.string()),
                      "value": pa.array(value)})
    pa_csv.write_csv(table, path, pa_csv.WriteOptions(quoting_style="none"))


WRITERS = {"write wide": write_wide, "write long": write_long, "write wide dd.mm.yyyy": write_dotted}
#: What the record adds for each export layout, and for each kind.
LAYOUT_TRAIN = {"wide dd.mm.yyyy": {"time_format": "%d.%m.%Y %H:%M:%S"}}
KIND_TRAIN = {"get_data zone UTC": {"timezone": "UTC"}}


# ---------------------------------------------------------------- one measurement (child)


def _job_record() -> dict:
    from get_data import example_record

    if os.environ.get("BENCH_RECORD"):
        with open(os.environ["BENCH_RECORD"]) as f:
            return dict(json.load(f))
    record = example_record()
    del record["Train_Data"]["time"]
    record["Train_Data"].update(json.loads(os.environ.get("BENCH_TRAIN", "{}")))
    return record


def child(kind: str, path: str) -> None:
    if kind in WRITERS:
        WRITERS[kind](path, int(os.environ["BENCH_LINES"]))
        return
    # Every child pays the same imports, before the clock starts: the modules
    # that get_data loads on its first read, and pandas where it is measured.
    import pyarrow  # noqa: F401
    import pyarrow.compute  # noqa: F401
    import pyarrow.csv as pa_csv

    import get_data

    get_data.open_source("warm.csv")  # loads the CSV reader; nothing is opened
    if kind == "pandas":
        import pandas as pd

    if kind == "python":
        elapsed = 0.0
    else:
        record = _job_record()
        spec = get_data.parse_job(record)
        points = list(dict.fromkeys([*spec.points, *spec.condition_points]))
        start = time.perf_counter()
        if kind == "get_data whole":
            source = get_data.open_source(path, get_data.plan(record, data=path).options)

            class Whole:  # a source without batches: read whole, then cleaned
                name = source.name
                read = source.read

            assert get_data.load(record, data=Whole()).rows > 0
        elif kind.startswith("get_data") and kind != "get_data read":
            if hasattr(get_data, "load"):
                data = get_data.load(record, data=path)
            else:  # an older tree
                data = get_data.load_job_data(record, True, source=path)
            assert data.rows > 0
        elif kind == "get_data read":
            get_data.open_source(path, get_data.ReadOptions(time_format=spec.time_format)).read(points)
        elif kind == "read + matrix":
            table = get_data.open_source(path, get_data.ReadOptions(time_format=spec.time_format)).read(points)
            number = table.timestamps // spec.interval_ms
            last = np.flatnonzero(np.append(number[1:] != number[:-1], True))
            columns = get_data.as_columns(table.columns)
            matrix = np.empty((last.shape[0], len(spec.points)))
            for j, p in enumerate(spec.points):
                matrix[:, j] = columns.take(p, last)
        elif kind == "pyarrow":
            pa_csv.read_csv(path)
        elif kind == "pyarrow stream":
            for _ in pa_csv.open_csv(path):
                pass
        elif kind == "pandas":
            pd.read_csv(path)
        else:
            raise SystemExit(f"unknown kind {kind!r}")
        elapsed = time.perf_counter() - start
    print(json.dumps({"seconds": elapsed, "peak": peak_rss()}))


def _run(kind: str, path: str, tree: str | None = None, train: dict | None = None) -> dict:
    env = dict(os.environ, BENCH_TRAIN=json.dumps({**(train or {}), **KIND_TRAIN.get(kind, {})}))
    env["PYTHONPATH"] = os.pathsep.join(p for p in (tree or ROOT, env.get("PYTHONPATH")) if p)
    out = subprocess.run(
        [sys.executable, os.path.abspath(__file__), "--child", kind, path],
        capture_output=True, text=True, env=env,
    )
    if out.returncode:  # such as a MemoryError under a limit (ulimit -v): shown, not fatal
        last = (out.stderr.strip().splitlines() or ["exit status " + str(out.returncode)])[-1]
        print(f"  {kind}: failed: {last}")
        return {"seconds": float("nan"), "peak": float("nan")}
    return json.loads(out.stdout.strip().splitlines()[-1])


def measure(
    kinds: list[str], path: str, repeat: int, trees: Sequence[str] = (), train: dict | None = None
) -> dict[str, dict]:
    """Per kind (and ``get_data`` of each other tree): the median and best
    seconds of ``repeat`` runs, and the largest peak; ``train`` is what the
    record adds."""
    runs: dict[str, list[dict]] = {k: [] for k in kinds}
    runs |= {f"get_data @{tree}": [] for tree in trees}
    for _ in range(repeat):
        for kind in kinds:
            runs[kind].append(_run(kind, path, train=train))
            if kind == "get_data":
                for tree in trees:
                    runs[f"get_data @{tree}"].append(_run(kind, path, os.path.abspath(tree), train))
    return {k: _summary(r) for k, r in runs.items()}


def _summary(runs: list[dict]) -> dict:
    seconds = sorted(r["seconds"] for r in runs)
    return {"median": seconds[len(seconds) // 2], "best": seconds[0], "peak": max(r["peak"] for r in runs)}


# ---------------------------------------------------------------- the run


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", default="100000,1000000", help="data lines of each export, comma-separated")
    parser.add_argument("--repeat", type=int, default=7, help="runs of each measurement")
    parser.add_argument("--dir", help="where to write the exports (default: a temporary folder)")
    parser.add_argument("--compare-with", metavar="DIR", action="append", default=[],
                        help="also time get_data from this tree (may be given several times)")
    parser.add_argument("--export", help="measure this existing export (with --record)")
    parser.add_argument("--record", help="the job record for --export")
    parser.add_argument("--kinds", help="with --export: the kinds to measure, comma-separated")
    parser.add_argument("--child", nargs=2, metavar=("KIND", "FILE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return
    sys.path.insert(0, ROOT)
    if args.export:
        if not args.record:
            parser.error("--export needs --record")
        os.environ["BENCH_RECORD"] = os.path.abspath(args.record)
        kinds = (args.kinds or "get_data,get_data whole,pyarrow,pyarrow stream,python").split(",")
        print(f"{os.cpu_count()} CPUs; median and best of {args.repeat} runs; peak = largest peak RSS of a child")
        print(f"\n{args.export}, {os.path.getsize(args.export) / 2**20:,.0f} MiB, record {args.record}")
        _show(measure(kinds, args.export, args.repeat))
        return
    try:
        import pandas  # noqa: F401

        has_pandas = True
    except ImportError:
        has_pandas = False
    kinds = ["get_data", "get_data whole", "get_data read", "read + matrix", "pyarrow", "pyarrow stream",
             *(["pandas"] if has_pandas else []), "python"]
    with tempfile.TemporaryDirectory() as temp:
        folder = args.dir or temp
        os.makedirs(folder, exist_ok=True)
        print(f"{os.cpu_count()} CPUs; median and best of {args.repeat} runs; peak = largest peak RSS of a child")
        default_form: dict[int, dict] = {}
        for layout in ("wide", "long", "wide dd.mm.yyyy"):
            for lines in (int(r) for r in args.rows.split(",")):
                path = os.path.join(folder, f"{layout.replace(' ', '-')}-{lines}.csv")
                if not os.path.exists(path):
                    # Made in a child too, so this process stays small.
                    subprocess.run([sys.executable, os.path.abspath(__file__), "--child", f"write {layout}", path],
                                   check=True, env=dict(os.environ, BENCH_LINES=str(lines), PYTHONPATH=ROOT))
                size = os.path.getsize(path) / 1e6
                print(f"\n{layout}, {lines:,} lines, {size:.0f} MB")
                these = kinds + (["get_data zone UTC"] if layout == "wide" else [])
                if layout == "wide dd.mm.yyyy":
                    these = [k for k in kinds if k not in ("pandas", "read + matrix")]
                trees = [] if layout in LAYOUT_TRAIN else args.compare_with  # older trees lack the fields
                results = measure(these, path, args.repeat, trees, LAYOUT_TRAIN.get(layout))
                if layout == "wide":
                    default_form[lines] = results["get_data"]
                _show(results)
                if layout == "wide dd.mm.yyyy":
                    ours, theirs = results["get_data"], default_form[lines]
                    print(f"  get_data / get_data on the default form: median {ours['median'] / theirs['median']:.2f}, "
                          f"best {ours['best'] / theirs['best']:.2f}")
                for tree in trees:
                    ours, theirs = results["get_data"], results[f"get_data @{tree}"]
                    print(f"  get_data / get_data @{tree}: median {ours['median'] / theirs['median']:.3f}, "
                          f"best {ours['best'] / theirs['best']:.3f}")

def _show(results: dict[str, dict]) -> None:
    """The table of one export: each kind's times with their ratios to
    pyarrow's ``read_csv`` (and to its streaming reader), and its peak."""
    floor = results.get("pyarrow")
    stream = results.get("pyarrow stream")
    print(f"  {'':24} {'median':>9} {'x pyarrow':>10} {'best':>9} {'x pyarrow':>10} {'x stream':>9} {'peak MiB':>9}")
    for kind, r in results.items():
        if kind == "python":
            print(f"  {kind:24} {'':>9} {'':>10} {'':>9} {'':>10} {'':>9} {r['peak'] / 2**20:9.0f}")
            continue
        ratio = (lambda a, b: f"{a / b:9.2f}x") if floor else (lambda a, b: f"{'':>10}")
        of_stream = f"{r['median'] / stream['median']:8.2f}x" if stream else f"{'':>9}"
        print(f"  {kind:24} {r['median']:8.3f}s {ratio(r['median'], floor['median'] if floor else 1)} "
              f"{r['best']:8.3f}s {ratio(r['best'], floor['best'] if floor else 1)} {of_stream} "
              f"{r['peak'] / 2**20:9.0f}")


if __name__ == "__main__":
    main()
