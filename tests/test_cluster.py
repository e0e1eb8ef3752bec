"""A batch's cluster under faults: bad scheduler addresses, servers that are
not Dask schedulers, a scheduler without workers, too many workers, a worker
stopped for memory, a taken dashboard port, the terminal's signals, and what
the local cluster leaves behind (listening sockets, scratch files, processes).

Every server here is real: small socket servers in threads of this process,
Dask schedulers and workers, and batches run as child processes where a
signal or the processes they start are looked at.
"""

import contextlib
import io
import json
import logging
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import warnings

import pytest

from conftest import EXAMPLES, Terminal
from helpers import WAIT, JobProcess, assert_gone, command_env, dask_commands, descendants, release
from smote_cli import batch, cluster, job

distributed = pytest.importorskip("distributed")
psutil = pytest.importorskip("psutil")



@pytest.fixture(autouse=True)
def quiet(quiet_batch, monkeypatch, tmp_path):
    """No dashboard, no outside sources; temporary files (this process's and
    the children's) in a folder of the test's own, which must end empty."""
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(tmp))
    yield
    assert not os.listdir(tmp)


@pytest.fixture
def records(tmp_path):
    """Two records of the shipped job, reading the shipped export."""
    info = json.loads((EXAMPLES / "job.json").read_text())
    info["Train_Data"]["source"] = str(EXAMPLES / "export.csv")
    paths = []
    for name in ("unit1", "unit2"):
        path = tmp_path / f"{name}.json"
        path.write_text(json.dumps(info))
        paths.append(path)
    return paths


def child_env(tmp_path):
    """The environment of a batch run as a child: its own TMPDIR, to see what it leaves there."""
    return command_env({"TMPDIR": str(tmp_path / "tmp")})


# ------------------------------------------------------------ servers


class Server:
    """A TCP server on loopback in a thread of this process that answers each
    connection as ``kind`` says: "garbage" (bytes that are not Dask's protocol),
    "http" (an HTTP error page) or "silent" (accepts and never answers)."""

    def __init__(self, kind):
        self.kind, self.sock, self.held = kind, socket.socket(), []
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return  # closed
            self.held.append(conn)
            with contextlib.suppress(OSError):
                if self.kind == "garbage":
                    conn.sendall(bytes(range(256)) * 4)
                elif self.kind == "http":
                    conn.settimeout(5)
                    conn.recv(65536)
                    conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 11\r\n\r\nBad Request")

    def close(self):
        self.sock.close()
        for conn in self.held:
            conn.close()
        self.thread.join(5)


@pytest.fixture
def server(request):
    s = Server(request.param)
    yield s
    s.close()


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ------------------------------------------------------------ addresses and servers


@pytest.mark.parametrize(
    "address, message",
    [
        ("garbage", "not a scheduler address (PROTOCOL://HOST:PORT or HOST:PORT"),
        ("127.0.0.1:abc", "not a scheduler address"),
        ("tcp://127.0.0.1", "not a scheduler address"),
        ("[::1", "not a scheduler address"),
        ("foo://bar", "unknown protocol 'foo' (Dask's are tcp, tls, ws, wss)"),
        ("inproc://127.0.0.1/1/2", "unknown protocol 'inproc'"),
        ("127.0.0.1:0", "port 0 is not between 1 and 65535"),
        ("tcp://[::1]:70000", "port 70000 is not between 1 and 65535"),
        ("tls://127.0.0.1:1", "a tls:// scheduler needs Dask's TLS settings"),
    ],
)
@pytest.mark.parametrize("how", ["--scheduler", "DASK_SCHEDULER_ADDRESS"])
def test_a_bad_address_is_refused_before_connecting(tmp_path, records, smote_job, monkeypatch, how, address, message):
    if how == "--scheduler":
        options = ["--scheduler", address]
    else:
        options = []
        monkeypatch.setenv("DASK_SCHEDULER_ADDRESS", address)
    status, out, err = smote_job(*records, "--out-dir", tmp_path / "out", *options)
    assert status == 2 and out == ""
    named = f"--scheduler {address}" if how == "--scheduler" else f"DASK_SCHEDULER_ADDRESS={address}"
    assert err.startswith(f"smote-job: {named}: ")
    assert message in err and err.count("\n") == 1
    assert not (tmp_path / "out").exists() or not os.listdir(tmp_path / "out")


