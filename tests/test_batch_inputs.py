"""A batch under bad inputs and outputs: what it refuses before it starts,
which records it runs, how it shows their names, and what it leaves behind.

Refusals come before any cluster starts, and a batch of one record runs in
this process, so most tests here need no cluster; the test of a stopped
batch starts the command with a local cluster of its own.
"""

import json
import os
import signal
import sys

import pytest

from conftest import EXAMPLES
from helpers import JobProcess, assert_gone
from smote_cli import batch

pytestmark = pytest.mark.usefixtures("quiet_batch")


def record(where, name, source=None, change=None):
    """The shipped record, reading ``source`` (default: the shipped export), as ``where/name``."""
    info = json.loads((EXAMPLES / "job.json").read_text())
    info["Train_Data"]["source"] = str(source or EXAMPLES / "export.csv")
    if change:
        change(info)
    where.mkdir(parents=True, exist_ok=True)
    path = where / name
    path.write_text(json.dumps(info))
    return path


def strict_json(text):
    """JSON as the standard has it: NaN and Infinity are not numbers there."""
    def refuse(word):
        raise ValueError(f"not JSON: {word}")

    return json.loads(text, parse_constant=refuse)


def temps(*folders):
    return sorted(n for f in folders for n in os.listdir(f) if n.endswith(".tmp"))


# ------------------------------------------------------------ outputs onto inputs


@pytest.mark.parametrize("link, output", [
    ("symlink", "a.balanced.csv"),
    ("symlink", "a.result.json"),
    ("hard link", "a.balanced.csv"),
])
def test_an_output_that_is_another_records_export_is_refused_before_the_batch(tmp_path, smote_job, link, output):
    exports = tmp_path / "exports"
    exports.mkdir()
    export = exports / "b.csv"
    export.write_bytes((EXAMPLES / "export.csv").read_bytes())
    a = record(tmp_path / "records", "a.json")
    # b names its export relative to its own folder.
    b = record(tmp_path / "records", "b.json", source="../exports/b.csv")
    out = tmp_path / "out"
    out.mkdir()
    if link == "symlink":
        (out / output).symlink_to(export)
    else:
        os.link(export, out / output)
    before = export.read_bytes()
    status, stdout, err = smote_job(a, b, "--out-dir", out, "--workers", "1")
    assert status == 2 and stdout == "", err
    assert err == (f"smote-job: {out / output}: that is the data export of {b}; "
                   "write the output to another file\n")
    assert export.read_bytes() == before and sorted(os.listdir(out)) == [output]


def test_a_record_that_cannot_be_read_is_left_to_its_job(tmp_path, smote_job):
    broken = tmp_path / "records" / "broken.json"
    broken.parent.mkdir()
    broken.write_text("{")
    status, out, err = smote_job(broken, "--out-dir", tmp_path / "out")
    assert status == 2
    assert "failed: " in out and f"{broken}: not valid JSON" in out


# ------------------------------------------------------------ which records


def test_a_record_whose_name_holds_glob_characters_is_that_file(tmp_path, smote_job, monkeypatch):
    record(tmp_path / "g", "[a].json")
    record(tmp_path / "g", "a.json", change=lambda info: info["smote_config"][0].update(number="7"))
    record(tmp_path / "h", "[b].json")
    monkeypatch.chdir(tmp_path)
    for name, stem in (("g/[a].json", "[a]"), ("h/[b].json", "[b]")):
        status, out, err = smote_job(name, "--out-dir", "out", "--json")
        assert status == 0, err
        (result,) = json.loads(out)
        assert result["record"] == name and result["result"]["break_points"][-1] == 580
        assert len(result["result"]["break_points"]) == 15  # 14 bins: not g/a.json's 7
        names = [f"{stem}.balanced.csv", f"{stem}.result.json", f"{stem}.report.json"]
        assert sorted(os.listdir("out")) == sorted(names)
        for n in os.listdir("out"):
            os.remove(os.path.join("out", n))
    # A pattern that names no file is still expanded.
    status, out, err = smote_job("g/[ab].json", "--out-dir", "out", "--json")
    assert status == 0 and [r["record"] for r in json.loads(out)] == ["g/a.json"]


