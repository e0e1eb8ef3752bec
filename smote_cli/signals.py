"""How the terminal's signals stop ``smote-job``: SIGINT (Ctrl-C) as
KeyboardInterrupt, SIGTERM and SIGHUP as :class:`~smote_cli.errors.Terminated`,
each told in one line by the command.

* :func:`terminating_signals_raise`: SIGTERM and SIGHUP raise where they would
  end the process (a job, a batch, the writing of outputs, the command's
  start-up), so what was started is cleaned up on the way out;
* :func:`terminal_signals_held`: while a batch's cluster runs, all three are
  only noted, and raised where the batch's own code runs;
* :func:`ignored_from_now`: once the outcome is told, they are ignored while
  the process exits.

Only the standard library is loaded here: the entry point uses it before the
command's libraries load.
"""

from __future__ import annotations

import contextlib
import signal
import threading
from collections.abc import Callable, Iterator
from typing import Any

from .errors import Terminated

__all__ = ["terminating_signals_raise", "terminal_signals_held", "ignored_from_now"]

_TERMINAL = ("SIGINT", "SIGTERM", "SIGHUP")


def _numbers(names: tuple[str, ...]) -> list[int]:
    return [getattr(signal, n) for n in names if hasattr(signal, n)]


def _raise_terminated(signum: int, frame: object) -> None:
    raise Terminated(signum)


@contextlib.contextmanager
def terminating_signals_raise() -> Iterator[None]:
    """SIGTERM and SIGHUP raise Terminated in this block, where they would end the process.

    A signal that is ignored (``nohup``) or handled already is left as it is.
    """
    previous: dict[int, Any] = {}
    if threading.current_thread() is threading.main_thread():
        for signum in _numbers(("SIGTERM", "SIGHUP")):
            if signal.getsignal(signum) is signal.SIG_DFL:
                previous[signum] = signal.signal(signum, _raise_terminated)
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)


def _raised(signum: int) -> BaseException:
    return KeyboardInterrupt() if signum == getattr(signal, "SIGINT", None) else Terminated(signum)


@contextlib.contextmanager
def terminal_signals_held() -> Iterator[Callable[[], None]]:
    """SIGINT, SIGTERM and SIGHUP noted in this block instead of raised where they arrive.

    Raised between any two bytecodes, a signal can stop a library's code in
    the main thread halfway (Dask's client holding a lock that its event
    loop then waits for). Here the first one noted is raised, as
    KeyboardInterrupt or Terminated, where the caller calls the function this
    yields, or at the block's end; a signal that is ignored (``nohup``) is
    left as it is.
    """
    noted: list[int] = []

    def note(signum: int, frame: object) -> None:
        noted.append(signum)

    def check() -> None:
        if noted:
            raise _raised(noted[0])

    previous: dict[int, Any] = {}
    if threading.current_thread() is threading.main_thread():
        for signum in _numbers(_TERMINAL):
            if signal.getsignal(signum) not in (signal.SIG_IGN, None):
                previous[signum] = signal.signal(signum, note)
    try:
        yield check
    finally:
        # One that arrives as the handlers are put back is noted, not raised.
        for signum, handler in previous.items():
            signal.signal(signum, handler)
    check()


def ignored_from_now() -> None:
    """Ignore SIGINT, SIGTERM and SIGHUP for the rest of the process (in its main thread only).

    The interpreter puts its own handlers back to the system's default as it
    finalizes: a signal then would end the process by the signal, silently,
    after its outcome was told.
    """
    if threading.current_thread() is not threading.main_thread():
        return
    for signum in _numbers(_TERMINAL):
        try:
            signal.signal(signum, signal.SIG_IGN)
        except (KeyboardInterrupt, Terminated):  # one that arrived just now: the outcome is told already
            signal.signal(signum, signal.SIG_IGN)
