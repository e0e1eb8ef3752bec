"""Every table and chart that ``smote-job`` writes, in its file format.

The balanced table (CSV or Parquet, :func:`write_table`), the example plant
as a wide export (:func:`write_export`) and the before/after chart
(:func:`write_plot`). These three take a binary file open for writing and
leave it open (:func:`write_database` writes into a database table instead);
where the file goes (a temporary file renamed on success, a
device written through) is :mod:`smote_cli.outputs`' business.
"""

from __future__ import annotations

import csv
import io
import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import IO, TYPE_CHECKING, Any, ClassVar

import numpy as np
import numpy.typing as npt

import get_data
from get_data import Table

from . import _csvtext
from .errors import UserError

if TYPE_CHECKING:
    from get_data import DatabaseURI

    from .report import Chart

__all__ = [
    "PARQUET_SUFFIXES",
    "TABLE_SUFFIXES",
    "table_format",
    "write_table",
    "RowCells",
    "write_csv",
    "write_parquet",
    "write_export",
    "write_wide_csv",
    "write_wide_parquet",
    "write_database",
    "format_timestamps",
    "plot_format",
    "write_plot",
]

FloatArray = npt.NDArray[np.float64]

#: The name of standard output as an output.
STDOUT = "-"

#: File name endings of a table written as Parquet (any letter case): those
#: that the readers read as Parquet.
PARQUET_SUFFIXES = get_data.PARQUET_SUFFIXES

#: Told the share written so far, in percent (from 0 to 100).
Progress = Callable[[float], None]

#: Rows per row group of a Parquet table (pyarrow's default).
_ROW_GROUP = 1024 * 1024

#: Rows of a tile that :func:`_transposed` turns into columns at a time: a
#: tile of a few tens of columns stays in the cache while each column is
#: read out of it.
_TILE = 2048

#: File name endings of a table, by format (any letter case).
TABLE_SUFFIXES = {".csv": "csv", **dict.fromkeys(PARQUET_SUFFIXES, "parquet")}


def table_format(path: str, label: str | None = None, written_through: bool = False) -> str:
    """"csv" or "parquet" for a table written to ``path``, from its ending
    (any letter case): the same rule by which ``--data`` reads a file.

    Standard output gets CSV, and so does an existing device or FIFO
    (``written_through``) whose name ends otherwise: its name is not a file
    name of our choosing. Any other name, one without an ending included,
    raises UserError naming ``label`` (default: the path).
    """
    if path == STDOUT:
        return "csv"
    fmt = TABLE_SUFFIXES.get(os.path.splitext(path)[1].lower())
    if fmt is not None:
        return fmt
    if written_through:
        return "csv"
    raise UserError(
        f"{label or path}: a table is written as CSV (.csv) or Parquet (.parquet, .pq): "
        "give the file one of these endings"
    )


def write_table(
    file: IO[bytes],
    fmt: str,
    matrix: FloatArray,
    points: Sequence[str],
    progress: Progress | None = None,
    cells: RowCells | None = None,
) -> None:
    """The balanced table in the format ``fmt`` ("csv" or "parquet"): point
    identifiers as column names either way. ``progress`` gets the share
    written, in percent, as the writing goes. With ``cells`` the table has a
    first column "timestamp" (the time stamp of each real row, NaT for a
    synthetic one) and two last columns "cell" and "synthetic" (1 or 0)."""
    if cells is not None:
        write_table_with_cells(file, fmt, matrix, points, cells, progress)
    elif fmt == "parquet":
        write_parquet(file, matrix, points, progress)
    else:
        write_csv(file, matrix, points, progress)


@dataclass(frozen=True)
class RowCells:
    """What ``--with-cells`` adds to each row of a balanced table."""

    #: Milliseconds since 1970 of each real row; numpy's NaT for a synthetic row.
    timestamps: npt.NDArray[np.int64]
    #: The cell of each row; 0 for a row outside the grid's bounds.
    cells: npt.NDArray[np.int64]
    synthetic: npt.NDArray[np.bool_]
    #: The record's zone (``Train_Data.timezone``): the time stamps are then
    #: instants (UTC), written in the zone, CSV with each one's offset.
    zone: str | None = None
    #: The offset from UTC of each time stamp in ``zone``, in milliseconds.
    offsets: npt.NDArray[np.int64] | None = None

    #: The names of the added columns, which no point may take.
    NAMES: ClassVar[tuple[str, str, str]] = ("timestamp", "cell", "synthetic")


