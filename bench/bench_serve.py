"""How fast the page of ``smote-job serve`` answers a grid edit, over HTTP.

Starts ``smote-job serve`` as a real process on each job and times, on one
kept-alive connection, the preview that a grid edit asks for (the bins of the
gridded point, changed at each request so that each is computed anew; the data
is not cleaned again) and, for comparison, one that changes the interval (the
data cleaned again, the export read again). Jobs:

* the example job (``examples/job.json`` on its export, 804 rows after cleaning);
* the example plant tiled to 10^6 lines, as a wide Parquet export, with a job
  that keeps every row (no time ranges, interval, limits, dead-reading rule or
  condition).

Run:  python bench/bench_serve.py [--rows 1000000] [--repeat 30]
"""

from __future__ import annotations

import argparse
import http.client
import json
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Any

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

#: The answer times the page aims at, by job.
TARGETS = {"example job": 0.100, "10^6 rows": 1.0}


def write_plant(path: str, lines: int) -> None:
    """The example plant's readings, repeated after its last day, as a wide Parquet export."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    from get_data import example_plant

    plant = example_plant()
    n = len(plant)
    span = int(plant.timestamps[-1] - plant.timestamps[0]) + 150_000
    copies = -(-lines // n)
    t = np.concatenate([plant.timestamps + k * span for k in range(copies)])[:lines]
    columns = {p: pa.array(np.tile(c, copies)[:lines]) for p, c in plant.columns.items()}
    pq.write_table(pa.table({"timestamp": pa.array(t.astype("datetime64[ms]")), **columns}), path)


def big_record(path: str, export: str) -> None:
    from get_data import example_record

    record = example_record()
    train = record["Train_Data"]
    for key in ("time", "interval", "dead", "limit", "uplow"):
        train.pop(key)
    record.pop("conditon")
    train["source"] = export
    with open(path, "w") as f:
        json.dump(record, f)


class Served:
    def __init__(self, record: str) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-m", "smote_cli.job", "serve", record, "--port", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, cwd=ROOT,
        )
        assert self.process.stdout is not None
        for line in self.process.stdout:
            m = re.search(r"open http://127\.0\.0\.1:(\d+)/#token=(\S+)", line)
            if m:
                self.port, self.token = int(m.group(1)), m.group(2)
                break
        else:
            raise SystemExit(f"the server did not start: {self.process.stderr.read() if self.process.stderr else ''}")
        self.connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)
        self.connection.connect()
        # As browsers do: http.client writes a request's head and body apart,
        # and Nagle's algorithm would hold the body for the server's delayed ACK (40 ms).
        self.connection.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.headers = {"Authorization": f"Bearer {self.token}", "Origin": f"http://127.0.0.1:{self.port}",
                        "Content-Type": "application/json"}
        self.state = self.call("GET", "/api/state")

    def call(self, method: str, path: str, body: Any = None) -> Any:
        data = None if body is None else json.dumps(body).encode()
        self.connection.request(method, path, body=data, headers=self.headers)
        answer = self.connection.getresponse()
        text = answer.read()
        if answer.status != 200:
            raise SystemExit(f"{path}: {answer.status} {text[:200]!r}")
        return json.loads(text)

    def edits(self, bins: int | None = None, interval: Any = "keep") -> dict[str, Any]:
        rows = [dict(r) for r in self.state["rows"]]
        first = next(r for r in rows if r["LAY_CHECKED"])
        if bins is not None:
            first["number"] = str(bins)
        return {"smote_config": rows, "time": self.state["time"],
                "interval": self.state["interval"] if interval == "keep" else interval,
                "conditon": self.state["conditon"]}

    def timed(self, edits: dict[str, Any]) -> tuple[float, dict[str, Any]]:
        started = time.perf_counter()
        answer = self.call("POST", "/api/preview", edits)
        seconds = time.perf_counter() - started
        if not answer["ok"]:
            raise SystemExit(f"preview failed: {answer['error']}")
        return seconds, answer

    def close(self) -> None:
        self.connection.close()
        self.process.send_signal(signal.SIGINT)
        self.process.wait(timeout=60)


def measure(name: str, record: str, repeat: int) -> dict[str, Any]:
    served = Served(record)
    try:
        served.timed(served.edits())  # the first answer warms up the server's imports
        grid: list[float] = []
        answer: dict[str, Any] = {}
        for k in range(repeat):
            seconds, answer = served.timed(served.edits(bins=10 + k % 2 * 10))
            grid.append(seconds)
        recleaned = []
        for k in range(max(3, repeat // 10)):
            seconds, _ = served.timed(served.edits(interval=None if k % 2 == 0 else 60_000))
            recleaned.append(seconds)
    finally:
        served.close()
    counts = dict(answer["counts"])
    return {"job": name, "rows": counts["rows after cleaning"], "grid": grid, "recleaned": recleaned}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=1_000_000, help="lines of the large export")
    parser.add_argument("--repeat", type=int, default=30, help="grid edits timed per job")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        export = os.path.join(folder, "plant.parquet")
        record = os.path.join(folder, "big.json")
        write_plant(export, args.rows)
        big_record(record, export)
        results = [
            measure("example job", os.path.join(ROOT, "examples", "job.json"), args.repeat),
            measure("10^6 rows", record, args.repeat),
        ]
    print("preview answer over HTTP (median, 90th percentile; target; median / target)")
    print(f"{'job':<12} {'rows':>9}  {'grid edit':>9} {'p90':>8} {'target':>7} {'ratio':>6}  "
          f"{'re-clean edit':>13}")
    for r in results:
        median = statistics.median(r["grid"])
        p90 = sorted(r["grid"])[int(0.9 * (len(r["grid"]) - 1))]
        target = TARGETS[r["job"]]
        print(f"{r['job']:<12} {r['rows']:>9,}  {median * 1e3:>7.1f}ms {p90 * 1e3:>6.1f}ms {target * 1e3:>5.0f}ms "
              f"{median / target:>6.2f}  {statistics.median(r['recleaned']) * 1e3:>11.1f}ms")


if __name__ == "__main__":
    main()