def test_tls_settings_that_cannot_be_used_are_said_so(tmp_path, records, smote_job):
    import dask

    with dask.config.set({"distributed.comm.tls.ca-file": str(tmp_path / "none.pem"),
                          "distributed.comm.tls.client.cert": str(tmp_path / "none.pem")}):
        status, out, err = smote_job(*records, "--out-dir", tmp_path / "out", "--scheduler", "tls://127.0.0.1:1")
    assert (status, out) == (2, "")
    assert err.startswith("smote-job: --scheduler tls://127.0.0.1:1: Dask's TLS settings cannot be used: ")
    assert err.count("\n") == 1


@pytest.mark.slow
@pytest.mark.parametrize(
    "server, message, within",
    [
        ("garbage", "does not answer as a Dask scheduler (its answer is not Dask's protocol)", 5),
        ("http", "does not answer as a Dask scheduler (its answer is not Dask's protocol)", 5),
        ("silent", "no answer from a Dask scheduler within 1.5 s (--connect-timeout)", 5),
    ],
    indirect=["server"],
)
def test_a_server_that_is_no_scheduler_fails_in_one_line(tmp_path, records, smote_job, server, message, within):
    address = f"127.0.0.1:{server.port}"
    started = time.monotonic()
    status, out, err = smote_job(*records, "--out-dir", tmp_path / "out", "--scheduler", address,
                                 "--connect-timeout", "1.5")
    assert time.monotonic() - started < within
    assert status == 2 and out == ""
    assert err == f"smote-job: --scheduler {address}: {message}\n"


def test_a_closed_port_fails_at_once(tmp_path, records, smote_job):
    address = f"tcp://127.0.0.1:{closed_port()}"
    started = time.monotonic()
    status, out, err = smote_job(*records, "--out-dir", tmp_path / "out", "--scheduler", address)
    assert time.monotonic() - started < 3  # not the connect time-out of 10 s
    assert (status, out) == (2, "")
    assert err == f"smote-job: --scheduler {address}: connection refused (no scheduler listens there)\n"


def test_a_worker_address_is_not_a_scheduler(tmp_path, records, smote_job, dask_scheduler):
    with distributed.Client(dask_scheduler) as client:
        worker = sorted(client.scheduler_info()["workers"])[0]
    status, out, err = smote_job(*records, "--out-dir", tmp_path / "out", "--scheduler", worker)
    assert (status, out) == (2, "")
    assert err == f"smote-job: --scheduler {worker}: answers as a Dask Worker, not as a scheduler\n"


@pytest.mark.parametrize(
    "args, message",
    [
        (["--workers", "100000000"], "--workers 100000000: must be between 1 and "),
        (["--scheduler", ""], "--scheduler : not a scheduler address"),  # not taken as no scheduler
        (["--scheduler", "127.0.0.1:1", "--connect-timeout", "0"], "--connect-timeout 0: must be a positive number"),
        (["--scheduler", "127.0.0.1:1", "--worker-timeout", "nan"], "--worker-timeout nan: must be a positive"),
        (["--connect-timeout", "5"], "--connect-timeout applies to the cluster that --scheduler names"),
        (["--scheduler", "127.0.0.1:1", "--workers", "2"], "--workers sets the size of a local cluster"),
    ],
)
def test_bad_cluster_options_are_refused_before_anything_starts(tmp_path, records, smote_job, args, message):
    started = time.monotonic()
    status, out, err = smote_job(*records, "--out-dir", tmp_path / "out", *args)
    assert time.monotonic() - started < 5
    assert (status, out) == (2, "")
    assert message in err and err.count("\n") == 1


def test_the_timeouts_need_a_batch(tmp_path, records, smote_job):
    status, _, err = smote_job(records[0], "--worker-timeout", "3")
    assert status == 2 and err == "smote-job: --worker-timeout needs --out-dir DIR\n"


# ------------------------------------------------------------ a scheduler without workers


@pytest.fixture
def empty_scheduler(tmp_path):
    """A running scheduler that has no worker (in this process), and its cluster to add one."""
    import dask

    scratch = str(tmp_path / "scratch")
    with dask.config.set({"temporary-directory": scratch}), distributed.LocalCluster(
        n_workers=0, processes=False, protocol="tcp://", host="127.0.0.1", dashboard_address="127.0.0.1:0",
        local_directory=scratch, silence_logs=logging.CRITICAL,
    ) as c:
        yield c


