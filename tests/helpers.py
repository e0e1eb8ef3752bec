"""Helpers that the test files share: smote-job as a child process, the
time bounds, the harness for a job that is signalled while it runs, and the
comparisons of the differential tests.

The in-process runner is the ``smote_job`` fixture of ``conftest.py``; it
clears the same variables as :func:`command_env`.
"""

from __future__ import annotations

import contextlib
import csv
import io
import json
import os
import re
import signal
import subprocess
import sys
import time
import warnings
from collections.abc import Callable, Iterable, Iterator, Mapping
from pathlib import Path
from typing import Any, NamedTuple

import numpy as np
import pytest

import get_data

#: The shipped example job and the export it reads.
EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

#: Seconds for a cluster to come up or close, or a child to reach the step a
#: test waits for: far more than it takes.
WAIT = 120
#: Seconds for a whole run of smote-job as a child process.
RUN_LIMIT = 300

#: The variables smote-job reads that would change what a job reads or where
#: a batch runs: no test inherits them from the shell that started pytest.
COMMAND_VARIABLES = (get_data.SOURCE_ENV, "DASK_SCHEDULER_ADDRESS")


class Done(NamedTuple):
    """What a run of smote-job gave."""

    returncode: int
    stdout: str
    stderr: str


def command_env(extra: Mapping[str, str] | None = None) -> dict[str, str]:
    """This process's environment without :data:`COMMAND_VARIABLES`, with ``extra`` added."""
    env = {k: v for k, v in os.environ.items() if k not in COMMAND_VARIABLES}
    env.update(extra or {})
    return env


def run_smote_job(*args: object, cwd: os.PathLike[str] | str | None = None,
                  env: Mapping[str, str] | None = None) -> Done:
    """smote-job as a child process, to its end; ``env`` is added to :func:`command_env`."""
    done = subprocess.run([sys.executable, "-m", "smote_cli.job", *map(str, args)], capture_output=True,
                          text=True, env=command_env(env), cwd=cwd, timeout=RUN_LIMIT)
    return Done(done.returncode, done.stdout, done.stderr)


def release(fifo: os.PathLike[str] | str) -> None:
    """Let a writer still waiting at the FIFO go (its reader opens and closes at once)."""
    with contextlib.suppress(OSError):
        os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))


def descendants(pid: int, seen: set[int]) -> set[int]:
    """``seen`` with every process below ``pid`` now added (psutil)."""
    import psutil

    with contextlib.suppress(psutil.NoSuchProcess):
        seen.update(p.pid for p in psutil.Process(pid).children(recursive=True))
    return seen


def assert_gone(pids: Iterable[int]) -> None:
    """Every process of ``pids`` ends within 30 s (one that has ended and awaits its parent counts as gone)."""
    import psutil

    procs = []
    for pid in pids:
        with contextlib.suppress(psutil.NoSuchProcess):
            procs.append(psutil.Process(pid))
    _, alive = psutil.wait_procs(procs, timeout=30)
    assert not [p for p in alive if p.status() != psutil.STATUS_ZOMBIE]


@contextlib.contextmanager
def dask_commands(scratch: Path, env: Mapping[str, str]) -> Iterator[tuple[str, subprocess.Popen, subprocess.Popen]]:
    """A scheduler and a worker of one thread started as Dask's commands, on
    loopback only, with ``env`` (and ``scratch`` for their files); yields
    (address, scheduler process, worker process) once the worker has joined,
    and stops both, with every process they started, by their PIDs."""
    import socket

    import distributed

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    address = f"tcp://127.0.0.1:{port}"
    env = dict(env, DASK_TEMPORARY_DIRECTORY=str(scratch))
    quiet: dict[str, Any] = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    scheduler = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                  "--port", str(port), "--dashboard-address", "127.0.0.1:0"], env=env, **quiet)
    worker = subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address, "--host", "127.0.0.1",
                               "--dashboard-address", "127.0.0.1:0", "--nthreads", "1", "--local-directory",
                               str(scratch)], env=dict(env, SMOTE_NUM_THREADS="1", OMP_NUM_THREADS="1"), **quiet)
    try:
        with distributed.Client(address, timeout=WAIT) as client:
            client.wait_for_workers(1, timeout=WAIT)
        yield address, scheduler, worker
    finally:
        seen = descendants(worker.pid, {worker.pid, scheduler.pid})
        for p in (worker, scheduler):
            p.terminate()
        for p in (worker, scheduler):
            with contextlib.suppress(subprocess.TimeoutExpired):
                p.wait(30)
            p.kill()
        assert_gone(seen)


