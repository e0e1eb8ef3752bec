"""Benchmark of smote() on plant-like tables, measured side by side in one run.

For each table size it measures:

* ``fast``     smote() on its native fast path;
* ``interpreter-level``  smote() on its interpreter-level path (forced by
  rebinding the module global ``bisect`` to a wrapper, as any rebound global
  does);
* ``numpy``    the same steps written with vectorized numpy (the cell
  numbering of ``cellgrid.cell_numbers``, then unique), as a competent user
  would;
* ``fit_resample`` imbalanced-learn's SMOTE alone on the same in-range rows
  and labels: the floor that the oversampler sets;
* ``copy``     one ``np.copy`` of the input: the memory-speed floor.

"own" is a path's time minus the time spent inside the oversampler, which is
timed by a thin wrapper bound as ``smote.SMOTE`` (the oversampler is always
called as is, so the wrapper keeps the fast path). Peak memory is
tracemalloc's peak during one call (numpy reports its buffers to it).

Run:  python bench/bench_smote.py [--sizes 10000,100000,1000000] [--fake-oversampler]
"""

from __future__ import annotations

import argparse
import bisect
import time
import tracemalloc

import numpy as np
from imblearn.over_sampling import SMOTE

import smote
from cellgrid import bin_edges, cell_numbers

COLUMNS = 13
GRIDDED = 2
BINS = 20
LOW, HIGH = 430.11, 579.9


# Rows per cell of the example plant's job before balancing (cells 1..20),
# and the share of its rows that lie outside the grid.
PLANT_CELL_WEIGHTS = [0, 71, 1789, 1353, 440, 87, 75, 136, 254, 1171, 1422, 713, 279,
                      690, 1822, 1004, 299, 14, 6, 6]
PLANT_OUTSIDE_SHARE = 1617 / 13248


def plant_table(rows: int, seed: int = 0) -> np.ndarray:
    """A plant-like table whose gridded column is skewed over the cells as
    the example plant's is, with the same share of rows outside the grid."""
    rng = np.random.default_rng(seed)
    x = rng.normal(50.0, 5.0, size=(rows, COLUMNS))
    n_out = int(rows * PLANT_OUTSIDE_SHARE)
    weights = np.array(PLANT_CELL_WEIGHTS, dtype=float)
    cells = rng.choice(BINS, size=rows - n_out, p=weights / weights.sum())
    width = (HIGH - LOW) / BINS
    inside = LOW + (cells + rng.uniform(0.0, 1.0, cells.size)) * width
    outside = np.where(rng.uniform(size=n_out) < 0.5,
                       rng.uniform(300.0, LOW, n_out), rng.uniform(HIGH, 700.0, n_out))
    col = np.concatenate([inside, outside])
    rng.shuffle(col)
    x[:, GRIDDED] = np.clip(col, 300.0, 700.0)
    return x


class PassThrough:
    """Stand-in oversampler that returns its input (for quick own-time runs)."""

    def __init__(self, sampling_strategy):
        self.sampling_strategy = sampling_strategy

    def fit_resample(self, X, y):
        return X, np.asarray(y).ravel()


class Timed:
    """Wraps the oversampler class and adds up the time spent inside it."""

    def __init__(self, inner):
        self.inner = inner
        self.spent = 0.0

    def __call__(self, **kw):
        sampler = self.inner(**kw)
        timer = self

        class Wrapped:
            def fit_resample(self, X, y):
                t = time.perf_counter()
                try:
                    return sampler.fit_resample(X, y)
                finally:
                    timer.spent += time.perf_counter() - t

        return Wrapped()


def numpy_cells(x):
    """The split, labels and targets written with vectorized numpy."""
    placement = cell_numbers(x, [GRIDDED], [BINS], [HIGH], [LOW])
    x_in, x_out = x[placement.inside], x[placement.outside]
    edges = np.array(bin_edges(LOW, HIGH, BINS))
    cells, counts = np.unique(placement.cells, return_counts=True)
    top = counts.max()
    targets = {float(c): int(top) for c, k in zip(cells, counts, strict=True) if 10 <= k != top}
    labels = placement.cells.astype(np.float64).reshape(-1, 1)
    return x_in, x_out, edges, labels, counts, targets


def numpy_version(x, oversampler):
    x_in, x_out, edges, labels, counts, targets = numpy_cells(x)
    res_x, res_y = oversampler(sampling_strategy=targets).fit_resample(x_in, labels)
    after = np.unique(res_y, return_counts=True)[1].tolist()
    out = np.vstack((x_out, res_x)) if len(x_out) else res_x
    return out, edges.tolist(), after, counts.tolist()


def measure(fn, timer=None, memory=False):
    """(seconds, seconds inside the oversampler, peak bytes or None, result)."""
    if timer is not None:
        timer.spent = 0.0
    np.random.seed(0)
    if memory:
        tracemalloc.start()
        tracemalloc.reset_peak()
    t = time.perf_counter()
    result = fn()
    total = time.perf_counter() - t
    peak = None
    if memory:
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    return total, (timer.spent if timer else 0.0), peak, result


