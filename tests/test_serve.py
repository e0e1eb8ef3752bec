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
    #: What the server printed on stdout (all of it once stopped).
    printed: list[str]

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
    lines = []
    while url is None and time.monotonic() < deadline:
        line = process.stdout.readline()
        if not line:
            break
        lines.append(line)
        m = re.search(r"open (http://127\.0\.0\.1:(\d+)/#token=(\S+))", line)
        if m:
            url, port, token = m.group(1), int(m.group(2)), m.group(3)
    if url is None:
        process.kill()
        _, err = process.communicate()
        pytest.fail(f"the server did not start: {err}")
    return Server(process, url, port, token, temp, lines)


def stop_server(server: Server, signum: int = signal.SIGINT) -> tuple[int, str]:
    server.process.send_signal(signum)
    try:
        out, err = server.process.communicate(timeout=30)
        server.printed.append(out)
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
def browser(server: Server, downloads: Path, tmp_path_factory: pytest.TempPathFactory) -> Iterator[Any]:
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1500,1500",
                     "--disable-gpu", "--no-first-run", "--disable-extensions"):
        options.add_argument(argument)
    options.add_experimental_option("prefs", {"download.default_directory": str(downloads),
                                              "download.prompt_for_download": False})
    # The browser is no part of what a sanitized run checks: it gets no preloaded sanitizer.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
    # Chromium leaves folders of its own in its temporary folder: one the tests remove.
    env["TMPDIR"] = str(tmp_path_factory.mktemp("chromium-tmp"))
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
    """The cell table's rows as the command prints them: cell, value range, before, after."""
    return driver.execute_script(
        "return [...document.querySelectorAll('#cells tbody tr')]"
        ".map(tr => [...tr.cells].slice(0, 4).map(td => td.textContent))"
    )


def page_counts(driver: Any) -> list[list[str]]:
    return driver.execute_script(
        "return [...document.querySelectorAll('#counts tr')].map(tr => [...tr.cells].map(td => td.textContent))"
    )


def chart_bars(driver: Any) -> list[list[int]]:
    """The bars before, after (cells left alone included) and outside the range."""
    traces = driver.execute_script(
        "return document.getElementById('cells-chart').data.map(t => [t.name, Array.from(t.y)])")
    bars = dict(traces)
    after = [a if a is not None else b for a, b in zip(bars["after"], bars["left alone (under 10 rows)"], strict=True)]
    return [bars["before"], [0 if a is None else a for a in after], bars["outside the range: kept, not balanced"]]


def reset(driver: Any, server: Server) -> None:
    # The page took the token from the address into the tab's storage, and a
    # reload keeps it (opening the address again would be a move within the page).
    driver.get(server.base + "/")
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


def auth(server: Server, **extra: str) -> dict[str, str]:
    """The headers of the page's own requests."""
    return {"Authorization": f"Bearer {server.token}", "Origin": server.base, **extra}


def set_grid(driver: Any, rows: dict[int, dict[str, str | bool]]) -> str:
    """Set the points table's rows (bins, low, high, checked) and wait for the preview."""
    state = "ready"
    for row, values in rows.items():
        for kind, value in values.items():
            element = row_input(driver, row, kind)
            if kind == "checked":
                if element.is_selected() != value:
                    before = previews(driver)
                    element.click()
                    state = wait_ready(driver, before)
            else:
                state = type_into(driver, element, str(value))
    return state


@needs_chromium
def test_the_legend_has_the_colours_of_the_bars(browser: Any, server: Server) -> None:
    reset(browser, server)
    # Cell 1, [470, 480), holds 5 rows: it is left alone.
    assert set_grid(browser, {0: {"low": "470", "bins": "11"}}) == "ready"
    assert page_cells(browser)[0][0] == "1" and page_cells(browser)[0][2] == page_cells(browser)[0][3] == "5"
    swatches, bars = browser.execute_script("""
        const chart = document.getElementById('cells-chart');
        const swatches = {};
        chart.querySelectorAll('.legend .traces').forEach(t => {
          swatches[t.querySelector('.legendtext').textContent] = t.querySelector('.legendpoints path').style.fill;
        });
        const bars = [...chart.querySelectorAll('.barlayer .trace')].map(
          t => [...new Set([...t.querySelectorAll('.point path')].map(p => p.style.fill))]);
        return [swatches, bars];
    """)
    names = [name for name, _ in browser.execute_script(
        "return document.getElementById('cells-chart').data.map(t => [t.name, 0])")]
    # The bars of each trace have one colour, its swatch's (the hatched "outside" bar is a pattern).
    for name, fills in list(zip(names, bars, strict=True))[:3]:
        assert fills == [swatches[name]], name
    assert swatches["after"] != swatches["left alone (under 10 rows)"]


