"""The output of a distributed job: a Parquet dataset in a folder.

The parts are written into a hidden folder beside the target, each under a
temporary name renamed onto its own when complete (a task run again after
its worker died writes the same part again). The folder gets its
``_common_metadata`` (the schema) and ``_metadata`` (every part's row
groups, in order) only once every part is there, and is then renamed onto
the target, so a job that fails leaves nothing where its output should be.

The parts' names sort in the table's row order: the rows outside the grid,
partition by partition, the rows inside, partition by partition, then the
new rows of each grown cell in ascending cell order (``part.NNNNNN.parquet``:
numbers may skip, order is by name).
"""

from __future__ import annotations

import contextlib
import os
import re
import secrets
import shutil
from collections.abc import Sequence
from typing import Any

__all__ = ["Staging", "part_name", "schema", "write_part", "PART", "ROW_GROUP"]

#: The name of a part and of the dataset's two metadata files.
PART = re.compile(r"part\.\d{6,}\.parquet")
METADATA = ("_metadata", "_common_metadata")

#: Rows per row group of a part (as the one-file table).
ROW_GROUP = 1024 * 1024


def part_name(index: int) -> str:
    return f"part.{index:06d}.parquet"


def schema(points: Sequence[str]) -> Any:
    """One float64 column per point, named by it: the one-file table's schema."""
    import pyarrow as pa

    return pa.schema([pa.field(p, pa.float64()) for p in points])


def write_part(folder: str, index: int, block: Any, points: Sequence[str]) -> Any:
    """Write the rows ``block`` (2-D float64) as part ``index`` of the dataset
    in ``folder``; returns the part's Parquet footer. Written under a hidden
    name and renamed, so a part is there whole or not at all."""
    import numpy as np
    import pyarrow as pa
    import pyarrow.parquet as pq

    columns = [pa.array(np.ascontiguousarray(block[:, j])) for j in range(len(points))]
    table = pa.Table.from_arrays(columns, schema=schema(points))
    final = os.path.join(folder, part_name(index))
    temp = os.path.join(folder, f".{part_name(index)}.{secrets.token_hex(4)}.tmp")
    footers: list[Any] = []
    try:
        pq.write_table(table, temp, row_group_size=ROW_GROUP, use_dictionary=False, metadata_collector=footers)
        os.replace(temp, final)
    finally:
        with contextlib.suppress(FileNotFoundError):
            os.remove(temp)
    return footers[0]


def _ours(path: str) -> bool:
    """Whether the folder ``path`` holds a dataset of a distributed job and nothing else."""
    names = os.listdir(path)
    return all(PART.fullmatch(n) or n in METADATA for n in names)


class Staging:
    """The hidden folder a job writes its dataset into, beside ``target``.

    :meth:`commit` puts the dataset in place of ``target``; :meth:`abort`
    removes the hidden folder. A target that exists must be an empty folder
    or a dataset of an earlier distributed job (it is replaced); anything
    else is refused before the job starts.
    """

    def __init__(self, target: str) -> None:
        from .errors import ClusterJobError

        self.target = os.path.abspath(target)
        parent = os.path.dirname(self.target)
        if os.path.lexists(self.target):
            if not os.path.isdir(self.target) or os.path.islink(self.target):
                raise ClusterJobError(f"{target}: exists and is not a folder; the output is a folder of Parquet parts")
            if not _ours(self.target):
                raise ClusterJobError(f"{target}: a folder that holds other files; give a new or empty folder")
        elif not os.path.isdir(parent):
            raise ClusterJobError(f"{target}: cannot write there (no such directory)")
        name = os.path.basename(self.target)
        try:
            self.folder = os.path.join(parent, f".{name}.{secrets.token_hex(6)}.tmp")
            os.mkdir(self.folder)
        except OSError as exc:
            raise ClusterJobError(f"{target}: cannot write there ({exc.strerror or exc})") from None

    def commit(self, points: Sequence[str], footers: Sequence[tuple[int, Any]]) -> None:
        """Write the metadata files of the parts ``footers`` ((index, footer)
        pairs) and put the folder in place of the target."""
        import pyarrow.parquet as pq

        for name in os.listdir(self.folder):  # halves of parts whose worker died
            if not (PART.fullmatch(name)):
                os.remove(os.path.join(self.folder, name))
        collected = []
        for index, footer in sorted(footers, key=lambda f: f[0]):
            footer.set_file_path(part_name(index))
            collected.append(footer)
        pq.write_metadata(schema(points), os.path.join(self.folder, "_common_metadata"))
        pq.write_metadata(schema(points), os.path.join(self.folder, "_metadata"), metadata_collector=collected)
        if os.path.isdir(self.target):
            old = f"{self.folder}.old"
            os.rename(self.target, old)
            os.rename(self.folder, self.target)
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.rename(self.folder, self.target)

    def abort(self) -> None:
        shutil.rmtree(self.folder, ignore_errors=True)
