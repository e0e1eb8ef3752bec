"""The Dask cluster of a batch: the local one it starts, or the one a scheduler address names.

Every fault of the cluster ends in one line that names the address:

* an address is checked for its form before anything connects
  (:func:`check_address`): a protocol Dask has, a host, a numeric port, and
  for ``tls://`` Dask's TLS settings;
* the scheduler is probed within ``--connect-timeout`` seconds
  (:func:`probe`): a closed port fails at once, a server that does not speak
  Dask's protocol (or answers nothing) fails within that time, a scheduler
  with no worker is said so and waited for ``--worker-timeout`` seconds;
* the local cluster (:func:`start_local`) listens on loopback only, keeps its
  scratch files in a directory of its own that it removes, picks another
  port for its dashboard when Dask's usual one is taken, and starts its
  worker processes with the terminal's signals (SIGINT, SIGHUP) blocked: the
  command gets them, and closes the cluster;
* a job whose worker Dask's nanny stopped for memory is reported as such
  (:func:`why_killed`), and the local cluster does not run it again.
"""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import logging
import math
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import time
import warnings
from collections.abc import Callable, Iterator
from dataclasses import dataclass
from typing import Any

from .errors import UserError, one_line

__all__ = [
    "DASHBOARD_ADDRESS",
    "CONNECT_TIMEOUT",
    "WORKER_TIMEOUT",
    "add_arguments",
    "Options",
    "options",
    "worker_bound",
    "local_size",
    "check_address",
    "import_distributed",
    "start_local",
    "connect",
    "announce_start",
    "why_killed",
]

#: Where a local cluster serves its dashboard: Dask's usual port (another free
#: one when it is in use), on this machine only. None: no dashboard.
DASHBOARD_ADDRESS: str | None = "127.0.0.1:8787"

#: Seconds a scheduler has to answer (``--connect-timeout``).
CONNECT_TIMEOUT = 10.0
#: Seconds a scheduler without workers has to get one (``--worker-timeout``).
WORKER_TIMEOUT = 60.0

#: The memory a worker process needs at the least (its interpreter, numpy,
#: pyarrow and scikit-learn loaded, and a small job): the local cluster starts
#: no more workers than the machine's memory holds of these.
WORKER_FLOOR = 1 << 30

#: Each worker of the local cluster may use this much before Dask's nanny
#: stops it (at 95 %): None is the machine's memory, so one big job can use
#: the machine (docs/design.md, "The local cluster's memory").
WORKER_MEMORY_LIMIT: int | None = None

#: Times a job of the local cluster runs again when its worker died for a
#: reason other than memory (Dask's default ``allowed-failures``).
RETRIES = 3

#: Times a job runs again that only waited on a worker that died (a bound
#: against a cluster whose workers keep dying).
WAITS = 10

#: The event Dask's nanny logs when it stops a worker for its memory.
MEMORY_EVENT = "worker-restart-memory"
#: The event a job logs when it starts in a worker (:func:`announce_start`).
START_EVENT = "smote-job-start"

_INSTALL_HINT = (
    "a batch of several records runs on Dask, which is not installed: "
    'pip install "dask[distributed]" (or the batch extra of smote)'
)


# ------------------------------------------------------------ command line


def add_arguments(g: argparse._ArgumentGroup) -> None:
    """The cluster options of ``smote-job``'s batch."""
    g.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run the batch on the Dask cluster of this scheduler, PROTOCOL://HOST:PORT or HOST:PORT "
        "(default: $DASK_SCHEDULER_ADDRESS, else a local cluster started for the batch)",
    )
    g.add_argument(
        "--workers", metavar="N", type=int,
        help="worker processes of the local cluster (at most one per core)",
    )
    g.add_argument(
        "--connect-timeout", metavar="SECONDS", type=float,
        help=f"seconds the scheduler has to answer (default {CONNECT_TIMEOUT:g})",
    )
    g.add_argument(
        "--worker-timeout", metavar="SECONDS", type=float,
        help=f"seconds a scheduler without workers has to get one (default {WORKER_TIMEOUT:g})",
    )


@dataclass(frozen=True)
class Options:
    """What the command line says about the cluster, checked."""

    #: The scheduler's address (None: a local cluster), and how messages name it.
    address: str | None
    label: str
    workers: int | None
    connect_timeout: float
    worker_timeout: float


