"""Benchmark of the whole smote() call with the native oversampler against
imbalanced-learn's SMOTE, side by side in one run.

For each table and size it measures, each in a fresh child process (so that
peak memory is the call's own and one run cannot warm the next):

* ``native``          smote() as dispatched: the native oversampler, all
  usable cores (or SMOTE_NUM_THREADS);
* ``native, 2 thr``   the same with SMOTE_NUM_THREADS=2;
* ``native, 1 thr``   the same with SMOTE_NUM_THREADS=1;
* ``native, 1 BLAS``  all cores, with OPENBLAS_NUM_THREADS=1 set before numpy
  loads: OpenBLAS's idle worker threads keep spinning on some machines (and
  threadpoolctl's limits do not stop them), taking cores from the search;
* ``imblearn``        imbalanced-learn's SMOTE as the module calls it (the
  module global SMOTE rebound to a wrapper, which makes the native
  oversampler decline);
* ``imblearn, par``   imbalanced-learn with the parallel neighbour search a
  user can pass by hand: k_neighbors=NearestNeighbors(n_neighbors=6, n_jobs=-1).

Tables: ``plant`` (readings that follow the plant's load and four slow
drifts, with sensor noise, at sensor resolution: a low intrinsic dimension,
many ties) and
``independent`` (bench_smote's table: independent columns, the tree prunes
little). Both grid column 2 into 20 bins with the example plant's skew.

Peak memory is the child's peak resident set (VmHWM) minus its resident set
just before the call (the input loaded from disk, the libraries
imported). Every native result is checked bit for bit against imbalanced-
learn's where both ran.

Run:  python bench/bench_oversampler.py [--sizes 10000,100000] [--tables plant,independent]
                                         [--real-max-rows 100000] [--modes ...]
10^6 rows with imbalanced-learn takes minutes (about 15 on the independent
table); --real-max-rows keeps it out.
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_smote import BINS, GRIDDED, HIGH, LOW, plant_table  # noqa: E402

MODES = ["native", "native, 2 thr", "native, 1 thr", "native, 1 BLAS", "imblearn",
         "imblearn, par"]


def plant_like_table(rows: int, seed: int = 0) -> np.ndarray:
    """bench_smote's gridded column (the load), with the other readings
    following it and four slow drifts, plus sensor noise, rounded to 0.01."""
    x = plant_table(rows, seed)
    rng = np.random.default_rng(seed + 1)
    load = (x[:, GRIDDED] - 500.0) / 40.0
    t = np.arange(rows) / max(rows, 1)
    drifts = [np.sin(2 * np.pi * (3 + 4 * f) * t + f) for f in range(4)]
    for j in range(x.shape[1]):
        if j == GRIDDED:
            continue
        w = rng.normal(0, 1, 5)
        x[:, j] = 50 + 8 * w[0] * load + sum(3 * w[f + 1] * d for f, d in enumerate(drifts)) \
            + rng.normal(0, 0.3, rows)
    return np.round(x, 2)


TABLES = {"plant": plant_like_table, "independent": plant_table}


def child(mode: str, path: str) -> None:
    """One call in this process; prints a JSON line."""
    import imblearn.over_sampling
    from sklearn.neighbors import NearestNeighbors

    import smote

    x = np.load(path)
    if mode.startswith("imblearn"):
        kw = {}
        if mode == "imblearn, par":
            kw["k_neighbors"] = NearestNeighbors(n_neighbors=6, n_jobs=-1)
        smote.SMOTE = lambda **k: imblearn.over_sampling.SMOTE(**kw, **k)
    np.random.seed(0)
    before = status_bytes("VmRSS")
    t = time.perf_counter()
    result = smote.smote(x, [GRIDDED], [BINS], [HIGH], [LOW])
    seconds = time.perf_counter() - t
    peak = status_bytes("VmHWM")
    digest = hashlib.sha256(result[0].tobytes()).hexdigest()
    state = hashlib.sha256(np.random.get_state()[1].tobytes()).hexdigest()
    print(json.dumps({"seconds": seconds, "extra": peak - before, "digest": digest,
                      "state": state, "rows_out": result[0].shape[0]}))


def status_bytes(field: str) -> int:
    """VmRSS or VmHWM (peak resident set of this process image; unlike
    ru_maxrss it does not carry the parent's peak across exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(field)


def run_child(mode: str, path: str) -> dict:
    env = dict(os.environ)
    env.pop("SMOTE_NUM_THREADS", None)
    if mode.endswith("2 thr"):
        env["SMOTE_NUM_THREADS"] = "2"
    elif mode.endswith("1 thr"):
        env["SMOTE_NUM_THREADS"] = "1"
    elif mode.endswith("1 BLAS"):
        env["OPENBLAS_NUM_THREADS"] = "1"
    done = subprocess.run([sys.executable, __file__, "--child", mode, path],
                          capture_output=True, text=True, env=env, check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="10000,100000")
    ap.add_argument("--tables", default="plant,independent")
    ap.add_argument("--modes", default=",".join(m.replace(", ", "-").replace(" ", "")
                                                for m in MODES))
    ap.add_argument("--real-max-rows", type=int, default=100_000,
                    help="largest table that imbalanced-learn (serial) runs on")
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(*args.child)
        return
    wanted = set(args.modes.split(","))
    modes = [m for m in MODES if m.replace(", ", "-").replace(" ", "") in wanted]
    print(f"usable cores {usable_cores()}; SMOTE_NUM_THREADS "
          f"{os.environ.get('SMOTE_NUM_THREADS', 'unset')} for 'native'")
    with tempfile.TemporaryDirectory() as tmp:
        for table in args.tables.split(","):
            for rows in (int(s) for s in args.sizes.split(",")):
                path = os.path.join(tmp, f"{table}-{rows}.npy")
                np.save(path, TABLES[table](rows))  # the table is not kept here
                got = {}
                for mode in modes:
                    if mode == "imblearn" and rows > args.real_max_rows:
                        continue
                    got[mode] = run_child(mode, path)
                report(table, rows, got)


def report(table: str, rows: int, got: dict) -> None:
    print(f"\n{table}, {rows} rows in, {next(iter(got.values()))['rows_out']} rows out")
    print(f"  {'mode':16} {'seconds':>9} {'peak MiB':>9}  native is faster by")
    native = got.get("native")
    for mode, r in got.items():
        ratio = ""
        if native and not mode.startswith("native"):
            ratio = f"{r['seconds'] / native['seconds']:.1f} x"
        print(f"  {mode:16} {r['seconds']:9.3f} {r['extra'] / 2**20:9.1f}  {ratio}")
    digests = {(r["digest"], r["state"]) for r in got.values()}
    print("  results and RandomState identical: " + ("yes" if len(digests) == 1 else
          "NO: " + ", ".join(f"{m}={r['digest'][:8]}" for m, r in got.items())))


if __name__ == "__main__":
    main()
