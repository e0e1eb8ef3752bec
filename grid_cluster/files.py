"""A data source of many files (a folder, or a wildcard pattern of files),
read file by file on the workers as one export, in name order.

Each file is read on a worker of its own choosing, in parallel; one worker
then cleans them as one export, fetching one file's readings at a time, feeding each file's table to get_data's
cleaning as a batch of that export (the cleaning carries across a file's end
what it carries across a batch's: the interval's open row, a stamp repeated
across the boundary, the counts), and runs the rules that look at the whole
gridded series once at the end. So the files give the cleaned table of the
one export they make when joined in name order.
"""

from __future__ import annotations

import glob
import os
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import Any

import get_data

from .errors import ClusterJobError

__all__ = ["SUFFIXES", "files_of", "Files", "read_file"]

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


def read_file(path: str, options: get_data.ReadOptions, ranges: Any, points: Sequence[str]) -> get_data.Table:
    """The readings of one file, as get_data reads an export (on a worker)."""
    return get_data.open_source(path, options, ranges=ranges).read(points)


@dataclass
class Files:
    """The files' tables as one source, whose batches are the tables in
    name order: ``count`` futures that the driver published on the
    scheduler as the dataset ``published``, fetched one at a time by the
    worker that cleans them, so that it holds one file's readings at once."""

    name: str
    published: str
    count: int

    def batches(self, points: Sequence[str], rows: int | None = None) -> Iterator[get_data.Table]:
        from distributed import worker_client

        with worker_client() as client:
            pieces = client.get_dataset(self.published)
            for i in range(self.count):
                yield client.gather(pieces[i])

    def read(self, points: Sequence[str]) -> get_data.Table:
        # The cleaning reads a source whole when its batches go back in time.
        raise ClusterJobError(f"{self.name}: its files are not in time order one after another (a file holds a "
                              "time stamp before the last one of the file before it, in name order); "
                              "join them into one export")
