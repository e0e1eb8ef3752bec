"""A refused read leaves no reading thread behind: the process that reported
the refusal exits cleanly, every time.

A thread of the CSV reader that is still reading when the error is raised,
and runs into the interpreter's exit, aborts the process ("terminate called
without an active exception", "PyGILState_Release ... finalizing") in about
one run of three; so the read is refused in many short-lived children.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import sized

#: Seconds a child may take for its reads and its exit (a sanitized one included).
WAIT = 120

CHILD = textwrap.dedent("""
    import sys
    import get_data

    record = {"Train_Data": {"points": "A"}}
    for _ in range(int(sys.argv[2])):
        try:
            get_data.load(record, data=sys.argv[1])
        except get_data.DataError as exc:
            print(exc)
        else:
            sys.exit("the read was not refused")
""")


def wide_digits(folder):
    path = folder / "wide.csv"
    path.write_text("timestamp,A,B\n2024-01-01 00:00:00," + "1" * 5_000_000 + ",2\n")
    return path


def long_digits(folder):
    path = folder / "long.csv"
    path.write_text("timestamp,point,value\n2024-01-01 00:00:00,A," + "1" * 5_000_000 + "\n")
    return path


@pytest.mark.slow
@pytest.mark.parametrize("export", [wide_digits, long_digits])
def test_a_refused_read_never_aborts_the_process_at_exit(tmp_path, export):
    path = export(tmp_path)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    children, reads, at_once = sized(24, 8), 3, 4
    finished = []
    for start in range(0, children, at_once):
        running = [subprocess.Popen([sys.executable, "-c", CHILD, str(path), str(reads)], cwd=tmp_path, env=env,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                   for _ in range(min(at_once, children - start))]
        try:
            for child in running:
                try:
                    out, err = child.communicate(timeout=WAIT)
                except subprocess.TimeoutExpired:  # a reading thread that never lets go hangs the exit
                    child.kill()
                    out, err = child.communicate()
                    err = f"no exit within {WAIT} s\n{err}"
                finished.append((child.returncode, out, err))
        finally:
            for child in running:
                if child.poll() is None:
                    child.kill()
                    child.wait()
    for status, out, err in finished:
        assert (status, err) == (0, ""), f"exit {status}: {err[-2000:]}"
        lines = out.splitlines()
        assert len(lines) == reads and all(line.startswith(f"{path}: not a readable CSV file") for line in lines)
