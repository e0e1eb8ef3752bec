"""The ``smote-job`` command as installed: the process's entry point.

The command's modules are loaded here under the guards of the run itself,
for what can come before :func:`smote_cli.job.main` and its handlers exist:

* under a tight address-space limit (``ulimit -v``) the limit can be reached
  while numpy, pyarrow and the other libraries load; whatever the command
  imports at start-up, that is still told in one line
  (``smote-job: out of memory (...)``), exit status 2;
* Ctrl-C while they load is "interrupted", exit status 130.

Once the outcome is told, the terminal's signals are ignored while the
interpreter exits: it puts its own handlers back to the system's default as
it finalizes, and a signal then would end the process silently, by the
signal, after a batch had already been told finished or interrupted.
"""

from __future__ import annotations

import signal
import sys
import threading
from collections.abc import Sequence

from .errors import PROG, Terminated, one_line, out_of_memory, stopped

__all__ = ["main"]


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of ``smote-job``; returns the exit status."""
    try:
        return _command(argv)
    finally:
        _ignore_terminal_signals()


def _command(argv: Sequence[str] | None) -> int:
    try:
        from .job import main as command

        return command(argv)
    except (MemoryError, OSError, ImportError, RuntimeError) as exc:
        if not out_of_memory(exc):
            raise
        sys.stderr.write(f"{PROG}: {one_line(exc)}\n")
        return 2
    except KeyboardInterrupt as exc:
        line, status = stopped(exc)
        sys.stderr.write(f"{PROG}: {line}\n")
        return status


def _ignore_terminal_signals() -> None:
    if threading.current_thread() is not threading.main_thread():
        return  # called as a function, not as the process's entry
    for name in ("SIGINT", "SIGTERM", "SIGHUP"):
        signum = getattr(signal, name, None)
        if signum is None:
            continue
        try:
            signal.signal(signum, signal.SIG_IGN)
        except (KeyboardInterrupt, Terminated):  # one that arrived just now: the outcome is told already
            signal.signal(signum, signal.SIG_IGN)


if __name__ == "__main__":
    sys.exit(main())