def run_size(rows: int, fake: bool, interpreter_max_rows: int, repeat: int) -> None:
    x = plant_table(rows)
    base = PassThrough if fake else SMOTE
    timer = Timed(base)
    original_sampler, original_bisect = smote.SMOTE, smote.bisect
    args = (x, [GRIDDED], [BINS], [HIGH], [LOW])
    # Warm the allocator once, so that no path pays for first-touch pages alone.
    smote.SMOTE = PassThrough
    smote.smote(*args)
    np.copy(x)
    smote.SMOTE = timer
    try:
        runs = [measure(lambda: smote.smote(*args), timer) for _ in range(repeat)]
        fast_t, fast_in, _, fast_res = min(runs, key=lambda r: r[0] - r[1])
        _, _, fast_peak, _ = measure(lambda: smote.smote(*args), timer, memory=True)
        interp = None
        if rows <= interpreter_max_rows:
            smote.bisect = lambda *a: bisect.bisect(*a)
            interp_t, interp_in, _, interp_res = measure(lambda: smote.smote(*args), timer)
            smote.bisect = original_bisect
            assert interp_res[2:] == fast_res[2:] and np.array_equal(interp_res[0], fast_res[0])
            interp = interp_t - interp_in
    finally:
        smote.SMOTE, smote.bisect = original_sampler, original_bisect
    runs = [measure(lambda: numpy_version(x, timer), timer) for _ in range(repeat)]
    np_t, np_in, _, np_res = min(runs, key=lambda r: r[0] - r[1])
    assert np_res[2:] == fast_res[2:]
    x_in, _, _, labels, _, targets = numpy_cells(x)
    fr_t, _, fr_peak, _ = measure(
        lambda: base(sampling_strategy=targets).fit_resample(x_in, labels), memory=True)
    copies = []
    for _ in range(5):
        t = time.perf_counter()
        np.copy(x)
        copies.append(time.perf_counter() - t)
    copy_t = min(copies)

    # The final stacking of out-of-range and balanced rows (item 0) scales
    # with the balanced table, not the input: timed alone on the same shapes.
    n_out = int(((x[:, GRIDDED] < LOW) | (x[:, GRIDDED] > HIGH)).sum())
    stack_t = 0.0
    if n_out:
        head = np.ones((n_out, COLUMNS))
        body = np.ones((len(fast_res[0]) - n_out, COLUMNS))
        stacks = []
        for _ in range(3):
            t = time.perf_counter()
            np.vstack((head, body))
            stacks.append(time.perf_counter() - t)
        stack_t = min(stacks)
        del head, body

    fast_own = fast_t - fast_in
    np_own = np_t - np_in
    mib = 1 << 20
    print(f"\n== {rows:,} rows x {COLUMNS} columns, 1 gridded point, {BINS} bins "
          f"({'pass-through' if fake else 'SMOTE'} oversampler)")
    print(f"  fit_resample alone   {fr_t:10.4f} s")
    print(f"  np.copy of input     {copy_t:10.4f} s")
    print(f"  own time  fast       {fast_own:10.4f} s   ({fast_own / copy_t:5.2f} x copy, "
          f"{100 * fast_own / fr_t:6.2f} % of fit_resample)")
    print(f"  of which np.vstack   {stack_t:10.4f} s   (result {len(fast_res[0]):,} rows; "
          f"without it {(fast_own - stack_t) / copy_t:5.2f} x copy)")
    print(f"  own time  numpy      {np_own:10.4f} s   (fast is {np_own / fast_own:5.1f} x faster)")
    if interp is not None:
        print(f"  own time  interp.    {interp:10.4f} s   (fast is {interp / fast_own:7.1f} x faster)")
    else:
        print(f"  own time  interp.    (skipped above {interpreter_max_rows:,} rows)")
    print(f"  peak memory fast     {fast_peak / mib:10.1f} MiB")
    print(f"  peak fit_resample    {fr_peak / mib:10.1f} MiB   + 2 x input "
          f"{2 * x.nbytes / mib:.1f} MiB = {(fr_peak + 2 * x.nbytes) / mib:.1f} MiB")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--sizes", default="10000,100000,1000000")
    ap.add_argument("--fake-oversampler", action="store_true",
                    help="pass-through oversampler: own times only, in seconds")
    ap.add_argument("--interpreter-max-rows", type=int, default=1_000_000,
                    help="largest table timed on the interpreter-level path")
    ap.add_argument("--repeat", type=int, default=None,
                    help="runs of the fast and numpy paths, best kept "
                         "(default 5 with --fake-oversampler, else 2)")
    a = ap.parse_args()
    repeat = a.repeat or (5 if a.fake_oversampler else 2)
    for rows in (int(s) for s in a.sizes.split(",")):
        run_size(rows, a.fake_oversampler, a.interpreter_max_rows, repeat)


if __name__ == "__main__":
    main()
