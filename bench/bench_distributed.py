"""One job on a local Dask cluster against the same job on one machine.

    python bench/bench_distributed.py --record JOB.json --data EXPORT.csv \
        [--workers 1,2,4,8] [--memory-limit 2GiB] [--partition-rows N] [--dir DIR]

Side by side in one run, each in a fresh child process:

* ``smote-job RECORD --data EXPORT --seed 1 --out DIR/one.parquet --json``:
  wall time and peak memory (VmHWM) of the one-machine job;
* ``grid_cluster.balance`` on a local cluster of each worker count (one
  thread a worker, each worker limited to ``--memory-limit`` by Dask's
  ``memory_limit``): wall time with the cluster's start, the time of the job
  alone, the ratio of the job to the one-machine job, and the peak memory of
  each worker.

Every dataset is checked, row group by row group, against the one-machine
table: read in order, it must hold the same rows bit for bit.

For the 3·10^7-row table of the issue, make the plant-like export with
``bench/bench_scale.py`` first, then run (one such run at a time: the
one-machine job at that size needs most of this machine's memory):

    python bench/bench_scale.py --sizes 3e7 --dir /work/data/scale --make-only
    python bench/bench_distributed.py --record /work/data/scale/job.json \
        --data /work/data/scale/plant-30000000.csv --workers 1,2,4,8 --memory-limit 2GiB

A folder or pattern of exports (``--data 'DIR/*.parquet'``) runs the same way,
read file by file on the workers.
"""

from __future__ import annotations

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

CHILD = r"""
import json, logging, os, sys, time
sys.path[:0] = [{bench!r}]
import distributed, grid_cluster
from memory import peak_rss

def worker_peak():
    from memory import peak_rss
    return peak_rss()

if __name__ == "__main__":
    record, data, out, workers, limit, rows, piece = sys.argv[1:8]
    start = time.perf_counter()
    with distributed.LocalCluster(n_workers=int(workers), threads_per_worker=1, processes=True, host="127.0.0.1",
                                  dashboard_address="127.0.0.1:0", memory_limit=limit,
                                  silence_logs=logging.CRITICAL,
                                  env={{"SMOTE_NUM_THREADS": "1", "OMP_NUM_THREADS": "1",
                                        "PYTHONPATH": os.pathsep.join([{bench!r}, *sys.path])}}) as cluster:
        with distributed.Client(cluster) as client:
            begun = time.perf_counter()
            result = grid_cluster.balance(record, out, client, data=data, seed=1, partition_rows=int(rows),
                                          piece_bytes=int(piece))
            job = time.perf_counter() - begun
            peaks = sorted(client.run(worker_peak).values())
    print(json.dumps({{"wall": time.perf_counter() - start, "job": job, "peaks": peaks,
                      "driver": peak_rss(), "result": result}}))
"""


def one_machine(record: str, data: str, out: Path) -> dict[str, object]:
    code = (f"import sys, time, io, contextlib; sys.path[:0] = [{str(ROOT / 'bench')!r}]\n"
            "from memory import peak_rss\nfrom smote_cli import job\n"
            "t = time.perf_counter(); buf = io.StringIO()\n"
            "with contextlib.redirect_stdout(buf):\n"
            f"    status = job.main([{record!r}, '--data', {data!r}, '--seed', '1', '--out', {str(out)!r}, '--json'])\n"
            "import json; print(json.dumps({'wall': time.perf_counter() - t, 'peak': peak_rss(), "
            "'status': status, 'result': json.loads(buf.getvalue())}))\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return json.loads(done.stdout.splitlines()[-1])


def distributed_run(record: str, data: str, out: Path, workers: int, limit: str, rows: int,
                    piece: int) -> dict[str, object]:
    script = out.parent / "child.py"
    script.write_text(CHILD.format(bench=str(ROOT / "bench")))
    argv = [record, data, str(out), str(workers), limit, str(rows), str(piece)]
    done = subprocess.run([sys.executable, str(script), *argv], capture_output=True, text=True)
    if done.returncode:
        raise SystemExit(f"the distributed job on {workers} workers failed:\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.splitlines()[-1])


def same_rows(one: Path, folder: Path) -> bool:
    """Whether the dataset in ``folder``, read in order, holds the rows of ``one``, bit for bit."""
    import numpy as np
    import pyarrow.dataset as ds
    import pyarrow.parquet as pq

    def rows(batches):  # type: ignore[no-untyped-def]
        for b in batches:
            yield np.column_stack([c.to_numpy(zero_copy_only=False) for c in b.columns]).view(np.int64)

    left = rows(pq.ParquetFile(one).iter_batches(batch_size=1 << 16))
    right = rows(ds.dataset(folder, format="parquet").to_batches(batch_size=1 << 16))
    a = b = np.empty((0, 0), dtype=np.int64)
    while True:
        if a.shape[0] == 0:
            a = next(left, None)  # type: ignore[arg-type]
        if b.shape[0] == 0:
            b = next(right, None)  # type: ignore[arg-type]
        if a is None or b is None:
            return a is None and b is None
        n = min(a.shape[0], b.shape[0])
        if a.shape[1] != b.shape[1] or not np.array_equal(a[:n], b[:n]):
            return False
        a, b = a[n:], b[n:]


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--record", required=True)
    p.add_argument("--data", required=True)
    p.add_argument("--workers", default="1,2,4,8")
    p.add_argument("--memory-limit", default="2GiB")
    p.add_argument("--partition-rows", type=int, default=1 << 20)
    p.add_argument("--piece-bytes", type=int, default=64 << 20, help="bytes of a CSV export read per piece")
    p.add_argument("--dir", help="where the outputs go (default: a temporary folder, removed)")
    args = p.parse_args()
    base = Path(args.dir) if args.dir else Path(tempfile.mkdtemp(prefix="bench-distributed-"))
    base.mkdir(parents=True, exist_ok=True)
    try:
        one = one_machine(args.record, args.data, base / "one.parquet")
        print(f"one machine: {one['wall']:.2f} s, peak {int(one['peak']) / 2**30:.2f} GiB (smote-job --out x.parquet)")
        print(f"{'workers':>7}  {'wall':>8}  {'job':>8}  {'job / one':>9}  {'speed-up':>8}  "
              f"{'identical':>9}  worker peaks (GiB)")
        first: float | None = None
        for n in [int(w) for w in args.workers.split(",")]:
            out = base / f"out{n}"
            got = distributed_run(args.record, args.data, out, n, args.memory_limit, args.partition_rows,
                                  args.piece_bytes)
            assert got["result"] == one["result"], "the job results differ"
            job = float(got["job"])
            first = job if first is None else first
            peaks = " ".join(f"{int(x) / 2**30:.2f}" for x in got["peaks"])
            print(f"{n:>7}  {float(got['wall']):>7.2f}s  {job:>7.2f}s  {job / float(one['wall']):>9.2f}  "
                  f"{first / job:>8.2f}  {str(same_rows(base / 'one.parquet', out)):>9}  {peaks}")
            shutil.rmtree(out, ignore_errors=True)
        print(f"memory limit per worker {args.memory_limit}; partitions of {args.partition_rows:,} rows; "
              f"pieces of {args.piece_bytes >> 20} MiB; "
              f"load {os.getloadavg()[0]:.1f}")
    finally:
        if not args.dir:
            shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