class JobProcess:
    """smote-job started as a child process, for a test that acts on it while it runs.

    ``command`` is what follows the interpreter (default: ``-m smote_cli.job``).
    The child gets :func:`command_env` (with ``env`` added); with ``session``
    it leads a process group of its own, which :meth:`signal` can reach whole.
    Used as a context manager: on leaving, the child (with ``session``, its
    whole group) is killed if it still runs and reaped, and each of ``fifos``
    is released, so that a worker still waiting at one goes.
    """

    def __init__(self, *args: object, command: Iterable[object] = ("-m", "smote_cli.job"),
                 fifos: Iterable[os.PathLike[str] | str] = (), cwd: os.PathLike[str] | str | None = None,
                 env: Mapping[str, str] | None = None, session: bool = False) -> None:
        self.fifos = list(fifos)
        self.session = session
        #: Every process seen below the child so far (see :meth:`descendants`).
        self.seen: set[int] = set()
        self.process = subprocess.Popen([sys.executable, *map(str, command), *map(str, args)],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                        env=command_env(env), cwd=cwd, start_new_session=session)

    def __enter__(self) -> JobProcess:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def pid(self) -> int:
        return self.process.pid

    @property
    def returncode(self) -> int | None:
        return self.process.returncode

    def poll(self) -> int | None:
        return self.process.poll()

    def wait_until(self, ready: Callable[[], object], every: float = 0.05) -> None:
        """Poll ``ready()`` until it is true; fails with the child's output
        if the child ends first or :data:`WAIT` passes."""
        deadline = time.monotonic() + WAIT
        while not ready():
            assert self.process.poll() is None and time.monotonic() < deadline, self.process.communicate()
            time.sleep(every)

    def descendants(self) -> set[int]:
        """:attr:`seen`, with the processes below the child now added."""
        return descendants(self.process.pid, self.seen)

    def workers(self) -> list[Any]:
        """The processes below the child now (psutil's)."""
        import psutil

        return psutil.Process(self.process.pid).children(recursive=True)

    def signal(self, signum: int) -> None:
        """Send ``signum`` to the child, or with ``session`` to its whole group,
        as a terminal does."""
        if self.session:
            os.killpg(self.process.pid, signum)
        else:
            self.process.send_signal(signum)

    def finish(self, *, watch: bool = False) -> Done:
        """The child's exit status and output, within :data:`WAIT`; with
        ``watch``, the processes it starts while ending are added to :attr:`seen`."""
        if watch:
            deadline = time.monotonic() + WAIT
            while self.process.poll() is None and time.monotonic() < deadline:
                self.descendants()
                time.sleep(0.05)
        out, err = self.process.communicate(timeout=WAIT)
        return Done(self.process.returncode, out, err)

    def close(self) -> None:
        if self.session:  # what remains of its group too: no worker outlives the test
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.killpg(self.process.pid, signal.SIGKILL)
        if self.process.poll() is None:
            self.process.kill()
        with contextlib.suppress(subprocess.TimeoutExpired, ValueError):
            self.process.communicate(timeout=WAIT)
        for fifo in self.fifos:
            release(fifo)


fifo_only = pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")


# ------------------------------------------------------------ what a job gives

CELL_ROW = re.compile(r"^\s+(\d+)\s+(\[.*?[\])])\s+(\d+)\s+(\d+)$")


def cells(stdout):
    """The rows of the printed table of cells: (cell, range, before, after) as texts."""
    return [m.groups() for line in stdout.splitlines() if (m := CELL_ROW.match(line))]


