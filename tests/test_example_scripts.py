"""The example scripts run from any working directory."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import pytest

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"

pytest.importorskip("pandas")
pytest.importorskip("matplotlib")

pytestmark = pytest.mark.slow  # each runs the example in a child interpreter


def run_copy(tmp_path: Path, *args: str) -> tuple[subprocess.CompletedProcess[str], Path]:
    """The PCA example, copied into a folder of its own and run from another one."""
    (tmp_path / "examples").mkdir()
    script = tmp_path / "examples" / "pca_monitoring.py"
    shutil.copy(EXAMPLES / "pca_monitoring.py", script)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    done = subprocess.run([sys.executable, str(script), *args], cwd=elsewhere, capture_output=True, text=True,
                          timeout=300)
    return done, script


def test_the_pca_picture_goes_beside_the_script(tmp_path):
    done, script = run_copy(tmp_path)
    assert done.returncode == 0, done.stderr
    picture = script.with_name("sampler_pca.png")
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert done.stdout.endswith(f"wrote {picture}\n")
    assert sorted(p.name for p in (tmp_path / "elsewhere").iterdir()) == []


def test_a_picture_in_a_missing_folder_is_refused_before_the_fit(tmp_path):
    done, _ = run_copy(tmp_path, "no/such/pca.png")
    assert done.returncode == 1
    assert done.stdout == ""
    assert done.stderr == "no/such/pca.png: cannot write there (no such directory)\n"