@pytest.mark.skipif(sys.platform in ("win32", "darwin"), reason="file names there are Unicode")
def test_names_that_are_not_utf8_are_shown_escaped_and_the_summary_prints(tmp_path, smote_job):
    good = record(tmp_path / "records", os.fsdecode(b"unit\xff.json"))
    out_dir = tmp_path / "out"
    status, out, err = smote_job(good, "--out-dir", out_dir, "--seed", 7)
    assert status == 0, err
    assert f"{tmp_path}/records/unit\\xff.json" in out and out.rstrip().endswith("1 job: 1 succeeded, 0 failed")
    assert sorted(os.listdir(os.fsencode(out_dir))) == [b"unit\xff.balanced.csv", b"unit\xff.report.json",
                                                        b"unit\xff.result.json"]
    status, out, err = smote_job(good, "--out-dir", out_dir, "--json")
    assert status == 0
    (result,) = json.loads(out)
    assert result["record"] == f"{tmp_path}/records/unit\\xff.json" and result["name"] == "unit\\xff"
    broken = tmp_path / "records" / os.fsdecode(b"broken\xfe.json")
    broken.write_text("{")
    status, out, err = smote_job(broken, "--out-dir", out_dir)
    assert status == 2
    assert f"failed: {tmp_path}/records/broken\\xfe.json: not valid JSON" in out
    assert err == f"smote-job: 1 of 1 jobs failed: {tmp_path}/records/broken\\xfe.json\n"


def test_the_derived_seed_of_a_name_that_is_not_utf8_is_that_of_its_bytes():
    assert batch.job_seed(7, "unit1") == 3188771856  # unchanged for UTF-8 names
    assert batch.job_seed(7, os.fsdecode(b"unit\xff")) != batch.job_seed(7, os.fsdecode(b"unit\xfe"))


# ------------------------------------------------------------ results


def test_bounds_whose_bin_width_overflows_fail_their_job_and_the_json_stays_json(tmp_path, smote_job):
    def huge(info):
        info["smote_config"][0].update(min="-1e308", max="1e308")

    wide = record(tmp_path / "records", "wide.json", change=huge)
    out_dir = tmp_path / "out"
    status, out, err = smote_job(wide, "--out-dir", out_dir, "--json")
    assert status == 2
    (result,) = strict_json(out)
    assert result["status"] == "failed"
    assert result["error"].startswith("smote_config[0]: the bin width (max - min) / number overflows")
    assert os.listdir(out_dir) == []


# ------------------------------------------------------------ what is left behind


@pytest.mark.skipif(not hasattr(os, "symlink") or os.name != "posix", reason="needs symlinks")
def test_leftovers_beside_a_symlinked_outputs_target_are_removed(tmp_path, smote_job):
    """A worker that died while writing left its temporary file where the
    output's symlink leads; the batch removes it at its end."""
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    (out_dir / "unit1.result.json").symlink_to(elsewhere / "result.json")
    (elsewhere / ".unit1.0123456789ab.tmp").write_text("left by a dead worker")
    (elsewhere / ".other.0123456789ab.tmp").write_text("not the batch's")
    status, _, err = smote_job(record(tmp_path / "records", "unit1.json"), "--out-dir", out_dir)
    assert status == 0, err
    assert temps(out_dir, elsewhere) == [".other.0123456789ab.tmp"]
    assert (elsewhere / "result.json").is_file() and (out_dir / "unit1.result.json").is_symlink()


@pytest.mark.slow
@pytest.mark.skipif(not hasattr(os, "mkfifo") or not hasattr(os, "symlink"), reason="needs FIFOs and symlinks")
def test_a_stopped_batch_leaves_no_temporary_file_beside_a_symlinked_outputs_target(tmp_path):
    pytest.importorskip("psutil")
    pytest.importorskip("distributed")
    records = [record(tmp_path / "records", f"unit{k}.json") for k in (1, 2)]
    out_dir, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out_dir.mkdir()
    elsewhere.mkdir()
    fifo = out_dir / "unit1.balanced.csv"
    os.mkfifo(fifo)  # never read: the job waits there, its result's temporary file made beside the link's target
    (out_dir / "unit1.result.json").symlink_to(elsewhere / "result.json")
    with JobProcess(*records, "--out-dir", out_dir, "--workers", "2", fifos=[fifo],
                    command=("-W", "ignore::UserWarning", "-m", "smote_cli.job")) as child:
        child.wait_until(lambda: temps(elsewhere))
        started = child.workers()
        child.signal(signal.SIGTERM)
        _, out, err = child.finish()
    assert child.returncode == 128 + signal.SIGTERM and err == "smote-job: terminated by SIGTERM\n"
    assert_gone(p.pid for p in started)
    assert temps(out_dir, elsewhere) == []
