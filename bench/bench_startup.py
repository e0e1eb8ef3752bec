"""Benchmark of smote-job's start-up against numpy's import, side by side in one run.

Each mode is a fresh process, run in turns ``--repeat`` times (the median
is shown), timed from spawn to exit:

* ``import numpy``         ``python -c "import numpy"``, the yardstick;
* ``--version``            ``smote-job --version``;
* ``--help``               ``smote-job --help``;
* ``example job``          ``smote-job --seed 1 --out FILE`` (the built-in example
  job, its balanced table written as CSV into a temporary folder);
* ``example job, smote()`` the same with the native engine declined, so that
  ``smote()`` balances (scikit-learn and imbalanced-learn imported): what
  every job cost before the engine.

The targets: ``--version`` and ``--help`` within 2x the yardstick, the example
job within the yardstick + 0.5 s. The header says whether the compiled engine
or its pure-Python stand-in (which imports scikit-learn itself) served.

Run:  python bench/bench_startup.py [--repeat 9]
"""

from __future__ import annotations

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

#: Makes the engine decline, as on a platform it is not verified on.
DECLINE = "import cellgrid.engine as e; e.sort = lambda: None\n"


def smote_job() -> str:
    """The command beside this Python (its venv's), else the one on PATH."""
    beside = os.path.join(os.path.dirname(sys.executable), "smote-job")
    return beside if os.path.exists(beside) else shutil.which("smote-job") or "smote-job"


def job_command(out: str, decline: bool) -> list[str]:
    if not decline:
        return [smote_job(), "--seed", "1", "--out", out]
    code = DECLINE + f"from smote_cli.job import main; main(['--seed', '1', '--out', {out!r}])"
    return [sys.executable, "-c", code]


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--repeat", type=int, default=9)
    args = ap.parse_args()
    job = smote_job()
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "balanced.csv")
        modes = {
            "import numpy": [sys.executable, "-c", "import numpy"],
            "--version": [job, "--version"],
            "--help": [job, "--help"],
            "example job": job_command(out, False),
            "example job, smote()": job_command(out, True),
        }
        times: dict[str, list[float]] = {m: [] for m in modes}
        for _ in range(args.repeat):
            for mode, command in modes.items():  # in turns, so that a busy spell hits every mode
                if os.path.exists(out):
                    os.remove(out)
                t = time.perf_counter()
                subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                times[mode].append(time.perf_counter() - t)
    from cellgrid import engine

    built = "compiled" if engine._engine.__name__.endswith("._engine") else "pure-Python stand-in"
    base = statistics.median(times["import numpy"])
    print(f"smote-job start-up, median of {args.repeat} runs; engine: {built}")
    print(f"  {'mode':22} {'seconds':>8} {'x numpy':>8} {'- numpy':>8}  target")
    targets = {"--version": "<= 2x", "--help": "<= 2x", "example job": "<= +0.5 s"}
    for mode, ts in times.items():
        s = statistics.median(ts)
        print(f"  {mode:22} {s:8.3f} {s / base:7.2f}x {s - base:+8.3f}  {targets.get(mode, '')}")


if __name__ == "__main__":
    main()