@needs_chromium
def test_a_grid_of_80_cells_names_its_cells(browser: Any, server: Server, artifacts: Path) -> None:
    reset(browser, server)
    assert set_grid(browser, {0: {"bins": "16"}, 1: {"checked": True, "bins": "5"}}) == "ready"
    ticks = browser.execute_script(
        "return [...document.querySelectorAll('#cells-chart .xtick text')].map(t => t.textContent)")
    assert len(ticks) >= 20 and all(t.isdigit() and 1 <= int(t) <= 80 for t in ticks)
    # Every occupied cell of the table is in the chart, at its number.
    before, _, _ = chart_bars(browser)
    assert len(before) == 80
    assert [before[int(c[0]) - 1] for c in page_cells(browser)] == [int(c[2]) for c in page_cells(browser)]
    browser.find_element(By.ID, "cells-chart").screenshot(str(artifacts / "serve-chart-80-cells.png"))


@needs_chromium
def test_at_1400_pixels_each_cell_is_one_line(browser: Any, server: Server, artifacts: Path) -> None:
    size = browser.get_window_size()
    browser.set_window_size(1400, 1000)
    try:
        reset(browser, server)
        assert set_grid(browser, {1: {"checked": True, "bins": "3"}}) == "ready"
        heights = browser.execute_script("""
            return [...document.querySelectorAll('#cells tbody tr')].map(tr => [tr.cells[1].getClientRects().length,
              tr.cells[1].offsetHeight, tr.cells[0].offsetHeight]);
        """)
        line = browser.execute_script(
            "return parseFloat(getComputedStyle(document.querySelector('#cells td')).lineHeight)")
        assert heights and all(h <= 1.6 * line for _, h, _ in heights), heights
        wide = browser.execute_script("return document.documentElement.scrollWidth <= window.innerWidth")
        assert wide  # the page does not scroll sideways for it
        growth = browser.execute_script(
            "return [...document.querySelectorAll('#cells tbody td.growth')].map(td => td.textContent)")
        cells = page_cells(browser)
        assert [float(g.rstrip("×")) for g in growth] == [
            pytest.approx(int(a) / int(b), abs=0.051) for _, _, b, a in cells]
        browser.save_screenshot(str(artifacts / "serve-page-1400.png"))
    finally:
        browser.set_window_size(size["width"], size["height"])


def test_every_request_for_data_needs_the_token(server: Server) -> None:
    body = json.dumps({"smote_config": [], "time": None, "interval": None, "conditon": None}).encode()
    for path, data in (("/api/state", None), ("/api/preview", body), ("/api/record", body), ("/api/run", body),
                       ("/runs/x/table", None)):
        origin = {"Origin": server.base}
        assert request(server.base + path, data, origin)[0] == 403
        assert request(server.base + path, data, {**origin, "Authorization": "Bearer wrong"})[0] == 403
        assert request(server.base + path, data, {**origin, "Authorization": server.token})[0] == 403
        assert request(f"{server.base}{path}?token={server.token}", data, origin)[0] == 403
        # The old cookie is no credential.
        cookie = {**origin, "Cookie": f"smote_serve_token_{server.port}={server.token}"}
        assert request(server.base + path, data, cookie)[0] == 403
    # Another host name pointed at this address is refused, token or not.
    assert request(server.base + "/api/state", None, auth(server, Host=f"evil.example:{server.port}"))[0] == 403
    assert request(server.base + "/api/state", None, auth(server))[0] == 200
    # The shell and the static files hold no data: they need no token, and set no cookie.
    for path in ("/", "/static/page.js", "/static/plotly.min.js"):
        with urllib.request.urlopen(server.base + path, timeout=30) as answer:
            assert answer.status == 200 and answer.headers["Set-Cookie"] is None
    with urllib.request.urlopen(server.base + "/", timeout=30) as answer:
        shell = answer.read().decode()
    assert "export.csv" not in shell and "QX_D2" not in shell and server.token not in shell