def _seconds(option: str, value: float | None, default: float) -> float:
    if value is None:
        return default
    if not (math.isfinite(value) and value > 0):
        raise UserError(f"{option} {value:g}: must be a positive number of seconds")
    return value


def options(args: argparse.Namespace) -> Options:
    """The cluster options of ``args``; raises UserError for ones that cannot work."""
    if args.scheduler is not None:  # an empty one too: it is refused, not taken as none
        address: str | None = str(args.scheduler)
        label = f"--scheduler {address}"
    else:
        address = os.environ.get("DASK_SCHEDULER_ADDRESS") or None
        label = f"DASK_SCHEDULER_ADDRESS={address}"
    if address is None:
        for option, value in (("--connect-timeout", args.connect_timeout), ("--worker-timeout", args.worker_timeout)):
            if value is not None:
                raise UserError(f"{option} applies to the cluster that --scheduler names, not to a local one")
        label = "the local cluster"
    elif args.workers is not None:
        raise UserError("--workers sets the size of a local cluster, not of the one --scheduler names")
    if args.workers is not None:
        bound = worker_bound()
        if not 1 <= args.workers <= bound:
            raise UserError(f"--workers {args.workers}: must be between 1 and {bound} on this machine "
                            "(one per core, and a GiB of memory for each)")
    if address is not None:
        check_address(address, label)
    return Options(
        address, label, args.workers,
        _seconds("--connect-timeout", args.connect_timeout, CONNECT_TIMEOUT),
        _seconds("--worker-timeout", args.worker_timeout, WORKER_TIMEOUT),
    )


# ------------------------------------------------------------- the sizes


def _cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


def _memory() -> int:
    """The memory this process may use: the machine's, or its cgroup's or rlimit's when lower."""
    try:
        from distributed.system import MEMORY_LIMIT
    except ImportError:
        return 0
    return int(MEMORY_LIMIT)


