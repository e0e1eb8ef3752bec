"""smote-job under a terminating signal: one line, the signal's exit status and
no partial output, in whatever step it lands; an ignored hang-up stays
ignored.
"""

import io
import os
import signal
import time

import pytest

from helpers import EXAMPLES, JobProcess, fifo_only
from smote_cli import writers


def slow_write_then_signal(signum):
    def write(file, *args):
        file.write(b"partial,")
        os.kill(os.getpid(), signum)
        time.sleep(5)  # the handler raises long before
        raise AssertionError("the signal did not stop the writing")

    return write


terminating = [s for s in ("SIGTERM", "SIGHUP") if hasattr(signal, s)]


@pytest.mark.parametrize("name", terminating)
def test_a_terminating_signal_while_writing_leaves_nothing(smote_job, tmp_path, monkeypatch, name):
    pytest.importorskip("matplotlib")
    signum = getattr(signal, name)
    out, plot = tmp_path / "balanced.csv", tmp_path / "cells.svg"
    out.write_text("old\n")
    monkeypatch.setattr(writers, "write_plot", slow_write_then_signal(signum))
    done = smote_job(EXAMPLES / "job.json", "--out", out, "--plot", plot)
    assert done.returncode == 128 + signum
    assert done.stderr == f"smote-job: terminated by {name}\n" and done.stdout == ""
    assert sorted(os.listdir(tmp_path)) == ["balanced.csv"] and out.read_text() == "old\n"
    assert signal.getsignal(signum) is signal.SIG_DFL


@pytest.mark.skipif(not hasattr(signal, "SIGHUP"), reason="needs SIGHUP")
def test_an_ignored_hangup_stays_ignored(smote_job, tmp_path, monkeypatch, reference_csv):
    out = tmp_path / "balanced.csv"
    write_csv = writers.write_csv

    def write(file, *args):
        os.kill(os.getpid(), signal.SIGHUP)
        write_csv(file, *args)

    monkeypatch.setattr(writers, "write_csv", write)
    previous = signal.signal(signal.SIGHUP, signal.SIG_IGN)  # as nohup leaves it
    try:
        done = smote_job(EXAMPLES / "job.json", "--seed", 3, "--out", out)
        assert signal.getsignal(signal.SIGHUP) is signal.SIG_IGN
    finally:
        signal.signal(signal.SIGHUP, previous)
    assert done.returncode == 0, done.stderr
    assert out.read_bytes() == reference_csv


@pytest.mark.slow
@fifo_only
def test_sigterm_to_the_process_while_it_writes(tmp_path):
    pytest.importorskip("matplotlib")
    fifo = tmp_path / "cells.svg"
    os.mkfifo(fifo)  # never opened for reading: the job waits there, its temporary file written
    with JobProcess(EXAMPLES / "job.json", "--out", tmp_path / "balanced.csv", "--plot", fifo) as child:
        child.wait_until(lambda: any(n.endswith(".tmp") for n in os.listdir(tmp_path)))
        child.signal(signal.SIGTERM)
        _, out, err = child.finish()
    assert child.returncode == 128 + signal.SIGTERM, err
    assert err == "smote-job: terminated by SIGTERM\n" and out == ""
    assert os.listdir(tmp_path) == ["cells.svg"]


def test_a_signal_while_the_temporary_file_is_made_leaves_nothing(tmp_path, monkeypatch):
    # The signal lands after the temporary file exists but before its name is
    # handed back: the moment a process watching the folder first sees it.
    from smote_cli import outputs
    from smote_cli.errors import Terminated

    def terminated(*a, **k):
        raise Terminated(signal.SIGTERM)

    out = tmp_path / "b.csv"
    out.write_text("old\n")  # a replaced file: its mode is copied onto the temporary file
    monkeypatch.setattr(outputs.os, "chmod", terminated)
    with pytest.raises(Terminated):
        outputs.write_all([(outputs.target("--out", str(out)), lambda f: f.write(b"x"))], io.StringIO())
    assert os.listdir(tmp_path) == ["b.csv"] and out.read_text() == "old\n"


# Runs smote-job with a pause at the start of one step (reading or balancing):
# it creates the file MARK there, then waits until the file GO exists.
PAUSING = """
import os, signal, sys, time
import cellgrid, get_data, smote
from smote_cli import job
step, mark, go, ignore_hup, *args = sys.argv[1:]
def pausing(real):
    def call(*a, **k):
        open(mark, "x").close()
        deadline = time.monotonic() + 60
        while not os.path.exists(go) and time.monotonic() < deadline:
            time.sleep(0.01)
        return real(*a, **k)
    return call
if step == "reading":
    get_data.Plan.read = pausing(get_data.Plan.read)
else:  # the engine's call, or smote() where the engine declines (this job's cell of 12 rows)
    cellgrid.engine.grow = pausing(cellgrid.engine.grow)
    smote.smote = pausing(smote.smote)
if ignore_hup == "1":
    signal.signal(signal.SIGHUP, signal.SIG_IGN)  # as nohup leaves it
sys.exit(job.main(args))
"""


@pytest.mark.slow
@pytest.mark.skipif(not hasattr(signal, "SIGHUP"), reason="needs SIGTERM and SIGHUP")
@pytest.mark.parametrize("step, name, ignored", [("reading", "SIGTERM", False), ("balancing", "SIGTERM", False),
                                                 ("reading", "SIGHUP", False), ("balancing", "SIGHUP", True)])
def test_a_terminating_signal_in_any_step_ends_the_job_with_one_line(tmp_path, reference_csv, step, name, ignored):
    signum = getattr(signal, name)
    mark, go, out = tmp_path / "mark", tmp_path / "go", tmp_path / "out" / "balanced.csv"
    out.parent.mkdir()
    with JobProcess(EXAMPLES / "job.json", "--seed", 3, "--out", out,
                    command=("-c", PAUSING, step, mark, go, int(ignored))) as child:
        child.wait_until(mark.exists, every=0.01)
        child.signal(signum)
        if ignored:
            time.sleep(0.2)
            assert child.poll() is None
            go.touch()
        _, out_text, err = child.finish()
    if ignored:
        assert child.returncode == 0, err
        assert out.read_bytes() == reference_csv
    else:
        assert child.returncode == 128 + signum, err
        assert err == f"smote-job: terminated by {name}\n" and out_text == ""
        assert os.listdir(out.parent) == []
