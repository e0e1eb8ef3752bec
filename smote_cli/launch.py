"""The ``smote-job`` command as installed: the process's entry point.

The command's modules are loaded here under the guards of the run itself,
for what can come before :func:`smote_cli.job.main` and its handlers exist:

* under a tight address-space limit (``ulimit -v``) the limit can be reached
  while numpy, pyarrow and the other libraries load; whatever the command
  imports at start-up, that is still told in one line
  (``smote-job: out of memory (...)``), exit status 2;
* Ctrl-C, SIGTERM and SIGHUP while they load are told as they are during a
  run ("interrupted", exit status 130; "terminated by SIGHUP", 129).

Once the outcome is told, the terminal's signals are ignored while the
interpreter exits (:func:`smote_cli.signals.ignored_from_now`).
"""

from __future__ import annotations

import sys
from collections.abc import Sequence

from .errors import PROG, Terminated, one_line, out_of_memory, stopped
from .signals import ignored_from_now, terminating_signals_raise

__all__ = ["main"]


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of ``smote-job``; returns the exit status."""
    try:
        return _command(argv)
    finally:
        ignored_from_now()


def _command(argv: Sequence[str] | None) -> int:
    try:
        with terminating_signals_raise():
            from .job import main as command
        # The command's own handlers from here on (a subcommand has its own).
        return command(argv)
    except (MemoryError, OSError, ImportError, RuntimeError) as exc:
        if not out_of_memory(exc):
            raise
        sys.stderr.write(f"{PROG}: {one_line(exc)}\n")
        return 2
    except (KeyboardInterrupt, Terminated) as exc:
        line, status = stopped(exc)
        sys.stderr.write(f"{PROG}: {line}\n")
        return status


if __name__ == "__main__":
    sys.exit(main())
