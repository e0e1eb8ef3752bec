"""The web face of a :class:`~smote_cli.serve.workspace.Workspace`: a Starlette app.

The page's shell (``/``) and its static files hold no data: they are the
package's own files, served to anyone who may reach 127.0.0.1 (the browser
cannot send a header with a navigation). Everything else, the record, its
data, previews, runs and their files, answers only a request that carries
the server's token as ``Authorization: Bearer TOKEN``. The printed address
holds the token in its fragment (``#token=...``), which the browser never
sends to any server; the page keeps it in ``sessionStorage``. No cookie is
set: cookies ignore ports, so one would reach every other server on
127.0.0.1. No CORS preflight is answered, so a page of another origin can
neither read the token nor send that header.

A request that changes or runs something (any method but GET and HEAD)
must also name the page's own origin in ``Origin``: a missing or ``null``
Origin, or another one, is refused. The Host header must name this
machine's loopback address (a page of another site that a name was pointed
here at cannot talk to the server). Request bodies are bounded, and so are
the jobs running at once. The browser names no file: it sends edits, and
downloads what a run made by the run's number.
"""

from __future__ import annotations

import importlib.util
import json
import os
import secrets
import threading
from collections.abc import Awaitable, Callable, MutableMapping
from importlib import resources
from typing import Any

from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.requests import ClientDisconnect, Request
from starlette.responses import FileResponse, JSONResponse, PlainTextResponse, Response
from starlette.routing import Route

from get_data import DataError

from ..errors import UserError
from ..run import SEED_RANGE
from .workspace import EditError, Edits, Workspace, problem

__all__ = ["make_app", "MAX_BODY", "MAX_JOBS", "SAFE_METHODS"]

#: The largest request body taken, in bytes (a record's edits are a few kB;
#: a long condition may be more).
MAX_BODY = 1 << 20
#: Jobs that may run at once; a run beyond is answered "busy" (503).
MAX_JOBS = 2
#: Methods that change nothing; every other one must come from the page's own origin.
SAFE_METHODS = ("GET", "HEAD")

_STATIC = {
    "page.js": "text/javascript; charset=utf-8",
    "page.css": "text/css; charset=utf-8",
}

#: The page runs only what the server sends: no inline script, nothing from elsewhere.
_HEADERS = {
    "Content-Security-Policy": (
        "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
        "connect-src 'self'; font-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"
    ),
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
}

Scope = MutableMapping[str, Any]
Receive = Callable[[], Awaitable[MutableMapping[str, Any]]]
Send = Callable[[MutableMapping[str, Any]], Awaitable[None]]
ASGIApp = Callable[[Scope, Receive, Send], Awaitable[None]]


def _is_open(path: str) -> bool:
    """Whether ``path`` holds no data: the page's shell and the package's static files."""
    return path == "/" or path.startswith("/static/")


class _Guard:
    """Refuses a request for another host, a request of another origin, and
    a request for data without the token."""

    def __init__(self, app: ASGIApp, token: str, port: Callable[[], int]) -> None:
        self.app = app
        self.bearer = f"Bearer {token}".encode()
        self.port = port

    def _hosts(self) -> set[str]:
        port = self.port()
        return {f"127.0.0.1:{port}", f"localhost:{port}"}

    def _refusal(self, scope: Scope, headers: dict[str, str]) -> str | None:
        host = headers.get("host", "")
        if host not in self._hosts():
            return "this server answers only at 127.0.0.1\n"
        origin = headers.get("origin")
        # The page's own origin only: scheme, host and port as the browser opened them.
        if origin is not None and origin != f"http://{host}":
            return "a request from another page is refused\n"
        if origin is None and scope.get("method", "GET") not in SAFE_METHODS:
            return "a request that changes something must come from the page itself\n"
        path = scope.get("path", "/")
        if scope.get("method") == "OPTIONS" or not (_is_open(path) and scope.get("method") in SAFE_METHODS):
            given = headers.get("authorization", "").encode("latin-1")
            if not secrets.compare_digest(given, self.bearer):
                return "a valid token is needed: open the address that smote-job serve printed\n"
        return None

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        headers: dict[str, str] = {}
        for k, v in scope.get("headers", []):
            name = k.decode("latin-1").lower()
            # A header given twice is ambiguous: keep a mark that matches nothing.
            headers[name] = "\0" if name in headers else v.decode("latin-1")
        refusal = self._refusal(scope, headers)
        if refusal is not None:
            response: Response = PlainTextResponse(refusal, status_code=403)
            await response(scope, receive, _with_headers(send))
            return
        await self.app(scope, receive, _with_headers(send))


def _with_headers(send: Send) -> Send:
    async def send_with_headers(message: MutableMapping[str, Any]) -> None:
        if message["type"] == "http.response.start":
            names = {k.lower() for k, _ in message.get("headers", [])}
            extra = [(k.encode(), v.encode()) for k, v in _HEADERS.items() if k.lower().encode() not in names]
            message["headers"] = list(message.get("headers", [])) + extra
        await send(message)

    return send_with_headers


class _TooLarge(Exception):
    pass


class _Gone(Exception):
    """The client went away before its request's body was read."""


async def _json_body(request: Request) -> object:
    """The request's JSON body, at most :data:`MAX_BODY` bytes."""
    length = request.headers.get("content-length")
    if length is not None and (not length.isdigit() or int(length) > MAX_BODY):
        raise _TooLarge
    body = bytearray()
    try:
        async for chunk in request.stream():
            body += chunk
            if len(body) > MAX_BODY:
                raise _TooLarge
    except ClientDisconnect:
        # Nobody is left to answer, and nothing went wrong here: no word on the terminal.
        raise _Gone from None
    try:
        return json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise EditError("the request is not JSON") from None


