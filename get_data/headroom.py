"""Whether a read fits in the address space that the process's limit leaves.

Under an address-space limit (``ulimit -v``, RLIMIT_AS) pyarrow's CSV reader
does not always fail cleanly when the limit is reached: an allocation that
fails inside its block parser ends the process (Arrow's ``ValueOrDie``, an
abort), wherever the reading threads happen to be. Only a read that never
reaches the limit is safe, so before a CSV read the limit is compared with
an estimate of what the read takes (:func:`csv_read_need`), and a read that
does not fit is refused with MemoryError before it starts; the same holds
for the Parquet reader (:func:`parquet_read_need`), whose threads, when
they cannot start, leave pyarrow to crash at exit. Without a limit
(the usual case) nothing is looked at: the system's own accounting applies,
and the estimate is not even made.
"""

from __future__ import annotations

import os
from collections.abc import Callable, Mapping, Sequence
from typing import IO, TYPE_CHECKING

import pyarrow as pa

if TYPE_CHECKING:
    import pyarrow.parquet as pq

__all__ = ["address_space_left", "check", "csv_read_need", "parquet_read_need"]

#: Bytes of the body that the estimate looks at, from its first line.
SAMPLE = 1 << 20

#: The share the estimate adds for what it cannot see: chunk overheads,
#: lines longer than the sample's, allocator rounding.
MARGIN = 1.5

#: Address space the estimate adds in any case: the parse buffers of the
#: blocks in flight.
SLACK = 64 << 20
#: Address space each reading thread may take besides its stack: the C
#: library's malloc reserves an arena of 64 MiB for a thread that allocates
#: (on 64-bit Linux), and pyarrow's threads allocate outside its pool too.
PER_THREAD = 64 << 20


def _address_space() -> int | None:
    """This process's address space in bytes (Linux), else None."""
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, IndexError, AttributeError):
        return None


def address_space_left() -> int | None:
    """Bytes of address space that the process's limit leaves it; None when
    no limit is set or the size in use cannot be told."""
    try:
        import resource
    except ImportError:  # Windows
        return None
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft == resource.RLIM_INFINITY:
        return None
    used = _address_space()
    return None if used is None else max(0, soft - used)


def _mib(n: int) -> str:
    return f"{-(-n // (1 << 20)):,} MiB"


def check(need: Callable[[], int], what: str) -> None:
    """Raise MemoryError, before anything is done, when ``what`` (a step, "reading
    x.csv") needs more address space than the limit leaves; ``need`` is
    asked only when a limit is set."""
    left = address_space_left()
    if left is None:
        return
    needed = need()
    if needed > left:
        raise MemoryError(
            f"{what} needs about {_mib(needed)} of address space, and the limit (ulimit -v) leaves {_mib(left)}"
        )


def _stack_size() -> int:
    try:
        import resource

        soft, _ = resource.getrlimit(resource.RLIMIT_STACK)
    except (ImportError, OSError, ValueError):
        return 8 << 20
    # The size a new thread's stack gets from the C library.
    return 8 << 20 if soft == resource.RLIM_INFINITY else int(soft)


def csv_read_need(f: IO[bytes], offset: int, size: int, delimiter: bytes, types: Mapping[str, pa.DataType],
                  threads: bool = True) -> int:
    """What pyarrow's threaded CSV reader takes to read the columns ``types``
    ("c0", "c1", ... by position) of the body that starts at ``offset`` of the
    open file ``f`` (``size`` bytes in all): the columns it makes, from the
    lines of a sample of the body, with a margin; the blocks in flight; and
    the stacks and malloc arenas of its threads and of those that convert
    the columns after it (not with ``threads`` false: a read after the first,
    whose threads are running already). ``f`` is left where it was."""
    where = f.tell()
    try:
        f.seek(offset)
        sample = f.read(SAMPLE)
    finally:
        f.seek(where)
    lines = [line for line in sample.split(b"\n")[:-1] if line.strip()] or [sample]
    line = max(1.0, sum(len(x) + 1 for x in lines) / len(lines))
    first = sum(len(x.split(delimiter, 1)[0]) for x in lines) / len(lines)
    fields = max(1, lines[0].count(delimiter) + 1)
    rows = (size - offset) / line
    per_row = 0.0
    for name, kind in types.items():
        if pa.types.is_dictionary(kind):
            per_row += 4 + first  # the indices, and at worst a new entry per row
        elif pa.types.is_string(kind) or pa.types.is_large_string(kind):
            per_row += 8 + (first if name == "c0" else line / fields)
        else:
            per_row += 8.125  # a value and its validity bit
    return int(rows * per_row * MARGIN) + (_threads_need() if threads else SLACK)


def _threads_need() -> int:
    # pyarrow's two pools, and the up to 8 threads that convert the columns after.
    threads = int(pa.cpu_count()) + int(pa.io_thread_count()) + 8
    return SLACK + threads * (_stack_size() + PER_THREAD)


def parquet_read_need(metadata: pq.FileMetaData, names: Sequence[str], largest_group: bool = False) -> int:
    """What pyarrow's threaded Parquet reader takes to read the columns
    ``names`` of a file with this ``metadata`` (or, with ``largest_group``,
    of its largest row group): their size uncompressed, as the file records
    it, with a margin; and the threads as for a CSV read."""
    wanted = set(names)
    sizes = []
    for g in range(metadata.num_row_groups):
        group = metadata.row_group(g)
        size = 0
        for c in range(group.num_columns):
            column = group.column(c)
            if column.path_in_schema in wanted:
                size += column.total_uncompressed_size + column.total_compressed_size
        sizes.append(size)
    size = max(sizes, default=0) if largest_group else sum(sizes)
    return int(size * MARGIN) + _threads_need()
