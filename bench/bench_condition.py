"""How a job record's condition scales with its length: parse and evaluation
time and the peak memory of evaluation, side by side in one run.

    python bench/bench_condition.py [--rows N]

Each line is a condition of TERMS comparisons joined by ``and`` / ``or``.
Evaluation folds each comparison into one array per open ``and`` / ``or``,
so its peak memory stays near a few arrays of ROWS truth values whatever
the number of terms; the ratio column shows it against one term.
"""

from __future__ import annotations

import argparse
import time
import tracemalloc

import numpy as np

from get_data import evaluate_condition, parse_condition


def condition(terms: int) -> str:
    return " or ".join(f"[A] > {k % 97} and [B] < {k % 89}" for k in range(max(1, terms // 2)))


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--rows", type=int, default=100_000)
    rows = p.parse_args().rows
    rng = np.random.default_rng(0)
    columns = {"A": rng.uniform(0, 100, rows), "B": rng.uniform(0, 100, rows)}
    print(f"{'terms':>8} {'text MB':>8} {'parse s':>8} {'eval s':>8} {'eval peak MiB':>14} {'x one term':>10}")
    base = None
    for terms in (2, 1_000, 10_000, 100_000):
        text = condition(terms)
        t0 = time.perf_counter()
        node = parse_condition(text)
        t1 = time.perf_counter()
        tracemalloc.start()
        evaluate_condition(node, columns, rows)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        t2 = time.perf_counter()
        base = base or peak
        print(f"{terms:>8} {len(text) / 1e6:>8.2f} {t1 - t0:>8.2f} {t2 - t1:>8.2f} "
              f"{peak / 2**20:>14.2f} {peak / base:>10.2f}")


if __name__ == "__main__":
    main()