def summary(stdout):
    """The printed counts below the table, by label."""
    tail = stdout.split("all cells", 1)[1].splitlines()[2:]
    return {label.strip(): int(value) for label, value in (line.rsplit(None, 1) for line in tail if line)}


def shipped_job():
    """The shipped example record, reading the shipped export."""
    info = json.loads((EXAMPLES / "job.json").read_text())
    info["Train_Data"]["source"] = str(EXAMPLES / "export.csv")
    return info


def read_csv(path):
    """The header and the numbers of a CSV table (a path or a text stream)."""
    with contextlib.nullcontext(path) if isinstance(path, io.StringIO) else open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], np.array(rows[1:], dtype=float)


def assert_one_line_status_2(done, message):
    """A user error: status 2, ``message`` in one line on stderr, nothing on stdout."""
    assert done.returncode == 2, done.stdout + done.stderr
    assert done.stderr.startswith("smote-job: ") and done.stderr.count("\n") == 1
    assert message in done.stderr
    assert "Traceback" not in done.stderr and done.stdout == ""


# ------------------------------------------------------------ differential tests


def recorded(call: Callable[[], Any]) -> tuple[tuple, list[tuple[type, str]]]:
    """``call()``'s outcome, ``("ok", result)`` or ``("error", type, message)``,
    and every warning it raised, as ``(category, message)`` in order."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            outcome: tuple = ("ok", call())
        except Exception as e:  # compared, type and message
            outcome = ("error", type(e), str(e))
    return outcome, [(w.category, str(w.message)) for w in caught]


def same_state(s: tuple, t: tuple) -> bool:
    """Whether two states of a RandomState (``get_state()``) are the same."""
    return bool(s[0] == t[0] and np.array_equal(s[1], t[1]) and s[2:] == t[2:])


def assert_same_state(s: tuple, t: tuple) -> None:
    """Two states of numpy's global RandomState are the same."""
    assert same_state(s, t)


@contextlib.contextmanager
def watching_imblearn() -> Iterator[list[str]]:
    """Records whether imbalanced-learn's fit_resample or our replay of its
    steps (``grid_sampler``'s ``new_rows``) ran: the native engine (and the
    native oversampler behind smote()) enters neither."""
    seen: list[str] = []

    def profile(frame: Any, event: str, arg: object) -> None:
        code = frame.f_code
        if event == "call" and (
            code.co_name == "fit_resample" and "imblearn" in code.co_filename
            or code.co_name == "new_rows" and "grid_sampler" in code.co_filename
        ):
            seen.append(code.co_name)

    sys.setprofile(profile)
    try:
        yield seen
    finally:
        sys.setprofile(None)


# ------------------------------------------------------------ leak checks


def rss() -> int | None:
    """This process's resident memory in bytes (None where it says nothing)."""
    if "asan" in os.environ.get("LD_PRELOAD", ""):
        return None  # ASan keeps freed memory in quarantine
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, AttributeError):
        return None


class Growth(NamedTuple):
    #: Bytes that tracemalloc saw kept over ``traced`` calls.
    traced: int
    #: The smaller RSS growth of two windows of calls (None without RSS): a
    #: leak grows both, the heap's own growth (an arena, tracemalloc's
    #: tables) comes once.
    resident: int | None


def memory_growth(run: Callable[[int], object], window: int, traced: int) -> Growth:
    """What ``run(n)`` (n calls) keeps: two windows of ``window`` calls, the
    first beginning with ``traced`` calls that tracemalloc follows. The caller
    warms up first (and takes its reference counts then)."""
    import gc
    import tracemalloc

    gc.collect()
    rss0 = rss()
    tracemalloc.start()
    try:
        gc.collect()
        t0, _ = tracemalloc.get_traced_memory()
        run(traced)
        gc.collect()
        t1, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    run(window - traced)
    gc.collect()
    rss1 = rss()
    run(window)
    gc.collect()
    rss2 = rss()
    resident = None if rss0 is None or rss1 is None or rss2 is None else min(rss1 - rss0, rss2 - rss1)
    return Growth(t1 - t0, resident)
