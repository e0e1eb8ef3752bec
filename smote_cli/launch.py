"""The ``smote-job`` command as installed: the command's modules are loaded here,
under the same out-of-memory guard as the run.

Under a tight address-space limit (``ulimit -v``) the limit can already be
reached while numpy, pyarrow and the other libraries load, before
:func:`smote_cli.job.main` and its handlers exist. Whatever the command
imports at start-up, running out of memory there is still told in one line
(``smote-job: out of memory (...)``), exit status 2.
"""

from __future__ import annotations

import sys
from collections.abc import Sequence

from .errors import PROG, one_line, out_of_memory

__all__ = ["main"]


def main(argv: Sequence[str] | None = None) -> int:
    """Entry point of ``smote-job``; returns the exit status."""
    try:
        from .job import main as command

        return command(argv)
    except (MemoryError, OSError, ImportError, RuntimeError) as exc:
        if not out_of_memory(exc):
            raise
        sys.stderr.write(f"{PROG}: {one_line(exc)}\n")
        return 2


if __name__ == "__main__":
    sys.exit(main())
