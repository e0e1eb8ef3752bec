"""smote-job out of memory: wherever an allocation or a thread fails, one line
and status 2, and no file left.
"""

import os

import numpy as np
import pytest

import cellgrid
import get_data
from helpers import EXAMPLES, assert_one_line_status_2


def _too_large(*args, **kwargs):
    return np.empty(2**58, dtype=np.uint8)  # numpy's own MemoryError, with what it could not have


def _no_thread(*args, **kwargs):
    raise RuntimeError("can't start new thread")


def _engine_out_of_memory(*args, **kwargs):
    raise MemoryError


@pytest.mark.parametrize("step, fails, message", [
    ("cell_numbers", _too_large, "smote-job: out of memory (Unable to allocate 256. PiB for an array with shape"),
    ("real_rows", _too_large, "smote-job: out of memory (Unable to allocate 256. PiB for an array with shape"),
    ("grow", _engine_out_of_memory, "smote-job: out of memory"),  # the built-in job grows on the engine
    ("plan", _no_thread, "smote-job: out of memory (can't start new thread)\n"),
], ids=["numpy", "the balanced table", "the engine", "a thread"])
def test_running_out_of_memory_anywhere_in_a_job_is_one_line(smote_job, tmp_path, monkeypatch, step, fails, message):
    where = {"cell_numbers": cellgrid, "real_rows": cellgrid, "grow": cellgrid.engine}.get(step, get_data)
    monkeypatch.setattr(where, step, fails)
    record = [] if step == "grow" else [EXAMPLES / "job.json"]
    done = smote_job(*record, "--out", tmp_path / "out.csv")
    assert_one_line_status_2(done, message)
    assert os.listdir(tmp_path) == []
