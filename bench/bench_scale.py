"""Benchmark of the whole job on years of plant data, measured side by side in one run.

The export is the example plant's 13 job points while pump B (the job's
gridded point) carries the unit, tiled after the last such reading and
written one line every 5 seconds from 2020-01-01 (wide CSV, about 100 bytes
a line: 97 MiB at 10^6 rows, 973 MiB at 10^7, 9.5 GiB at 10^8). The job
record is the example record with the plant's own time ranges replaced by
the year 2020 (so the 10^7-row export keeps 6.3 times the rows of the
10^6-row one), an interval of 5 s (every line its own interval) and the
condition cut to its clause on the exported pump B current; for 10^8 rows
the interval is 5 minutes and the year is dropped, so every line is read
and most are merged into intervals. An export is made once: a stamp file
beside it names its rows, form and size, and a later run with the same
``--dir`` reuses it.

At each size, each in a fresh child under an address-space limit, the kinds
taking turns ``--repeat`` times:

* ``job --json``, ``job --out parquet``, ``job --out csv``: the command
  ``smote-job RECORD --data EXPORT --json [--out FILE]`` (its own entry
  point): wall time of the child, its CPU time (user + system) and its peak
  resident memory, also as a multiple of the cleaned matrix plus the
  balanced table (the memory the job cannot do without) and of the export;
* ``read + clean`` (``get_data.load``) beside ``pyarrow read_csv`` (below
  10^8 rows) and ``pyarrow open_csv`` (the streaming reader, read to the end);
* ``clean``: the cleaning alone (``get_data.clean_matrix``: every rule, and
  the matrix gathered from the rows that survive) on the raw table read
  whole before the clock starts, beside a copy of the cleaned matrix (below
  10^8 rows: it starts from the whole raw table);
* ``synthesis``: the engine on the cleaned matrix, from the rows inside the
  grid to the balanced table, checked equal to the job's;
* ``write parquet`` and ``write csv``: ``smote_cli``'s writers on the
  balanced table, beside ``pyarrow.parquet.write_table(use_dictionary=False)``
  and ``pyarrow.csv.write_csv`` of the same table.

The phases start from the job's cleaned matrix and balanced table, made once
per size by ``smote_cli``'s ``run_balancing`` (seed 0) and kept in a
scratch folder under ``--dir`` until the size is done; their clocks time the
call alone.

Run:  python bench/bench_scale.py [--sizes 1e6,1e7] [--huge] [--repeat 1] [--dir DIR] [--limit GiB]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# ---------------------------------------------------------------- the export and its record

#: Bumped whenever the export's content changes, so an older file is made again.
EXPORT_VERSION = 2
STEP_MS = 5_000
START = "2020-01-01 00:00:00"
#: Lines made and written at a time, so the generator stays small at 10^8.
BLOCK = 1_000_000
#: At and above this many rows the record of 5-minute intervals is run.
HUGE = 10**8
YEAR = "2020-01-01 00:00:00,2020-12-31 23:59:59"
PUMP_B = "QX_D2_20DAS05A:LAC20CE101.PNT"


def record_for(rows: int) -> dict:
    """The job record run on the export of ``rows`` lines."""
    from get_data import example_record

    record = example_record()
    train = record["Train_Data"]
    if rows >= HUGE:
        del train["time"]
        train["interval"] = 300_000
    else:
        train["time"] = YEAR
        train["interval"] = STEP_MS
    record["conditon"] = f"[{PUMP_B}]>50"
    return record


def _stamp_of(rows: int) -> dict:
    return {"rows": rows, "step_ms": STEP_MS, "start": START, "version": EXPORT_VERSION}


def export_path(folder: str, rows: int) -> str:
    return os.path.join(folder, f"plant-{rows}.csv")


def _is_made(path: str, rows: int) -> bool:
    """Whether ``path`` is the export of ``rows`` lines: its stamp file says
    so and names the file's size."""
    try:
        with open(path + ".stamp") as f:
            stamp = json.load(f)
        return bool(stamp.pop("bytes") == os.path.getsize(path) and stamp == _stamp_of(rows))
    except (OSError, ValueError, KeyError):
        return False