def _refused(exc: BaseException) -> Response:
    if isinstance(exc, _Gone):
        return Response(status_code=400)  # never sent: the connection is closed
    if isinstance(exc, _TooLarge):
        return JSONResponse({"ok": False, "error": f"the request is larger than {MAX_BODY:,} bytes"}, 413)
    return JSONResponse(problem(exc), 400)


def _seed(value: object) -> int | None:
    if value is None or value == "":
        return None
    if isinstance(value, str) and value.strip().isdigit():
        value = int(value.strip())
    if isinstance(value, bool) or not isinstance(value, int) or value not in SEED_RANGE:
        raise EditError(f"the seed must be a whole number between 0 and {SEED_RANGE[-1]}")
    return value


def make_app(workspace: Workspace, token: str, port: Callable[[], int]) -> ASGIApp:
    """The app serving ``workspace``; ``port`` tells the port it listens on."""
    jobs = threading.BoundedSemaphore(MAX_JOBS)
    plotly = plotly_script()
    static = resources.files(__package__).joinpath("static")

    async def index(request: Request) -> Response:
        page = static.joinpath("index.html").read_text(encoding="utf-8")
        return Response(page, media_type="text/html; charset=utf-8")

    async def asset(request: Request) -> Response:
        name = request.path_params["name"]
        if name == "plotly.min.js":
            return FileResponse(plotly, media_type="text/javascript; charset=utf-8")
        if name not in _STATIC:
            return PlainTextResponse("not found\n", status_code=404)
        return Response(static.joinpath(name).read_bytes(), media_type=_STATIC[name])

    def _state() -> dict[str, Any]:
        train = workspace.record.get("Train_Data")
        train = train if isinstance(train, dict) else {}
        condition = workspace.record.get("conditon")
        return {
            "name": workspace.name,
            "source": workspace.shown_source,
            "source_note": workspace.source_note,
            "rows": workspace.rows(),
            "time": train.get("time"),
            "interval": train.get("interval"),
            "conditon": condition if isinstance(condition, str) else None,
            "seed_max": SEED_RANGE[-1],
        }

    async def state(request: Request) -> Response:
        return JSONResponse(await run_in_threadpool(_state))

    async def preview(request: Request) -> Response:
        try:
            body = await _json_body(request)
            edits = Edits.from_json(body)
            shown = body.get("shown", 0) if isinstance(body, dict) else 0
            shown = shown if isinstance(shown, int) and not isinstance(shown, bool) else 0
        except (_TooLarge, _Gone, EditError) as exc:
            return _refused(exc)
        return JSONResponse(await run_in_threadpool(workspace.preview, edits, shown))

    async def record(request: Request) -> Response:
        try:
            edits = Edits.from_json(await _json_body(request))
        except (_TooLarge, _Gone, EditError) as exc:
            return _refused(exc)
        edited, _ = workspace.edited(edits)
        text = json.dumps(workspace.downloadable(edited), indent=2, ensure_ascii=False) + "\n"
        return Response(text, media_type="application/json", headers=_attachment(workspace.name))

    async def run(request: Request) -> Response:
        try:
            body = await _json_body(request)
            edits = Edits.from_json(body)
            assert isinstance(body, dict)
            seed = _seed(body.get("seed"))
            fmt = body.get("format", "csv")
            if fmt not in ("csv", "parquet"):
                raise EditError("the table format must be csv or parquet")
        except (_TooLarge, _Gone, EditError) as exc:
            return _refused(exc)
        if not jobs.acquire(blocking=False):
            return JSONResponse({"ok": False, "error": f"busy: {MAX_JOBS} jobs are running, try again soon"}, 503)
        try:
            files = await run_in_threadpool(workspace.run, edits, seed, fmt)
        except (UserError, DataError, OSError) as exc:
            return JSONResponse(problem(exc), 200)
        finally:
            jobs.release()
        run_id = os.path.basename(files.folder)
        links = {"table": os.path.basename(files.table), "result": os.path.basename(files.result),
                 "record": os.path.basename(files.record)}
        if files.chart is not None:
            links["chart"] = os.path.basename(files.chart)
        return JSONResponse({"ok": True, "run": run_id, "seed": seed,
                             "files": {kind: f"/runs/{run_id}/{kind}" for kind in links}, "names": links})

    async def download(request: Request) -> Response:
        files = workspace.run_files(request.path_params["run"])
        kind = request.path_params["kind"]
        path = None if files is None else {
            "table": files.table, "result": files.result, "record": files.record, "chart": files.chart,
        }.get(kind)
        if path is None or not os.path.exists(path):
            return PlainTextResponse("no such file (runs beyond the last few are removed)\n", status_code=404)
        return FileResponse(path, headers=_attachment(os.path.basename(path)))

    routes = [
        Route("/", index),
        Route("/static/{name}", asset),
        Route("/api/state", state),
        Route("/api/preview", preview, methods=["POST"]),
        Route("/api/record", record, methods=["POST"]),
        Route("/api/run", run, methods=["POST"]),
        Route("/runs/{run}/{kind}", download),
    ]
    return _Guard(Starlette(routes=routes), token, port)


def plotly_script() -> str:
    """The path of plotly's bundled script (the plotly package ships it);
    raises ImportError without the package."""
    spec = importlib.util.find_spec("plotly")
    for folder in (spec.submodule_search_locations or []) if spec is not None else []:
        path = os.path.join(folder, "package_data", "plotly.min.js")
        if os.path.isfile(path):
            return path
    raise ImportError("plotly's bundled script is missing")


def _attachment(name: str) -> dict[str, str]:
    safe = "".join(c if c.isalnum() or c in "._-" else "_" for c in name) or "download"
    return {"Content-Disposition": f'attachment; filename="{safe}"'}
