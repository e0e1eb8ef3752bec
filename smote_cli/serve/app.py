"""The web face of a :class:`~smote_cli.serve.workspace.Workspace`: a Starlette app.

Every request must carry the server's token: in the address that the command
printed (``?token=...``), after which a cookie holds it, as notebook servers
do. The Host header must name this machine's loopback address (a page of
another site that a name was pointed here at cannot talk to the server).
Request bodies are bounded, and so are the jobs running at once. The browser
names no file: it sends edits, and downloads what a run made by the run's
number.
"""

from __future__ import annotations

import importlib.util
import json
import os
import secrets
import threading
from collections.abc import Awaitable, Callable, MutableMapping
from http.cookies import SimpleCookie
from importlib import resources
from typing import Any
from urllib.parse import parse_qs

from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.requests import Request
from starlette.responses import FileResponse, JSONResponse, PlainTextResponse, RedirectResponse, Response
from starlette.routing import Route

from get_data import DataError

from ..errors import UserError
from ..run import SEED_RANGE
from .workspace import EditError, Edits, Workspace, problem

__all__ = ["make_app", "MAX_BODY", "MAX_JOBS", "TOKEN_COOKIE"]

#: The largest request body taken, in bytes (a record's edits are a few kB;
#: a long condition may be more).
MAX_BODY = 1 << 20
#: Jobs that may run at once; a run beyond is answered "busy" (503).
MAX_JOBS = 2

#: The cookie holding the token, per port (a browser's cookies do not tell ports apart).
TOKEN_COOKIE = "smote_serve_token_{port}"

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


class _Guard:
    """Refuses any request without the token or for another host; sets the
    cookie from a token in the address and sends the browser on without it."""

    def __init__(self, app: ASGIApp, token: str, port: Callable[[], int]) -> None:
        self.app = app
        self.token = token
        self.port = port

    def _hosts(self) -> set[str]:
        port = self.port()
        return {f"127.0.0.1:{port}", f"localhost:{port}"}

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        headers = {k.decode("latin-1").lower(): v.decode("latin-1") for k, v in scope.get("headers", [])}
        cookie_name = TOKEN_COOKIE.format(port=self.port())
        if headers.get("host", "") not in self._hosts():
            response: Response = PlainTextResponse("this server answers only at 127.0.0.1\n", status_code=403)
            await response(scope, receive, send)
            return
        given = parse_qs(scope.get("query_string", b"").decode("latin-1")).get("token", [""])[0]
        cookies = SimpleCookie()
        try:
            cookies.load(headers.get("cookie", ""))
        except Exception:  # a malformed Cookie header is no token
            cookies = SimpleCookie()
        kept = cookies[cookie_name].value if cookie_name in cookies else ""
        if given and secrets.compare_digest(given.encode(), self.token.encode()):
            path = scope.get("path", "/")
            # Only a path of this server ("//host" would send the browser elsewhere).
            path = path if path.startswith("/") and not path.startswith("//") else "/"
            response = RedirectResponse(path, status_code=303)
            response.set_cookie(cookie_name, self.token, httponly=True, samesite="strict", path="/")
            await response(scope, receive, send)
            return
        if not (kept and secrets.compare_digest(kept.encode(), self.token.encode())):
            response = PlainTextResponse(
                "a valid token is needed: open the address that smote-job serve printed\n", status_code=403
            )
            await response(scope, receive, send)
            return

        async def send_with_headers(message: MutableMapping[str, Any]) -> None:
            if message["type"] == "http.response.start":
                names = {k.lower() for k, _ in message.get("headers", [])}
                extra = [(k.encode(), v.encode()) for k, v in _HEADERS.items() if k.lower().encode() not in names]
                message["headers"] = list(message.get("headers", [])) + extra
            await send(message)

        await self.app(scope, receive, send_with_headers)


class _TooLarge(Exception):
    pass


async def _json_body(request: Request) -> object:
    """The request's JSON body, at most :data:`MAX_BODY` bytes."""
    length = request.headers.get("content-length")
    if length is not None and (not length.isdigit() or int(length) > MAX_BODY):
        raise _TooLarge
    body = bytearray()
    async for chunk in request.stream():
        body += chunk
        if len(body) > MAX_BODY:
            raise _TooLarge
    try:
        return json.loads(body.decode("utf-8"))
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise EditError("the request is not JSON") from None


def _refused(exc: BaseException) -> JSONResponse:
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
        except (_TooLarge, EditError) as exc:
            return _refused(exc)
        return JSONResponse(await run_in_threadpool(workspace.preview, edits, shown))

    async def record(request: Request) -> Response:
        try:
            edits = Edits.from_json(await _json_body(request))
        except (_TooLarge, EditError) as exc:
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
        except (_TooLarge, EditError) as exc:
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
    raises UserError without the package."""
    spec = importlib.util.find_spec("plotly")
    for folder in (spec.submodule_search_locations or []) if spec is not None else []:
        path = os.path.join(folder, "package_data", "plotly.min.js")
        if os.path.isfile(path):
            return path
    raise UserError("smote-job serve needs the serve extra (plotly is missing): pip install 'smote[serve]'")


def _attachment(name: str) -> dict[str, str]:
    safe = "".join(c if c.isalnum() or c in "._-" else "_" for c in name) or "download"
    return {"Content-Disposition": f'attachment; filename="{safe}"'}