def write_table_with_cells(
    file: IO[bytes], fmt: str, matrix: FloatArray, points: Sequence[str], cells: RowCells,
    progress: Progress | None = None,
) -> None:
    matrix = _check_columns(matrix, points)
    names = [RowCells.NAMES[0], *points, *RowCells.NAMES[1:]]
    if fmt == "parquet":
        import pyarrow as pa

        stamp_type = pa.timestamp("ms", tz=cells.zone)

        def extra(start: int, end: int) -> tuple[list[Any], list[Any]]:
            stamps = np.asarray(cells.timestamps[start:end], dtype=np.int64)
            first = [pa.array(stamps, stamp_type, mask=stamps == np.iinfo(np.int64).min)]
            return first, [pa.array(cells.cells[start:end]), pa.array(cells.synthetic[start:end])]

        # The cell numbers are few and repeat: only they gain from a dictionary.
        _write_row_groups(file, matrix, names, progress, extra, dictionary=[RowCells.NAMES[1]])
        return
    file.write(_header(names).encode("utf-8"))
    offsets = None if cells.zone is None else cells.offsets
    rows = len(matrix)
    for start in range(0, rows, _ROW_GROUP):
        # The added columns as floats a block at a time: no copy of the whole table's.
        end = min(rows, start + _ROW_GROUP)
        columns = [matrix[start:end, i] for i in range(len(points))]
        columns += [cells.cells[start:end].astype(np.float64), cells.synthetic[start:end].astype(np.float64)]
        _csvtext.write_columns(file, cells.timestamps[start:end], columns,
                               offsets=None if offsets is None else offsets[start:end])
        if progress is not None and end < rows:
            progress(100.0 * end / rows)
    if progress is not None:
        progress(100.0)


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
    written a row group at a time, so ``progress`` can be told; the matrix
    is never copied whole (any block of rows of a larger table may be
    given: a view is read in place). Float columns are written without a
    dictionary: nearly every value of them is distinct.
    """
    _write_row_groups(out, _check_columns(matrix, points), list(points), progress)


#: Threads that transpose a row group (numpy copies without the interpreter
#: lock): the first touch of the buffer's pages, not the copy, is most of it.
_TRANSPOSING = 4


def _transpose(block: FloatArray, columns: FloatArray, first: int, last: int) -> None:
    for start in range(first, last, _TILE):
        end = min(last, start + _TILE)
        columns[:, start:end] = block[start:end].T


def _transposed(block: FloatArray, columns: FloatArray) -> FloatArray:
    """The columns of ``block`` (rows x n) in the first rows of
    ``columns`` (n x at least its rows, C order), copied a tile at a time:
    a column read out of the whole row-ordered block at once would load
    every cache line of it once per column."""
    rows = len(block)
    share = -(-rows // _TRANSPOSING // _TILE) * _TILE
    if rows < 4 * _TILE * _TRANSPOSING:
        _transpose(block, columns, 0, rows)
    else:
        from concurrent.futures import ThreadPoolExecutor

        with ThreadPoolExecutor(_TRANSPOSING) as pool:
            parts = [pool.submit(_transpose, block, columns, first, min(rows, first + share))
                     for first in range(0, rows, share)]
            for part in parts:
                part.result()
    return columns[:, :rows]


def _write_row_groups(
    out: str | os.PathLike[str] | IO[bytes],
    matrix: FloatArray,
    names: list[str],
    progress: Progress | None,
    extra: Callable[[int, int], tuple[list[Any], list[Any]]] | None = None,
    dictionary: list[str] | None = None,
) -> None:
    """``matrix`` as Parquet, one row group of :data:`_ROW_GROUP` rows at
    a time, each made from a transposed block into one reused buffer;
    ``extra(start, end)`` gives the columns before and after the matrix's
    for those rows, ``names`` all names. Only the columns ``dictionary``
    names are dictionary encoded."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    width = matrix.shape[1]
    rows = len(matrix) if width or extra is not None else 0  # a table without columns has no rows
    buffer = np.empty((width, min(rows, _ROW_GROUP)))
    where = out if hasattr(out, "write") else os.fspath(out)
    writer = None
    try:
        for start in range(0, max(rows, 1), _ROW_GROUP):
            end = min(rows, start + _ROW_GROUP)
            columns: list[Any] = [pa.array(c) for c in _transposed(matrix[start:end], buffer)]
            if extra is not None:
                before, after = extra(start, end)
                columns = before + columns + after
            table = pa.Table.from_arrays(columns, names=names)
            if writer is None:
                writer = pq.ParquetWriter(where, table.schema, use_dictionary=dictionary or False)
            writer.write_table(table, row_group_size=_ROW_GROUP)
            del table, columns  # the buffer is written again for the next group
            if progress is not None:
                progress(100.0 * end / rows if rows else 100.0)
    finally:
        if writer is not None:
            writer.close()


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