def write_export(path: str, rows: int) -> None:
    """The plant-like export of ``rows`` lines at ``path``, then its stamp file."""
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.csv as pa_csv

    from get_data import example_plant, parse_job

    points = parse_job(record_for(rows)).points
    plant = example_plant()
    service = np.flatnonzero(plant.columns[PUMP_B] > 50)  # the job's pump carries the unit
    columns = [plant.columns[p][service] for p in points]
    period = len(service)
    start = int(np.datetime64(START, "ms").astype(np.int64))
    schema = pa.schema([("timestamp", pa.string()), *((p, pa.float64()) for p in points)])
    partial = path + ".part"
    with pa_csv.CSVWriter(partial, schema, write_options=pa_csv.WriteOptions(quoting_style="none")) as out:
        for first in range(0, rows, BLOCK):
            i = np.arange(first, min(first + BLOCK, rows), dtype=np.int64)
            stamps = pa.array((start + i * STEP_MS) // 1000, pa.int64()).cast(pa.timestamp("s"))
            texts = pc.strftime(stamps, format="%Y-%m-%d %H:%M:%S")
            at = i % period
            out.write_table(pa.table([texts, *(c[at] for c in columns)], schema=schema))
    os.replace(partial, path)
    with open(path + ".stamp", "w") as f:
        json.dump({**_stamp_of(rows), "bytes": os.path.getsize(path)}, f)


def make(folder: str, rows: int) -> tuple[str, str]:
    """The export of ``rows`` lines in ``folder`` (made unless its stamp says
    it is there) and the path of the record run on it."""
    os.makedirs(folder, exist_ok=True)
    path = export_path(folder, rows)
    if not _is_made(path, rows):
        # Made in a child, so this process stays small.
        subprocess.run([sys.executable, os.path.abspath(__file__), "--child", "write", path, str(rows)],
                       check=True, env=_env())
    record = os.path.join(folder, "job-5min.json" if rows >= HUGE else "job.json")
    with open(record + ".part", "w") as f:
        json.dump(record_for(rows), f, indent=1)
    os.replace(record + ".part", record)
    return path, record


def _env() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (ROOT, env.get("PYTHONPATH")) if p)
    return env


# ---------------------------------------------------------------- one measurement (child)

#: Each kind's floor, and the kinds that need the prepared matrices.
FLOORS = {
    "read + clean": "pyarrow read_csv",
    "clean": "matrix copy",
    "write parquet": "pyarrow write_table",
    "write csv": "pyarrow write_csv",
}
JOBS = {"job --json": [], "job --out parquet": ["--out", "out.parquet"], "job --out csv": ["--out", "out.csv"]}
PREPARED = ("clean", "synthesis", "write parquet", "pyarrow write_table", "write csv", "pyarrow write_csv")


def _cpu() -> float:
    import resource

    used = resource.getrusage(resource.RUSAGE_SELF)
    return used.ru_utime + used.ru_stime


def _finish(result: dict, out: str) -> None:
    from memory import peak_rss  # bench/memory.py, beside this script

    with open(out, "w") as f:
        json.dump({**result, "cpu": _cpu(), "peak": peak_rss()}, f)


def child_job(out: str, scratch: str, record: str, export: str, *options: str) -> None:
    """``smote-job RECORD --data EXPORT --json OPTIONS``, its standard output
    in ``scratch``: the command's own entry point in this process."""
    options = tuple(os.path.join(scratch, o) if o.startswith("out.") else o for o in options)
    with open(os.path.join(scratch, "stdout"), "wb") as text:
        os.dup2(text.fileno(), 1)
    from smote_cli.launch import main as smote_job

    status = smote_job([record, "--data", export, "--json", *options])
    sys.stdout.flush()
    for o in options:
        if o.startswith(scratch) and os.path.exists(o):
            os.remove(o)
    _finish({"status": status}, out)


def _checksum(table: np.ndarray) -> int:
    import zlib

    return zlib.crc32(memoryview(np.ascontiguousarray(table)).cast("B"), table.shape[0])


def child_prepare(out: str, scratch: str, record: str, export: str) -> None:
    """The job's cleaned matrix, its time stamps and the balanced table, kept
    in ``scratch`` for the phases that start from them."""
    from smote_cli.run import run_balancing

    job = run_balancing(record, data=export, seed=0)
    np.save(os.path.join(scratch, "matrix.npy"), job.data.matrix)
    np.save(os.path.join(scratch, "timestamps.npy"), np.asarray(job.data.timestamps).view(np.int64))
    np.save(os.path.join(scratch, "balanced.npy"), job.balanced)
    with open(os.path.join(scratch, "balanced.crc"), "w") as f:
        f.write(str(_checksum(job.balanced)))
    _finish({"cleaned": int(job.data.matrix.shape[0]), "balanced": int(job.balanced.shape[0]),
             "columns": int(job.balanced.shape[1])}, out)


