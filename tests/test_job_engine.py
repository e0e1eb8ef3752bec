"""smote-job grows cells on the native engine without importing
scikit-learn, imbalanced-learn or the smote module, and gives what smote()
gives from the same seed; where the engine declines, smote() runs."""

import copy
import subprocess
import sys

import numpy as np
import pytest

import cellgrid
import get_data
import smote
from cellgrid import engine
from smote_cli import run

pytestmark = pytest.mark.skipif(not engine.serves(5), reason="the native engine does not serve on this platform")

HEAVY = ("sklearn", "imblearn", "smote")


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


@pytest.mark.slow
def test_the_example_job_imports_none_of_the_oversampling_libraries(tmp_path):
    """The job grows its cells on the compiled engine: nothing imports
    scikit-learn, imbalanced-learn or the smote extension."""
    code = (
        "import sys, importlib.abc\n"
        f"HEAVY = {HEAVY!r}\n"
        "seen = []\n"
        "class Watch(importlib.abc.MetaPathFinder):\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.partition('.')[0] in HEAVY and name.partition('.')[0] not in sys.modules:\n"
        "            seen.append(name)\n"
        "sys.meta_path.insert(0, Watch())\n"
        "from smote_cli.job import main\n"
        "try:\n"
        f"    main(['--seed', '3', '--out', {str(tmp_path / 'out.csv')!r}])\n"
        "except SystemExit:\n"
        "    pass\n"
        "print(seen)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "[]"
    assert (tmp_path / "out.csv").stat().st_size > 0


def example_with(bins=None):
    record = copy.deepcopy(get_data.example_record())
    if bins is not None:
        record["smote_config"][0]["number"] = str(bins)
    return record


def grown_cell_sizes(record):
    grid = get_data.grid_settings(record)
    data = get_data.load(record)
    counts = cellgrid.top_up(cellgrid.cell_numbers(data.matrix, *grid.smote_args).cells)
    return counts.before[counts.after > counts.before].tolist()


def brute_bins():
    """A bin count of the example job whose grown cells include one that
    scikit-learn searches by brute force (10 to 13 rows)."""
    return next(b for b in range(21, 120) if any(10 <= n <= 13 for n in grown_cell_sizes(example_with(b))))


@pytest.mark.parametrize("case", ["the engine", "a brute-force cell: smote()"])
def test_a_job_gives_what_smote_gives_from_the_same_seed(monkeypatch, tmp_path, case):
    record = example_with(None if case == "the engine" else brute_bins())
    path = tmp_path / "job.json"
    path.write_text(__import__("json").dumps(record))
    monkeypatch.delenv(get_data.SOURCE_ENV, raising=False)
    job = run.run_balancing(str(path), seed=12)
    after = np.random.get_state()

    grid = get_data.grid_settings(record)
    data = get_data.load(record)
    np.random.seed(12)
    want, edges, counts_after, counts_before = smote.smote(data.matrix, *grid.smote_args)
    assert same_bits(job.balanced, want)
    assert (job.edges, job.after, job.before) == (edges, counts_after, counts_before)
    state = np.random.get_state()
    assert after[0] == state[0] and np.array_equal(after[1], state[1]) and after[2:] == state[2:]
