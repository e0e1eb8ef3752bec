"""How many pytest workers this machine can hold now.

    python .ci/workers.py LABEL BUDGET_MIB [OVERRIDE_VAR]    (default: SMOTE_CI_WORKERS)

prints min(cores, (available memory - reserve) / BUDGET_MIB), at least 1, on
standard output, and on standard error the figures it came from. BUDGET_MIB
is the measured peak of one worker with everything it starts (child
interpreters, Dask clusters), plus a margin; docs/robustness.md has the
figures. The environment variable OVERRIDE_VAR, when set, is taken instead.

Available memory is read once, at the start: Linux's MemAvailable (capped by
the cgroup's limit when one is set), else psutil's, else the free pages that
sysconf reports; with none of them, one worker.
"""

from __future__ import annotations

import os
import sys

GIB = 1 << 30
MIB = 1 << 20
#: Left to the rest of the machine: pytest's controller, the shell, the
#: page cache that MemAvailable counts as free, other work that grows.
RESERVE = 2 * GIB


def cores() -> int:
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def _meminfo() -> int | None:
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def _cgroup_room() -> int | None:
    """What the cgroup's memory limit still allows, where one is set."""
    try:
        with open("/proc/self/cgroup") as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for line in lines:
        _, controllers, path = line.split(":", 2)
        if controllers == "":
            files = f"/sys/fs/cgroup{path}/memory.max", f"/sys/fs/cgroup{path}/memory.current"
        elif "memory" in controllers.split(","):
            base = f"/sys/fs/cgroup/memory{path}"
            files = f"{base}/memory.limit_in_bytes", f"{base}/memory.usage_in_bytes"
        else:
            continue
        try:
            with open(files[0]) as f:
                limit = f.read().strip()
            with open(files[1]) as f:
                used = int(f.read())
        except (OSError, ValueError):
            continue
        # No limit reads as "max" (v2) or as a number near 2**63 (v1).
        if limit != "max" and int(limit) < 1 << 60:
            return int(limit) - used
    return None


def available() -> tuple[int | None, str]:
    found = _meminfo()
    if found is not None:
        room = _cgroup_room()
        if room is not None and room < found:
            return room, "the cgroup's limit"
        return found, "MemAvailable"
    try:
        import psutil

        return int(psutil.virtual_memory().available), "psutil"
    except ImportError:
        pass
    try:
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE"), "sysconf"
    except (AttributeError, ValueError, OSError):
        return None, "nothing"


def main(argv: list[str]) -> int:
    if len(argv) not in (3, 4):
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    label, budget = argv[1], int(argv[2]) * MIB
    override = argv[3] if len(argv) == 4 else "SMOTE_CI_WORKERS"
    if os.environ.get(override):
        value = os.environ[override]
        if not value.isdigit() or int(value) < 1:
            print(f"workers: {override}={value!r} is not a positive whole number", file=sys.stderr)
            return 2
        print(f"workers: {label}: {value} (from {override})", file=sys.stderr)
        print(value)
        return 0
    n_cores = cores()
    free, source = available()
    if free is None:
        n = 1
        why = "available memory unknown"
    else:
        by_memory = max(1, (free - RESERVE) // budget)
        n = min(n_cores, by_memory)
        why = (
            f"{free / GIB:.1f} GiB available ({source}) less {RESERVE / GIB:.0f} GiB reserve, "
            f"{budget / GIB:.2f} GiB a worker: {by_memory}"
        )
    print(f"workers: {label}: {n} ({n_cores} cores; {why}; {override}=N sets it)", file=sys.stderr)
    print(n)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
