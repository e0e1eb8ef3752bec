"""What ``smote-job`` prints: the rows per cell before and after, and the counts."""

from __future__ import annotations

import math
import os
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path

import numpy as np

from cellgrid import Placement, edge
from get_data import GridSettings, JobData, is_database, masked

from .errors import printable

__all__ = ["CellTable", "cell_table", "cell_bounds", "cell_range", "summary", "format_report", "Chart", "chart",
           "CHART_ALL_CELLS", "EXAMPLE_JOB"]

#: How the report and the chart name the job that runs without a record.
EXAMPLE_JOB = "the built-in example job"

#: Per occupied cell, in ascending order: its value range, its number, the
#: rows before and after balancing.
CellTable = tuple[list[str], list[int], list[int], list[int]]


def _bins_of_cell(cell: int, s: GridSettings) -> list[int]:
    bins = []
    rest = cell - 1
    for n in reversed(s.smote_num):
        bins.append(rest % n + 1)
        rest //= n
    return bins[::-1]


def _decimals(step: float) -> int:
    if step <= 0 or not math.isfinite(step):
        return 2
    return max(0, min(6, 2 - math.floor(math.log10(step))))


def cell_bounds(cell: int, s: GridSettings) -> list[tuple[int, float, float, bool]]:
    """The bin and value range of a cell on each gridded point: (bin, low,
    high, whether high is inside: only in the last bin).

    Takes time of the number of gridded points, not of bins: only the edges
    of the cell are computed (:func:`cellgrid.edge`).
    """
    bounds = []
    for i, b in enumerate(_bins_of_cell(cell, s)):
        low, high, bins = s.min_value[i], s.max_value[i], s.smote_num[i]
        last = b == bins
        bounds.append((b, edge(low, high, bins, b - 1), high if last else edge(low, high, bins, b), last))
    return bounds


def cell_range(cell: int, s: GridSettings) -> str:
    """The value range of a cell, one interval per gridded point."""
    parts = []
    for i, (_, low, high, closed) in enumerate(cell_bounds(cell, s)):
        d = _decimals(edge(s.min_value[i], s.max_value[i], s.smote_num[i], 1) - s.min_value[i])
        parts.append(f"[{low:.{d}f}, {high:.{d}f}{']' if closed else ')'}")
    return " x ".join(parts)


def cell_table(s: GridSettings, placement: Placement, after: Sequence[int], before: Sequence[int]) -> CellTable:
    """The table of the occupied cells, from ``smote()``'s counts after and before.

    Raises RuntimeError when the counts before are not those of the rows' own
    cells: the table would then name the wrong cells.
    """
    cells, counts = np.unique(placement.cells, return_counts=True)
    before = [int(c) for c in before]
    after = [int(c) for c in after]
    if before != counts.tolist() or len(after) != len(before):
        raise RuntimeError(
            f"the balancing step reports cell counts {before} -> {after}, "
            f"but the rows fall into cells {cells.tolist()} with counts {counts.tolist()}"
        )
    labels = [cell_range(int(c), s) for c in cells]
    return labels, [int(c) for c in cells], before, after


def summary(data: JobData, placement: Placement, balanced_rows: int) -> list[tuple[str, int]]:
    """The counts under the table: rows read, taken by each rule, and where they went."""
    lines = [("rows read", data.rows_read)]
    if data.repeated:
        # Lines a later line of the same time stamp replaced: never lost unseen.
        lines.append(("repeated time stamps (later line kept)", data.repeated))
    for rule, count in data.dropped.items():
        verb = "merged into intervals" if rule == "interval" else f"dropped by {rule}"
        lines.append((verb, count))
    inside = int(placement.inside.sum())
    outside = int(placement.outside.sum())
    lines += [
        ("rows after cleaning", data.rows),
        ("outside the range", outside),
        ("left out (gridded value missing)", placement.left_out),
        ("inside the range", inside),
        ("synthetic rows added", balanced_rows - outside - inside),
        ("rows in the balanced table", balanced_rows),
    ]
    return lines


def _shown_path(source: str) -> str:
    """A source path relative to the working directory when it lies below it;
    a database URI as it is, its password masked."""
    if is_database(source):
        return masked(source)
    try:
        path = Path(source).resolve()
        return str(path.relative_to(Path.cwd().resolve()))
    except (OSError, ValueError):
        return source


