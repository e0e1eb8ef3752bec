"""Where smote-job writes: regular files replaced whole, FIFOs and standard
output written through, symlinks kept, file modes, and outputs refused
before anything is read.
"""

import errno
import io
import json
import os
import stat

import numpy as np
import pytest

import get_data
from conftest import drain
from get_data.csv_reading import CsvSource
from helpers import EXAMPLES, assert_one_line_status_2, fifo_only, read_csv, shipped_job
from smote_cli import writers


@fifo_only
@pytest.mark.parametrize("shape", ["fifo", "symlink to a fifo", "fifo named like a spreadsheet"])
def test_out_to_a_fifo_is_written_through(smote_job, tmp_path, reference_csv, shape):
    # Its name is not the user's choice of format: whatever it ends in, it gets CSV.
    fifo = tmp_path / ("pipe.xlsx" if "spreadsheet" in shape else "pipe")
    os.mkfifo(fifo)
    target = fifo
    if shape == "symlink to a fifo":
        target = tmp_path / "stdout"
        target.symlink_to(fifo)
    got = []
    reader = drain(fifo, got)
    done = smote_job(EXAMPLES / "job.json", "--seed", 3, "--out", target)
    reader.join(10)
    assert done.returncode == 0, done.stderr
    assert got == [reference_csv]
    assert stat.S_ISFIFO(os.stat(fifo).st_mode) and os.path.islink(target) == (shape == "symlink to a fifo")
    assert sorted(os.listdir(tmp_path)) == sorted({fifo.name, target.name})


def test_out_through_a_symlink_replaces_its_target_and_keeps_the_link(smote_job, tmp_path, reference_csv):
    real = tmp_path / "real.csv"
    real.write_text("old\n")
    link = tmp_path / "link.csv"
    link.symlink_to(real)
    done = smote_job(EXAMPLES / "job.json", "--seed", 3, "--out", link)
    assert done.returncode == 0, done.stderr
    assert os.path.islink(link) and real.read_bytes() == reference_csv
    assert sorted(os.listdir(tmp_path)) == ["link.csv", "real.csv"]


