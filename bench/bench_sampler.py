"""Benchmark of GridSampler against smote() and imbalanced-learn on the same table, side by side in one run.

Each mode runs in a fresh child process, in turns, ``--repeat`` times (the
median is shown): the table is loaded and, for the DataFrame modes, made
into a DataFrame of its own (one float64 block, as ``pd.DataFrame(x)``
copies it) before the clock starts; then one call from ``np.random.seed(0)``:

* ``smote()``              ``smote.smote(x, [2], [20], [HIGH], [LOW])``;
* ``sampler, DataFrame``   ``GridSampler(name, 20, [(LOW, HIGH)]).fit_resample(df)``,
  a DataFrame back;
* ``sampler, array``       the same on the array;
* ``sampler, RandomState`` on the DataFrame with ``random_state=RandomState(0)``
  (its state swapped into numpy's global generator around smote());
* ``sampler, int``         on the DataFrame with ``random_state=0``: each grown
  cell drawn from a fresh ``RandomState(0)``, as imbalanced-learn draws (other
  rows than the modes above, so not compared with them);
* ``sampler, y k=3 m=6``   on the array with a numeric ``y`` (column 0),
  ``k_neighbors=3``, ``min_rows=6`` and ``random_state=0``;
* ``imblearn, k=3 m=6``    imbalanced-learn's ``SMOTE(sampling_strategy=targets,
  k_neighbors=3, random_state=0).fit_resample`` on the inside rows with their
  cells as labels (the sampler's cell numbers and targets, made before the
  clock starts), behind the outside rows: the rows the mode above must give.

The sampler's new rows come from the native engine (``cellgrid._engine``),
or from its pure-Python stand-in where the engine is not built: the header
says which.

Peak is the child's peak resident set (VmHWM) minus its resident set just
before the call. The balanced rows of every mode are checked equal (the
RandomState mode is checked against the others' with the same seed).

Run:  python bench/bench_sampler.py [--sizes 1000000] [--tables plant] [--repeat 3]
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_oversampler import TABLES, status_bytes  # noqa: E402
from bench_smote import BINS, GRIDDED, HIGH, LOW  # noqa: E402

MODES = ["smote()", "sampler, DataFrame", "sampler, array", "sampler, RandomState", "sampler, int",
         "sampler, y k=3 m=6", "imblearn, k=3 m=6"]
#: Modes whose balanced rows must be equal, by group.
SAME = {"sampler, int": "int", "sampler, y k=3 m=6": "k=3", "imblearn, k=3 m=6": "k=3"}


def child(mode: str, path: str) -> None:
    """One call in this process; prints a JSON line."""
    import pandas as pd

    import smote
    from cellgrid import cell_numbers
    from grid_sampler import GridSampler

    x = np.load(path)
    names = [f"P{j}:X.PNT" for j in range(x.shape[1])]
    frame = mode in ("sampler, DataFrame", "sampler, RandomState", "sampler, int")
    data = pd.DataFrame(x, columns=names) if frame else x
    del x  # a DataFrame holds a copy of its own
    point = names[GRIDDED] if frame else GRIDDED
    state = {"sampler, RandomState": np.random.RandomState(0), "sampler, int": 0, "sampler, y k=3 m=6": 0}.get(mode)
    settings = {"k_neighbors": 3, "min_rows": 6} if "k=3" in mode else {}
    sampler = GridSampler(point, BINS, [(LOW, HIGH)], random_state=state, **settings)
    y = data[:, 0].copy() if mode == "sampler, y k=3 m=6" else None
    if mode.startswith("imblearn"):
        from imblearn.over_sampling import SMOTE

        sampler.fit(data)
        placed = cell_numbers(data, [GRIDDED], [BINS], [HIGH], [LOW])
        targets = {c: int(sampler.counts_after_[sampler.cells_ == c][0]) for c in sampler.sampling_strategy_}
        inside, outside = data[placed.inside], data[placed.outside]
    np.random.seed(0)
    before = status_bytes("VmRSS")
    t = time.perf_counter()
    if mode == "smote()":
        result = smote.smote(data, [GRIDDED], [BINS], [HIGH], [LOW])[0]
    elif mode.startswith("imblearn"):
        grown, _ = SMOTE(sampling_strategy=targets, k_neighbors=3, random_state=0).fit_resample(inside, placed.cells)
        result = np.vstack([outside, grown])
    else:
        result = sampler.fit_resample(data, y)[0]
    seconds = time.perf_counter() - t
    peak = status_bytes("VmHWM")
    matrix = np.ascontiguousarray(result)
    print(json.dumps({"seconds": seconds, "extra": peak - before, "rows_out": matrix.shape[0],
                      "input": data.shape[0] * data.shape[1] * 8,
                      "digest": hashlib.sha256(matrix.tobytes()).hexdigest()}))


def run_child(mode: str, path: str) -> dict:
    done = subprocess.run([sys.executable, __file__, "--child", mode, path],
                          capture_output=True, text=True, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="1000000")
    ap.add_argument("--tables", default="plant")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    with tempfile.TemporaryDirectory() as tmp:
        for table in args.tables.split(","):
            for rows in (int(s) for s in args.sizes.split(",")):
                path = os.path.join(tmp, f"{table}-{rows}.npy")
                np.save(path, TABLES[table](rows))
                runs: dict[str, list[dict]] = {m: [] for m in MODES}
                for _ in range(args.repeat):
                    for mode in MODES:  # in turns, so that a busy spell hits every mode
                        runs[mode].append(run_child(mode, path))
                report(table, rows, runs)


def report(table: str, rows: int, runs: dict[str, list[dict]]) -> None:
    from cellgrid import engine

    first = runs["smote()"][0]
    built = "compiled" if engine._engine.__name__.endswith("._engine") else "pure-Python stand-in"
    print(f"\n{table}, {rows} rows in, {first['rows_out']} rows out; input {first['input'] / 2**20:.0f} MiB; "
          f"engine: {built}")
    print(f"  {'mode':22} {'seconds':>8} {'x smote()':>10} {'peak MiB':>9} {'over smote()':>13}")
    base = statistics.median(r["seconds"] for r in runs["smote()"])
    base_peak = max(r["extra"] for r in runs["smote()"])
    for mode, rs in runs.items():
        seconds = statistics.median(r["seconds"] for r in rs)
        peak = max(r["extra"] for r in rs)
        print(f"  {mode:22} {seconds:8.3f} {seconds / base:9.2f}x {peak / 2**20:9.0f} "
              f"{(peak - base_peak) / first['input']:+12.2f}x input")
    for group in ("global", "k=3"):
        digests = {r["digest"] for mode, rs in runs.items() if SAME.get(mode, "global") == group for r in rs}
        same = "yes" if len(digests) == 1 else f"NO ({len(digests)})"
        print(f"  balanced rows identical within the {group} modes: {same}")
    k3 = statistics.median(r["seconds"] for r in runs["sampler, y k=3 m=6"])
    reference = statistics.median(r["seconds"] for r in runs["imblearn, k=3 m=6"])
    print(f"  sampler (y, k=3, min_rows=6) against imbalanced-learn: {reference / k3:.1f}x faster")


if __name__ == "__main__":
    main()