def format_report(
    job: str,
    data: JobData,
    s: GridSettings,
    table: CellTable,
    counts: list[tuple[str, int]],
    notes: Sequence[str] = (),
) -> str:
    """The whole report: the job, its data and grid, notes, the cell table and the counts."""
    labels, cells, before, after = table
    out = [f"job:  {printable(job)}", f"data: {printable(_shown_path(data.source))}"]
    for i, name in enumerate(s.names):
        out.append(f"grid: {name}, {s.smote_num[i]} bins over [{s.min_value[i]:g}, {s.max_value[i]:g}]")
    out.extend(f"note: {note}" for note in notes)
    out.append("")
    width = max([len("value range"), *(len(label) for label in labels)])
    num_w = max(6, len(f"{sum(after)}"))
    out.append(f"{'cell':>5}  {'value range':<{width}}  {'before':>{num_w}}  {'after':>{num_w}}")
    for cell, label, b, a in zip(cells, labels, before, after, strict=True):
        out.append(f"{cell:>5}  {label:<{width}}  {b:>{num_w}}  {a:>{num_w}}")
    out.append(f"{'':>5}  {'all cells':<{width}}  {sum(before):>{num_w}}  {sum(after):>{num_w}}")
    out.append("")
    label_w = max(len(label) for label, _ in counts)
    value_w = max(len(f"{v}") for _, v in counts)
    out.extend(f"{label:<{label_w}}  {value:>{value_w}}" for label, value in counts)
    return "\n".join(out) + "\n"


#: A grid of at most this many cells is charted cell by cell, empty cells as
#: gaps; a larger one (up to a million cells) shows its occupied cells in
#: order, each run of empty cells between them as one marked gap.
CHART_ALL_CELLS = 100


@dataclass(frozen=True)
class Chart:
    """What the before/after chart shows, one slot per bar position in order.

    A slot is a cell (``kind`` "cell", or "left alone": it held rows but too
    few to be topped up, fewer than 10, and is not the fullest), an empty cell
    ("empty", drawn as a gap) or a run of empty cells of a large grid
    ("skipped", one marked gap).
    """

    title: str
    xlabel: str
    labels: list[str]
    cells: list[int]
    before: list[int]
    after: list[int]
    kinds: list[str]
    #: Rows outside the gridded range: kept, not balanced.
    outside: int


def _grid_text(s: GridSettings) -> str:
    # One line per gridded point, in the order of the ranges in a cell's label.
    return "\n× ".join(
        f"{name}: {n} bins over [{lo:g}, {hi:g}]"
        for name, n, lo, hi in zip(s.names, s.smote_num, s.min_value, s.max_value, strict=True)
    )


def chart(record: str | None, s: GridSettings, table: CellTable, outside: int) -> Chart:
    """The chart of a job's cells from its cell table; ``record`` is the
    record's path (None: the built-in example job), named by its file name."""
    _, occupied, before, after = table
    fullest = max(after, default=0)
    counts = dict(zip(occupied, zip(before, after, strict=True), strict=True))
    total = math.prod(s.smote_num)
    labels: list[str] = []
    cells: list[int] = []
    kinds: list[str] = []
    b_out: list[int] = []
    a_out: list[int] = []

    def cell(c: int, label: str | None = None) -> None:
        b, a = counts.get(c, (0, 0))
        labels.append(cell_range(c, s) if label is None else label)
        cells.append(c)
        kinds.append("empty" if b == 0 else "left alone" if a == b < fullest else "cell")
        b_out.append(b)
        a_out.append(a)

    def skipped(first: int, last: int) -> None:
        n = last - first + 1
        labels.append(f"{n:,} empty cell{'s' if n > 1 else ''}")
        cells.append(first)
        kinds.append("skipped")
        b_out.append(0)
        a_out.append(0)

    if total <= CHART_ALL_CELLS:
        for c in range(1, total + 1):
            cell(c)
    else:
        labels_of = dict(zip(occupied, table[0], strict=True))
        previous = 0
        for c in occupied:
            if c > previous + 1:
                skipped(previous + 1, c - 1)
            cell(c, labels_of[c])
            previous = c
        if previous < total:
            skipped(previous + 1, total)
    name = EXAMPLE_JOB if record is None else printable(os.path.basename(record))
    xlabel = _grid_text(s)
    if total > CHART_ALL_CELLS:
        xlabel += f"\n(occupied cells of {total:,}; each run of empty cells is one shaded gap)"
    return Chart(f"{name}: rows per cell, before and after balancing", xlabel,
                 labels, cells, b_out, a_out, kinds, outside)
