"""``smote-job serve``: the page in real headless Chromium, against the server
started as a real process, and the server's own rules (token, host, body
size, stopping on a signal).

The browser is Debian's ``chromium`` driven through its ``chromedriver``
(``.ci/run`` installs both). A screenshot of the page goes to the folder
``$SMOTE_TEST_ARTIFACTS`` (default: a pytest temporary folder).
"""

from __future__ import annotations

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from collections.abc import Iterator
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import pytest

pytest.importorskip("starlette")
pytest.importorskip("uvicorn")
webdriver = pytest.importorskip("selenium.webdriver")

from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

from helpers import Done, run_smote_job  # noqa: E402

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
# One worker runs them all: one server and one browser, not one per worker.
# Each test starts the server or the command as a child process.
pytestmark = [pytest.mark.xdist_group("serve"), pytest.mark.slow]

needs_chromium = pytest.mark.skipif(
    not (os.path.exists(CHROMIUM) and os.path.exists(CHROMEDRIVER)),
    reason="needs Debian's chromium and chromium-driver (.ci/run installs them)",
)


# ------------------------------------------------------------------ helpers


def smote_job(*args: str, cwd: Path = ROOT) -> Done:
    """smote-job as a child process, from the checkout unless told otherwise."""
    return run_smote_job(*args, cwd=cwd)


_CELL = re.compile(r"^\s*(\d+)  (\S.*?)\s{2,}(\d+)\s+(\d+)$")
_COUNT = re.compile(r"^(\S.*?)\s{2,}(\d+)$")


def printed(stdout: str) -> tuple[list[list[str]], list[list[str]]]:
    """The cell rows and the counts that ``smote-job`` printed, as texts."""
    cells, counts = [], []
    lines = stdout.splitlines()
    end = next(i for i, line in enumerate(lines) if "all cells" in line)
    for line in lines[:end]:
        m = _CELL.match(line)
        if m:
            cells.append(list(m.groups()))
    for line in lines[end + 1:]:
        m = _COUNT.match(line)
        if m:
            counts.append(list(m.groups()))
    return cells, counts


@dataclass
class Server:
    process: subprocess.Popen[str]
    url: str
    port: int
    token: str
    temp: Path

    @property
    def base(self) -> str:
        return f"http://127.0.0.1:{self.port}"


def start_server(record: Path, temp: Path, *extra: str) -> Server:
    temp.mkdir(parents=True, exist_ok=True)
    env = {**os.environ, "TMPDIR": str(temp)}
    process = subprocess.Popen(
        [sys.executable, "-m", "smote_cli.job", "serve", str(record), "--port", "0", *extra],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=ROOT,
    )
    assert process.stdout is not None
    deadline = time.monotonic() + 60
    url = None
    while url is None and time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        m = re.search(r"open (http://127\.0\.0\.1:(\d+)/\?token=(\S+))", line)
        if m:
            url, port, token = m.group(1), int(m.group(2)), m.group(3)
    if url is None:
        process.kill()
        _, err = process.communicate()
        pytest.fail(f"the server did not start: {err}")
    return Server(process, url, port, token, temp)


def stop_server(server: Server, signum: int = signal.SIGINT) -> tuple[int, str]:
    server.process.send_signal(signum)
    try:
        _, err = server.process.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        server.process.kill()
        server.process.communicate()
        pytest.fail("the server did not stop on the signal")
    # No process left behind under that PID.
    with pytest.raises(ProcessLookupError):
        os.kill(server.process.pid, 0)
    return server.process.returncode, err


def request(url: str, data: bytes | None = None, headers: dict[str, str] | None = None) -> tuple[int, bytes]:
    req = urllib.request.Request(url, data=data, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as error:
        with error:  # it holds the connection
            return error.code, error.read()


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args: Any, **kwargs: Any) -> None:
        return None


# ----------------------------------------------------------------- fixtures


@pytest.fixture(scope="module")
def server(tmp_path_factory: pytest.TempPathFactory) -> Iterator[Server]:
    running = start_server(EXAMPLES / "job.json", tmp_path_factory.mktemp("serve-tmp"))
    yield running
    status, err = stop_server(running)
    assert (status, err) == (0, "smote-job serve: stopped\n")
    assert list(running.temp.iterdir()) == []  # the runs' files are removed


