"""Benchmark of cellgrid's native engine against imbalanced-learn's
``SMOTE(k_neighbors=k)``, side by side in one run.

For each table, size and k: the in-range rows of bench_oversampler's tables,
their cells the 20 bins of the gridded column, every smaller cell grown to
the largest one's count (as the grid does). Measured, each the median of
``--repeat`` runs in this process:

* ``engine``          the draws (a RandomState per cell, as imbalanced-learn
  makes them for an int random_state), scikit-learn's neighbours for the
  cells it searches by brute force, and ``grow`` on all usable cores;
* ``engine, 1 thr``   the same with SMOTE_NUM_THREADS=1;
* ``imblearn``        ``SMOTE(sampling_strategy=targets, k_neighbors=k,
  random_state=0).fit_resample(x, labels)``.

Every engine result is checked bit for bit against imbalanced-learn's.
Then the cost of one ``grow`` call for a small cell (20 rows, 13 columns,
10 draws), against the same cell through imbalanced-learn.

Run:  python bench/bench_engine.py [--sizes 100000] [--ks 3,5,8] [--tables plant,independent]
"""

from __future__ import annotations

import argparse
import functools
import importlib.metadata
import os
import sys
import time
from pathlib import Path

import numpy as np
from imblearn.over_sampling import SMOTE
from sklearn.neighbors import NearestNeighbors

from cellgrid import _engine

sys.path.insert(0, str(Path(__file__).resolve().parent))
from bench_oversampler import TABLES  # noqa: E402
from bench_smote import BINS, GRIDDED, HIGH, LOW  # noqa: E402

SORT = 1 if tuple(int(p) for p in importlib.metadata.version("scikit-learn").split(".")[:2]) >= (1, 9) else 0


def cells_of(x: np.ndarray) -> tuple[np.ndarray, np.ndarray, dict[int, int]]:
    """The in-range rows, their cell labels, and the targets."""
    inside = x[(x[:, GRIDDED] >= LOW) & (x[:, GRIDDED] <= HIGH)]
    width = (HIGH - LOW) / BINS
    labels = np.minimum(((inside[:, GRIDDED] - LOW) / width).astype(np.int64), BINS - 1)
    cells, counts = np.unique(labels, return_counts=True)
    top = int(counts.max())
    targets = {int(c): top for c, n in zip(cells, counts, strict=True) if 6 <= n < top}
    return inside, labels, targets


def engine(x: np.ndarray, labels: np.ndarray, targets: dict[int, int], k: int) -> list[np.ndarray]:
    cells = []
    for cell in sorted(targets):
        xc = np.ascontiguousarray(x[labels == cell])
        n, m = len(xc), targets[cell] - len(xc)
        generator = np.random.RandomState(0)
        draws = generator.randint(low=0, high=k * n, size=m)
        steps = generator.uniform(size=m)
        neighbours = None
        if x.shape[1] > 15 or k + 1 >= n // 2:
            found = NearestNeighbors(n_neighbors=k + 1).fit(xc).kneighbors(xc, return_distance=False)
            neighbours = np.ascontiguousarray(found[:, 1:])
        cells.append((xc, draws, steps, None, neighbours))
    return [rows for rows, _ in _engine.grow(cells, k, SORT)]


def imblearn(x: np.ndarray, labels: np.ndarray, targets: dict[int, int], k: int) -> np.ndarray:
    out, _ = SMOTE(sampling_strategy=targets, k_neighbors=k, random_state=0).fit_resample(x, labels)
    return out[len(x):]


def timed(f, repeat: int):
    times, result = [], None
    for _ in range(repeat):
        t = time.perf_counter()
        result = f()
        times.append(time.perf_counter() - t)
    return float(np.median(times)), result


def with_threads(threads: str | None, f):
    saved = os.environ.get("SMOTE_NUM_THREADS")
    if threads is None:
        os.environ.pop("SMOTE_NUM_THREADS", None)
    else:
        os.environ["SMOTE_NUM_THREADS"] = threads
    try:
        return f()
    finally:
        if saved is None:
            os.environ.pop("SMOTE_NUM_THREADS", None)
        else:
            os.environ["SMOTE_NUM_THREADS"] = saved


def per_call(calls: int) -> None:
    rng = np.random.default_rng(0)
    xc = np.round(rng.normal(50, 5, size=(20, 13)), 1)
    generator = np.random.RandomState(0)
    cell = (xc, generator.randint(0, 5 * 20, 10), generator.uniform(size=10), None, None)
    _engine.grow([cell], 5, SORT)
    t = time.perf_counter()
    for _ in range(calls):
        _engine.grow([cell], 5, SORT)
    grow_us = (time.perf_counter() - t) / calls * 1e6
    x = np.vstack([xc, rng.normal(50, 5, size=(30, 13))])
    labels = np.r_[np.zeros(20, np.int64), np.ones(30, np.int64)]
    reference = SMOTE(sampling_strategy={0: 30}, k_neighbors=5, random_state=0)
    t = time.perf_counter()
    for _ in range(calls // 20):
        reference.fit_resample(x, labels)
    smote_us = (time.perf_counter() - t) / (calls // 20) * 1e6
    print(f"\none small cell (20 rows x 13, 10 draws): grow {grow_us:.1f} us a call, "
          f"imblearn {smote_us:.0f} us ({smote_us / grow_us:.0f}x)")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--sizes", default="100000")
    ap.add_argument("--ks", default="3,5,8")
    ap.add_argument("--tables", default="plant,independent")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--calls", type=int, default=2000)
    args = ap.parse_args()
    print(f"{'table':<12} {'rows':>8} {'k':>3} {'engine':>9} {'1 thr':>9} {'imblearn':>9} "
          f"{'vs imblearn':>12} {'1 thr vs':>9}")
    for table in args.tables.split(","):
        for size in map(int, args.sizes.split(",")):
            x, labels, targets = cells_of(TABLES[table](size))
            for k in map(int, args.ks.split(",")):
                grow = functools.partial(engine, x, labels, targets, k)
                fast, got = with_threads(None, functools.partial(timed, grow, args.repeat))
                serial, _ = with_threads("1", functools.partial(timed, grow, args.repeat))
                slow, want = timed(functools.partial(imblearn, x, labels, targets, k), args.repeat)
                stacked = np.vstack(got)
                assert np.array_equal(stacked.view(np.uint64), want.view(np.uint64)), "rows differ"
                print(f"{table:<12} {size:>8} {k:>3} {fast:>8.3f}s {serial:>8.3f}s {slow:>8.3f}s "
                      f"{slow / fast:>11.1f}x {slow / serial:>8.1f}x")
    per_call(args.calls)


if __name__ == "__main__":
    main()
