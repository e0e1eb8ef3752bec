"""smote-job's progress on a terminal: percentages that rise, are rate-limited
and are cleared at the end.
"""

import re
import sys
import threading

import pyarrow as pa

import get_data
from conftest import Terminal
from helpers import EXAMPLES
from smote_cli import job
from smote_cli import run as run_module


def test_reading_progress_on_a_terminal_is_cleared_at_the_end(monkeypatch, tmp_path):
    monkeypatch.delenv(get_data.SOURCE_ENV, raising=False)
    lines = (EXAMPLES / "export.csv").read_text().splitlines()
    export = tmp_path / "export.csv"  # a few MB, read in several blocks
    export.write_text("\n".join(lines[:1] + [
        f"{2020 + k // 9}-{1 + k % 9:02d}{line[7:]}" for k in range(30) for line in lines[1:]
    ]) + "\n")
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    monkeypatch.setattr(run_module.Progress, "INTERVAL", 0.0)
    assert job.main([str(EXAMPLES / "job.json"), "--data", str(export), "--json"]) == 0
    shown = terminal.getvalue()
    percents = [int(p) for p in re.findall(r"reading and cleaning the data \((\d+)% read\)", shown)]
    # How many shares the read shows depends on how fast it goes (the watch
    # below shows each share it sees); they rise and end at 100.
    assert percents and percents == sorted(percents) and percents[-1] == 100
    assert shown.endswith("\r") and shown.rsplit("\r", 2)[1].strip() == ""  # the line is cleared


def test_progress_percentages_are_rate_limited_and_stop_once_cleared():
    now = [0.0]
    terminal = Terminal()
    progress = run_module.Progress(terminal, clock=lambda: now[0])
    show = progress.percent("reading")
    for t, share in ((0.0, 1), (0.05, 2), (0.2, 3), (0.21, 100)):
        now[0] = t
        show(share)
    assert re.findall(r"\((\d+)% read\)", terminal.getvalue()) == ["1", "3", "100"]
    progress.done()
    cleared = terminal.getvalue()
    assert cleared.endswith("\r" + " " * len("smote-job: reading (100% read)") + "\r")
    show(100)
    assert terminal.getvalue() == cleared


def test_the_read_shows_each_share_of_the_file_it_has_reached(tmp_path):
    """The CSV reader's watch reports the file offset pyarrow has reached as a
    rising percentage, and 100 once the read ends; moved by hand here, each
    share is waited for (no timing)."""
    from get_data.csv_reading import _watched

    path = tmp_path / "body.csv"
    path.write_bytes(b"x" * 1000)
    seen, changed = [], threading.Condition()

    def progress(share):
        with changed:
            seen.append(share)
            changed.notify_all()

    native = pa.OSFile(str(path))
    try:
        with _watched(native, 1000, progress):
            for offset in (0, 100, 500, 990):
                native.seek(offset)
                with changed:
                    assert changed.wait_for(lambda o=offset: seen and seen[-1] == o // 10, timeout=60), seen
    finally:
        native.close()
    assert seen == [0.0, 10.0, 50.0, 99.0, 100.0]