def test_dash_writes_to_standard_output_and_the_report_to_stderr(smote_job, tmp_path, reference_csv):
    done = smote_job(EXAMPLES / "job.json", "--seed", 3, "--out", "-", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.encode() == reference_csv
    assert done.stderr.startswith("job:  ") and "rows in the balanced table" in done.stderr
    assert os.listdir(tmp_path) == []
    done = smote_job("--example-data", "-", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("timestamp,") and done.stdout.count("\n") == 59311
    assert done.stderr == "wrote 59310 rows of 17 points to standard output\n"
    assert os.listdir(tmp_path) == []


@fifo_only
def test_example_data_and_plot_to_fifos(smote_job, tmp_path):
    pytest.importorskip("matplotlib")
    for args, name, start in [(["--example-data"], "plant.csv", b"timestamp,"),
                              ([EXAMPLES / "job.json", "--plot"], "cells.svg", b"<?xml")]:
        fifo = tmp_path / name
        os.mkfifo(fifo)
        got = []
        reader = drain(fifo, got)
        done = smote_job(*args, fifo)
        reader.join(10)
        assert done.returncode == 0, done.stderr
        assert got[0].startswith(start) and stat.S_ISFIFO(os.stat(fifo).st_mode)


posix_modes = pytest.mark.skipif(os.name != "posix", reason="POSIX file modes")


@posix_modes
@pytest.mark.parametrize("umask, existing, mode", [(0o022, None, 0o644), (0o077, None, 0o600),
                                                   (0o022, 0o640, 0o640), (0o077, 0o664, 0o664)])
def test_new_outputs_follow_the_umask_and_replaced_ones_keep_their_mode(smote_job, tmp_path, umask, existing, mode):
    outs = [tmp_path / "balanced.csv", tmp_path / "plant.csv"]
    for path in outs:
        if existing is not None:
            path.write_text("old\n")
            path.chmod(existing)
    old = os.umask(umask)
    try:
        assert smote_job(EXAMPLES / "job.json", "--out", outs[0]).returncode == 0
        assert smote_job("--example-data", outs[1]).returncode == 0
    finally:
        os.umask(old)
    assert [stat.S_IMODE(os.stat(p).st_mode) for p in outs] == [mode, mode]


@pytest.mark.parametrize(
    "layout, args, message",
    [
        ({"d.csv": "export"}, ["--data", "d.csv", "--out", "d.csv"], "--out d.csv: that is the data export (--data)"),
        ({"d.csv": "export"}, ["--data", "./sub/../d.csv", "--out", "d.csv"], "--out d.csv: that is the data export"),
        ({"d.csv": "export", "alias.csv": "link d.csv"}, ["--data", "d.csv", "--out", "alias.csv"],
         "--out alias.csv: that is the data export"),
        ({"d.csv": "export", "hard.csv": "hardlink d.csv"}, ["--data", "d.csv", "--out", "hard.csv"],
         "--out hard.csv: that is the data export"),
        ({"job.csv": "link job.json"}, ["--out", "job.csv"], "--out job.csv: that is the job record"),
        ({"job.svg": "link job.json"}, ["--plot", "job.svg"], "--plot job.svg: that is the job record"),
        ({"data/export.csv": "export"}, ["--out", "data/export.csv"], "--out data/export.csv: that is the data export"),
        ({"b.svg": "link a.csv"}, ["--out", "a.csv", "--plot", "b.svg"],
         "--out a.csv and --plot b.svg name the same file"),
        ({"sub/": None, "b.svg": "link a.csv"}, ["--out", "sub/../a.csv", "--plot", "b.svg"], "name the same file"),
        ({}, ["--out", "-", "--plot", "-"], "--out - and --plot - both write to standard output"),
    ],
    ids=["--data", "--data by another path", "symlink", "hard link", "record as --out", "record as --plot",
         "the record's source", "two outputs", "two outputs, one new by another path", "two on stdout"],
)
def test_an_output_naming_an_input_or_another_output_is_refused_before_reading(
        smote_job, tmp_path, monkeypatch, layout, args, message):
    pytest.importorskip("matplotlib")
    export = (EXAMPLES / "export.csv").read_bytes()
    for name, what in layout.items():
        path = tmp_path / name
        if name.endswith("/"):
            path.mkdir()
            continue
        path.parent.mkdir(exist_ok=True)
        if what == "export":
            path.write_bytes(export)
        elif what.startswith("link "):
            path.symlink_to(tmp_path / what.split()[1])
        else:
            os.link(tmp_path / what.split()[1], path)
    info = shipped_job()
    info["Train_Data"]["source"] = "data/export.csv"
    (tmp_path / "job.json").write_text(json.dumps(info))
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}

    def no_reading(*a, **k):
        raise AssertionError("the data was read")

    monkeypatch.setattr(CsvSource, "read", no_reading)
    done = smote_job("job.json", *args, cwd=tmp_path)
    assert_one_line_status_2(done, message)
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before


@pytest.mark.parametrize("args", [["job.json", "--out", "b.xlsx"], ["job.json", "--out", "balanced"],
                                  ["job.json", "--out", "b.csv.bak"], ["--example-data", "plant.xlsx"],
                                  ["--example-data", "plant"]])
def test_a_table_named_neither_csv_nor_parquet_is_refused_before_reading(smote_job, tmp_path, monkeypatch, args):
    (tmp_path / "job.json").write_text(json.dumps(shipped_job()))

    def no_reading(*a, **k):
        raise AssertionError("the data was read")

    monkeypatch.setattr(get_data.Plan, "read", no_reading)
    monkeypatch.setattr(get_data, "example_plant", no_reading)
    done = smote_job(*args, cwd=tmp_path)
    assert_one_line_status_2(
        done, f"smote-job: {args[-2]} {args[-1]}: a table is written as CSV (.csv) or Parquet (.parquet, .pq)")
    assert os.listdir(tmp_path) == ["job.json"]


@pytest.mark.parametrize("args", [["--out", "out.csv"], ["--example-data", "out.csv"]])
def test_a_full_disk_names_the_file(smote_job, tmp_path, monkeypatch, args):
    def full(file, *a):
        file.write("some," if isinstance(file, io.TextIOBase) else b"some,")
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(writers, "write_csv", full)
    monkeypatch.setattr(writers, "write_wide_csv", lambda f, plant: full(f))
    (tmp_path / "out.csv").write_text("old\n")
    done = smote_job(*([EXAMPLES / "job.json"] if args[0] == "--out" else []), *args, cwd=tmp_path)
    assert_one_line_status_2(done, f"smote-job: out.csv: {os.strerror(errno.ENOSPC)}")
    assert os.listdir(tmp_path) == ["out.csv"] and (tmp_path / "out.csv").read_text() == "old\n"


@pytest.mark.parametrize("name", ["balanced.parquet", "balanced.PQ", "pipe.parquet"])
def test_out_parquet_holds_the_balanced_table(smote_job, tmp_path, reference_csv, name):
    import pyarrow as pa
    import pyarrow.parquet as pq

    target = tmp_path / name
    got = []
    if name.startswith("pipe"):
        if not hasattr(os, "mkfifo"):
            pytest.skip("needs FIFOs")
        os.mkfifo(target)
        reader = drain(target, got)
    done = smote_job(EXAMPLES / "job.json", "--seed", 3, "--out", target)
    assert done.returncode == 0, done.stderr
    if got or name.startswith("pipe"):
        reader.join(10)
        table = pq.read_table(pa.BufferReader(got[0]))
    else:
        table = pq.read_table(target)
    points, expected = read_csv(io.StringIO(reference_csv.decode()))
    assert table.column_names == points
    np.testing.assert_array_equal(np.column_stack([c.to_numpy() for c in table.columns]), expected)
    assert sorted(os.listdir(tmp_path)) == [name]
