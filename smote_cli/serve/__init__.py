"""``smote-job serve RECORD.json [--data FILE] [--port N]``: a local page to
design a job's grid on its own data, see the cells before and after, and run it.

The record and its data are read and cleaned once (:mod:`.workspace`); the
page (:mod:`.app`, its scripts and styles in ``static/``, its charts drawn by
plotly's own bundled script) is served on 127.0.0.1 only, behind a random
token in the printed address. SIGINT, SIGTERM and SIGHUP stop the server:
the runs' files are removed and the command exits 0.
"""

from __future__ import annotations

import argparse
import contextlib
import secrets
import signal
import socket
import sys
import threading
from collections.abc import Iterator, Sequence
from typing import IO, NoReturn

from get_data import DataError

from ..errors import PROG, UserError, one_line

__all__ = ["main", "HOST", "DEFAULT_PORT"]

#: The only address the server listens on.
HOST = "127.0.0.1"
DEFAULT_PORT = 8765

NAME = f"{PROG} serve"


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        raise UserError(f"{message} (see {NAME} --help)")


def _parser() -> argparse.ArgumentParser:
    p = _Parser(
        prog=NAME,
        description="Serve a local page to edit the grid, time ranges, interval and condition of a job record, "
        "see the rows per cell before and after balancing at once, run the job and download its outputs.",
    )
    p.add_argument("record", metavar="RECORD.json", help="the job record (JSON)")
    p.add_argument("--data", metavar="FILE", help="data export to read (CSV or Parquet); overrides the record's "
                   "Train_Data.source")
    p.add_argument("--port", metavar="N", type=_port, default=DEFAULT_PORT,
                   help=f"the port on {HOST} (default {DEFAULT_PORT}; 0: any free port)")
    return p


def _port(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a whole number from 0 to 65535, not {text!r}") from None
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"must be a whole number from 0 to 65535, not {text!r}")
    return port


def _listen(port: int) -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        if sys.platform != "win32":
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        # Accepted connections inherit it: a response's head and body are
        # separate writes, and Nagle's algorithm would hold the body back for
        # the browser's delayed ACK (40 ms) on a kept-alive connection.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        sock.bind((HOST, port))
        sock.listen(128)
    except OSError as exc:
        sock.close()
        raise UserError(f"cannot listen on {HOST}:{port}: {exc.strerror or exc} (choose another with --port)") from None
    return sock


#: Signals that stop the server.
STOP_SIGNALS = tuple(getattr(signal, name) for name in ("SIGINT", "SIGTERM", "SIGHUP", "SIGBREAK")
                     if hasattr(signal, name))


def _server_class() -> type:
    import uvicorn

    class Server(uvicorn.Server):
        """uvicorn's server, stopped by :data:`STOP_SIGNALS` without raising the signal again afterwards."""

        @contextlib.contextmanager
        def capture_signals(self) -> Iterator[None]:
            if threading.current_thread() is not threading.main_thread():
                yield
                return
            previous = {s: signal.signal(s, self.handle_exit) for s in STOP_SIGNALS}
            try:
                yield
            finally:
                for s, handler in previous.items():
                    signal.signal(s, handler)

    return Server


def serve(args: argparse.Namespace, stdout: IO[str], stderr: IO[str]) -> None:
    try:
        import uvicorn

        from .app import make_app, plotly_script
    except ImportError:
        raise UserError(f"{NAME} needs the serve extra: pip install 'smote[serve]'") from None
    from .workspace import Workspace

    plotly_script()  # missing before anything is read

    workspace = Workspace(args.record, args.data)
    try:
        sock = _listen(args.port)
        port = sock.getsockname()[1]
        token = secrets.token_urlsafe(24)
        app = make_app(workspace, token, lambda: port)
        config = uvicorn.Config(app, log_level="warning", access_log=False, lifespan="off",
                                timeout_graceful_shutdown=5)
        server = _server_class()(config)
        stdout.write(f"{NAME}: {workspace.name} on {workspace.shown_source}\n"
                     f"{NAME}: open http://{HOST}:{port}/?token={token}\n")
        stdout.flush()
        with sock:
            server.run(sockets=[sock])
    finally:
        workspace.close()
    stderr.write(f"{NAME}: stopped\n")


def main(argv: Sequence[str]) -> int:
    """``smote-job serve ...``; returns the exit status."""
    stderr = sys.stderr
    try:
        # A stop signal while the data is read ends the command as one while serving does.
        with _stop_raises():
            args = _parser().parse_args(argv)
            serve(args, sys.stdout, stderr)
    except (UserError, DataError) as exc:
        stderr.write(f"{NAME}: {one_line(exc)}\n")
        return 2
    except OSError as exc:
        stderr.write(f"{NAME}: {one_line(exc)}\n")
        return 2
    except _Stopped:
        stderr.write(f"{NAME}: stopped\n")
    return 0


class _Stopped(BaseException):
    pass


def _raise_stopped(signum: int, frame: object) -> None:
    raise _Stopped


@contextlib.contextmanager
def _stop_raises() -> Iterator[None]:
    previous = {s: signal.signal(s, _raise_stopped) for s in STOP_SIGNALS
                if signal.getsignal(s) in (signal.SIG_DFL, signal.default_int_handler)}
    try:
        yield
    finally:
        for s, handler in previous.items():
            signal.signal(s, handler)
