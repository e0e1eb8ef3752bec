"""A data source read in pieces on the workers as one export: the files of
a folder or a wildcard pattern, in name order, one wide CSV export cut
into byte ranges at line starts, or one wide Parquet file cut between row
groups, or a database table cut into pieces of the time axis.

Each piece is read on a worker of its own choosing, in parallel, and fed to
get_data's cleaning as the batches of one export, piece after piece (the
cleaning carries across a piece's end what it carries across a batch's: the
interval's open row, a stamp repeated across the boundary, the counts). So
the pieces give the gridded table of the one export they make when joined
in order.
"""

from __future__ import annotations

import glob
import os
from collections.abc import Sequence
from typing import Any

import get_data

from .errors import ClusterJobError

__all__ = ["SUFFIXES", "PIECE_BYTES", "files_of", "byte_ranges", "row_groups", "read_file", "read_range",
           "read_groups",
           "time_cuts", "read_piece", "whole_table"]

#: Bytes of a CSV export per piece read on a worker, by default.
PIECE_BYTES = 64 << 20

#: The files of a folder that are read: exports, by their name's ending.
SUFFIXES = (*get_data.PARQUET_SUFFIXES, ".csv")


def files_of(source: str | None) -> list[str] | None:
    """The files that ``source`` names, in name order, when it is a folder
    (its exports, not those whose name begins with "." or "_") or a wildcard
    pattern that names no file itself; None for one file, a database or the
    example plant."""
    if source is None or get_data.is_database(source):
        return None
    if os.path.isdir(source):
        names = sorted(n for n in os.listdir(source)
                       if n.lower().endswith(SUFFIXES) and not n.startswith((".", "_")))
        found = [os.path.join(source, n) for n in names]
        if not found:
            raise ClusterJobError(f"{source}: a folder with no export in it (files ending in {', '.join(SUFFIXES)})")
        return [f for f in found if os.path.isfile(f)]
    if glob.has_magic(source) and not os.path.exists(source):
        found = sorted(glob.glob(source))
        if not found:
            raise ClusterJobError(f"{source}: no file matches")
        return found
    return None


def byte_ranges(source: str | None, piece_bytes: int) -> tuple[list[tuple[int, int]], bool] | None:
    """The byte ranges, each beginning at a line start, that a CSV export
    larger than ``piece_bytes`` is read in, and whether the export is long
    (``timestamp,point,value``: then each range begins at the first line of a
    time stamp, whose text differs from the line's before); None for any
    other source (a Parquet file, a database, a small export)."""
    if source is None or get_data.is_database(source) or files_of(source) is not None:
        return None
    if source.lower().endswith(get_data.PARQUET_SUFFIXES) or not os.path.isfile(source):
        return None
    size = os.path.getsize(source)
    if size <= piece_bytes:
        return None
    with open(source, "rb") as f:
        header = f.readline()
        fields = {field.strip().strip(b'"').lower() for field in header.replace(b";", b",").replace(
            b"|", b",").replace(b"\t", b",").split(b",")}
        long = {b"point", b"value"} <= fields
        delimiter = next((d for d in (b",", b";", b"|", b"\t") if d in header), b",")
        cuts = [f.tell()]
        for target in range(cuts[0] + piece_bytes, size, piece_bytes):
            if target <= cuts[-1]:
                continue
            f.seek(target - 1)
            f.readline()  # to the start of the next line (the line at the target itself when it starts there)
            if long:
                # On to the first line of the next time stamp (told by its text).
                stamp = f.readline().split(delimiter, 1)[0].strip()
                while True:
                    at = f.tell()
                    line = f.readline()
                    if not line or line.split(delimiter, 1)[0].strip() != stamp:
                        f.seek(at)
                        break
            if f.tell() < size and f.tell() > cuts[-1]:
                cuts.append(f.tell())
    cuts.append(size)
    return list(zip(cuts, cuts[1:], strict=False)), long


