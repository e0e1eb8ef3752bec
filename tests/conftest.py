"""Shared fixtures for the smote test suite.

The extension uses single-phase initialisation: once loaded in a process, a
re-import reuses the cached module without running the load again. Tests that
need a fresh load (namespace after import, import failures, the self-test)
therefore run in a child interpreter through ``run_python``.

How much the suite generates is one setting, the Hypothesis profile:
``HYPOTHESIS_PROFILE=ci`` (the default, what CI runs) or ``dev`` (a quick
run, a twentieth of the cases). A test that generates cases asks
:func:`cases` for its share of the profile's number; a test that repeats a
call many times (leaks, memory limits) asks :func:`sized` for its full or
quick count. ``SMOTE_FUZZ_EXAMPLES`` overrides the profile's number of cases
(a long fuzzing run), ``SMOTE_FUZZ_RANDOM=1`` draws new cases instead of the
fixed ones.
"""

from __future__ import annotations

import bisect
import io
import json
import logging
import os
import subprocess
import sys
import textwrap
import threading
from collections import Counter
from contextlib import contextmanager
from pathlib import Path

import numpy as np
import pytest
from hypothesis import settings

import smote
from helpers import COMMAND_VARIABLES, EXAMPLES, Done, command_env

# ------------------------------------------------------------ generated cases

#: Cases per fuzz test in the full profile; other tests take a share of it.
FULL_EXAMPLES = 2000

