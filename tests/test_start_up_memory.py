"""Under an address-space limit the command may run out of memory while its
libraries load, before its own handlers exist: that is told in one line too,
wherever the loading stops."""

import importlib.metadata
import os
import sys

import pytest

from conftest import EXAMPLES

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_AS is enforced on Linux"),
    pytest.mark.skipif(
        "asan" in os.environ.get("LD_PRELOAD", ""), reason="ASan reserves terabytes of address space"
    ),
]

CAPPED_BEFORE_THE_COMMAND_LOADS = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, ({cap} << 20, resource.RLIM_INFINITY))
from smote_cli.launch import main  # what the installed smote-job runs
sys.exit(main([{record!r}, "--json"]))
"""


# From a cap where the interpreter barely starts to one where every library
# loads and the read is refused: below what the loading needs the command refuses
# at once, above it the loading or the read stops in one line.
@pytest.mark.parametrize("cap", [100, 200, 300, 400, 600])
def test_running_out_of_memory_while_the_command_loads_is_one_line(run_python, monkeypatch, cap):
    for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "SMOTE_NUM_THREADS"):
        monkeypatch.delenv(name, raising=False)
    source = CAPPED_BEFORE_THE_COMMAND_LOADS.format(cap=cap, record=str(EXAMPLES / "job.json"))
    done = run_python(source, check=False, timeout=300)
    assert (done.returncode, done.stdout) == (2, ""), done.stderr[-2000:]
    assert done.stderr.count("\n") == 1 and done.stderr.startswith("smote-job: out of memory"), done.stderr[-2000:]


def test_the_installed_command_loads_through_the_guard():
    try:
        (entry,) = importlib.metadata.entry_points(group="console_scripts", name="smote-job")
    except (importlib.metadata.PackageNotFoundError, ValueError):
        pytest.skip("smote is not installed")
    assert entry.value == "smote_cli.launch:main"