def row_groups(source: str | None, piece_bytes: int) -> list[list[int]] | None:
    """The row groups, consecutive ones of about ``piece_bytes`` together,
    that one Parquet file larger than ``piece_bytes`` is read in; None for
    any other source, a file of one row group, or a small file. (A long
    export's pieces are refused by its reader, and it is then read whole.)"""
    if source is None or get_data.is_database(source) or files_of(source) is not None:
        return None
    if not source.lower().endswith(get_data.PARQUET_SUFFIXES) or not os.path.isfile(source):
        return None
    if os.path.getsize(source) <= piece_bytes:
        return None
    import pyarrow.parquet as pq

    try:
        metadata = pq.read_metadata(source)
    except Exception:
        return None  # the reader reports it, read whole
    pieces: list[list[int]] = []
    size = piece_bytes
    for g in range(metadata.num_row_groups):
        group = metadata.row_group(g)
        if size >= piece_bytes:
            pieces.append([])
            size = 0
        pieces[-1].append(g)
        size += sum(group.column(j).total_compressed_size for j in range(group.num_columns))
    return pieces if len(pieces) > 1 else None


def read_file(path: str, options: get_data.ReadOptions, ranges: Any, points: Sequence[str]) -> list[get_data.Table]:
    """The readings of one file, as get_data reads an export (on a worker)."""
    return [get_data.open_source(path, options, ranges=ranges).read(points)]


def read_range(path: str, options: get_data.ReadOptions, ranges: Any, points: Sequence[str],
               start: int, end: int) -> list[get_data.Table]:
    """The readings of the lines of a CSV export in the byte range [start, end),
    in the batches get_data reads them in (on a worker). Raises get_data's
    Unstreamable where only the whole read gives the export's answer: the
    cleaning then reads the export whole."""
    source: Any = get_data.open_source(path, options, ranges=ranges)
    return list(source.batches(points, start=start, end=end))


def read_groups(path: str, options: get_data.ReadOptions, ranges: Any, points: Sequence[str],
                groups: Sequence[int]) -> list[get_data.Table]:
    """The readings of the row groups ``groups`` of one Parquet file, in the
    batches get_data reads them in (on a worker). Raises get_data's
    Unstreamable where only the whole read gives the file's answer."""
    source: Any = get_data.open_source(path, options, ranges=ranges)
    return list(source.batches(points, row_groups=groups))


def time_cuts(source: str | None, options: get_data.ReadOptions, ranges: Any, points: Sequence[str],
              n: int) -> list[Any] | None:
    """The time values that cut the database table ``source`` into about
    ``n`` pieces of the time axis, each read on a worker; None for any other
    source, or a table read whole (see get_data's ``DatabaseSource.cuts``)."""
    if source is None or not get_data.is_database(source):
        return None
    table: Any = get_data.open_source(source, options, ranges=ranges)
    return table.cuts(points, n)  # type: ignore[no-any-return]


def read_piece(source: str, options: get_data.ReadOptions, ranges: Any, points: Sequence[str],
               since: Any, until: Any) -> tuple[list[get_data.Table], list[bool] | None, int]:
    """The rows of a database table with ``since <= time < until`` (an end
    of None open), which of ``points`` a long table's piece holds, and the
    rows read (on a worker). Raises get_data's Unstreamable where only the
    whole read gives the table's answer."""
    table: Any = get_data.open_source(source, options, ranges=ranges)
    return table.piece(points, since, until)  # type: ignore[no-any-return]


def whole_table(reads: Sequence[tuple[list[bool] | None, int]]) -> bool:
    """Whether the pieces of a database table, (points held, rows read) each,
    hold what the whole read would not refuse: some rows, and every point of
    a long table; else the table is read whole, for the one machine's message."""
    if sum(rows for _, rows in reads) == 0:
        return False
    held = [seen for seen, _ in reads if seen is not None]
    return not held or all(any(column) for column in zip(*held, strict=True))