# Derandomized: every run sees the same cases, so a failure in CI repeats.
for _name, _examples in (("ci", FULL_EXAMPLES), ("dev", FULL_EXAMPLES // 20)):
    settings.register_profile(_name, max_examples=_examples, derandomize=True, deadline=None, database=None)


#: The Hypothesis profile of this run.
PROFILE = os.environ.get("HYPOTHESIS_PROFILE", "ci")


def _load_profile() -> None:
    settings.load_profile(PROFILE)
    changes: dict[str, object] = {}
    if os.environ.get("SMOTE_FUZZ_EXAMPLES"):
        changes["max_examples"] = int(os.environ["SMOTE_FUZZ_EXAMPLES"])
    if os.environ.get("SMOTE_FUZZ_RANDOM", "") == "1":
        changes["derandomize"] = False
    if changes:
        settings.register_profile(f"{PROFILE}-adjusted", parent=settings.get_profile(PROFILE), **changes)
        settings.load_profile(f"{PROFILE}-adjusted")


_load_profile()


def cases(share: float = 1.0) -> int:
    """Generated cases for a test that runs ``share`` of the profile's number."""
    return max(1, round(settings.default.max_examples * share))


def sized(full: int, quick: int) -> int:
    """``quick`` under the quick profile (``dev``), else ``full``."""
    return quick if PROFILE == "dev" else full


# ----------------------------------------------------------------- example job

_EXAMPLE_CONDITION = (
    "[QX_D2_20DAS05A:LAC20CE101.PNT]>50 and \n"
    "[QX_D2_20DAS05A:LAC10CE101.PNT]<50 and \n"
    "[QX_D2_20DAS05A:LAC30CE101.PNT]<50 and \n"
    "[QX_D2_20DAS05A:LAC30CE102.PNT]<50  and\n"
    "[QX_D2_20MCS12A:MCS01FU101.PNT]>295\n"
)

EXAMPLE_POINTS = [
    "QX_D2_20DAS05A:LAB20CP101.PNT",
    "QX_D2_20MCS07A:LAB22CP101.PNT",
    "QX_D2_20DAS05A:LAC20CE101.PNT",
    "QX_D2_20DAS05A:LAK21CS101.PNT",
    "QX_D2_20DRUM_L:B_MA.OUT",
    "QX_D2_20DAS05A:LAB20DP101.PNT",
    "QX_D2_20DAS05A:LAB21DP101.PNT",
    "QX_D2_20MCS07A:LAB40CF101.PNT",
    "QX_D2_20MCS07A:LAB40CF102.PNT",
    "QX_D2_20MCS07A:LAB40CF103.PNT",
    "QX_D2_20MCS07A:LAB21CF101.PNT",
    "QX_D2_20DAS05A:LAF12CP101.PNT",
    "QX_D2_20FW:FW_CAL_R2_RO03",
]


def _example_text() -> str:
    record = {
        "Train_Data": {
            "time": "2020-01-02 11:30:25,2020-01-08 05:49:44;"
            "2020-02-20 13:01:08,2020-03-02 13:14:59;"
            "2020-03-03 23:12:35,2020-03-13 19:55:03;"
            "2020-03-14 19:37:39,2020-03-19 14:53:46;"
            "2020-03-21 00:35:24,2020-03-29 10:45:11;"
            "2020-04-02 08:26:39,2020-04-12 03:55:13",
            "points": ",".join(EXAMPLE_POINTS),
            "interval": 300000,
            "dead": ",".join(["1"] * 13),
            "limit": "0,1,1,1,0,0,0,0,0,0,0,0,0",
            "uplow": ";".join(["null,null", "10,25", "430,700", "3000,6000"] + ["null,null"] * 9),
        },
        "Hyper_para": {"percent": 0.98955},
        "type": "PCA",
        "conditon": _EXAMPLE_CONDITION,
        "smote_config": [
            {
                "pointId": "QX_D2_20DAS05A:LAC20CE101.PNT",
                "max": "579.90",
                "min": "430.11",
                "number": "20",
                "LAY_CHECKED": True,
            }
        ],
        "target_point": "QX_D2_20DAS05A:LAC20CE101.PNT",
        "smote": True,
    }
    text = json.dumps(record, separators=(",", ":"))
    text = text.replace('}],"target_point"', '}],\n"target_point"', 1)
    text = text.replace(',"smote":true}', ',\n"smote":true}', 1)
    return text


#: The example job record as the module carries it (JSON text).
EXAMPLE_TEXT = _example_text()


@pytest.fixture
def example_record() -> dict:
    return json.loads(EXAMPLE_TEXT)


#: The module's own names after an ordinary import, in binding order.
LOADED_NAMES = [
    "np", "bisect", "reduce", "Counter", "itemgetter", "KMeans", "product",
    "repeat", "clean_clean_data", "SMOTE", "smote", "smote_data", "__test__",
]


# ------------------------------------------------------------------ the tiers

#: Fixtures that start what makes a test slow: child interpreters, a Dask
#: cluster, a PostgreSQL cluster (``test_database``). A test that starts one
#: itself carries ``@pytest.mark.slow``.
SLOW_FIXTURES = frozenset({"run_python", "dask_scheduler", "pg"})


def pytest_collection_modifyitems(items):
    for item in items:
        if SLOW_FIXTURES.intersection(getattr(item, "fixturenames", ())):
            item.add_marker(pytest.mark.slow)


# ------------------------------------------------------------ a Dask cluster


@pytest.fixture(scope="module")
def dask_scheduler(tmp_path_factory):
    """The address of a local Dask cluster that the batch tests of a module share.

    Two worker processes of two threads each, listening on 127.0.0.1 only; a test that is
    about a cluster's own start, size or close starts its own instead. The
    workers start without the variables that would change what a job reads
    or where a batch goes, whatever this process's environment holds. The
    scheduler runs in this process: it is closed with the module, so that
    its threads allocate nothing while other modules measure memory.
    """
    distributed = pytest.importorskip("distributed")

    with pytest.MonkeyPatch.context() as env:
        for name in COMMAND_VARIABLES:
            env.delenv(name, raising=False)
        cluster = distributed.LocalCluster(
            n_workers=2,
            threads_per_worker=2,
            processes=True,
            host="127.0.0.1",
            dashboard_address="127.0.0.1:0",
            worker_dashboard_address="127.0.0.1:0",
            local_directory=str(tmp_path_factory.mktemp("dask-scratch")),  # not $TMPDIR/dask-scratch-space
            silence_logs=logging.CRITICAL,
            env={"SMOTE_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"},
        )
    with cluster:
        yield cluster.scheduler_address


# ------------------------------------------------------------ child processes


@pytest.fixture
def run_python(tmp_path):
    """Run Python source in a fresh interpreter that sees this process's modules.

    ``path_first`` directories are searched before everything else (to put a
    stand-in ``get_data`` in front of the real one). The child starts in an
    empty directory, so the current directory adds nothing. Returns the completed
    process (text mode); with ``check`` a non-zero exit fails the test with
    the child's output. The child gets none of the variables smote-job reads.
    """

    def run(source: str, *, path_first=(), check=True, timeout=300):
        entries = [str(p) for p in path_first] + [p for p in sys.path if p]
        cwd = tmp_path / "cwd"
        cwd.mkdir(exist_ok=True)
        env = command_env({"PYTHONPATH": os.pathsep.join(entries)})
        env.pop("PYTHONSTARTUP", None)
        done = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(source)],
            capture_output=True,
            text=True,
            env=env,
            cwd=cwd,
            timeout=timeout,
        )
        if check and done.returncode != 0:
            pytest.fail(
                f"child exited with {done.returncode}\n--- stdout\n{done.stdout}"
                f"\n--- stderr\n{done.stderr}"
            )
        return done

    return run