def worker_bound(cores: int | None = None, memory: int | None = None) -> int:
    """The most worker processes a local cluster may have: one per core and per :data:`WORKER_FLOOR`."""
    cores = cores or _cores()
    memory = _memory() if memory is None else memory
    return max(1, min(cores, memory // WORKER_FLOOR)) if memory else cores


def local_size(jobs: int, workers: int | None = None, cores: int | None = None,
               memory: int | None = None) -> tuple[int, int]:
    """(worker processes, oversampler threads per worker) of a local cluster.

    One worker per core (and per :data:`WORKER_FLOOR` of memory), at most one
    per job; each worker runs one job at a time (one Dask thread) and its
    oversampler gets an equal share of the cores, so a batch of fewer jobs
    than cores still uses all of them.
    """
    cores = cores or _cores()
    n = workers if workers is not None else max(1, min(worker_bound(cores, memory), jobs))
    return n, max(1, cores // n)


# ------------------------------------------------------------ addresses


def import_distributed() -> Any:
    try:
        import distributed
    except ImportError:
        raise UserError(_INSTALL_HINT) from None
    return distributed


#: The protocols a scheduler can be reached by over TCP; Dask's others
#: (``inproc``: within one process; ``ucx``: needs its own library) are not.
_TCP_SCHEMES = ("tcp", "tls", "ws", "wss")

_FORM = "PROTOCOL://HOST:PORT or HOST:PORT, e.g. tcp://127.0.0.1:8786"


def check_address(address: str, label: str) -> tuple[str, str, int]:
    """(protocol, host, port) of a scheduler's address; raises UserError for one that cannot be."""
    scheme, sep, location = address.rpartition("://")
    if not sep:
        scheme = "tcp"
    if scheme not in _TCP_SCHEMES:
        raise UserError(f"{label}: unknown protocol {scheme!r} (Dask's are {', '.join(_TCP_SCHEMES)})")
    m = re.fullmatch(r"(?:\[(?P<v6>[0-9A-Fa-f:.]+)\]|(?P<host>[^:/\[\]\s]+)):(?P<port>[0-9]+)/?", location)
    if m is None:
        raise UserError(f"{label}: not a scheduler address ({_FORM})")
    host, port = m["v6"] or m["host"], int(m["port"])
    if not 0 < port < 65536:
        raise UserError(f"{label}: port {port} is not between 1 and 65535")
    if scheme == "tls":
        distributed = import_distributed()
        import dask

        try:
            context = distributed.Security().get_connection_args("client")["ssl_context"]
        except Exception as exc:  # a certificate file that is missing or not one
            raise UserError(f"{label}: Dask's TLS settings cannot be used: {one_line(exc)}") from None
        if context is None and not dask.config.get("distributed.client.security-loader", None):
            raise UserError(f"{label}: a tls:// scheduler needs Dask's TLS settings (distributed.comm.tls.ca-file, "
                            ".client.cert and .client.key in Dask's configuration)")
    return scheme, host, port


# ------------------------------------------------------------ connecting


async def _identity(distributed: Any, address: str, timeout: float) -> dict[str, Any]:
    from distributed.core import rpc

    args = distributed.Security().get_connection_args("client")
    async with rpc(address, timeout=timeout, connection_args=args) as scheduler:  # type: ignore[no-untyped-call]
        info: dict[str, Any] = await scheduler.identity()
        return info


def probe(address: str, label: str, timeout: float) -> int:
    """The number of workers of the scheduler at ``address``; raises UserError,
    within ``timeout`` seconds, when no Dask scheduler answers there."""
    distributed = import_distributed()
    _, host, port = check_address(address, label)
    # Dask's own connect tries a refused port again until its time-out: a
    # plain connect first tells a closed port at once.
    try:
        socket.create_connection((host, port), timeout=timeout).close()
    except ConnectionRefusedError:
        raise UserError(f"{label}: connection refused (no scheduler listens there)") from None
    except socket.gaierror as exc:
        raise UserError(f"{label}: cannot resolve {host!r}: {exc.strerror or exc}") from None
    except TimeoutError:
        raise UserError(f"{label}: no answer within {timeout:g} s (--connect-timeout)") from None
    except OSError as exc:
        raise UserError(f"{label}: cannot connect: {exc.strerror or exc}") from None
    try:
        info = asyncio.run(asyncio.wait_for(_identity(distributed, address, timeout), timeout))
    except (asyncio.TimeoutError, TimeoutError):
        raise UserError(f"{label}: no answer from a Dask scheduler within {timeout:g} s (--connect-timeout)") from None
    except Exception as exc:  # a server that answers something else: garbage, HTTP, TLS
        from distributed.comm.core import CommClosedError

        why = "it closed the connection" if isinstance(exc, CommClosedError) else "its answer is not Dask's protocol"
        raise UserError(f"{label}: does not answer as a Dask scheduler ({why})") from None
    if not isinstance(info, dict) or info.get("type") != "Scheduler":
        kind = info.get("type") if isinstance(info, dict) else None
        raise UserError(f"{label}: answers as a Dask {kind or 'server'}, not as a scheduler")
    return int(info.get("n_workers", len(info.get("workers", ()))))


@contextlib.contextmanager
def _dask_logs_quiet() -> Iterator[None]:
    """Dask's own log lines (tracebacks of a lost connection) kept off stderr:
    the batch says what went wrong in its rows and its one-line errors."""
    handlers = [h for h in logging.getLogger("distributed").handlers if isinstance(h, logging.StreamHandler)]
    levels = [h.level for h in handlers]
    for h in handlers:
        h.setLevel(logging.CRITICAL)
    try:
        yield
    finally:
        for h, level in zip(handlers, levels, strict=True):
            h.setLevel(level)


def connect(stack: contextlib.ExitStack, opts: Options, note: Callable[[str], None],
            check: Callable[[], None] = lambda: None) -> Any:
    """A client of the scheduler that ``opts`` names, which has a worker; raises UserError.

    ``check`` is called while a worker is waited for: it raises a signal
    noted meanwhile (:func:`smote_cli.signals.terminal_signals_held`).
    """
    assert opts.address is not None
    distributed = import_distributed()
    stack.enter_context(_dask_logs_quiet())
    workers = probe(opts.address, opts.label, opts.connect_timeout)
    try:
        client = stack.enter_context(distributed.Client(opts.address, timeout=opts.connect_timeout))
    except Exception as exc:
        raise UserError(f"{opts.label}: cannot connect: {one_line(exc)}") from None
    if workers == 0:
        note(f"{opts.label}: the scheduler has no worker; waiting up to {opts.worker_timeout:g} s "
             "for one (--worker-timeout)")
        end = time.monotonic() + opts.worker_timeout
        while True:  # in slices, so that Ctrl-C is not held for the whole wait
            check()
            try:
                client.wait_for_workers(1, timeout=max(0.01, min(0.5, end - time.monotonic())))
                break
            except Exception:
                if time.monotonic() >= end:
                    raise UserError(f"{opts.label}: no worker joined the scheduler within "
                                    f"{opts.worker_timeout:g} s (--worker-timeout)") from None
    return client


class WorkerWatch:
    """Whether the scheduler a batch runs on still has a worker: once it has
    had none for ``--worker-timeout`` seconds, the jobs left cannot run."""

    def __init__(self, client: Any, opts: Options, tell: Callable[[str], None], every: float = 1.0) -> None:
        self.client, self.opts, self.tell, self.every = client, opts, tell, every
        self.checked = time.monotonic()
        self.since: float | None = None
        self.reason = f"no worker left on the scheduler for {opts.worker_timeout:g} s (--worker-timeout)"

    def has_workers(self) -> bool:
        now = time.monotonic()
        if now - self.checked < self.every:
            return True
        self.checked = now
        try:
            workers = len(self.client.nthreads())
        except Exception:
            return True  # a lost scheduler ends the jobs on its own
        if workers:
            self.since = None
        elif self.since is None:
            self.since = now
            self.tell(f"{self.opts.label}: the scheduler has no worker left; waiting up to "
                      f"{self.opts.worker_timeout:g} s for one (--worker-timeout)")
        elif now - self.since >= self.opts.worker_timeout:
            return False
        return True


# ------------------------------------------------------------ the local cluster


def _free(address: str) -> bool:
    host, _, port = address.rpartition(":")
    with socket.socket() as s:
        try:
            s.bind((host, int(port)))
        except OSError:
            return False
    return True


@contextlib.contextmanager
def _terminal_signals_blocked() -> Iterator[None]:
    """SIGINT and SIGHUP held back in this thread, and so in the threads and
    processes it starts: the processes keep them blocked, the command takes
    the ones held back when the block ends."""
    held = {s for s in (getattr(signal, "SIGINT", None), getattr(signal, "SIGHUP", None)) if s is not None}
    if not hasattr(signal, "pthread_sigmask") or not held:
        yield
        return
    before = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        # multiprocessing's resource tracker unblocks SIGINT in the thread
        # that first starts it: started here, it leaves Dask's thread alone.
        with contextlib.suppress(ImportError, OSError):
            from multiprocessing import resource_tracker

            resource_tracker.ensure_running()
        signal.pthread_sigmask(signal.SIG_BLOCK, held)
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def start_local(stack: contextlib.ExitStack, workers: int, threads: int,
                note: Callable[[str], None], tell: Callable[[str], None],
                allowed_failures: int = 0) -> tuple[Any, int]:
    """A client of a local cluster of ``workers`` processes started for the
    batch, closed with ``stack``, and the number of workers that started.
    ``allowed_failures``: the times Dask runs a task again whose worker died
    (a batch runs its jobs again itself; one distributed job leaves it to Dask).

    A worker process that dies as it starts (the system killed it) is told in
    one line and the batch goes on with the others; raises UserError when
    none started.
    """
    distributed = import_distributed()
    import dask

    scratch = tempfile.mkdtemp(prefix="smote-dask-")
    stack.callback(_remove_tree, scratch)  # after the cluster has closed: callbacks run last in, first out
    env = {
        "SMOTE_NUM_THREADS": os.environ.get("SMOTE_NUM_THREADS") or str(threads),
        "OMP_NUM_THREADS": str(threads),  # BLAS and pyarrow's reader
    }
    dashboard = DASHBOARD_ADDRESS
    if dashboard is not None and not _free(dashboard):
        dashboard = "127.0.0.1:0"  # any free port: the progress line names it
    with contextlib.ExitStack() as starting:
        starting.enter_context(_terminal_signals_blocked())
        # A job whose worker dies fails at once, and only the job that it was
        # running: the batch runs it again unless its nanny stopped it for
        # memory. Scratch files go to the batch's own directory.
        starting.enter_context(dask.config.set({"distributed.scheduler.allowed-failures": allowed_failures,
                                                "distributed.scheduler.worker-saturation": 1.0,
                                                "temporary-directory": scratch}))
        starting.enter_context(warnings.catch_warnings())
        warnings.filterwarnings("ignore", message=r"Port \d+ is already in use")
        # The scheduler first, then the workers: Dask's cluster would close
        # itself, the workers that started too, when one of them fails to.
        cluster = stack.enter_context(
            distributed.LocalCluster(
                host="127.0.0.1",  # the scheduler, the nannies and the workers: this machine only
                n_workers=0,
                threads_per_worker=1,
                processes=True,
                dashboard_address=dashboard,
                # Without a dashboard the scheduler still serves its metrics: on any free port.
                scheduler_kwargs=None if dashboard else {"dashboard_address": "127.0.0.1:0"},
                worker_dashboard_address="127.0.0.1:0",
                local_directory=scratch,
                memory_limit=WORKER_MEMORY_LIMIT or _memory() or "auto",
                silence_logs=logging.CRITICAL,
                env=env,
            )
        )
        started = _start_workers(cluster, workers)
        client = stack.enter_context(distributed.Client(cluster))
    if started == 0:
        died = "its worker died as it started" if workers == 1 else f"all {workers} of its workers died as they started"
        raise UserError(f"the local cluster could not start: {died}")
    if started < workers:
        lost = workers - started
        tell(f"the local cluster: {lost} of its {workers} workers died as {'it' if lost == 1 else 'they'} started; "
             f"the batch goes on with {started}")
    if dashboard is not None and "dashboard" in cluster.scheduler.services:
        note(f"dashboard at {cluster.dashboard_link}")
    return client, started


def _start_workers(cluster: Any, n: int) -> int:
    """Start ``n`` workers of ``cluster`` (each a nanny and its process); the number that started."""
    from distributed.core import Status

    for _ in range(n):
        cluster.worker_spec.update(cluster.new_worker_spec())
    # What Dask's own start does, but a worker that fails to start fails
    # alone: it is dropped, and the others stay.
    with contextlib.suppress(Exception):
        cluster.sync(cluster._correct_state)
    failed = [name for name, w in cluster.workers.items() if w.status != Status.running]
    for name in failed:  # each closed itself as it failed
        del cluster.worker_spec[name], cluster.workers[name]
    return len(cluster.workers)


def _remove_tree(path: str) -> None:
    shutil.rmtree(path, ignore_errors=True)


# ------------------------------------------------------------ deaths


def lost(exc: BaseException) -> str | None:
    """The one-line reason of a job that Dask cancelled because the client lost
    its scheduler, or None for another error."""
    if type(exc).__name__ == "FutureCancelledError" and "scheduler-connection-lost" in str(exc):
        return "lost: the connection to the scheduler was lost"
    return None


def last_worker(exc: BaseException) -> str | None:
    """The address of the worker that a KilledWorker names last."""
    worker = getattr(exc, "last_worker", None)
    address = getattr(worker, "address", None)
    if isinstance(address, str):
        return address
    m = re.search(r"attempt to run the task was (\S+?)\.(?:\s|$)", str(exc))
    return m[1] if m else None


def announce_start() -> None:
    """In a Dask worker, tell the scheduler that the current task started here.

    Dask fails every task assigned to a worker that dies, the waiting ones
    too: this tells the one that was running.
    """
    distributed = sys.modules.get("distributed")  # a worker has it; a run in this process need not load it
    if distributed is None:
        return
    try:
        worker = distributed.get_worker()
    except ValueError:  # not in a worker
        return
    worker.log_event(START_EVENT, {"key": str(worker.get_current_task()), "worker": worker.address})


def why_killed(client: Any, key: str, exc: BaseException, *, started: bool = False, wait: float = 2.0) -> str:
    """Why the task ``key`` ended in a KilledWorker: "memory" (it ran on the
    worker that its nanny stopped for memory), "died" (it ran on a worker that
    died otherwise) or "waiting" (it only waited on that worker).

    ``started``: the task is known to have been running there (the local
    cluster sends a worker no job it is not running). The nanny logs its
    event before it stops the worker, but the event may reach the scheduler
    after the worker's death does: it is looked for a little while.
    """
    address = last_worker(exc)
    try:
        started = started or any(isinstance(e, dict) and e.get("key") == key and e.get("worker") == address
                      for _, e in client.get_events(START_EVENT))
    except Exception:
        started = True
    if not started:
        return "waiting"
    end = time.monotonic() + wait
    while True:
        try:
            events = client.get_events(MEMORY_EVENT)
        except Exception:
            return "died"
        if any(isinstance(e, dict) and e.get("worker") == address for _, e in events):
            return "memory"
        if time.monotonic() >= end:
            return "died"
        time.sleep(0.1)