def write_database(uri: DatabaseURI, table: Table, layout: str = "long") -> int:
    """``table`` as a new table of the database (long: ``time``, ``point``,
    ``value``, a missing reading NULL; wide: ``time`` and one column per
    point), with an index on its time column; the number of rows written. An existing table is never replaced.
    """
    import pyarrow as pa
    import pyarrow.compute as pc

    stamps = np.asarray(table.timestamps, dtype=np.int64)
    names = list(table.columns)
    time = uri.time or get_data.TIME_COLUMNS[0]
    times: pa.Array = pa.array(stamps.astype("datetime64[ms]"), pa.timestamp("ms"))
    if uri.kind == "sqlite":
        # SQLite has no time type: texts of the export form, which sort as times.
        times = pa.array(format_timestamps(stamps), pa.string())
    if layout == "long":
        point, value = uri.point or get_data.POINT_COLUMN, uri.value or get_data.VALUE_COLUMN
        values = np.column_stack([np.asarray(table.columns[p], dtype=np.float64) for p in names]).reshape(-1)
        data = pa.table({
            time: pc.take(times, pa.array(np.repeat(np.arange(len(stamps)), len(names)))),
            point: pa.array(np.tile(np.array(names, dtype=object), len(stamps)), pa.string()),
            value: pa.array(values, pa.float64(), mask=np.isnan(values)),
        })
    else:
        columns = [np.asarray(table.columns[p], dtype=np.float64) for p in names]
        data = pa.table([times, *(pa.array(c, mask=np.isnan(c)) for c in columns)], names=[time, *names])
    # A job asks for its points in time order, in time ranges: an index on
    # time serves both (one on (point, time) would add a sort).
    return get_data.create_table(uri, data, [time])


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


#: Up to this many slots a chart draws bars with a label each; beyond,
#: two step lines and a few cell numbers (bars would be too thin to see).
PLOT_LABELLED_SLOTS = 150

#: At most this many steps are drawn (about one per pixel of the chart);
#: each step of a chart of more slots shows the fullest of the slots it covers.
PLOT_STEPS = 1500


def _slot_boxes(slots: npt.NDArray[np.intp], low: float, high: float) -> Any:
    """One path of a box from ``low`` to ``high`` over each slot (patches one
    by one would take seconds for many cells)."""
    from matplotlib.path import Path

    x0, x1 = slots - 0.45, slots + 0.45
    lows, highs = np.full_like(x0, low), np.full_like(x0, high)
    xs = np.column_stack([x0, x1, x1, x0, x0])
    ys = np.column_stack([lows, lows, highs, highs, lows])
    codes = np.tile([Path.MOVETO, Path.LINETO, Path.LINETO, Path.LINETO, Path.CLOSEPOLY], len(slots))
    return Path(np.stack([xs, ys], axis=-1).reshape(-1, 2), codes)