@pytest.fixture
def fake_get_data(tmp_path):
    """Write a stand-in ``get_data`` module; returns the directory holding it."""

    def make(source: str) -> Path:
        where = tmp_path / "fake_get_data"
        where.mkdir(exist_ok=True)
        (where / "get_data.py").write_text(textwrap.dedent(source))
        return where

    return make


# ----------------------------------------------------- interpreter-level path


class InterpreterPath:
    """Forces smote()'s interpreter-level path and checks that it ran.

    Rebinding the module global ``bisect`` makes the fast path decline (it
    stands in for the original objects only), as any rebound global does; the
    wrapper bound here counts its bin searches. A call that returns on the
    interpreter-level path has placed its rows with it.
    """

    def __init__(self) -> None:
        self.searches = 0
        self.used = False
        self._whole_test = False
        self._saved = smote.bisect

    def _bisect(self, a, v):
        self.searches += 1
        return bisect.bisect(a, v)

    def call(self, fn, *args, **kwargs):
        """``fn(*args, **kwargs)`` on the interpreter-level path."""
        self.used = True
        before = self.searches
        smote.bisect = self._bisect
        try:
            result = fn(*args, **kwargs)
        finally:
            smote.bisect = self._bisect if self._whole_test else self._saved
        assert self.searches > before, "smote() returned without running the interpreter-level path"
        return result

    def force(self) -> None:
        """The interpreter-level path for the rest of the test."""
        self.used = self._whole_test = True
        smote.bisect = self._bisect

    def restore(self) -> None:
        smote.bisect = self._saved


@pytest.fixture
def interpreter_path():
    """Force the interpreter-level path (``.call(fn, ...)`` or ``.force()``)."""
    path = InterpreterPath()
    try:
        yield path
    finally:
        path.restore()
    assert path.used, "the interpreter_path fixture was never used"
    if path._whole_test:
        assert path.searches, "the interpreter-level path never ran"


# ------------------------------------------------------------- the oversampler


@contextmanager
def watching_fit_resample():
    """Records whether imbalanced-learn's fit_resample was entered: a call that
    returns without it had the native oversampler, which only the fast path
    runs."""
    seen = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_name == "fit_resample":
            seen.append(frame.f_code.co_filename)

    sys.setprofile(profile)
    try:
        yield seen
    finally:
        sys.setprofile(None)


class SamplerLog:
    """What the stand-in oversampler saw, and how it answers.

    ``respond(X, y)`` gives the value that ``fit_resample`` returns. By default
    it grows every class named in the target mapping to its target by
    repeating that class's first row, which is the shape of what the real
    oversampler returns (the given rows first, then the new ones, and a flat
    label array).
    """

    def __init__(self):
        self.made = 0
        self.args = None
        self.kwargs = None
        self.fits = []  # (X, y) per fit_resample call
        self.returned = None
        self.respond = self.grow

    @property
    def strategy(self):
        return self.kwargs["sampling_strategy"]

    @property
    def X(self):
        return self.fits[-1][0]

    @property
    def y(self):
        return self.fits[-1][1]

    def grow(self, X, y):
        flat = np.asarray(y).ravel()
        rows, labels = [X], [flat]
        have = Counter(flat.tolist())
        for label, target in self.strategy.items():
            need = target - have[label]
            first = X[flat == label][:1]
            rows.append(np.repeat(first, need, axis=0))
            labels.append(np.full(need, label))
        return np.vstack(rows), np.concatenate(labels)


@pytest.fixture
def sampler(monkeypatch) -> SamplerLog:
    """Replace ``smote.SMOTE`` by a recording stand-in."""
    log = SamplerLog()

    class RecordingSMOTE:
        def __init__(self, *args, **kwargs):
            log.made += 1
            log.args, log.kwargs = args, kwargs

        def fit_resample(self, X, y):
            log.fits.append((X, y))
            log.returned = log.respond(X, y)
            return log.returned

    monkeypatch.setattr(smote, "SMOTE", RecordingSMOTE)
    return log