@pytest.fixture(scope="module")
def downloads(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return tmp_path_factory.mktemp("downloads")


@pytest.fixture(scope="module")
def artifacts(tmp_path_factory: pytest.TempPathFactory) -> Path:
    where = os.environ.get("SMOTE_TEST_ARTIFACTS")
    if where:
        Path(where).mkdir(parents=True, exist_ok=True)
        return Path(where)
    return tmp_path_factory.mktemp("artifacts")


@pytest.fixture(scope="module")
def browser(server: Server, downloads: Path) -> Iterator[Any]:
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1500,1500",
                     "--disable-gpu", "--no-first-run", "--disable-extensions"):
        options.add_argument(argument)
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    # The browser is no part of what a sanitized run checks: it gets no preloaded sanitizer.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=env), options=options)
    driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    try:
        driver.get(server.url)
        wait_ready(driver, 0)
        yield driver
    finally:
        driver.quit()


def wait_ready(driver: Any, after: int, timeout: float = 30) -> str:
    """Wait for a preview newer than number ``after``; returns the page's state."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        previews = int(driver.execute_script("return document.body.dataset.previews") or 0)
        page_state = driver.execute_script("return document.body.dataset.state")
        if previews > after and page_state in ("ready", "error"):
            return str(page_state)
        time.sleep(0.05)
    pytest.fail("the page did not show a preview")


def previews(driver: Any) -> int:
    return int(driver.execute_script("return document.body.dataset.previews"))


def type_into(driver: Any, element: Any, text: str) -> str:
    """Replace the text of ``element`` and wait for the preview it causes."""
    before = previews(driver)
    driver.execute_script(
        "arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input'));", element, text
    )
    return wait_ready(driver, before)


def row_input(driver: Any, row: int, kind: str) -> Any:
    return driver.find_element(By.CSS_SELECTOR, f'#points tr[data-row="{row}"] .{kind}')


def page_cells(driver: Any) -> list[list[str]]:
    return driver.execute_script(
        "return [...document.querySelectorAll('#cells tbody tr')].map(tr => [...tr.cells].map(td => td.textContent))"
    )


def page_counts(driver: Any) -> list[list[str]]:
    return driver.execute_script(
        "return [...document.querySelectorAll('#counts tr')].map(tr => [...tr.cells].map(td => td.textContent))"
    )


def chart_bars(driver: Any) -> list[list[int]]:
    return driver.execute_script("return document.getElementById('cells-chart').data.map(t => Array.from(t.y))")


def reset(driver: Any, server: Server) -> None:
    driver.get(server.url)
    wait_ready(driver, 0)


def wait_file(folder: Path, name: str, timeout: float = 60) -> Path:
    path = folder / name
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if path.exists() and not list(folder.glob("*.crdownload")):
            return path
        time.sleep(0.1)
    pytest.fail(f"{name} was not downloaded (found {sorted(p.name for p in folder.iterdir())})")


# -------------------------------------------------------------------- tests


@needs_chromium
def test_page_shows_what_the_command_prints(browser: Any, server: Server, artifacts: Path) -> None:
    cells, counts = printed(smote_job("examples/job.json").stdout)
    assert browser.find_element(By.ID, "job-name").text == "job.json"
    assert page_cells(browser) == cells
    assert page_counts(browser) == counts
    before, after, outside = chart_bars(browser)
    shown = [int(c[0]) for c in cells]
    assert [before[c - 1] for c in shown] == [int(c[2]) for c in cells]
    assert [after[c - 1] for c in shown] == [int(c[3]) for c in cells]
    assert outside == [int(dict(counts)["outside the range"])]
    # The points table is filled from smote_config: the check box is LAY_CHECKED.
    assert row_input(browser, 0, "checked").is_selected() and not row_input(browser, 1, "checked").is_selected()
    assert row_input(browser, 0, "bins").get_attribute("value") == "14"
    assert browser.get_log("browser") == []  # no script error, nothing refused by the page's policy
    browser.save_screenshot(str(artifacts / "serve-page.png"))


@needs_chromium
@pytest.mark.parametrize(
    ("edits", "same_as"),
    [
        ([(0, "bins", "7")], "examples/units/unit2.json"),
        ([(1, "checked", None), (1, "bins", "3")], "examples/units/unit3.json"),
    ],
    ids=["fewer bins", "a second gridded point"],
)
def test_grid_edits_update_chart_and_counts(
    browser: Any, server: Server, edits: list[tuple[int, str, str | None]], same_as: str
) -> None:
    reset(browser, server)
    for row, kind, value in edits:
        element = row_input(browser, row, kind)
        if value is None:
            before = previews(browser)
            element.click()
            wait_ready(browser, before)
        else:
            assert type_into(browser, element, value) == "ready"
    cells, counts = printed(smote_job(same_as).stdout)
    assert page_cells(browser) == cells
    assert page_counts(browser) == counts
    before, after, _ = chart_bars(browser)
    assert sorted(b for b in before if b) == sorted(int(c[2]) for c in cells)
    assert sorted(a for a in after if a) == sorted(int(c[3]) for c in cells)


@needs_chromium
@pytest.mark.parametrize(
    ("field", "text", "key", "value"),
    [
        ("interval", "60000", "interval", 60000),
        ("time", "2020-03-05 00:00:00,2020-03-06 23:59:59", "time", "2020-03-05 00:00:00,2020-03-06 23:59:59"),
        ("condition", "[QX_D2_20MCS12A:MCS01FU101.PNT]>300", "conditon", "[QX_D2_20MCS12A:MCS01FU101.PNT]>300"),
    ],
)
def test_cleaning_edits_clean_again(
    browser: Any, server: Server, tmp_path: Path, field: str, text: str, key: str, value: Any
) -> None:
    reset(browser, server)
    assert type_into(browser, browser.find_element(By.ID, field), text) == "ready"
    record = json.loads((EXAMPLES / "job.json").read_text())
    record["Train_Data"]["source"] = str(EXAMPLES / "export.csv")
    (record if key == "conditon" else record["Train_Data"])[key] = value
    (tmp_path / "edited.json").write_text(json.dumps(record))
    cells, counts = printed(smote_job(str(tmp_path / "edited.json")).stdout)
    assert counts != printed(smote_job("examples/job.json").stdout)[1]  # the edit changes what is cleaned
    assert page_cells(browser) == cells
    assert page_counts(browser) == counts


@needs_chromium
@pytest.mark.parametrize(
    ("where", "value", "shown_in", "message"),
    [
        ((0, "low"), "abc", '.row-message[data-row="0"]', "smote_config[0].min: must be a number: 'abc'"),
        ((0, "high"), "400", '.row-message[data-row="0"]', "smote_config[0]: min is above max: '440 > 400'"),
        ((0, "bins"), "0", '.row-message[data-row="0"]', "smote_config[0].number: must be at least 1: '0'"),
        ("time", "2020-03-05 00:00:00,2020-03-04 00:00:00", '.field-message[data-field="Train_Data.time"]',
         "Train_Data.time: a range must not end before it starts: '2020-03-05 00:00:00,2020-03-04 00:00:00'"),
        ("interval", "five", '.field-message[data-field="Train_Data.interval"]',
         "Train_Data.interval: must be a whole number of milliseconds: 'five'"),
        ("condition", "[QX_D2_20DAS05A:LAC20CE101.PNT] >", '.field-message[data-field="conditon"]', "conditon: "),
        ((0, "low"), "590", "#message", "no row of the cleaned data has QX_D2_20DAS05A:LAC20CE101.PNT in [590, 600]"),
    ],
    ids=["not a number", "low above high", "no bins", "range backwards", "interval", "condition", "empty range"],
)
def test_bad_values_get_an_inline_message(
    browser: Any, server: Server, where: Any, value: str, shown_in: str, message: str
) -> None:
    reset(browser, server)
    if isinstance(where, tuple):
        element = row_input(browser, *where)
    else:
        element = browser.find_element(By.ID, where)
    page_state = type_into(browser, element, value)
    if where == (0, "low") and value == "590":
        # min above max is the record's error; an empty range is the command's.
        type_into(browser, row_input(browser, 0, "high"), "600")
        page_state = "error"
    assert page_state == "error"
    shown = browser.find_element(By.CSS_SELECTOR, shown_in).text
    assert shown.startswith(message)
    assert "Traceback" not in browser.page_source
    assert "invalid" in (element.get_attribute("class") or "") or shown_in == "#message"


@needs_chromium
@pytest.mark.parametrize("fmt", ["csv", "parquet"])
def test_run_downloads_what_the_command_writes(
    browser: Any, server: Server, downloads: Path, tmp_path: Path, fmt: str
) -> None:
    reset(browser, server)
    for old in downloads.iterdir():
        old.unlink()
    type_into(browser, row_input(browser, 0, "bins"), "7")
    browser.find_element(By.ID, "seed").send_keys("7")
    browser.find_element(By.CSS_SELECTOR, f'#format option[value="{fmt}"]').click()
    browser.find_element(By.ID, "run").click()
    deadline = time.monotonic() + 60
    while not browser.find_elements(By.ID, "download-table"):
        assert time.monotonic() < deadline, browser.find_element(By.ID, "run-message").text
        time.sleep(0.1)
    for kind in ("table", "result", "record", "chart"):
        browser.find_element(By.ID, f"download-{kind}").click()
    table = wait_file(downloads, f"job.balanced.{fmt}")
    result = wait_file(downloads, "job.result.json")
    record = wait_file(downloads, "job.json")
    wait_file(downloads, "job.chart.svg")

    out = tmp_path / f"cli.{fmt}"
    done = smote_job("examples/units/unit2.json", "--seed", "7", "--out", str(out), "--json")
    assert done.returncode == 0, done.stderr
    assert table.read_bytes() == out.read_bytes()
    assert json.loads(result.read_text()) == json.loads(done.stdout)
    # The downloaded record runs on its own, from anywhere, to the same table.
    again = tmp_path / f"again.{fmt}"
    done = smote_job(str(record), "--seed", "7", "--out", str(again), cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert again.read_bytes() == out.read_bytes()


@needs_chromium
def test_downloaded_record_keeps_the_untouched_fields(browser: Any, server: Server, downloads: Path) -> None:
    reset(browser, server)
    for old in downloads.iterdir():
        old.unlink()
    browser.find_element(By.ID, "download-record").click()
    record = json.loads(wait_file(downloads, "job.json").read_text())
    original = json.loads((EXAMPLES / "job.json").read_text())
    original["Train_Data"]["source"] = str(EXAMPLES / "export.csv")
    assert record == original


def test_every_request_needs_the_token(server: Server) -> None:
    cookie = f"smote_serve_token_{server.port}={server.token}"
    good = {"Cookie": cookie}
    body = json.dumps({"smote_config": [], "time": None, "interval": None, "conditon": None}).encode()
    for path, data in (("/", None), ("/api/state", None), ("/static/page.js", None), ("/api/preview", body),
                       ("/api/run", body), ("/runs/x/table", None)):
        assert request(server.base + path, data)[0] == 403
        assert request(server.base + path, data, {"Cookie": f"smote_serve_token_{server.port}=wrong"})[0] == 403
        assert request(f"{server.base}{path}?token=wrong", data)[0] == 403
    # Another host name pointed at this address is refused, token or not.
    assert request(server.base + "/api/state", None, {**good, "Host": f"evil.example:{server.port}"})[0] == 403
    assert request(server.base + "/api/state", None, good)[0] == 200
    # The token in the address sets the cookie and leaves the address.
    opener = urllib.request.build_opener(_NoRedirect)
    with pytest.raises(urllib.error.HTTPError) as answer:
        opener.open(server.url, timeout=30)
    assert answer.value.code == 303 and answer.value.headers["Location"] == "/"
    assert f"smote_serve_token_{server.port}={server.token}" in answer.value.headers["Set-Cookie"]
    assert "HttpOnly" in answer.value.headers["Set-Cookie"]
    answer.value.close()  # it holds the connection
    with pytest.raises(urllib.error.HTTPError) as answer:
        opener.open(f"{server.base}//elsewhere.example/?token={server.token}", timeout=30)
    assert answer.value.code == 303 and answer.value.headers["Location"] == "/"
    answer.value.close()


def test_requests_are_bounded_and_checked(server: Server) -> None:
    good = {"Cookie": f"smote_serve_token_{server.port}={server.token}", "Content-Type": "application/json"}
    # Refused by its announced length, before any of it is read.
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        s.sendall(f"POST /api/preview HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\nCookie: {good['Cookie']}\r\n"
                  f"Content-Type: application/json\r\nContent-Length: {(1 << 20) + 1}\r\n\r\n".encode())
        head = s.recv(65536).split(b"\r\n", 1)[0]
    assert head.startswith(b"HTTP/1.1 413 ")  # the phrase is Python's own, and 3.13 renamed it
    for body, message in (
        (b"{", "the request is not JSON"),
        (b'{"smote_config": 1}', "smote_config: must be an array of rows"),
        (b'{"smote_config": [{"pointId": "x"}]}', "smote_config[0]: must be an object of the keys"),
    ):
        status, answer = request(server.base + "/api/preview", body, good)
        assert status == 400 and json.loads(answer)["error"].startswith(message)
    # The browser cannot name a file: the source stays the record's, whatever the edits hold.
    edits = {"smote_config": [{"pointId": "QX_D2_20DAS05A:LAC20CE101.PNT", "min": "440", "max": "580",
                               "number": "14", "LAY_CHECKED": True}],
             "time": None, "interval": None, "conditon": None, "Train_Data": {"source": "/etc/passwd"},
             "source": "/etc/passwd"}
    status, answer = request(server.base + "/api/record", json.dumps(edits).encode(), good)
    assert status == 200 and json.loads(answer)["Train_Data"]["source"] == str(EXAMPLES / "export.csv")
    status, answer = request(server.base + "/api/run", json.dumps({**edits, "seed": -1}).encode(), good)
    assert status == 400 and "seed" in json.loads(answer)["error"]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_stops_cleanly_on_a_signal(tmp_path: Path, signum: int) -> None:
    running = start_server(EXAMPLES / "job.json", tmp_path / "tmp")
    assert request(running.base + "/api/state")[0] == 403  # it serves
    assert stop_server(running, signum) == (0, "smote-job serve: stopped\n")
    assert list(running.temp.iterdir()) == []


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["serve"], "the following arguments are required: RECORD.json"),
        (["serve", "missing.json"], "missing.json"),
        (["serve", "examples/job.json", "--port", "70000"], "argument --port: must be a whole number"),
        (["serve", "examples/job.json", "--data", "nowhere.csv"], "nowhere.csv"),
    ],
)
def test_bad_command_lines_are_one_line(args: list[str], message: str) -> None:
    done = smote_job(*args)
    assert done.returncode == 2
    assert done.stderr.startswith("smote-job serve: ") and message in done.stderr
    assert done.stderr.count("\n") == 1


def test_a_record_named_serve_runs_as_dot_slash_serve(tmp_path: Path) -> None:
    record = json.loads((EXAMPLES / "job.json").read_text())
    record["Train_Data"]["source"] = str(EXAMPLES / "export.csv")
    (tmp_path / "serve").write_text(json.dumps(record))
    done = smote_job("./serve", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert printed(done.stdout) == printed(smote_job("examples/job.json").stdout)


# --------------------------------------------- the workspace, without a browser

hypothesis = pytest.importorskip("hypothesis")
from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

from smote_cli.serve.workspace import Edits, Workspace  # noqa: E402

_values = st.one_of(
    st.none(), st.booleans(), st.integers(-(10**30), 10**30), st.floats(allow_nan=True),
    st.sampled_from(["", "7", "440", "580", "1e308", "-1e308", "null", "20.5", "abc", "0"]),
)


@pytest.fixture(scope="module")
def workspace() -> Iterator[Workspace]:
    ws = Workspace(str(EXAMPLES / "job.json"))
    yield ws
    ws.close()


@settings(max_examples=150, deadline=None)
@given(
    rows=st.lists(
        st.fixed_dictionaries({
            "pointId": st.sampled_from(["QX_D2_20DAS05A:LAC20CE101.PNT", "QX_D2_20MCS07A:LAB40CF101.PNT", "NOPE"]),
            "min": _values, "max": _values, "number": _values, "LAY_CHECKED": _values,
        }),
        max_size=4,
    ),
    time_text=st.one_of(st.none(), st.sampled_from(["", "2020-03-05 00:00:00,2020-03-06 00:00:00", "x", ";"])),
    interval=st.one_of(st.none(), st.integers(-5, 10**13), st.sampled_from(["60000", "1.5", "x"])),
)
def test_any_edit_previews_or_gets_a_one_line_message(
    workspace: Workspace, rows: list[dict[str, Any]], time_text: str | None, interval: Any
) -> None:
    body = {"smote_config": rows, "time": time_text, "interval": interval, "conditon": None}
    answer = workspace.preview(Edits.from_json(json.loads(json.dumps(body))))
    assert answer["ok"] in (True, False)
    if answer["ok"]:
        assert sum(answer["cells"]["before"]) == dict(answer["counts"])["inside the range"]
        json.dumps(answer, allow_nan=False)  # what the page gets is plain JSON
    else:
        assert answer["error"] and "\n" not in answer["error"]


async def _asgi(app: Any, method: str, path: str, body: bytes, headers: dict[str, str]) -> tuple[int, bytes]:
    """One request straight through the ASGI app."""
    sent: list[dict[str, Any]] = []
    pending = [{"type": "http.request", "body": body, "more_body": False}]

    async def receive() -> dict[str, Any]:
        return pending.pop(0) if pending else {"type": "http.disconnect"}

    async def send(message: dict[str, Any]) -> None:
        sent.append(message)

    scope = {"type": "http", "method": method, "path": path, "raw_path": path.encode(), "query_string": b"",
             "headers": [(k.lower().encode(), v.encode()) for k, v in headers.items()], "scheme": "http",
             "http_version": "1.1", "server": ("127.0.0.1", 9), "client": ("127.0.0.1", 1), "root_path": ""}
    await app(scope, receive, send)
    status = next(m["status"] for m in sent if m["type"] == "http.response.start")
    return status, b"".join(m.get("body", b"") for m in sent if m["type"] == "http.response.body")


def test_runs_beyond_the_bound_are_answered_busy(tmp_path: Path) -> None:
    import asyncio
    import threading

    from smote_cli.serve import app as serve_app
    from smote_cli.serve.workspace import RunFiles

    release = threading.Event()
    started = threading.Semaphore(0)

    class Waiting:
        """A workspace whose runs wait until released."""

        def run(self, edits: Edits, seed: int | None, fmt: str) -> RunFiles:
            started.release()
            release.wait(30)
            folder = tmp_path / f"run{seed}"
            return RunFiles(str(folder), str(folder / "r.json"), str(folder / "t.csv"), str(folder / "j.json"),
                            None, seed)

    app = serve_app.make_app(Waiting(), "tok", lambda: 9)  # type: ignore[arg-type]
    headers = {"Host": "127.0.0.1:9", "Cookie": "smote_serve_token_9=tok", "Content-Type": "application/json"}

    def body(seed: int) -> bytes:
        return json.dumps({"smote_config": [], "time": None, "interval": None, "conditon": None,
                           "seed": seed}).encode()

    async def scenario() -> list[tuple[int, bytes]]:
        running = [asyncio.create_task(_asgi(app, "POST", "/api/run", body(s), headers))
                   for s in range(serve_app.MAX_JOBS)]
        for _ in running:
            await asyncio.to_thread(started.acquire, True, 30)
        busy = await _asgi(app, "POST", "/api/run", body(99), headers)
        release.set()
        return [busy, *await asyncio.gather(*running)]

    busy, *done = asyncio.run(scenario())
    assert busy[0] == 503 and json.loads(busy[1])["error"].startswith("busy:")
    assert [status for status, _ in done] == [200] * serve_app.MAX_JOBS
    # Once they are done, a run is taken again.
    release.set()
    assert asyncio.run(_asgi(app, "POST", "/api/run", body(5), headers))[0] == 200


def test_a_record_with_a_bad_grid_opens_with_its_message(tmp_path: Path) -> None:
    record = json.loads((EXAMPLES / "job.json").read_text())
    record["Train_Data"]["source"] = str(EXAMPLES / "export.csv")
    record["smote_config"][0]["number"] = "0"
    (tmp_path / "job.json").write_text(json.dumps(record))
    ws = Workspace(str(tmp_path / "job.json"))
    try:
        train = ws.record["Train_Data"]
        edits = {"smote_config": ws.rows(), "time": train["time"], "interval": train["interval"],
                 "conditon": ws.record["conditon"]}
        answer = ws.preview(Edits.from_json(edits))
        assert answer == {"ok": False, "error": "smote_config[0].number: must be at least 1: '0'",
                          "field": "smote_config[0].number", "row": 0}
        edits["smote_config"][0]["number"] = "14"
        assert ws.preview(Edits.from_json(edits))["ok"]
    finally:
        ws.close()
