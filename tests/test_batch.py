"""smote-job on many records: a batch on a real Dask cluster.

Most batches run on the local cluster that the tests share (two worker
processes on 127.0.0.1, named with ``--scheduler``); the tests of the local
cluster that the command starts itself (its size, its dashboard, its close
on a signal) let it start one. Each job's outputs are compared with a single
run of the same record with the job's derived seed.
"""

import hashlib
import io
import json
import os
import signal
import stat
import sys
from collections import Counter

import pytest

from conftest import EXAMPLES, Terminal, drain, relaid
from helpers import JobProcess, assert_gone
from smote_cli import batch, cluster, job

distributed = pytest.importorskip("distributed")

SEED = 7


pytestmark = pytest.mark.usefixtures("quiet_batch")


def record(tmp_path, name, change=None):
    """The shipped record (reading the shipped export), changed, written as NAME.json."""
    info = json.loads((EXAMPLES / "job.json").read_text())
    info["Train_Data"]["source"] = str(EXAMPLES / "export.csv")
    if change:
        change(info)
    where = tmp_path / "records"
    where.mkdir(exist_ok=True)
    path = where / f"{name}.json"
    path.write_text(json.dumps(info))
    return path


def bins(n):
    def change(info):
        info["smote_config"][0]["number"] = str(n)

    return change


def two_points(info):
    info["smote_config"].append(
        {"pointId": "QX_D2_20MCS07A:LAB22CP101.PNT", "min": "10", "max": "25", "number": "3", "LAY_CHECKED": True}
    )


@pytest.fixture
def three(tmp_path):
    return [record(tmp_path, "unit1"), record(tmp_path, "unit2", bins(9)), record(tmp_path, "season3", two_points)]


def assert_single_runs(smote_job, tmp_path, records, out_dir, results=None):
    """Each record's outputs in ``out_dir`` are those of a single run with the derived seed."""
    for i, path in enumerate(records):
        name = path.stem
        single = tmp_path / f"single-{name}.csv"
        report = tmp_path / f"single-{name}.report.json"
        status, out, err = smote_job(path, "--seed", batch.job_seed(SEED, name), "--json", "--out", single,
                                     "--report", report)
        assert status == 0, err
        assert (out_dir / f"{name}.balanced.csv").read_bytes() == single.read_bytes()
        assert (out_dir / f"{name}.result.json").read_text() == out
        assert (out_dir / f"{name}.report.json").read_text() == report.read_text()
        if results is not None:
            assert results[i]["record"] == str(path) and results[i]["status"] == "ok"
            assert results[i]["result"] == json.loads(out)
    assert not [p for p in os.listdir(out_dir) if p.endswith(".tmp")]


@pytest.mark.slow
def test_a_batch_equals_single_runs_with_the_derived_seeds(tmp_path, three, smote_job):
    out_dir = tmp_path / "out"
    args = job._parser().parse_args(
        [*map(str, three), "--out-dir", str(out_dir), "--seed", str(SEED), "--workers", "2", "--json"]
    )
    stdout, stderr = io.StringIO(), Terminal()
    assert batch.run(args, stdout, stderr) == 0, stderr.getvalue()
    results = json.loads(stdout.getvalue())
    assert [r["seed"] for r in results] == [batch.job_seed(SEED, p.stem) for p in three]
    assert "3/3 jobs done" in stderr.getvalue()  # progress on a terminal
    assert_single_runs(smote_job, tmp_path, three, out_dir, results)
    names = [f"{p.stem}{suffix}" for p in three for suffix in (".balanced.csv", ".result.json", ".report.json")]
    assert sorted(os.listdir(out_dir)) == sorted(names)


def test_the_derived_seed_is_the_documented_hash():
    digest = hashlib.sha256(b"7:unit1").digest()
    assert batch.job_seed(7, "unit1") == int.from_bytes(digest[:4], "big") == 3188771856
    assert batch.job_seed(7, "unit2") != batch.job_seed(7, "unit1") != batch.job_seed(8, "unit1")


