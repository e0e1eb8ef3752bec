"""Every table and chart that ``smote-job`` writes, in its file format.

The balanced table (CSV or Parquet, :func:`write_table`), the example plant
as a wide export (:func:`write_export`) and the before/after chart
(:func:`write_plot`). Each writer takes a binary file open for writing and
leaves it open; where the file goes (a temporary file renamed on success, a
device written through) is :mod:`smote_cli.outputs`' business.
"""

from __future__ import annotations

import contextlib
import csv
import io
import math
import os
from collections.abc import Iterator, Sequence
from typing import IO

import numpy as np
import numpy.typing as npt

from get_data import Table

from .errors import UserError

__all__ = [
    "PARQUET_SUFFIXES",
    "table_format",
    "write_table",
    "write_csv",
    "write_parquet",
    "write_export",
    "write_wide_csv",
    "write_wide_parquet",
    "format_timestamps",
    "plot_format",
    "write_plot",
]

FloatArray = npt.NDArray[np.float64]

#: The name of standard output as an output.
STDOUT = "-"

#: File name endings of a table written as Parquet (any letter case).
PARQUET_SUFFIXES = (".parquet", ".pq")


def table_format(path: str) -> str:
    """"parquet" for an output path ending in .parquet or .pq, else "csv"
    (standard output gets CSV): the same rule by which ``--data`` reads a file."""
    if path != STDOUT and os.path.splitext(path)[1].lower() in PARQUET_SUFFIXES:
        return "parquet"
    return "csv"


@contextlib.contextmanager
def _text(file: IO[bytes]) -> Iterator[IO[str]]:
    text = io.TextIOWrapper(file, encoding="utf-8", newline="")
    try:
        yield text
        text.flush()
    finally:
        text.detach()  # the caller closes the file


def write_table(file: IO[bytes], fmt: str, matrix: FloatArray, points: Sequence[str]) -> None:
    """The balanced table in the format ``fmt`` ("csv" or "parquet"): point
    identifiers as column names either way."""
    if fmt == "parquet":
        write_parquet(file, matrix, points)
    else:
        write_csv(file, matrix, points)


def write_csv(file: IO[bytes] | str | os.PathLike[str], matrix: FloatArray, points: Sequence[str]) -> None:
    """The balanced table as CSV: a header of point identifiers, then the rows.

    ``file`` is a binary file, or the path of one to create.
    """
    if isinstance(file, (str, os.PathLike)):
        with open(file, "wb") as f:
            write_csv(f, matrix, points)
        return
    with _text(file) as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(points)
        writer.writerows(["" if math.isnan(v) else repr(v) for v in row] for row in matrix.tolist())


def write_parquet(out: str | os.PathLike[str] | IO[bytes], matrix: FloatArray, points: Sequence[str]) -> None:
    """A sample matrix as Parquet: one float64 column per point, named by it.

    ``out`` is a path or a binary file open for writing (which may be a pipe:
    Parquet is written front to back; the file is left open).
    """
    import pyarrow as pa
    import pyarrow.parquet as pq

    matrix = np.asarray(matrix, dtype=np.float64)
    if matrix.ndim != 2 or matrix.shape[1] != len(points):
        raise ValueError(f"a matrix of {len(points)} columns is needed, not of shape {matrix.shape}")
    columns = [pa.array(np.ascontiguousarray(matrix[:, i])) for i in range(len(points))]
    where = out if hasattr(out, "write") else os.fspath(out)
    pq.write_table(pa.Table.from_arrays(columns, names=list(points)), where)


def write_export(file: IO[bytes], fmt: str, table: Table) -> None:
    """``table`` as a wide export in the format ``fmt`` ("csv" or "parquet"):
    what ``--data`` reads back."""
    if fmt == "parquet":
        write_wide_parquet(file, table)
        return
    with _text(file) as f:
        write_wide_csv(f, table)


def format_timestamps(timestamps: npt.NDArray[np.int64]) -> list[str]:
    """Texts "YYYY-MM-DD HH:MM:SS" (with ".fff" only where needed) of ms timestamps."""
    texts = np.datetime_as_string(np.asarray(timestamps, dtype=np.int64).astype("datetime64[ms]"))
    return [t.replace("T", " ").removesuffix(".000") for t in texts.tolist()]


def _format_value(v: float) -> str:
    return "" if math.isnan(v) else repr(v)


def write_wide_csv(out: IO[str], table: Table, points: Sequence[str] | None = None) -> None:
    """``table`` as a wide CSV export (what the CSV reader reads).

    Values are written in full precision so a file read back gives the same
    floats; missing readings are empty cells.
    """
    names = list(table.columns) if points is None else list(points)
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["timestamp", *names])
    stamps = format_timestamps(table.timestamps)
    columns = [table.columns[p].tolist() for p in names]
    writer.writerows(
        [stamp, *(_format_value(column[i]) for column in columns)] for i, stamp in enumerate(stamps)
    )


def write_wide_parquet(file: IO[bytes], table: Table) -> None:
    """``table`` as a wide Parquet export: a first column "timestamp" of
    timestamps in milliseconds (no zone), then one float64 column per point."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    names = list(table.columns)
    columns = [pa.array(np.asarray(table.timestamps, dtype=np.int64).astype("datetime64[ms]"))]
    columns += [pa.array(np.asarray(table.columns[p], dtype=np.float64)) for p in names]
    pq.write_table(pa.Table.from_arrays(columns, names=["timestamp", *names]), file)


def plot_format(path: str) -> str:
    """The chart's file format from its name (SVG on standard output); raises
    UserError when it cannot be drawn."""
    fmt = "svg" if path == STDOUT else os.path.splitext(path)[1].lower().lstrip(".")
    if fmt not in ("png", "svg"):
        raise UserError(f"--plot {path}: the file name must end in .png or .svg")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise UserError("--plot needs matplotlib, which is not installed") from None
    return fmt


def write_plot(file: IO[bytes], fmt: str, labels: list[str], before: list[int], after: list[int], title: str) -> None:
    """A bar chart of the rows per cell before and after balancing."""
    from matplotlib.figure import Figure

    fig = Figure(figsize=(max(6.0, 0.45 * len(labels) + 2.0), 4.5), layout="constrained")
    ax = fig.add_subplot()
    x = np.arange(len(labels))
    ax.bar(x - 0.2, before, 0.4, label="before")
    ax.bar(x + 0.2, after, 0.4, label="after")
    ax.set_xticks(x, labels, rotation=60, ha="right", fontsize=8)
    ax.set_ylabel("rows")
    ax.set_title(title, fontsize=10)
    ax.legend()
    fig.savefig(file, format=fmt)
