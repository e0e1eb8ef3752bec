"""The errors that ``smote-job`` reports: a problem with what the user gave, a
terminating signal."""

from __future__ import annotations

import signal

__all__ = ["PROG", "UserError", "Terminated"]

PROG = "smote-job"


class UserError(Exception):
    """A problem with what the user gave us; reported in one line, exit status 2."""


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived while a job ran (see
    :func:`smote_cli.outputs.terminating_signals_raise`).

    A BaseException, as KeyboardInterrupt is, so that no ``except Exception``
    on the way out keeps it from removing the temporary files.
    """

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum

    @property
    def name(self) -> str:
        try:
            return signal.Signals(self.signum).name
        except ValueError:
            return f"signal {self.signum}"