def test_broken_records_are_reported_and_the_rest_completes(tmp_path, smote_job, monkeypatch, dask_scheduler):
    good = record(tmp_path, "good")
    broken = {
        "uplow": (record(tmp_path, "uplow", lambda i: i["Train_Data"].update(uplow="1,2")),
                  "Train_Data.uplow: has 1 entries"),
        "nopoint": (record(tmp_path, "nopoint", lambda i: i["Train_Data"].update(
            points=i["Train_Data"]["points"].replace("QX_D2_20MCS07A:LAB40CF101.PNT", "NOPE:X"))),
            "lacks 1 point that the job names: 'NOPE:X'"),
        "nofile": (record(tmp_path, "nofile", lambda i: i["Train_Data"].update(source="/nonexistent/x.csv")),
                   "No such file or directory"),
    }
    (tmp_path / "records" / "notjson.json").write_text("{")
    broken["notjson"] = (tmp_path / "records" / "notjson.json", "not valid JSON")
    monkeypatch.chdir(tmp_path)
    # The command expands the pattern itself (as when a shell passes it on unexpanded).
    status, out, err = smote_job("records/*.json", "--out-dir", "out", "--scheduler", dask_scheduler)
    assert status == 2
    lines = {line.split()[0]: line for line in out.splitlines()[1:] if line.startswith("records/")}
    assert lines["records/good.json"].endswith("  ok")
    for name, (_, reason) in broken.items():
        assert "  failed: " in lines[f"records/{name}.json"] and reason in lines[f"records/{name}.json"], out
    assert out.rstrip().endswith("5 jobs: 1 succeeded, 4 failed")
    assert err.count("\n") == 1 and err.startswith("smote-job: 4 of 5 jobs failed: ")
    assert all(f"records/{name}.json" in err for name in broken)
    assert sorted(os.listdir(tmp_path / "out")) == ["good.balanced.csv", "good.report.json", "good.result.json"]
    status, single, _ = smote_job(good, "--json")  # the counts and edges need no seed
    assert (tmp_path / "out" / "good.result.json").read_text() == single


class DieAtRename(distributed.WorkerPlugin):
    """Kills its worker process once in the whole cluster: at a job's rename
    number ``at`` of a temporary file onto its output in ``out_dir``. The
    marker file says it happened: the job's name, and what ``out_dir`` held."""

    def __init__(self, out_dir, at, marker):
        self.out_dir, self.at, self.marker = str(out_dir), at, str(marker)

    def setup(self, worker):
        self.replace, renames = os.replace, Counter()

        def replace(src, dst, *args, **kwargs):
            dst = os.path.abspath(dst)
            if os.path.dirname(dst) == self.out_dir:
                name = os.path.basename(dst).split(".")[0]
                renames[name] += 1
                if renames[name] == self.at:
                    self.die_once(name)
            return self.replace(src, dst, *args, **kwargs)

        os.replace = replace

    def die_once(self, name):
        try:
            fd = os.open(self.marker, os.O_WRONLY | os.O_CREAT | os.O_EXCL)
        except FileExistsError:
            return
        os.write(fd, json.dumps([name, sorted(os.listdir(self.out_dir))]).encode())
        os.close(fd)
        os.kill(os.getpid(), signal.SIGKILL)

    def teardown(self, worker):
        os.replace = self.replace


@pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs SIGKILL")
@pytest.mark.parametrize("renamed", [0, 1], ids=["before the renames", "between the renames"])
def test_a_worker_killed_during_a_job_still_gives_complete_outputs(tmp_path, three, smote_job, dask_scheduler, renamed):
    out_dir, marker = tmp_path / "out", tmp_path / "killed"
    out_dir.mkdir()
    with distributed.Client(dask_scheduler) as client:
        client.register_plugin(DieAtRename(out_dir, renamed + 1, marker), name="die-at-rename")
        try:
            status, out, err = smote_job(*three, "--out-dir", out_dir, "--seed", SEED,
                                         "--scheduler", dask_scheduler)
        finally:
            client.unregister_worker_plugin("die-at-rename")
    assert status == 0, out + err
    # A worker died with a job's table, result and report written, `renamed` of them renamed.
    name, held = json.loads(marker.read_text())
    temps = [n for n in held if n.startswith(f".{name}.") and n.endswith(".tmp")]
    done = [n for n in held if n.startswith(f"{name}.")]
    assert (len(temps), len(done)) == (3 - renamed, renamed), held
    assert_single_runs(smote_job, tmp_path, three, out_dir)  # the job ran again; its temporary files are gone
    names = [f"{p.stem}{suffix}" for p in three for suffix in (".balanced.csv", ".result.json", ".report.json")]
    assert sorted(os.listdir(out_dir)) == sorted(names)