@pytest.mark.slow
def test_a_scheduler_without_workers_is_waited_for_then_fails(tmp_path, records, smote_job, empty_scheduler):
    address = empty_scheduler.scheduler_address
    started = time.monotonic()
    status, out, err = smote_job(*records, "--out-dir", tmp_path / "out", "--scheduler", address,
                                 "--worker-timeout", "1")
    assert 1 <= time.monotonic() - started < 10
    assert (status, out) == (2, "")
    label = f"smote-job: --scheduler {address}"
    assert err == (f"{label}: the scheduler has no worker; waiting up to 1 s for one (--worker-timeout)\n"
                   f"{label}: no worker joined the scheduler within 1 s (--worker-timeout)\n")


@pytest.mark.slow
@pytest.mark.skipif(not hasattr(signal, "SIGINT"), reason="needs SIGINT")
def test_ctrl_c_while_a_worker_is_waited_for_ends_the_batch_in_one_line(tmp_path, records, empty_scheduler):
    child = batch_child(tmp_path, records, "--out-dir", tmp_path / "out",
                        "--scheduler", empty_scheduler.scheduler_address, "--worker-timeout", "600")
    try:
        line = child.stderr.readline()  # the wait has begun
        assert "waiting up to 600 s for one" in line, (line, child.communicate())
        os.killpg(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=WAIT)  # not the 600 s of the wait
    finally:
        stop_group(child)
    assert (child.returncode, err, out) == (130, "smote-job: interrupted\n", "")


@pytest.mark.slow
def test_a_worker_that_joins_while_waited_for_runs_the_batch(tmp_path, records, smote_job, empty_scheduler):
    timer = threading.Timer(0.5, empty_scheduler.scale, args=(1,))
    timer.start()
    try:
        status, out, err = smote_job(*records, "--out-dir", tmp_path / "out",
                                     "--scheduler", empty_scheduler.scheduler_address, "--json")
    finally:
        timer.join()
    assert status == 0, err
    assert "waiting up to 60 s for one" in err and err.count("\n") == 1
    assert [r["status"] for r in json.loads(out)] == ["ok", "ok"]


# ------------------------------------------------------------ the local cluster


def listening(pids):
    """The addresses (host, port) that the processes ``pids`` listen on."""
    found = set()
    for pid in pids:
        with contextlib.suppress(psutil.NoSuchProcess):
            for c in psutil.Process(pid).net_connections("inet"):
                if c.status == psutil.CONN_LISTEN:
                    found.add((c.laddr.ip, c.laddr.port))
    return found


def test_the_shared_test_cluster_listens_on_loopback_only(dask_scheduler):
    with distributed.Client(dask_scheduler) as client:
        pids = set(client.run(os.getpid).values())
    sockets = listening(pids)
    assert len(sockets) >= 2 * len(pids)  # each worker: its own address and its metrics
    assert {host for host, _ in sockets} == {"127.0.0.1"}


def batch_child(tmp_path, records, *options):
    """A batch of ``records`` as the installed command runs it, as a child
    process in a session of its own (its process group is its PID)."""
    return subprocess.Popen([sys.executable, "-m", "smote_cli.launch", *map(str, records), *options],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=child_env(tmp_path),
                            start_new_session=True)


def fifo_batch(tmp_path, records, *options):
    """A batch of ``records`` on two workers as the installed command runs it, a child process;
    the first job waits at its FIFO output until the test lets it go."""
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    fifo = out_dir / "unit1.balanced.csv"
    os.mkfifo(fifo)
    child = JobProcess(*records, "--out-dir", out_dir, "--workers", "2", *options,
                       command=("-m", "smote_cli.launch"), fifos=[fifo], env={"TMPDIR": str(tmp_path / "tmp")},
                       session=True)
    return child, out_dir, fifo


def stop_group(child):
    """Kill what remains of a child's process group (a test that failed): no worker outlives the test."""
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(child.pid, signal.SIGKILL)
    child.communicate()


def worker_processes(pid):
    """The worker processes (multiprocessing's spawned children) below ``pid``."""
    with contextlib.suppress(psutil.NoSuchProcess):
        return [p for p in psutil.Process(pid).children(recursive=True)
                if "--multiprocessing-fork" in p.cmdline()]
    return []


