"""The ``smote-job`` command as installed: the process's entry point.

The command's modules are loaded here under the guards of the run itself,
for what can come before :func:`smote_cli.job.main` and its handlers exist:

* under a tight address-space limit (``ulimit -v``) the limit can be reached
  while numpy, pyarrow and the other libraries load; whatever the command
  imports at start-up, that is still told in one line
  (``smote-job: out of memory (...)``), exit status 2;
* a limit below what the loading takes (:data:`LOADING_SPACE`) is refused
  before anything loads;
* Ctrl-C, SIGTERM and SIGHUP while they load are held until the loading is
  done, then told as they are during a run ("interrupted", exit status 130;
  "terminated by SIGHUP", 129).

Once the outcome is told, the terminal's signals are ignored while the
interpreter exits (:func:`smote_cli.signals.ignored_from_now`).
"""

from __future__ import annotations

import sys
from collections.abc import Sequence

from .errors import PROG, Terminated, address_space_limit, one_line, out_of_memory, stopped
from .signals import ignored_from_now, terminal_signals_held

__all__ = ["main", "LOADING_SPACE"]

#: The address space that loading the command's libraries takes at one
#: thread each (numpy, pyarrow and the command; about 210 MiB measured on
#: Linux), with room to spare. Below it the loading may stop in the dynamic
#: loader itself ("cannot allocate memory for thread-local data"), which
#: aborts the process with no chance to say so, so a smaller limit is
#: refused before anything loads.
LOADING_SPACE = 256 << 20


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of ``smote-job``; returns the exit status."""
    try:
        return _command(argv)
    finally:
        ignored_from_now()


def _command(argv: Sequence[str] | None) -> int:
    limit = address_space_limit()
    if limit is not None and limit < LOADING_SPACE:
        sys.stderr.write(
            f"{PROG}: out of memory (loading the command needs about {LOADING_SPACE >> 20} MiB of address "
            f"space, and the limit (ulimit -v) is {limit >> 20} MiB)\n"
        )
        return 2
    try:
        # A signal while the libraries load is noted and raised once they
        # are loaded: raised inside a compiled module's own import it would
        # come out as that module's ImportError.
        with terminal_signals_held():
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
