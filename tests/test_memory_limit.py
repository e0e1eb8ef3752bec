"""Under a tight address-space limit smote() raises MemoryError or succeeds;
the interpreter never aborts (no C++ exception may reach it)."""

import os
import sys

import pytest

from conftest import sized

pytestmark = [
    pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_AS and /proc are Linux's"),
    pytest.mark.skipif(
        "asan" in os.environ.get("LD_PRELOAD", ""), reason="ASan reserves terabytes of address space"
    ),
]

CHILD = """
import resource, sys
import numpy as np
import smote
from conftest import PassThrough

rng = np.random.default_rng(0)
x = rng.normal(size=(2_000_000, 13))
x[:, 2] = rng.uniform(330, 680, 2_000_000)  # a third of the rows out of range

smote.SMOTE = PassThrough  # the oversampler's part is not what is measured here

def size():
    for line in open("/proc/self/status"):
        if line.startswith("VmSize"):
            return int(line.split()[1]) * 1024

for headroom in {headrooms}:
    limit = size() + (headroom << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))
    try:
        result = smote.smote(x, [2], [20], [579.9], [430.11])
        print(headroom, "ok", result[0].shape[0])
        del result
    except MemoryError:
        print(headroom, "MemoryError")
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""


def test_tight_memory_limits_end_in_memory_error_or_success(run_python):
    headrooms = list(range(150, 700, sized(50, 250)))
    done = run_python(CHILD.format(headrooms=headrooms), check=False, timeout=600)
    assert done.returncode == 0, done.stderr
    outcomes = dict(line.split(" ", 1) for line in done.stdout.splitlines())
    assert sorted(map(int, outcomes)) == headrooms
    assert all(o == "MemoryError" or o.startswith("ok ") for o in outcomes.values())
    # Both ends are reached: the limits really bite, and enough room succeeds.
    assert outcomes[str(headrooms[0])] == "MemoryError"
    assert outcomes[str(headrooms[-1])].startswith("ok ")