@pytest.mark.slow
@pytest.mark.skipif(not hasattr(os, "mkfifo") or not hasattr(signal, "SIGHUP"), reason="needs FIFOs and SIGHUP")
@pytest.mark.parametrize(
    "name, when",
    [("SIGHUP", "running"), ("SIGINT", "running"), ("SIGINT", "starting"), ("SIGHUP", "starting")],
)
def test_a_terminal_signal_to_the_process_group_ends_the_batch_in_one_line(tmp_path, records, name, when):
    """What a terminal's hang-up or Ctrl-C does: the signal goes to every process of the group."""
    child, out_dir, _ = fifo_batch(tmp_path, records)

    def ready():
        seen = child.descendants()
        return len(seen) >= 2 if when == "starting" else any(n.startswith(".unit1.") for n in os.listdir(out_dir))

    with child:
        child.wait_until(ready, every=0.02)
        child.signal(getattr(signal, name))
        _, out, err = child.finish(watch=True)
    expected = {"SIGINT": ("smote-job: interrupted\n", 130), "SIGHUP": ("smote-job: terminated by SIGHUP\n", 129)}
    assert (err, child.returncode) == expected[name] and out == ""
    assert_gone(child.seen)
    assert not os.listdir(tmp_path / "tmp")  # the cluster's scratch directory is gone
    assert set(os.listdir(out_dir)) <= {"unit1.balanced.csv", "unit2.balanced.csv", "unit2.result.json",
                                        "unit2.report.json"}


@pytest.mark.slow
@pytest.mark.skipif(not hasattr(signal, "SIGHUP"), reason="needs POSIX signals")
@pytest.mark.parametrize("name", ["SIGINT", "SIGHUP"])
@pytest.mark.parametrize("when", ["loading", "ending"])
def test_a_terminal_signal_before_or_after_the_batch_runs_is_no_death_by_the_signal(tmp_path, records, name, when):
    """While the command's libraries load, before its handlers exist, a
    signal still ends it in one line; once the summary is written, the interpreter's
    exit (which puts the system's default handlers back) is not ended by one."""
    signum = getattr(signal, name)
    child = batch_child(tmp_path, records, "--out-dir", tmp_path / "out", "--workers", "2")
    seen = set()
    try:
        deadline = time.monotonic() + WAIT
        if when == "loading":  # numpy's core is mapped, the command's modules are not all loaded yet
            while not any("_multiarray_umath" in m.path for m in psutil.Process(child.pid).memory_maps()):
                assert child.poll() is None and time.monotonic() < deadline, child.communicate()
                time.sleep(0.002)
        else:  # the summary's last line has been written
            out_read = ""
            while not out_read.endswith("2 jobs: 2 succeeded, 0 failed\n"):
                line = child.stdout.readline()
                assert line and time.monotonic() < deadline, (out_read, child.communicate())
                out_read += line
                descendants(child.pid, seen)
        os.killpg(child.pid, signum)
        out, err = child.communicate(timeout=WAIT)
    finally:
        stop_group(child)
    told = {"SIGINT": ("smote-job: interrupted\n", 130), "SIGHUP": ("smote-job: terminated by SIGHUP\n", 129)}
    if when == "loading":
        assert (err, child.returncode) == told[name] and out == ""
    else:  # told finished, or stopped as the command returned: never ended by the signal itself
        assert (err, child.returncode) in {("", 0), told[name]} and out == ""
    assert_gone(seen)
    assert not os.listdir(tmp_path / "tmp")


