"""pytest plugin: the peak memory of each xdist worker, and the tests at the peaks.

    PYTHONPATH=.ci SMOTE_PEAK_DIR=$(mktemp -d) python -m pytest -p peak_memory -n 4

The controller samples, four times a second, the resident memory of each
worker with every process the worker started (child interpreters, Dask
clusters); each worker names the test it is starting in a file of
SMOTE_PEAK_DIR. The summary shows the largest peak of one worker and the tests
with the largest peaks: the figures the worker budgets in .ci/ are made from.
The workers themselves run no sampling thread, so tests that trace their own
allocations see none of it. Linux with xdist only (it reads /proc).
"""

from __future__ import annotations

import os
import threading
from pathlib import Path

import pytest

MIB = 1 << 20
_PAGE = os.sysconf("SC_PAGE_SIZE") if hasattr(os, "sysconf") else 4096


def _children(pid: int) -> list[int]:
    found = []
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                found.extend(int(c) for c in f.read().split())
    except (OSError, ValueError):
        pass
    return found


def _tree_rss(pid: int) -> int:
    """Resident bytes of ``pid`` and its descendants (0 for a process gone)."""
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            with open(f"/proc/{p}/statm") as f:
                total += int(f.read().split()[1]) * _PAGE
        except (OSError, ValueError):
            continue
        todo.extend(_children(p))
    return total


class _Sampler:
    def __init__(self, where: Path) -> None:
        self.where = where
        self.tests: dict[str, int] = {}
        self.workers: dict[int, int] = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="peak-memory", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stop.wait(0.25):
            for worker in _children(os.getpid()):
                rss = _tree_rss(worker)
                try:
                    test = (self.where / str(worker)).read_text()
                except OSError:
                    test = "(no test yet)"
                self.workers[worker] = max(self.workers.get(worker, 0), rss)
                self.tests[test] = max(self.tests.get(test, 0), rss)

    def stop(self) -> None:
        self._stop.set()
        self._thread.join()


_sampler: _Sampler | None = None


def _where() -> Path | None:
    where = os.environ.get("SMOTE_PEAK_DIR")
    return Path(where) if where and os.path.isdir("/proc/self/task") else None


def pytest_configure(config: pytest.Config) -> None:
    global _sampler
    where = _where()
    if where is not None and not hasattr(config, "workerinput") and config.getoption("numprocesses", None):
        _sampler = _Sampler(where)


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_logstart(nodeid: str, location: object) -> None:
    where = _where()
    if where is not None and os.environ.get("PYTEST_XDIST_WORKER"):
        (where / str(os.getpid())).write_text(nodeid)


def pytest_terminal_summary(terminalreporter: pytest.TerminalReporter) -> None:
    if _sampler is None:
        return
    _sampler.stop()
    if not _sampler.workers:
        return
    write = terminalreporter.write_line
    peak = max(_sampler.workers.values())
    write(f"peak memory: {peak / MIB:.0f} MiB in one worker (with what it started); largest tests:")
    for test, rss in sorted(_sampler.tests.items(), key=lambda t: -t[1])[:5]:
        write(f"  {rss / MIB:6.0f} MiB  {test}")
