"""Benchmark of synthesis on plant tables full of repeated rows, measured
side by side in one run, against other builds.

Tables (13 columns, gridded into the example job's 20 bins of pump B over
[430.11, 579.9]; every cell of 10 rows or more grows to the fullest cell's
count, with k = 5, as ``smote-job`` grows them):

* ``plant``    the example plant's 13 job points while pump B carries the
  unit (28,689 complete rows), repeated until the table has the requested
  rows: the rows that bench_scale's 5-second export repeats, as its job
  keeps them. At 10^6 rows every row is there 35 times, at 10^7 349 times.
* ``generic``  bench_oversampler's plant table (the readings follow the load
  and slow drifts, with sensor noise, to the hundredth): few repeated rows.

Measured, each run in a fresh child process: synthesis alone, that is the
engine's draws (numpy's global generator, seeded) and ``grow`` on all usable
cores, what the job does between gridding the cleaned rows and assembling the
balanced table. The table is made and gridded before the clock starts.
``--compare-with PYTHON`` (which may be given several times) runs the same
children on another interpreter, whose installed ``cellgrid`` is another
build (a venv of a worktree of an older commit, for example), taking turns
with this one; every build's new rows must be the same bits. Each child may
use at most ``--memory-limit`` GiB of address space.

Printed per table and size: the median seconds of ``--repeat`` runs and the
largest peak RSS of each build, each build's time as a multiple of this
one's; then, per build, each size's time as a multiple of the previous
size's, beside the multiple of the rows.

Run:  python bench/bench_ties.py [--sizes 100000,1000000] [--huge] [--tables plant,generic]
                                 [--repeat 3] [--threads N] [--compare-with PYTHON]
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
K = 5
GRID = ([2], [20], [579.9], [430.11])  # pump B is the job's third point
PUMP_B = "QX_D2_20DAS05A:LAC20CE101.PNT"
HUGE = 10**7


# ---------------------------------------------------------------- tables


def plant(rows: int):
    import numpy as np

    from get_data import example_plant, example_record, parse_job

    points = parse_job(example_record()).points
    assert points.index(PUMP_B) == GRID[0][0]
    source = example_plant()
    service = source.columns[PUMP_B] > 50
    period = np.column_stack([source.columns[p][service] for p in points])
    period = period[~np.isnan(period).any(axis=1)]
    return period[np.arange(rows) % len(period)]


def generic(rows: int):
    from bench_oversampler import plant_like_table

    return plant_like_table(rows)


TABLES = {"plant": plant, "generic": generic}


# ---------------------------------------------------------------- one run (child)


def child(table: str, rows: int) -> None:
    import numpy as np
    from memory import peak_rss  # bench/memory.py, beside this script

    import cellgrid
    from cellgrid import engine

    x = TABLES[table](rows)
    placement = cellgrid.cell_numbers(x, *GRID)
    grown = sorted(cellgrid.top_up(placement.cells).targets.items())
    xs = engine.rows_of(np.compress(placement.inside, x, axis=0), placement.cells, [c for c, _ in grown])
    del x
    assert engine.serves(K) and not any(engine.brute(len(xc), xc.shape[1], K) for xc in xs)
    sizes = [(len(xc), m) for xc, (_, m) in zip(xs, grown, strict=True)]
    start = time.perf_counter()
    np.random.seed(0)
    draws = engine.draw(sizes, K, None)
    made = engine.grow([engine.Cell(xc, d) for xc, d in zip(xs, draws, strict=True)], K)
    elapsed = time.perf_counter() - start
    digest = hashlib.sha256()
    for new, _ in made:
        digest.update(new.tobytes())
    print(json.dumps({"seconds": elapsed, "peak": peak_rss(), "new": sum(len(n) for n, _ in made),
                      "digest": digest.hexdigest()}))


def _limit(gib: float):
    """What the child runs first: the limit on its address space (where
    the platform has one)."""
    try:
        import resource
    except ImportError:  # Windows
        return None

    def apply() -> None:
        size = int(gib * 2**30)
        resource.setrlimit(resource.RLIMIT_AS, (size, size))

    return apply


def _run(python: str, table: str, rows: int, gib: float, threads: str | None) -> dict:
    # The child finds cellgrid where `python` has it installed: only this
    # script's folder is put before it on the path.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    if threads:
        env["SMOTE_NUM_THREADS"] = threads
    out = subprocess.run([python, os.path.abspath(__file__), "--child", table, str(rows)], check=True,
                         capture_output=True, text=True, env=env, preexec_fn=_limit(gib))
    return json.loads(out.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------- the run


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="100000,1000000", help="rows of each table, comma-separated")
    ap.add_argument("--huge", action="store_true", help=f"also {HUGE:,} rows (one child at a time, about 6 GiB)")
    ap.add_argument("--tables", default="plant,generic")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--compare-with", metavar="PYTHON", action="append", default=[],
                    help="also run on this interpreter's installed build (may be given several times)")
    ap.add_argument("--memory-limit", type=float, default=7.0, metavar="GIB")
    ap.add_argument("--threads", help="SMOTE_NUM_THREADS for the children (default: all usable cores)")
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]))
        return
    builds = {"this build": sys.executable, **{p: p for p in args.compare_with}}
    sizes = [int(float(s)) for s in args.sizes.split(",")] + ([HUGE] if args.huge else [])
    threads = args.threads or "all usable"
    print(f"{os.cpu_count()} CPUs, {threads} threads; synthesis alone, median of {args.repeat}; "
          "peak = largest peak RSS of a child")
    for table in args.tables.split(","):
        print(f"\n{table}")
        header = f"{'rows':>11} {'new rows':>11}"
        for name in builds:
            header += f" | {name[-28:]:>28} {'peak':>8} {'x this':>7}"
        print(header)
        seconds: dict[str, list[float]] = {name: [] for name in builds}
        for rows in sizes:
            runs: dict[str, list[dict]] = {name: [] for name in builds}
            for _ in range(args.repeat):
                for name, python in builds.items():
                    runs[name].append(_run(python, table, rows, args.memory_limit, args.threads))
            digests = {r["digest"] for rs in runs.values() for r in rs}
            assert len(digests) == 1, f"{table}, {rows} rows: the builds' new rows differ"
            line = f"{rows:>11,} {runs['this build'][0]['new']:>11,}"
            mine = sorted(r["seconds"] for r in runs["this build"])[args.repeat // 2]
            for name, rs in runs.items():
                median = sorted(r["seconds"] for r in rs)[args.repeat // 2]
                seconds[name].append(median)
                peak = max(r["peak"] for r in rs) / 2**30
                line += f" | {median:>27.3f}s {peak:>6.2f}Gi {median / mine:>6.2f}x"
            print(line, flush=True)
        for name, times in seconds.items():
            steps = [f"{b / a:.1f}x the time for {n / m:.1f}x the rows"
                     for a, b, m, n in zip(times, times[1:], sizes, sizes[1:], strict=False)]
            if steps:
                print(f"  {name}: " + "; ".join(steps))


if __name__ == "__main__":
    main()