@pytest.mark.slow
@pytest.mark.skipif(not hasattr(signal, "SIGKILL"), reason="needs SIGKILL")
@pytest.mark.parametrize(
    "workers, killed, status, told",
    [
        (3, 1, 0, "the local cluster: 1 of its 3 workers died as it started; the batch goes on with 2"),
        (1, 1, 2, "the local cluster could not start: its worker died as it started"),
    ],
)
def test_a_worker_that_dies_as_the_local_cluster_starts_is_one_line(tmp_path, workers, killed, status, told):
    """The system kills a worker process as soon as it exists: the batch goes on
    with the workers that started, or fails when none did."""
    info = json.loads((EXAMPLES / "job.json").read_text())
    info["Train_Data"]["source"] = str(EXAMPLES / "export.csv")
    records = []
    for k in range(1, 4):
        records.append(tmp_path / f"unit{k}.json")
        records[-1].write_text(json.dumps(info))
    out_dir = tmp_path / "out"
    child = batch_child(tmp_path, records, "--out-dir", out_dir, "--workers", str(workers), "--json")
    seen, gone = set(), []
    try:
        deadline = time.monotonic() + WAIT
        while len(gone) < killed:
            for p in worker_processes(child.pid)[: killed - len(gone)]:
                p.kill()
                gone.append(p.pid)
            assert child.poll() is None and time.monotonic() < deadline, child.communicate()
            time.sleep(0.002)
        while child.poll() is None and time.monotonic() < deadline + WAIT:
            descendants(child.pid, seen)
            time.sleep(0.05)
        out, err = child.communicate(timeout=WAIT)
    finally:
        stop_group(child)
    assert (child.returncode, err) == (status, f"smote-job: {told}\n")
    if status == 0:
        assert [r["status"] for r in json.loads(out)] == ["ok"] * 3
    else:
        assert out == "" and not os.listdir(out_dir)
    assert_gone(seen - set(gone))
    assert not os.listdir(tmp_path / "tmp")


@pytest.mark.slow
@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
def test_the_local_cluster_listens_on_loopback_and_leaves_nothing_behind(tmp_path, records):
    child, out_dir, fifo = fifo_batch(tmp_path, records)
    with child:
        child.wait_until(lambda: any(n.startswith(".unit1.") for n in os.listdir(out_dir)))  # the cluster is up
        sockets = listening({child.pid} | child.descendants())
        assert os.listdir(tmp_path / "tmp")  # its scratch directory
        got = []
        with open(fifo, "rb") as f:  # lets the job go
            got.append(f.read())
        _, out, err = child.finish()
    assert child.returncode == 0, err
    assert len(sockets) >= 5  # the scheduler, and for each worker its nanny, address and metrics
    assert {host for host, _ in sockets} == {"127.0.0.1"}
    assert got[0] and out.rstrip().endswith("2 jobs: 2 succeeded, 0 failed")
    assert_gone(child.seen)
    assert not os.listdir(tmp_path / "tmp")  # no dask-scratch-space, no lock file


@pytest.mark.slow
def test_a_taken_dashboard_port_gives_another(tmp_path, records, monkeypatch):
    pytest.importorskip("bokeh")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]
        monkeypatch.setattr(cluster, "DASHBOARD_ADDRESS", f"127.0.0.1:{port}")
        args = job._parser().parse_args([*map(str, records), "--out-dir", str(tmp_path / "out"), "--workers", "2"])
        stderr = Terminal()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            assert batch.run(args, io.StringIO(), stderr) == 0
    assert not [w for w in caught if "already in use" in str(w.message)]
    shown = [line for line in stderr.getvalue().replace("\r", "\n").splitlines() if "dashboard" in line]
    assert len(shown) == 1 and shown[0].startswith("smote-job: dashboard at http://127.0.0.1:")
    assert f":{port}/" not in shown[0]


@pytest.mark.slow
@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
@pytest.mark.skipif(
    "asan" in os.environ.get("LD_PRELOAD", ""), reason="a sanitized worker alone passes the small memory limit"
)
def test_a_job_stopped_for_memory_says_so_and_runs_once(tmp_path, records, monkeypatch):
    """The nanny's limit made small: loading a job's libraries passes it, and
    each job waits at its FIFO output while its worker holds that memory."""
    monkeypatch.setattr(cluster, "WORKER_MEMORY_LIMIT", 160 << 20)
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    fifos = [out_dir / f"{p.stem}.balanced.csv" for p in records]
    for fifo in fifos:
        os.mkfifo(fifo)
    stops = []

    class Stops(logging.Handler):
        def emit(self, record):
            stops.append(record.getMessage())

    nanny_log = logging.getLogger("distributed.nanny.memory")
    handler = Stops(logging.WARNING)
    nanny_log.addHandler(handler)
    guard = threading.Timer(WAIT, lambda: [release(f) for f in fifos])  # never hang the batch
    guard.start()
    try:
        args = job._parser().parse_args([*map(str, records), "--out-dir", str(out_dir), "--workers", "1", "--json"])
        out = io.StringIO()
        status = batch.run(args, out, io.StringIO())
    finally:
        guard.cancel()
        nanny_log.removeHandler(handler)
        for fifo in fifos:
            release(fifo)
    assert status == 2
    assert [r["error"] for r in json.loads(out.getvalue())] == ["killed: the worker ran out of memory"] * 2
    assert len([s for s in stops if "memory budget" in s]) == 2  # once each: not run again
    assert sorted(os.listdir(out_dir)) == ["unit1.balanced.csv", "unit2.balanced.csv"]


