"""pytest plugin: the peak memory of each worker, and the tests at the peaks.

    PYTHONPATH=.ci SMOTE_PEAK_DIR=$(mktemp -d) python -m pytest -p peak_memory -n 4

Each process that runs tests (each xdist worker, or pytest alone) samples the
resident memory of itself and every process it started (child interpreters,
Dask clusters) four times a second, and notes which test was running. The
summary shows the largest peak of one worker and the tests with the largest
peaks; this is the figure the worker budgets in .ci/ are made from. Linux
only (it reads /proc); elsewhere it does nothing.
"""

from __future__ import annotations

import json
import os
import threading
from pathlib import Path

import pytest

MIB = 1 << 20
_PAGE = os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 4096


def _tree_rss(pid: int) -> int:
    """Resident bytes of ``pid`` and its descendants (0 for a process gone)."""
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/statm") as f:
                total += int(f.read().split()[1]) * _PAGE
            for task in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{task}/children") as f:
                    todo.extend(int(c) for c in f.read().split())
        except (OSError, ValueError):
            continue
    return total


class _Sampler:
    def __init__(self) -> None:
        self.test = "(collection)"
        self.peaks: dict[str, int] = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="peak-memory", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        me = os.getpid()
        while not self._stop.wait(0.25):
            rss, test = _tree_rss(me), self.test
            if rss > self.peaks.get(test, 0):
                self.peaks[test] = rss

    def stop(self) -> None:
        self._stop.set()
        self._thread.join()


_sampler: _Sampler | None = None


def _out_dir() -> Path | None:
    where = os.environ.get("SMOTE_PEAK_DIR")
    return Path(where) if where and os.path.isdir("/proc/self/task") else None


def pytest_configure(config: pytest.Config) -> None:
    global _sampler
    # The controller of an xdist run runs no test: only its workers sample.
    runs_tests = hasattr(config, "workerinput") or not config.getoption("numprocesses", None)
    if _out_dir() is not None and runs_tests:
        _sampler = _Sampler()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item: pytest.Item, nextitem: pytest.Item | None) -> object:
    if _sampler is not None:
        _sampler.test = item.nodeid
    yield
    if _sampler is not None:
        _sampler.test = "(between tests)"


def pytest_sessionfinish(session: pytest.Session) -> None:
    out = _out_dir()
    if _sampler is None or out is None:
        return
    _sampler.stop()
    name = getattr(session.config, "workerinput", {}).get("workerid", "main")
    (out / f"{name}.json").write_text(json.dumps(_sampler.peaks))


def pytest_terminal_summary(terminalreporter: pytest.TerminalReporter) -> None:
    out = _out_dir()
    if out is None or hasattr(terminalreporter.config, "workerinput"):
        return
    workers = {f.stem: json.loads(f.read_text()) for f in sorted(out.glob("*.json"))}
    if not workers:
        return
    peak, worker = max((max(p.values(), default=0), w) for w, p in workers.items())
    tests = sorted(((v, t) for p in workers.values() for t, v in p.items()), reverse=True)[:5]
    write = terminalreporter.write_line
    write(f"peak memory: {peak / MIB:.0f} MiB in one worker ({worker}, with what it started); largest tests:")
    for v, t in tests:
        write(f"  {v / MIB:6.0f} MiB  {t}")
