"""The errors that ``smote-job`` reports (a problem with what the user gave, a
terminating signal), and how each is told in one line."""

from __future__ import annotations

import signal

from get_data import DataError, masked

__all__ = ["PROG", "UserError", "Terminated", "one_line", "out_of_memory", "printable"]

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


def printable(text: str) -> str:
    """``text`` with what no stream can encode shown escaped.

    A file name whose bytes are not UTF-8 comes from the system with those
    bytes as lone surrogates (Python's "surrogateescape"); they are shown as
    ``\\xff``, as the bytes they stand for, and any other lone surrogate as
    ``\\ud800``, so that printing a name never fails.
    """
    try:
        raw = text.encode("utf-8", "surrogateescape")
    except UnicodeEncodeError:
        return text.encode("utf-8", "backslashreplace").decode("utf-8")
    return raw.decode("utf-8", "backslashreplace")


def out_of_memory(exc: BaseException) -> bool:
    """Whether ``exc`` says that memory ran out: a MemoryError (numpy's and
    pyarrow's included), or a thread that could not get its stack."""
    return isinstance(exc, MemoryError) or (isinstance(exc, RuntimeError) and "can't start new thread" in str(exc))


def one_line(exc: BaseException) -> str:
    """How ``smote-job`` reports an error, in one line (without the program's name).

    A problem with what the user gave (UserError, get_data's DataError) by the
    first line of its message; a file that cannot be opened by its name and
    the system's reason; running out of memory as such, with what could not
    be had where the message says it (numpy's "Unable to allocate 76.3 MiB
    for an array ..."); anything else by its type and first line. Names are
    :func:`printable`. A database URI in it is shown with its password
    masked, whatever raised it.
    """
    return masked(_first_line(exc))


def _first_line(exc: BaseException) -> str:
    if isinstance(exc, (UserError, DataError)):
        return printable((str(exc).splitlines() or [type(exc).__name__])[0])
    if isinstance(exc, OSError):
        where = f"{exc.filename}: " if exc.filename else ""
        return printable(f"{where}{exc.strerror or exc}")
    text = (str(exc).splitlines() or [""])[0]
    if out_of_memory(exc):
        return printable(f"out of memory ({text})" if text else "out of memory")
    return printable(f"{type(exc).__name__}: {text}" if text else type(exc).__name__)