@pytest.mark.parametrize("how", ["--scheduler", "DASK_SCHEDULER_ADDRESS"])
def test_a_batch_runs_on_an_existing_cluster(tmp_path, three, smote_job, monkeypatch, dask_scheduler, how):
    out_dir = tmp_path / "out"
    if how == "--scheduler":
        options = ["--scheduler", dask_scheduler]
    else:
        options = []
        monkeypatch.setenv("DASK_SCHEDULER_ADDRESS", dask_scheduler)
    # The workers have two threads: jobs run side by side and must not share numpy's generator.
    status, out, err = smote_job(*three, "--out-dir", out_dir, "--seed", SEED, *options, "--json")
    assert status == 0, out + err
    monkeypatch.delenv("DASK_SCHEDULER_ADDRESS", raising=False)
    assert_single_runs(smote_job, tmp_path, three, out_dir, json.loads(out))


def test_without_dask_a_batch_says_what_to_install(tmp_path, three, smote_job, monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)  # import distributed now fails
    status, out, err = smote_job(*three, "--out-dir", tmp_path / "out")
    assert status == 2 and out == ""
    assert err.count("\n") == 1 and 'pip install "dask[distributed]"' in err
    # One record needs no cluster.
    status, out, err = smote_job(three[0], "--out-dir", tmp_path / "out", "--format", "parquet")
    assert status == 0, err
    assert sorted(os.listdir(tmp_path / "out")) == ["unit1.balanced.parquet", "unit1.report.json", "unit1.result.json"]
    assert out.splitlines()[1].split()[:4] == [str(three[0]), "804", "1750", "9"]


@pytest.mark.parametrize(
    "args, message",
    [
        (["{a}", "{b}"], "several records need --out-dir DIR"),
        (["{a}", "{a2}", "--out-dir", "out"], "have the same name 'a'"),
        (["records/*.nope", "--out-dir", "out"], "records/*.nope: no file matches"),
        (["{a}", "{b}", "--out-dir", "out", "--out", "x.csv"], "--out writes the output of one job"),
        (["{a}", "{b}", "--out-dir", "out", "--workers", "0"], "--workers 0: must be between 1 and "),
        (["{a}", "{b}", "--out-dir", "out", "--seed", "-1"], "--seed -1: must be between 0 and"),
        (["{a}", "--workers", "2"], "--workers needs --out-dir DIR"),
        (["{a}", "{b}", "--out-dir", "out", "--data", "out/a.balanced.csv"], "that is the data export (--data)"),
        # The same file by another name: a hard link.
        (["{a}", "{b}", "--out-dir", "out", "--data", "linked.csv"], "that is the data export (--data)"),
        (["{a}", "--out-dir", "{a}"], "not a directory"),
    ],
)
def test_bad_batch_invocation(tmp_path, smote_job, monkeypatch, args, message):
    paths = {"a": record(tmp_path, "a"), "b": record(tmp_path, "b")}
    (tmp_path / "other").mkdir()
    paths["a2"] = tmp_path / "other" / "a.json"
    paths["a2"].write_text(paths["a"].read_text())
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "a.balanced.csv").write_text("")
    os.link(tmp_path / "out" / "a.balanced.csv", tmp_path / "linked.csv")
    monkeypatch.chdir(tmp_path)
    status, out, err = smote_job(*(a.format(**paths) for a in args))
    assert status == 2 and out == ""
    assert message in err and err.count("\n") == 1
    assert os.listdir(tmp_path / "out") == ["a.balanced.csv"]


@pytest.mark.parametrize(
    "jobs, workers, cores, memory, size",
    [(30, None, 15, 64, (15, 1)), (3, None, 15, 64, (3, 5)), (30, 4, 15, 64, (4, 3)), (2, None, 1, 64, (1, 1)),
     (30, None, 15, 4, (4, 3))],  # a GiB of memory for each worker
)
def test_local_cluster_size(jobs, workers, cores, memory, size):
    assert cluster.local_size(jobs, workers, cores, memory << 30) == size


@pytest.mark.slow
def test_progress_names_the_dashboard(tmp_path, three, monkeypatch):
    monkeypatch.setattr(cluster, "DASHBOARD_ADDRESS", "127.0.0.1:0")
    pytest.importorskip("bokeh")
    args = job._parser().parse_args([*map(str, three[:2]), "--out-dir", str(tmp_path / "out"), "--workers", "2"])
    stderr = Terminal()
    assert batch.run(args, io.StringIO(), stderr) == 0
    assert "smote-job: dashboard at http://127.0.0.1:" in stderr.getvalue()