@pytest.mark.slow
@pytest.mark.skipif(not hasattr(os, "mkfifo") or not hasattr(signal, "SIGKILL"), reason="needs FIFOs and SIGKILL")
def test_a_job_whose_worker_died_otherwise_runs_again(tmp_path, records):
    """The local scheduler retries nothing itself: the batch runs the job again."""
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    fifo = out_dir / "unit1.balanced.csv"
    os.mkfifo(fifo)
    killed, got = [], []
    before = {p.pid for p in psutil.Process().children()}  # e.g. the shared test cluster's workers

    def kill_once_then_read():
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if any(n.startswith(".unit1.") for n in os.listdir(out_dir)):  # the job waits at the FIFO
                workers = [p for p in psutil.Process().children()
                           if p.pid not in before and "--multiprocessing-fork" in p.cmdline()]
                if not killed and len(workers) == 1:
                    workers[0].kill()
                    killed.append(workers[0].pid)
                    with contextlib.suppress(psutil.NoSuchProcess):
                        workers[0].wait(10)
                elif killed and workers and workers[0].pid not in killed:
                    with open(fifo, "rb") as f:  # the job's second run: let it go
                        got.append(f.read())
                    return
            time.sleep(0.05)
        release(fifo)  # never hang the batch

    helper = threading.Thread(target=kill_once_then_read, daemon=True)
    helper.start()
    try:
        args = job._parser().parse_args([*map(str, records), "--out-dir", str(out_dir), "--workers", "1", "--json"])
        out = io.StringIO()
        status = batch.run(args, out, io.StringIO())
    finally:
        helper.join(WAIT)
        release(fifo)
    assert len(killed) == 1 and got and got[0]
    assert status == 0, out.getvalue()
    assert [r["status"] for r in json.loads(out.getvalue())] == ["ok", "ok"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def own_cluster(tmp_path):
    """A scheduler and a worker started as Dask's commands, on loopback only;
    yields (address, scheduler process, worker process)."""
    with dask_commands(tmp_path / "scratch", child_env(tmp_path)) as started:
        yield started


@pytest.mark.slow
@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
@pytest.mark.parametrize("lost", ["scheduler", "worker"])
def test_a_cluster_lost_mid_batch_fails_the_jobs_left_in_one_line_each(tmp_path, records, smote_job, own_cluster, lost):
    address, scheduler, worker = own_cluster
    # Every listening socket of the scheduler and the worker (its nanny, its process) is on loopback.
    sockets = listening(descendants(worker.pid, {worker.pid, scheduler.pid}))
    assert len(sockets) >= 5 and {host for host, _ in sockets} == {"127.0.0.1"}
    out_dir = tmp_path / "out"
    out_dir.mkdir()
    fifo = out_dir / "unit1.balanced.csv"
    os.mkfifo(fifo)

    def stop_scheduler():
        deadline = time.monotonic() + WAIT
        while not any(n.startswith(".unit1.") for n in os.listdir(out_dir)) and time.monotonic() < deadline:
            time.sleep(0.05)
        (scheduler.kill if lost == "scheduler" else worker.terminate)()

    helper = threading.Thread(target=stop_scheduler, daemon=True)
    helper.start()
    try:
        status, out, err = smote_job(*records, "--out-dir", out_dir, "--scheduler", address,
                                     "--worker-timeout", "1")
    finally:
        helper.join(WAIT)
        release(fifo)
    assert status == 2
    rows = {line.split()[0]: line for line in out.splitlines()[1:-2] if line}
    reason = {"scheduler": "lost: the connection to the scheduler was lost",
              "worker": "no worker left on the scheduler for 1 s (--worker-timeout)"}[lost]
    assert rows[str(records[0])].endswith(f"failed: {reason}")
    lines = err.splitlines()  # no Dask log lines
    if lost == "worker":
        assert lines.pop(0) == (f"smote-job: --scheduler {address}: the scheduler has no worker left; "
                                "waiting up to 1 s for one (--worker-timeout)")
    assert len(lines) == 1 and lines[0].startswith("smote-job: ") and str(records[0]) in lines[0]
