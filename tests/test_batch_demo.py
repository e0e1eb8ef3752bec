"""The batch demo of README.md, run as written on a copy of examples/."""

import os
import re
import shlex
import shutil
import sys
from pathlib import Path

import pytest

from helpers import run_smote_job

pytest.importorskip("distributed")

pytestmark = pytest.mark.slow  # a batch on a local cluster, as a child process

ROOT = Path(__file__).resolve().parent.parent
# Where the README's run found the export: the clone it ran in.
EXPORT_PATH = re.compile(r"\S*/examples/units/\.\./export\.csv")
TIME = re.compile(r"^\d+\.\d s$")


def readme_demo():
    """The command and its output in the first console block of "Many jobs"."""
    section = (ROOT / "README.md").read_text().split("\n## Many jobs\n", 1)[1]
    block = section.split("```console\n", 1)[1].split("\n```", 1)[0]
    command, *output = block.splitlines()
    assert command.startswith("$ smote-job ")
    return shlex.split(command[2:])[1:], output


def shape(lines):
    """The lines as fields (columns are two or more blanks apart), with the
    times and the export's folder masked."""
    rows = []
    for line in lines:
        fields = re.split(r"\s{2,}", EXPORT_PATH.sub("EXPORT", line).strip())
        rows.append(["TIME" if TIME.match(f) else f for f in fields])
    return rows


def test_the_readme_batch_demo_runs_as_written(tmp_path):
    args, output = readme_demo()
    shutil.copytree(ROOT / "examples", tmp_path / "examples")
    imports = os.pathsep.join(p for p in sys.path if p)  # it imports what this process does
    done = run_smote_job(*args, cwd=tmp_path, env={"PYTHONPATH": imports})
    assert done.returncode == 2, done.stderr  # unit4 fails, as shown
    # The summary on stdout, then the failure on stderr (after whatever Dask
    # may warn there, such as its dashboard's port being taken).
    assert shape(done.stdout.splitlines()) == shape(output[:-1])
    assert done.stderr.splitlines()[-1] == output[-1]
    assert sorted(os.listdir(tmp_path / "balanced")) == [
        f"unit{i}.{kind}" for i in (1, 2, 3) for kind in ("balanced.csv", "report.json", "result.json")]