def test_requests_are_bounded_and_checked(server: Server) -> None:
    good = auth(server, **{"Content-Type": "application/json"})
    # Refused by its announced length, before any of it is read.
    with socket.create_connection(("127.0.0.1", server.port), timeout=30) as s:
        s.sendall(f"POST /api/preview HTTP/1.1\r\nHost: 127.0.0.1:{server.port}\r\n"
                  f"Authorization: {good['Authorization']}\r\nOrigin: {server.base}\r\n"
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


def runs_made(server: Server) -> list[Path]:
    """The run folders the server made so far (in its own temporary folder)."""
    return sorted(server.temp.glob("smote-serve-*/*"))


_EDITS = {"smote_config": [], "time": None, "interval": None, "conditon": None}


@pytest.mark.parametrize(
    "origin",
    ["http://evil.example", "http://127.0.0.1:{other}", "http://localhost:{port}", "null", "", None],
    ids=["another site", "another port", "another name", "null", "empty", "none"],
)
def test_a_request_that_changes_something_needs_the_pages_origin(server: Server, origin: str | None) -> None:
    before = runs_made(server)
    headers = {"Authorization": f"Bearer {server.token}", "Content-Type": "text/plain"}
    if origin is not None:
        headers["Origin"] = origin.format(other=server.port + 1, port=server.port)
    body = json.dumps({**_EDITS, "seed": 1}).encode()
    for path in ("/api/run", "/api/preview", "/api/record"):
        status, answer = request(server.base + path, body, headers)
        assert status == 403 and b"ok" not in answer
    assert runs_made(server) == before
    # The token alone does not open a read to another origin either.
    if origin:
        assert request(server.base + "/api/state", None, headers)[0] == 403


def test_no_cross_origin_preflight_is_answered(server: Server) -> None:
    for origin in (server.base, "http://evil.example"):
        req = urllib.request.Request(server.base + "/api/run", method="OPTIONS", headers={
            "Origin": origin, "Access-Control-Request-Method": "POST",
            "Access-Control-Request-Headers": "authorization,content-type"})
        try:
            with urllib.request.urlopen(req, timeout=30) as answer:
                status, names = answer.status, {k.lower() for k in answer.headers}
        except urllib.error.HTTPError as error:
            with error:  # it holds the connection
                status, names = error.code, {k.lower() for k in error.headers}
        assert status == 403
        assert not {n for n in names if n.startswith("access-control-")}


# A server on another port of 127.0.0.1, as any local program may run one:
# it logs the headers of each request it gets and serves one page.
_OTHER_SERVER = """
import http.server, json, sys
page, log = sys.argv[1], sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(log, "a") as f:
            f.write(json.dumps({"path": self.path, "headers": dict(self.headers)}) + "\\n")
        body = open(page, "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""

_ATTACKS = """
const [target, done] = [arguments[0], arguments[arguments.length - 1]];
const body = JSON.stringify({smote_config: [], time: null, interval: null, conditon: null, seed: 3});
const found = {};
async function attempt(name, path, options) {
  try { const r = await fetch(target + path, options); found[name] = r.type === "opaque" ? "opaque" : r.status; }
  catch (e) { found[name] = "refused"; }
}
(async () => {
  await attempt("simple", "/api/run", {method: "POST", mode: "no-cors", credentials: "include",
                                       headers: {"Content-Type": "text/plain"}, body: body});
  await attempt("header", "/api/run", {method: "POST", mode: "cors", credentials: "include",
                                       headers: {"Content-Type": "application/json", "Authorization": "Bearer x"},
                                       body: body});
  await attempt("read", "/api/state", {credentials: "include"});
  found.storage = sessionStorage.length;
  done(found);
})();
"""


@pytest.fixture
def other_server(tmp_path: Path) -> Iterator[tuple[str, Path]]:
    (tmp_path / "page.html").write_text("<!doctype html><title>another local page</title><p>hello</p>")
    log = tmp_path / "requests.jsonl"
    process = subprocess.Popen([sys.executable, "-c", _OTHER_SERVER, str(tmp_path / "page.html"), str(log)],
                               stdout=subprocess.PIPE, text=True)
    try:
        assert process.stdout is not None
        port = int(process.stdout.readline())
        yield f"http://127.0.0.1:{port}", log
    finally:
        process.kill()
        process.communicate(timeout=30)  # closes its pipe too


@needs_chromium
def test_another_local_page_gets_no_credential_and_runs_nothing(
    browser: Any, server: Server, other_server: tuple[str, Path]
) -> None:
    other, log = other_server
    browser.get("about:blank")
    browser.get(server.url)  # the printed address, as the user opens it
    wait_ready(browser, 0)
    assert "token" not in browser.current_url  # it leaves the address bar and the history
    before = runs_made(server)
    browser.get(other + "/")
    found = browser.execute_async_script(_ATTACKS, server.base)
    assert found["simple"] == "opaque"  # sent, as a simple request is, but refused:
    assert runs_made(server) == before
    assert found["header"] == "refused"  # no preflight allows the header
    assert found["read"] == "refused"
    assert found["storage"] == 0  # the token's storage belongs to the page's own origin
    # No credential of the page reached the other port's server.
    seen = [json.loads(line) for line in log.read_text().splitlines()]
    assert seen and all(server.token not in json.dumps(r) for r in seen)
    assert not [r for r in seen if {k.lower() for k in r["headers"]} & {"cookie", "authorization"}]
    # The page itself still works after the visit.
    reset(browser, server)
    assert browser.find_element(By.ID, "job-name").text == "job.json"


def test_a_client_gone_mid_body_leaves_no_traceback(tmp_path: Path) -> None:
    running = start_server(EXAMPLES / "job.json", tmp_path / "tmp")
    try:
        for path in ("/api/preview", "/api/run", "/api/record"):
            with socket.create_connection(("127.0.0.1", running.port), timeout=30) as s:
                s.sendall(f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{running.port}\r\n"
                          f"Authorization: Bearer {running.token}\r\nOrigin: {running.base}\r\n"
                          "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"smote".encode())
        # It goes on serving.
        status, _ = request(running.base + "/api/state", None, auth(running))
        assert status == 200
    finally:
        status, err = stop_server(running)
    assert (status, err) == (0, "smote-job serve: stopped\n")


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


@pytest.fixture(scope="module")
def pg_plant() -> Iterator[Any]:
    """A throw-away PostgreSQL cluster holding the example plant in the table ``plant``."""
    import pg_cluster

    pytest.importorskip("adbc_driver_postgresql")
    pg_cluster.skip_unless_available()
    with pg_cluster.cluster() as cluster:
        done = smote_job("--example-data", cluster.uri(table="plant"))
        assert done.returncode == 0, done.stderr
        yield cluster


def test_a_database_password_is_never_shown_nor_saved(pg_plant: Any, tmp_path: Path) -> None:
    import get_data
    import pg_cluster

    secrets_ = {pg_cluster.PASSWORD, "Pa55word"}
    uri = pg_plant.uri(table="plant")
    saved = f"postgresql://{pg_cluster.USER}@127.0.0.1:{pg_plant.port}/postgres?table=plant"
    (tmp_path / "job.json").write_text(get_data.EXAMPLE_RECORD_TEXT)
    running = start_server(tmp_path / "job.json", tmp_path / "tmp", "--data", uri)
    seen: list[str] = []
    try:
        status, body = request(running.base + "/api/state", None, auth(running))
        state = json.loads(body)
        assert status == 200
        assert state["source"] == f"postgresql://{pg_cluster.USER}:***@127.0.0.1:{pg_plant.port}/postgres?table=plant"
        assert "PGPASSWORD" in state["source_note"]
        edits = json.dumps({"smote_config": state["rows"], "time": state["time"], "interval": state["interval"],
                            "conditon": state["conditon"], "seed": 5}).encode()
        json_headers = auth(running, **{"Content-Type": "application/json"})
        status, record = request(running.base + "/api/record", edits, json_headers)
        assert status == 200 and json.loads(record)["Train_Data"]["source"] == saved
        status, answer = request(running.base + "/api/run", edits, json_headers)
        ran = json.loads(answer)
        assert status == 200 and ran["ok"], ran
        files = {kind: request(running.base + path, None, auth(running))[1] for kind, path in ran["files"].items()}
        assert json.loads(files["record"])["Train_Data"]["source"] == saved
        (run_dir,) = runs_made(running)
        seen = [body.decode(), record.decode(), answer.decode(), files["record"].decode(), files["result"].decode(),
                *(p.read_text(errors="replace") for p in run_dir.iterdir() if p.suffix == ".json")]
    finally:
        _, err = stop_server(running)
    assert running.printed[0] == f"smote-job serve: job.json on {state['source']}\n"
    printed_lines = [err, *running.printed]
    assert not [text for text in seen + printed_lines for secret in secrets_ if secret in text]
    # The saved record runs to the same table once the user gives the password as libpq takes it.
    (tmp_path / "saved.json").write_bytes(files["record"])
    again = tmp_path / "again.csv"
    env = {**os.environ, "PGPASSWORD": pg_cluster.PASSWORD}
    done = subprocess.run([sys.executable, "-m", "smote_cli.job", str(tmp_path / "saved.json"), "--seed", "5",
                           "--out", str(again)], cwd=ROOT, capture_output=True, text=True, timeout=300, env=env)
    assert done.returncode == 0, done.stderr
    assert again.read_bytes() == files["table"]


# --------------------------------------------- the workspace, without a browser

hypothesis = pytest.importorskip("hypothesis")
import numpy as np  # noqa: E402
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
    headers = {"Host": "127.0.0.1:9", "Authorization": "Bearer tok", "Origin": "http://127.0.0.1:9",
               "Content-Type": "application/json"}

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


@pytest.mark.parametrize(
    ("source", "shown", "saved"),
    [
        ("postgresql://ops:pa%40ss@127.0.0.1:5432/db?table=t", "postgresql://ops:***@127.0.0.1:5432/db?table=t",
         "postgresql://ops@127.0.0.1:5432/db?table=t"),
        ("postgres://ops@db.plant/hist?table=t&password=pa55&sslmode=require",
         "postgres://ops@db.plant/hist?table=t&password=***&sslmode=require",
         "postgres://ops@db.plant/hist?table=t&sslmode=require"),
        ("postgresql://ops@/hist?host=/run/pg&table=t", "postgresql://ops@/hist?host=/run/pg&table=t",
         "postgresql://ops@/hist?host=/run/pg&table=t"),
        ("sqlite:////srv/plant.db?table=t", "sqlite:////srv/plant.db?table=t", "sqlite:////srv/plant.db?table=t"),
        ("/srv/exports/plant.csv", "/srv/exports/plant.csv", "/srv/exports/plant.csv"),
    ],
    ids=["password", "password key", "socket", "sqlite", "file"],
)
def test_a_source_is_shown_masked_and_saved_without_its_password(
    workspace: Workspace, monkeypatch: pytest.MonkeyPatch, source: str, shown: str, saved: str
) -> None:
    monkeypatch.setattr(workspace, "source", source)
    assert workspace.shown_source == shown  # the URI's slashes intact
    edited, _ = workspace.edited(Edits.from_json({"smote_config": [], "time": None, "interval": None,
                                                  "conditon": None}))
    assert workspace.downloadable(edited)["Train_Data"]["source"] == saved
    assert (workspace.source_note is None) == (saved == source)


def test_a_zoned_jobs_readings_are_drawn_in_its_zone(tmp_path: Path) -> None:
    record = json.loads((EXAMPLES / "job.json").read_text())
    record["Train_Data"].update(source=str(EXAMPLES / "export.csv"), timezone="Europe/Berlin")
    (tmp_path / "job.json").write_text(json.dumps(record))
    ws = Workspace(str(tmp_path / "job.json"))
    try:
        series = _preview(ws)["series"]
    finally:
        ws.close()
    assert series["timezone"] == "Europe/Berlin"
    # Every reading the time rule kept falls inside the shaded ranges, as written in the record.
    ranges = [(np.datetime64(a), np.datetime64(b)) for a, b in series["ranges"]]
    times = [np.datetime64(t) for t in series["time"]]
    assert times[0] == ranges[0][0]
    assert all(any(a <= t <= b for a, b in ranges) for t in times)


def test_the_autumn_hour_is_drawn_at_its_wall_clock_times() -> None:
    from smote_cli.serve.workspace import _wall_clock

    instants = np.array(["2024-10-27T00:30", "2024-10-27T01:00", "2024-10-27T01:30", "2024-08-04T22:00"],
                        dtype="datetime64[ms]")
    wall = _wall_clock(instants, "Europe/Berlin")
    assert np.datetime_as_string(wall, unit="m").tolist() == [
        "2024-10-27T02:30", "2024-10-27T02:00", "2024-10-27T02:30", "2024-08-05T00:00"]


def _preview(ws: Workspace, **grid: Any) -> dict[str, Any]:
    """The preview of the record as it stands, its first row's bins, low and high set by ``grid``."""
    train = ws.record["Train_Data"]
    rows = ws.rows()
    rows[0].update(grid)
    return ws.preview(Edits.from_json({"smote_config": rows, "time": train["time"], "interval": train["interval"],
                                       "conditon": ws.record["conditon"]}))


def test_the_missing_share_is_that_of_the_rows_the_missing_rule_judged(tmp_path: Path) -> None:
    lines = (EXAMPLES / "export.csv").read_text().splitlines()
    header = lines[0].split(",")
    j = header.index("QX_D2_20MCS07A:LAB22CP101.PNT")
    first, last = np.datetime64("2020-03-05T06:00"), np.datetime64("2020-03-05T09:00")
    blanked = 0
    for i, line in enumerate(lines[1:], 1):
        fields = line.split(",")
        if first <= np.datetime64(fields[0].replace(" ", "T")) < last:
            fields[j] = ""
            lines[i] = ",".join(fields)
            blanked += 1
    (tmp_path / "export.csv").write_text("\n".join(lines) + "\n")
    record = json.loads((EXAMPLES / "job.json").read_text())
    record["Train_Data"]["source"] = "export.csv"
    (tmp_path / "job.json").write_text(json.dumps(record))
    ws = Workspace(str(tmp_path / "job.json"))
    try:
        answer = _preview(ws)
    finally:
        ws.close()
    counts = dict(answer["counts"])
    assert blanked and counts["dropped by missing"] > 0
    shares = {p["pointId"]: p["missing"] for p in answer["points"]}
    # The rows the missing rule judged, as --report counts them; only this point misses readings.
    judged = counts["rows read"] - counts["dropped by time"] - counts["merged into intervals"]
    assert shares["QX_D2_20MCS07A:LAB22CP101.PNT"] == pytest.approx(counts["dropped by missing"] / judged)
    assert [share for point, share in shares.items() if point != "QX_D2_20MCS07A:LAB22CP101.PNT"] == [0.0] * 4


@pytest.mark.parametrize(
    ("grid", "note"),
    [
        ({}, "cell 9 grows 13.7× (12 → 164 rows), more than 10×"),
        ({"number": "3"}, None),
    ],
    ids=["one cell", "none"],
)
def test_a_cell_grown_past_the_factor_gets_a_note(workspace: Workspace, grid: dict[str, str], note: str | None) -> None:
    answer = _preview(workspace, **grid)
    cells = answer["cells"]
    grown = [c for c, b, a in zip(cells["cell"], cells["before"], cells["after"], strict=True)
             if a > cells["growth_warning"] * b]
    notes = [n for n in answer["notes"] if "more than 10×" in n]
    assert (notes != []) == (grown != [])
    if note is not None:
        assert len(notes) == 1 and note in notes[0]


def test_several_grown_cells_are_one_note_the_most_grown_first() -> None:
    from smote_cli.serve.workspace import _growth_notes

    notes = _growth_notes([1, 2, 3, 4, 5, 6], [14, 12, 500, 20, 11, 3], [3024, 3024, 3024, 3024, 3024, 3])
    assert notes == ["4 cells grow more than 10×, most of their rows synthetic, made from few real ones: "
                     "cell 5: 11 → 3,024 rows (274.9×), cell 2: 12 → 3,024 rows (252.0×), "
                     "cell 1: 14 → 3,024 rows (216.0×) and 1 more"]


@pytest.mark.parametrize("missing", ["uvicorn", "plotly"])
def test_without_the_extra_the_hint_names_it_as_a_clone_installs_it(missing: str) -> None:
    # The package cannot be found, as in an environment without the extra.
    blocked = (
        "import sys, importlib.abc\n"
        "class Block(importlib.abc.MetaPathFinder):\n"
        f"    def find_spec(self, name, path=None, target=None):\n"
        f"        if name.split('.')[0] == {missing!r}: raise ImportError(name)\n"
        "sys.meta_path.insert(0, Block())\n"
        "from smote_cli import job\n"
        "sys.exit(job.main(['serve', 'examples/job.json', '--port', '0']))\n"
    )
    done = subprocess.run([sys.executable, "-c", blocked], cwd=ROOT, capture_output=True, text=True, timeout=120)
    assert done.returncode == 2
    assert done.stderr == 'smote-job serve: needs the serve extra: pip install ".[serve]" in a clone of smote\n'
