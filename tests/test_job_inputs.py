"""What smote-job reads: only regular files, records with misspelled keys,
exports in other CSV layouts, exports with no rows, and names that are not
UTF-8.
"""

import contextlib
import json
import os
import sys
import threading
import time

import pytest

from conftest import relaid
from helpers import (
    EXAMPLES,
    assert_one_line_status_2,
    fifo_only,
    shipped_job,
)


def unblock_later(path, seconds=20):
    """Open the FIFO ``path`` for writing after a while, so that a run that
    wrongly reads it fails instead of waiting for ever."""
    def release():
        time.sleep(seconds)
        with contextlib.suppress(OSError):
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            os.write(fd, b"x" * 70000)
            os.close(fd)

    threading.Thread(target=release, daemon=True).start()


@fifo_only
@pytest.mark.parametrize("which", ["record", "--data", "record's source", "record's source by a symlink"])
def test_an_input_that_is_not_a_regular_file_is_refused(smote_job, tmp_path, which):
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    unblock_later(fifo)
    info = shipped_job()
    if which.startswith("record's source"):
        info["Train_Data"]["source"] = "pipe"
        if which.endswith("symlink"):
            (tmp_path / "link.csv").symlink_to(fifo)
            info["Train_Data"]["source"] = "link.csv"
    (tmp_path / "job.json").write_text(json.dumps(info))
    args = {"record": ["pipe"], "--data": ["job.json", "--data", "pipe"]}.get(which, ["job.json"])
    done = smote_job(*args, "--out", "out.csv", cwd=tmp_path)
    what = {"record": "the job record", "--data": "the data export (--data)"}.get(which, "the data export")
    assert_one_line_status_2(done, f"not a regular file; {what} must be a regular file")
    assert "out.csv" not in os.listdir(tmp_path)


def test_a_directory_as_the_record_is_refused(smote_job, tmp_path):
    done = smote_job(tmp_path)
    assert_one_line_status_2(done, f"{tmp_path}: a directory; the job record must be a regular file")


def test_misspelled_keys_and_a_missing_source_are_warned_about(smote_job, tmp_path):
    info = shipped_job()
    info["Train_Data"]["Source"] = info["Train_Data"].pop("source")
    info["condition"] = info.pop("conditon")
    info["smote_config"][0]["LAY_TABLE_INDEX"] = 0  # a key of the table the entry came from: not warned about
    (tmp_path / "job.json").write_text(json.dumps(info))
    done = smote_job("job.json", "--json", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines() == [
        "smote-job: warning: job.json: unknown key 'condition' is not read (did you mean 'conditon'?)",
        "smote-job: warning: job.json: unknown key 'Train_Data.Source' is not read (did you mean 'Train_Data.source'?)",
        "smote-job: warning: job.json names no Train_Data.source, and neither --data nor $GET_DATA_SOURCE names "
        "a file: the job runs on the built-in example plant",
    ]
    quiet = smote_job("job.json", "--json", "--data", EXAMPLES / "export.csv", cwd=tmp_path)
    assert quiet.returncode == 0 and "names no Train_Data.source" not in quiet.stderr


@pytest.mark.parametrize(
    "layout, record, args, failure",
    [
        (("|", ","), {"csv_delimiter": "|", "decimal": ","}, [], None),
        (("|", ","), {}, ["--delimiter", "|", "--decimal", ","], None),
        (("|", ","), {"csv_delimiter": ";", "decimal": "."}, ["--delimiter", "|", "--decimal", ","], None),
        (("\t", "."), {}, ["--delimiter", "tab"], None),
        ((";", ","), {}, [], None),
        ((";", ","), {"decimal": "."}, [], "line 2, column 'QX_D2_20DAS05A:LAC20CE101.PNT': not a number: '538,17'"),
        ((";", ","), {}, ["--decimal", "."], "not a number: '538,17'"),
        ((",", "."), {}, ["--delimiter", ":"], "argument --delimiter: must be ',', ';', '|' or a tab"),
    ],
    ids=["record", "command-line", "command-line-over-record", "tab", "told", "record-over-told",
         "command-line-over-told", "bad-delimiter"],
)
def test_csv_layout_from_the_file_the_record_and_the_command_line(
    smote_job, tmp_path, layout, record, args, failure
):
    info = shipped_job()
    info["Train_Data"].update(source="export.csv", **record)
    (tmp_path / "job.json").write_text(json.dumps(info))
    relaid(tmp_path / "export.csv", *layout)
    done = smote_job("job.json", "--json", *args, cwd=tmp_path)
    if failure is not None:
        assert_one_line_status_2(done, failure)
        return
    assert done.returncode == 0, done.stderr
    expected = smote_job(EXAMPLES / "job.json", "--json")
    assert json.loads(done.stdout) == json.loads(expected.stdout)


@pytest.mark.parametrize("json_mode", [False, True], ids=["table", "json"])
def test_an_export_with_no_rows_is_one_line(smote_job, tmp_path, json_mode):
    export = tmp_path / "empty.csv"
    export.write_text((EXAMPLES / "export.csv").read_text().splitlines()[0] + "\n")
    info = shipped_job()
    info["Train_Data"]["source"] = str(export)
    (tmp_path / "job.json").write_text(json.dumps(info))
    done = smote_job(tmp_path / "job.json", *(["--json"] if json_mode else []))
    assert_one_line_status_2(done, f"no rows are left after cleaning the data of {export}")


@pytest.mark.skipif(sys.platform in ("win32", "darwin"), reason="file names there are Unicode")
def test_a_record_whose_name_is_not_utf8_is_shown_escaped(smote_job, tmp_path):
    good = tmp_path / os.fsdecode(b"unit\xff.json")
    good.write_text(json.dumps(shipped_job()))
    done = smote_job(good, "--plot", tmp_path / "cells.svg")
    assert done.returncode == 0, done.stderr
    assert f"job:  {tmp_path}/unit\\xff.json\n" in done.stdout
    broken = tmp_path / os.fsdecode(b"broken\xfe.json")
    broken.write_text("{")
    done = smote_job(broken)
    assert_one_line_status_2(done, f"{tmp_path}/broken\\xfe.json: not valid JSON")