def write_plot(file: IO[bytes], fmt: str, chart: Chart) -> None:
    """A bar chart of the rows per cell before and after balancing, and the
    rows outside the range in a panel of their own (see
    :class:`~smote_cli.report.Chart`)."""
    import matplotlib
    from matplotlib.figure import Figure
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch, PathPatch
    from matplotlib.transforms import offset_copy

    n = len(chart.labels)
    before, after = np.asarray(chart.before, dtype=np.int64), np.asarray(chart.after, dtype=np.int64)
    kinds = np.asarray(chart.kinds, dtype=object)
    left, skipped = kinds == "left alone", kinds == "skipped"
    cells = np.asarray(chart.cells, dtype=np.int64)
    xlabel = chart.xlabel
    labelled = n <= PLOT_LABELLED_SLOTS
    if n > PLOT_STEPS:
        per = -(-n // PLOT_STEPS)
        starts = np.arange(0, n, per)
        before, after = np.maximum.reduceat(before, starts), np.maximum.reduceat(after, starts)
        left, skipped = np.logical_or.reduceat(left, starts), np.logical_or.reduceat(skipped, starts)
        cells = cells[starts]
        xlabel += f"\n(each step: the fullest of {per:,} neighbouring cells and gaps)"
        n = len(starts)

    width = min(30.0, max(7.0, 0.32 * (n + 2) + 2.5)) if labelled else 16.0
    # Room for the rotated labels of the cells under the bars.
    longest = max((len(label) for label in chart.labels), default=0) if labelled else 14
    height = 4.0 + 0.055 * longest + 0.15 * xlabel.count("\n")
    fig = Figure(figsize=(width, height), layout="constrained")
    # Slots of the same width in both panels while they are bars. The rows
    # outside may outnumber any cell many times: their panel has its own scale.
    ax, side = fig.subplots(1, 2, width_ratios=[n + 0.6, 1.6] if labelled else [20, 1])
    x = np.arange(n)
    handles: list[Any] = []
    if labelled:
        handles.append(ax.bar(x - 0.2, before, 0.4, color="C0", label="before"))
        handles.append(ax.bar(x + 0.2, after, 0.4, color="C1", label="after"))
    else:
        # Step lines: one artist each, whatever the number of cells.
        edges = np.arange(n + 1) - 0.5
        for values, color, label in ((before, "C0", "before"), (after, "C1", "after")):
            handles.extend(ax.plot(edges, np.append(values, values[-1]), drawstyle="steps-post", color=color,
                                   linewidth=1, label=label))
    if left.any():
        # Such cells are often too small to see: a marker above each, or a
        # tick under each where there are too many for markers.
        label = "left alone: under 10 rows, not topped up"
        where = np.flatnonzero(left)
        if labelled:
            above = offset_copy(ax.transData, fig=fig, y=7, units="points")
            ax.plot(where, np.maximum(before, after)[where], linestyle="none", marker="v", markersize=5,
                    color="C3", transform=above)
            handles.append(Line2D([], [], linestyle="none", marker="v", color="C3", label=label))
        else:
            ax.add_artist(PathPatch(_slot_boxes(where, -0.035, -0.01), facecolor="C3", edgecolor="none",
                                    clip_on=False, transform=ax.get_xaxis_transform()))
            handles.append(Patch(facecolor="C3", label=label))
    if skipped.any():
        # Full-height shading in axes units, so that it never moves the y range.
        ax.add_artist(PathPatch(_slot_boxes(np.flatnonzero(skipped), 0, 1), facecolor="0.9", edgecolor="none",
                                zorder=0, transform=ax.get_xaxis_transform()))
        handles.append(Patch(facecolor="0.9", label="run of empty cells"))
    if labelled:
        ax.set_xticks(x, chart.labels, rotation=60, ha="right", rotation_mode="anchor", fontsize=8)
        for tick, kind in zip(ax.get_xticklabels(), kinds, strict=True):
            if kind in ("empty", "skipped"):
                tick.set_color("0.5")
    else:
        shown = np.unique(np.linspace(0, n - 1, 16).round().astype(int))
        ax.set_xticks(shown, [f"cell {cells[i]:,}" for i in shown], rotation=60, ha="right",
                      rotation_mode="anchor", fontsize=8)
    ax.set_xlim(-0.8, n - 0.2)
    ax.set_ylim(0, max(1, int(before.max(initial=0)), int(after.max(initial=0))) * 1.08)
    ax.set_xlabel(xlabel, fontsize=9)
    ax.set_ylabel("rows")

    bar = side.bar(0, chart.outside, 0.8, color="0.65", hatch="//", edgecolor="0.35",
                   label="outside the range: kept, not balanced")
    side.bar_label(bar, fontsize=8)
    handles.append(bar)
    side.set_xticks([0], ["outside the range"], rotation=60, ha="right", rotation_mode="anchor", fontsize=8)
    side.set_xlim(-0.8, 0.8)
    side.yaxis.tick_right()
    side.margins(y=0.1)
    # Above the panels, where it cannot cover a bar, under the title.
    fig.legend(handles=handles, loc="outside upper center", ncols=min(len(handles), 5), fontsize=8,
               frameon=False, title=chart.title, title_fontsize=11)
    with matplotlib.rc_context({"agg.path.chunksize": 10000}):  # long lines drawn in pieces
        fig.savefig(file, format=fmt)
