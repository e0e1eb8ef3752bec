"""Peak memory of a benchmark's child process, shared by the benchmarks."""

from __future__ import annotations

import sys


def peak_rss() -> int:
    """This process's peak resident set size in bytes.

    On Linux ``ru_maxrss`` keeps the parent's peak across ``exec``, so the
    high-water mark of this process's own memory (VmHWM) is read instead.
    """
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    import resource

    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return peak if sys.platform == "darwin" else peak * 1024
