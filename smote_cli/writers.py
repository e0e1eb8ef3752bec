"""Every table and chart that ``smote-job`` writes, in its file format.

The balanced table (CSV or Parquet, :func:`write_table`), the example plant
as a wide export (:func:`write_export`) and the before/after chart
(:func:`write_plot`). Each writer takes a binary file open for writing and
leaves it open; where the file goes (a temporary file renamed on success, a
device written through) is :mod:`smote_cli.outputs`' business.
"""

from __future__ import annotations

import csv
import io
import os
from collections.abc import Callable, Sequence
from typing import IO

import numpy as np
import numpy.typing as npt

from get_data import Table

from . import _csvtext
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

#: Told the share written so far, in percent (from 0 to 100).
Progress = Callable[[float], None]

#: Rows per row group of a Parquet table (pyarrow's default).
_ROW_GROUP = 1024 * 1024


def table_format(path: str) -> str:
    """"parquet" for an output path ending in .parquet or .pq, else "csv"
    (standard output gets CSV): the same rule by which ``--data`` reads a file."""
    if path != STDOUT and os.path.splitext(path)[1].lower() in PARQUET_SUFFIXES:
        return "parquet"
    return "csv"


def write_table(
    file: IO[bytes], fmt: str, matrix: FloatArray, points: Sequence[str], progress: Progress | None = None
) -> None:
    """The balanced table in the format ``fmt`` ("csv" or "parquet"): point
    identifiers as column names either way. ``progress`` gets the share
    written, in percent, as the writing goes."""
    if fmt == "parquet":
        write_parquet(file, matrix, points, progress)
    else:
        write_csv(file, matrix, points, progress)


def _header(names: Sequence[str]) -> str:
    """A header line as the csv module writes it (names quoted where they need it)."""
    line = io.StringIO()
    csv.writer(line, lineterminator="\n").writerow(names)
    return line.getvalue()


def _check_columns(matrix: FloatArray, points: Sequence[str]) -> FloatArray:
    matrix = np.asarray(matrix, dtype=np.float64)
    if matrix.ndim != 2 or matrix.shape[1] != len(points):
        raise ValueError(f"a matrix of {len(points)} columns is needed, not of shape {matrix.shape}")
    return matrix


def write_csv(
    file: IO[bytes] | str | os.PathLike[str],
    matrix: FloatArray,
    points: Sequence[str],
    progress: Progress | None = None,
) -> None:
    """The balanced table as CSV: a header of point identifiers, then the rows.

    ``file`` is a binary file, or the path of one to create. Values are the
    shortest text that reads back to the same float ("0.1", "100", "-0",
    "1e+20", "inf"); NaN is an empty field. The rows are formatted natively
    on threads and handed to ``file.write`` in blocks of about a megabyte.
    """
    if isinstance(file, (str, os.PathLike)):
        with open(file, "wb") as f:
            write_csv(f, matrix, points, progress)
        return
    matrix = _check_columns(matrix, points)
    file.write(_header(points).encode("utf-8"))
    _csvtext.write_matrix(file, matrix, progress=progress)


def write_parquet(
    out: str | os.PathLike[str] | IO[bytes],
    matrix: FloatArray,
    points: Sequence[str],
    progress: Progress | None = None,
) -> None:
    """A sample matrix as Parquet: one float64 column per point, named by it.

    ``out`` is a path or a binary file open for writing (which may be a pipe:
    Parquet is written front to back; the file is left open). Rows are
    written a row group at a time, so ``progress`` can be told.
    """
    import pyarrow as pa
    import pyarrow.parquet as pq

    matrix = _check_columns(matrix, points)
    columns = [pa.array(np.ascontiguousarray(matrix[:, i])) for i in range(len(points))]
    table = pa.Table.from_arrays(columns, names=list(points))
    where = out if hasattr(out, "write") else os.fspath(out)  # type: ignore[arg-type]
    rows = len(table)
    with pq.ParquetWriter(where, table.schema) as writer:
        for start in range(0, max(rows, 1), _ROW_GROUP):
            writer.write_table(table.slice(start, _ROW_GROUP), row_group_size=_ROW_GROUP)
            if progress is not None:
                progress(100.0 * min(rows, start + _ROW_GROUP) / rows if rows else 100.0)


def write_export(file: IO[bytes], fmt: str, table: Table) -> None:
    """``table`` as a wide export in the format ``fmt`` ("csv" or "parquet"):
    what ``--data`` reads back."""
    if fmt == "parquet":
        write_wide_parquet(file, table)
    else:
        write_wide_csv(file, table)


def format_timestamps(timestamps: npt.NDArray[np.int64]) -> list[str]:
    """Texts "YYYY-MM-DD HH:MM:SS" (with ".fff" only where needed) of ms timestamps."""
    texts = np.datetime_as_string(np.asarray(timestamps, dtype=np.int64).astype("datetime64[ms]"))
    return [t if t == "NaT" else t.replace("T", " ").removesuffix(".000") for t in texts.tolist()]


def write_wide_csv(
    out: IO[str] | IO[bytes],
    table: Table,
    points: Sequence[str] | None = None,
    progress: Progress | None = None,
) -> None:
    """``table`` as a wide CSV export (what the CSV reader reads), to a text
    or a binary file.

    The time stamps are written as :func:`format_timestamps` writes them, the
    values as :func:`write_csv` writes them, so a file read back gives the
    same floats; missing readings are empty cells.
    """
    names = list(table.columns) if points is None else list(points)
    header = _header(["timestamp", *names])
    text = isinstance(out, io.TextIOBase)
    out.write(header if text else header.encode("utf-8"))  # type: ignore[arg-type]
    stamps = np.asarray(table.timestamps, dtype=np.int64)
    columns = [np.asarray(table.columns[p], dtype=np.float64) for p in names]
    _csvtext.write_columns(out, stamps, columns, text=text, progress=progress)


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
