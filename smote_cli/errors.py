"""The errors that ``smote-job`` reports (a problem with what the user gave, a
terminating signal), and how each is told in one line.

It loads nothing but the standard library until an error other than running
out of memory is told: running out of memory while the libraries load is
told too (:mod:`smote_cli.launch`)."""

from __future__ import annotations

import errno
import signal
import sys

__all__ = [
    "PROG", "UserError", "Terminated", "one_line", "out_of_memory", "printable", "stopped", "address_space_limit",
]

PROG = "smote-job"


class UserError(Exception):
    """A problem with what the user gave us; reported in one line, exit status 2."""


class Terminated(BaseException):
    """SIGTERM or SIGHUP arrived while a job ran (see
    :func:`smote_cli.signals.terminating_signals_raise`).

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


def stopped(exc: KeyboardInterrupt | Terminated) -> tuple[str, int]:
    """What ``smote-job`` says when a signal stopped it, and its exit status (128 + the signal)."""
    if isinstance(exc, Terminated):
        return f"terminated by {exc.name}", 128 + exc.signum
    return "interrupted", 130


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
    pyarrow's included), a thread that could not get its stack, a system call
    that could not get memory (ENOMEM: the import system's listing of a
    folder too), or, under an address-space limit, a compiled library that
    could not be mapped."""
    if isinstance(exc, MemoryError):
        return True
    if isinstance(exc, OSError):
        return exc.errno == errno.ENOMEM
    if isinstance(exc, RuntimeError):
        return "can't start new thread" in str(exc)
    if isinstance(exc, ImportError):
        # The loader's words when mmap fails; without a limit it may be a noexec mount.
        return "failed to map segment from shared object" in str(exc) and _address_space_limited()
    return False


def _address_space_limited() -> bool:
    return address_space_limit() is not None


def address_space_limit() -> int | None:
    """The address-space limit (``ulimit -v``) in bytes, None without one."""
    try:
        import resource
    except ImportError:  # Windows
        return None
    soft = resource.getrlimit(resource.RLIMIT_AS)[0]
    return None if soft == resource.RLIM_INFINITY else soft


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
    if out_of_memory(exc):
        text = _os_text(exc) if isinstance(exc, OSError) else (str(exc).splitlines() or [""])[0]
        text = printable(f"out of memory ({text})" if text else "out of memory")
        # get_data may be what could not be loaded: no URI was read before it was.
        loaded = sys.modules.get("get_data")
        return text if loaded is None else str(loaded.masked(text))
    from get_data import masked

    return masked(_first_line(exc))


def _os_text(exc: OSError) -> str:
    where = f"{exc.filename}: " if exc.filename else ""
    return f"{where}{exc.strerror or exc}"


def _first_line(exc: BaseException) -> str:
    from get_data import DataError

    if isinstance(exc, (UserError, DataError)):
        return printable((str(exc).splitlines() or [type(exc).__name__])[0])
    if isinstance(exc, OSError):
        return printable(_os_text(exc))
    text = (str(exc).splitlines() or [""])[0]
    return printable(f"{type(exc).__name__}: {text}" if text else type(exc).__name__)