# ---------------------------------------------------------------- sample data


def table(values, *, columns=3, at=1):
    """A float matrix whose column ``at`` holds ``values``.

    The other columns hold the row number (positive left of ``at``, negative
    right of it), so the rows can be traced through the call.
    """
    values = list(values)
    out = np.empty((len(values), columns))
    for r, v in enumerate(values):
        for c in range(columns):
            out[r, c] = v if c == at else (r if c < at else -r - 1)
    return out


def unit_cells(labels):
    """Values of one gridded point with bins [c-1, c): value c - 0.5 per label."""
    return [c - 0.5 for c in labels]


def failure_of(operation):
    """(type, message) of the exception that `operation()` raises."""
    try:
        operation()
    except Exception as e:
        return type(e), str(e)
    raise AssertionError("reference operation did not fail")


# ------------------------------------------------------------- shared helpers

class PassThrough:
    """A stand-in oversampler that hands the rows and flat labels back unchanged.

    It keeps cases cheap and exact, so that the module's own code, not the
    neighbour search, is what runs.
    """

    def __init__(self, **kwargs):
        self.sampling_strategy = kwargs["sampling_strategy"]

    def fit_resample(self, X, y):
        return X, np.asarray(y).ravel()


@pytest.fixture
def pass_through(monkeypatch):
    """``smote.SMOTE`` replaced by :class:`PassThrough`."""
    monkeypatch.setattr(smote, "SMOTE", PassThrough)


class Terminal(io.StringIO):
    """A stream that says it is a terminal (progress is shown on one)."""

    def isatty(self):
        return True


def relaid(path, delimiter, decimal):
    """The shipped export written to ``path`` with another delimiter and decimal mark."""
    lines = (EXAMPLES / "export.csv").read_text().splitlines()
    body = [line.replace(",", delimiter).replace(".", decimal) for line in lines[1:]]
    path.write_text("\n".join([lines[0].replace(",", delimiter), *body]) + "\n")
    return path


def drain(path, into):
    """Read the FIFO ``path`` in a thread, as the program at its other end would.

    What was read is appended to the list ``into``; returns the started thread.
    """

    def read():
        with open(path, "rb") as f:
            into.append(f.read())

    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    return thread


def plant(rows, seed=0, cols=6, ties=True):
    """Readings around set points: column 2 skewed over the cells and, with
    ``ties``, column 1 rounded (equal distances)."""
    rng = np.random.default_rng(seed)
    x = rng.normal(50.0, 5.0, size=(rows, cols))
    main = rows * 3 // 4
    x[:, 2] = np.concatenate([rng.normal(480, 12, main), rng.uniform(430, 580, rows - main)])
    if ties:
        x[:, 1] = np.round(x[:, 1])
    return x


@pytest.fixture
def clean_command_env(monkeypatch):
    """No variable that smote-job reads (a source, a scheduler) from the environment."""
    for name in COMMAND_VARIABLES:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def quiet_batch(monkeypatch, clean_command_env):
    """A batch with no dashboard and no source or scheduler from the environment."""
    from smote_cli import cluster

    monkeypatch.setattr(cluster, "DASHBOARD_ADDRESS", None)


@pytest.fixture
def smote_job(capsys, monkeypatch, clean_command_env):
    """smote-job in this process, its output captured: ``smote_job(*args, cwd=None)``
    gives a :class:`helpers.Done`. With ``cwd`` the test stays in that folder."""
    from smote_cli import job

    def call(*args, cwd=None):
        if cwd is not None:
            monkeypatch.chdir(cwd)
        capsys.readouterr()
        status = job.main([str(a) for a in args])
        out, err = capsys.readouterr()
        return Done(status, out, err)

    return call


@pytest.fixture
def reference_csv(smote_job, tmp_path_factory):
    """The balanced table of the shipped job with --seed 3, as a regular file gets it."""
    path = tmp_path_factory.mktemp("reference") / "balanced.csv"
    done = smote_job(EXAMPLES / "job.json", "--seed", 3, "--out", path)
    assert done.returncode == 0, done.stderr
    return path.read_bytes()