def _points(record_path: str) -> list[str]:
    import get_data

    with open(record_path) as f:
        return list(get_data.parse_job(json.load(f)).points)


def _arrow_table(matrix: np.ndarray, points: list[str]):  # type: ignore[no-untyped-def]
    import pyarrow as pa

    return pa.table({p: np.ascontiguousarray(matrix[:, j]) for j, p in enumerate(points)})


def child_phase(kind: str, out: str, scratch: str, record: str, export: str) -> None:
    """One phase, timed alone; what it starts from is made before the clock starts."""
    import time

    import pyarrow as pa
    import pyarrow.csv as pa_csv
    import pyarrow.parquet as pq

    import cellgrid
    import get_data
    from smote_cli import writers

    get_data.open_source("warm.csv")  # loads the CSV reader; nothing is opened
    with open(record) as f:
        info = json.load(f)
    points = _points(record)
    target = os.path.join(scratch, "phase.out")
    matrix = balanced = None
    if kind in PREPARED:
        matrix = np.load(os.path.join(scratch, "matrix.npy"))
        balanced = np.load(os.path.join(scratch, "balanced.npy")) if kind.startswith(("write", "pyarrow w")) else None
    if kind == "clean":
        # The whole raw table read before the clock starts, then the
        # cleaning alone (every rule, and the matrix gathered from the rows
        # that survive), as one batch.
        planned = get_data.plan(info, data=export)
        spec = planned.spec
        table = get_data.open_source(export).read(list(spec.read_points))
        start = time.perf_counter()
        cleaned, _ = get_data.clean_matrix(table, spec, planned.clean, points)
        seconds = time.perf_counter() - start
        assert np.array_equal(cleaned, matrix, equal_nan=True)
        start = time.perf_counter()
        matrix.copy()
        _finish({"seconds": seconds, "floor": time.perf_counter() - start}, out)
        return
    if kind == "synthesis":
        from cellgrid import engine

        grid = get_data.grid_settings(info)
        placement = cellgrid.cell_numbers(matrix, *grid.smote_args)
        counts = cellgrid.top_up(placement.cells)
        k = 5
        start = time.perf_counter()
        x_in = np.compress(placement.inside, matrix, axis=0)
        grown = sorted(counts.targets.items())
        xs = engine.rows_of(x_in, placement.cells, [cell for cell, _ in grown])
        np.random.seed(0)
        draws = engine.draw([(len(xc), m) for xc, (_, m) in zip(xs, grown, strict=True)], k, None)
        made = engine.grow([engine.Cell(xc, d) for xc, d in zip(xs, draws, strict=True)], k)
        table = cellgrid.assemble(matrix, placement, [new for new, _ in made])
        seconds = time.perf_counter() - start
        with open(os.path.join(scratch, "balanced.crc")) as f:
            assert _checksum(table) == int(f.read()), "the engine's table is not the job's"
        _finish({"seconds": seconds}, out)
        return
    table = _arrow_table(balanced, points) if kind.startswith("pyarrow w") else None
    start = time.perf_counter()
    if kind == "read + clean":
        assert get_data.load(info, data=export).rows > 0
    elif kind == "pyarrow read_csv":
        pa_csv.read_csv(export)
    elif kind == "pyarrow open_csv":
        with pa_csv.open_csv(export) as reader:
            for _ in reader:
                pass
    elif kind in ("write parquet", "write csv"):
        with open(target, "wb") as f:
            writers.write_table(f, kind.split()[1], balanced, points)
    elif kind == "pyarrow write_table":
        pq.write_table(table, target, use_dictionary=False)
    elif kind == "pyarrow write_csv":
        pa_csv.write_csv(table, target)
    else:
        raise SystemExit(f"unknown kind {kind!r}")
    seconds = time.perf_counter() - start
    if os.path.exists(target):
        os.remove(target)
    del pa
    _finish({"seconds": seconds}, out)


# ---------------------------------------------------------------- the run