def test_each_job_warns_as_its_single_run_does(tmp_path, smote_job, dask_scheduler):
    def misspelled(info):
        info["Train_Data"]["Source"] = info["Train_Data"].pop("source")

    odd, plain = record(tmp_path, "odd", misspelled), record(tmp_path, "plain")
    out_dir = tmp_path / "out"
    status, out, err = smote_job(odd, plain, "--out-dir", out_dir, "--scheduler", dask_scheduler, "--json")
    assert status == 0, err
    _, _, single = smote_job(odd, "--json")
    assert single.count("warning:") == 2  # the unknown key, and no source: the example plant
    assert err == single  # after the results, in record order
    results = json.loads(out)
    assert [r["warnings"] for r in results] == [
        [line.removeprefix("smote-job: warning: ") for line in single.splitlines()], []
    ]


def test_delimiter_and_decimal_apply_to_every_job_of_a_batch(tmp_path, smote_job, dask_scheduler):
    export = relaid(tmp_path / "export.txt", "|", ",")
    records = [
        record(tmp_path, "names_other", lambda i: i["Train_Data"].update(csv_delimiter=";", decimal=".")),
        record(tmp_path, "names_none"),
    ]
    layout = ["--delimiter", "|", "--decimal", ","]
    out_dir = tmp_path / "out"
    status, out, err = smote_job(*records, "--data", export, *layout, "--out-dir", out_dir,
                                 "--scheduler", dask_scheduler)
    assert status == 0, out + err
    _, expected, _ = smote_job(records[1], "--json")  # the same readings, from the shipped export
    for path in records:
        assert (out_dir / f"{path.stem}.result.json").read_text() == expected
    # Without them each record's own layout (or what is told from the file) is used, and fails.
    status, out, err = smote_job(records[0], "--data", export, "--out-dir", tmp_path / "without")
    assert status == 2 and "failed: " in out


@pytest.mark.slow
@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
@pytest.mark.parametrize("jobs, name", [(1, "SIGHUP"), (2, "SIGTERM")], ids=["in this process", "local cluster"])
def test_a_terminating_signal_closes_the_batch_and_leaves_no_temporary_file(tmp_path, jobs, name):
    pytest.importorskip("psutil")
    signum = getattr(signal, name, None)
    if signum is None:
        pytest.skip(f"needs {name}")
    records = [record(tmp_path, f"unit{k}") for k in range(1, jobs + 1)]
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    fifo = out_dir / "unit1.balanced.csv"
    os.mkfifo(fifo)  # never opened for reading: the job waits there, its result's temporary file written
    with JobProcess(*records, "--out-dir", out_dir, *(["--workers", "2"] if jobs > 1 else []), fifos=[fifo]) as child:
        child.wait_until(lambda: any(n.startswith(".unit1.") for n in os.listdir(out_dir)))
        workers = child.workers()
        child.signal(signum)
        _, out, err = child.finish()
    assert child.returncode == 128 + signum, err
    assert err == f"smote-job: terminated by {name}\n" and out == ""
    assert_gone(p.pid for p in workers)  # the cluster was closed
    assert set(os.listdir(out_dir)) <= {"unit1.balanced.csv", "unit2.balanced.csv", "unit2.result.json",
                                        "unit2.report.json"}
    assert stat.S_ISFIFO(os.stat(fifo).st_mode)


@pytest.mark.skipif(not hasattr(os, "mkfifo") or os.name != "posix", reason="needs FIFOs and POSIX modes")
def test_batch_outputs_follow_the_single_run_rules(tmp_path, smote_job):
    unit = record(tmp_path, "unit1")
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    fifo, result = out_dir / "unit1.balanced.csv", out_dir / "unit1.result.json"
    os.mkfifo(fifo)
    result.write_text("old\n")
    result.chmod(0o640)
    got = []
    reader = drain(fifo, got)
    status, _, err = smote_job(unit, "--out-dir", out_dir, "--seed", SEED)
    reader.join(10)
    assert status == 0, err
    single = tmp_path / "single.csv"
    assert smote_job(unit, "--seed", batch.job_seed(SEED, "unit1"), "--out", single)[0] == 0
    assert got == [single.read_bytes()] and stat.S_ISFIFO(os.stat(fifo).st_mode)  # written through
    assert stat.S_IMODE(os.stat(result).st_mode) == 0o640  # replaced, its mode kept
    assert sorted(os.listdir(out_dir)) == ["unit1.balanced.csv", "unit1.report.json", "unit1.result.json"]
