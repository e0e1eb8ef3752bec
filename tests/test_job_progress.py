"""smote-job's progress on a terminal: percentages that rise, are rate-limited
and are cleared at the end.
"""

import re
import sys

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
    assert len(percents) > 2 and percents == sorted(percents) and percents[-1] == 100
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