def _limit(gib: float):  # type: ignore[no-untyped-def]
    if os.name == "nt":  # no address-space limit there
        return None

    def set_limit() -> None:
        import resource

        resource.setrlimit(resource.RLIMIT_AS, (int(gib * 2**30), int(gib * 2**30)))

    return set_limit


def _run(what: list[str], scratch: str, limit: float) -> dict:
    """A fresh child's measurement: its wall time, and what it says of itself."""
    import time

    out = os.path.join(scratch, "result.json")
    if os.path.exists(out):
        os.remove(out)
    start = time.perf_counter()
    if what[0] == "phase":  # phase KIND ...: the kind first
        what = what[:2] + [out, scratch] + what[2:]
    else:
        what = what[:1] + [out, scratch] + what[1:]
    done = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", *what],
                          env=_env(), capture_output=True, text=True, preexec_fn=_limit(limit))
    wall = time.perf_counter() - start
    if done.returncode != 0 or not os.path.exists(out):
        lines = (done.stderr or done.stdout).strip().splitlines()
        return {"failed": lines[-1] if lines else f"exit status {done.returncode}", "wall": wall}
    with open(out) as f:
        result = json.load(f)
    if result.get("status", 0) != 0:
        lines = done.stderr.strip().splitlines()
        return {"failed": lines[-1] if lines else f"exit status {result['status']}", "wall": wall}
    return {**result, "wall": wall}


def _median(values: list[float]) -> float:
    return sorted(values)[len(values) // 2]


def _load() -> str:
    try:
        return " ".join(f"{x:.1f}" for x in os.getloadavg())
    except OSError:
        return "?"


def measure(rows: int, path: str, record: str, scratch: str, repeat: int, limit: float) -> dict:
    """Every kind at one size, ``repeat`` times, the kinds taking turns."""
    prepared = _run(["prepare", record, path], scratch, limit)
    kinds = list(JOBS) + ["read + clean", "pyarrow open_csv"] + ([] if rows >= HUGE else ["pyarrow read_csv"])
    if "failed" not in prepared:
        # The cleaning alone starts from the whole raw table, which a streamed reading never holds.
        kinds += [k for k in PREPARED if k != "clean" or rows < HUGE]
    runs: dict[str, list[dict]] = {k: [] for k in kinds}
    loads = [_load()]
    for _ in range(repeat):
        for kind in kinds:
            if kind in JOBS:
                runs[kind].append(_run(["job", record, path, *JOBS[kind]], scratch, limit))
            else:
                runs[kind].append(_run(["phase", kind, record, path], scratch, limit))
        loads.append(_load())
    for name in ("matrix.npy", "timestamps.npy", "balanced.npy", "balanced.crc", "stdout"):
        if os.path.exists(os.path.join(scratch, name)):
            os.remove(os.path.join(scratch, name))
    return {"prepared": prepared, "runs": runs, "loads": loads}


def _summary(runs: list[dict]) -> dict | str:
    failed = [r["failed"] for r in runs if "failed" in r]
    if failed:
        return failed[0]
    key = "seconds" if "seconds" in runs[0] else "wall"
    return {
        "median": _median([r[key] for r in runs]),
        "best": min(r[key] for r in runs),
        "wall": _median([r["wall"] for r in runs]),
        "cpu": _median([r["cpu"] for r in runs]),
        "peak": max(r["peak"] for r in runs),
        **({"floor": _median([r["floor"] for r in runs])} if "floor" in runs[0] else {}),
    }


def report(rows: int, path: str, measured: dict) -> dict[str, dict | str]:
    """Print one size's figures; the summaries by kind."""
    prepared = measured["prepared"]
    summary = {k: _summary(r) for k, r in measured["runs"].items()}
    gib = 2**30
    print(f"\n{rows:,} rows, {os.path.getsize(path) / 2**20:,.0f} MiB export; load before and after each round: "
          + ", ".join(measured["loads"]))
    held = None
    if "failed" in prepared:
        print(f"  the job failed: {prepared['failed']}")
    else:
        held = (prepared["cleaned"] + prepared["balanced"]) * prepared["columns"] * 8
        print(f"  {prepared['cleaned']:,} rows after cleaning, {prepared['balanced']:,} in the balanced table: "
              f"matrix + table {held / gib:.2f} GiB")
    size = os.path.getsize(path)
    print(f"  {'whole job':24} {'wall':>8} {'CPU':>8} {'peak GiB':>9} {'x (matrix+table)':>17} {'x export':>9}")
    for kind in JOBS:
        r = summary[kind]
        if isinstance(r, str):
            print(f"  {kind:24} {'failed':>8}")
            continue
        multiple = f"{'':17}" if held is None else f"{r['peak'] / held:16.2f}x"
        print(f"  {kind:24} {r['median']:7.2f}s {r['cpu']:7.1f}s {r['peak'] / gib:9.2f} {multiple} "
              f"{r['peak'] / size:8.2f}x")
    print(f"  {'phase':24} {'median':>8} {'best':>8} {'peak GiB':>9}   {'floor':22} {'median':>8} {'ratio':>7}")
    pairs = [("read + clean", "pyarrow read_csv"), ("read + clean", "pyarrow open_csv"), ("clean", "matrix copy"),
             ("synthesis", None), ("write parquet", "pyarrow write_table"), ("write csv", "pyarrow write_csv")]
    for kind, floor in pairs:
        r = summary.get(kind)
        if r is None or floor not in (None, "matrix copy", *summary):
            continue
        if isinstance(r, str):
            line = f"  {kind:24} {'failed':>8} {'':>8} {'':>9}"
        else:
            line = f"  {kind:24} {r['median']:7.3f}s {r['best']:7.3f}s {r['peak'] / gib:9.2f}"
        f = (r.get("floor") if isinstance(r, dict) else None) if floor == "matrix copy" else summary.get(floor or "")
        if isinstance(f, dict):
            f = f["median"]
        if isinstance(f, float):
            line += f"   {floor:22} {f:7.3f}s" + (f" {r['median'] / f:6.2f}x" if isinstance(r, dict) else "")
        elif isinstance(f, str):
            line += f"   {floor:22} failed"
        print(line)
    failures = {r for r in summary.values() if isinstance(r, str)}
    for failure in sorted(failures):
        print(f"  failed: {failure}")
    return summary


def _sizes(text: str) -> list[int]:
    return [int(float(s)) for s in text.split(",") if s]


def child(what: str, *rest: str) -> None:
    if what == "write":
        write_export(rest[0], int(rest[1]))
    elif what == "job":
        child_job(*rest)
    elif what == "prepare":
        child_prepare(*rest)
    else:
        kind, out, scratch, *files = rest
        child_phase(kind, out, scratch, *files)


def main() -> None:
    if sys.argv[1:2] == ["--child"]:  # before the parser, which would take a job's options for its own
        child(*sys.argv[2:])
        return
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sizes", default="1e6,1e7", help="rows of each export, comma-separated")
    parser.add_argument("--huge", action="store_true", help="also run the export of 10^8 rows (9.5 GiB)")
    parser.add_argument("--repeat", type=int, default=1, help="runs of each measurement")
    parser.add_argument("--dir", help="where the exports are made and kept (default: a temporary folder)")
    parser.add_argument("--limit", type=float, default=20.0, help="address-space limit of each child, in GiB")
    parser.add_argument("--make-only", action="store_true", help="make the exports and records, run nothing")
    args = parser.parse_args()
    sys.path.insert(0, ROOT)
    sizes = _sizes(args.sizes) + ([HUGE] if args.huge else [])
    with tempfile.TemporaryDirectory() as temp:
        folder = args.dir or temp
        made = [(rows, *make(folder, rows)) for rows in sizes]
        if args.make_only:
            for rows, path, record in made:
                print(f"{rows:,} rows: {path} ({os.path.getsize(path) / 2**20:,.0f} MiB), {record}")
            return
        print(f"{os.cpu_count()} CPUs; median and best of {args.repeat} run(s), each in a fresh child under a "
              f"{args.limit:g} GiB address-space limit; peak = the child's peak resident set size")
        summaries = {}
        with tempfile.TemporaryDirectory(dir=folder) as scratch:
            for rows, path, record in made:
                summaries[rows] = report(rows, path, measure(rows, path, record, scratch, args.repeat, args.limit))
        first = sizes[0]
        for rows in sizes[1:]:
            ratios = []
            for kind in ("job --json", "synthesis"):
                a, b = summaries[first].get(kind), summaries[rows].get(kind)
                if isinstance(a, dict) and isinstance(b, dict):
                    ratios.append(f"{kind} {b['median'] / a['median']:.1f}x")
            if ratios:
                print(f"\n{rows:,} rows against {first:,}: " + ", ".join(ratios))


if __name__ == "__main__":
    main()
