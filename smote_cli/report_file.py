"""The report of a job that a program reads: ``smote-job RECORD --report
FILE.json``, and ``NAME.report.json`` of each job of a batch.

``--json`` is what ``smote_data()`` returns, counts without their cells.
The report names every occupied cell with its bins and value range on each
gridded point, its rows before and after balancing and its growth, and the
counts of the cleaning, the missing share per point, the warnings, the
source (its password masked), the seed and the version that made it. Its
JSON Schema is in ``docs/data.md`` ("The report"), which the tests hold
every report to.
"""

from __future__ import annotations

import importlib.metadata
import json
from collections.abc import Sequence
from typing import Any

from get_data import masked

from .errors import printable
from .report import CellTable, cell_bounds
from .run import JobRun

__all__ = ["FORMAT", "version", "build", "text"]

#: What the report's "format" holds; a change that a reader must know of
#: gets a new one.
FORMAT = "smote-job report 1"


def version() -> str:
    """The installed distribution's version."""
    try:
        return importlib.metadata.version("smote")
    except importlib.metadata.PackageNotFoundError:
        return "(not installed)"


def build(job: JobRun, table: CellTable, record: str | None, warnings: Sequence[str]) -> dict[str, Any]:
    """The report of ``job``, from its cell table; ``record`` is the record as
    the user named it (None: the built-in example job), ``warnings`` what the
    job warned about (one line each, without the "smote-job: warning: ")."""
    grid, data, placement = job.grid, job.data, job.placement
    _, occupied, before, after = table
    names = grid.names
    cells = []
    for cell, b, a in zip(occupied, before, after, strict=True):
        cells.append({
            "cell": cell,
            "bins": [bound[0] for bound in cell_bounds(cell, grid)],
            "range": [
                {"point": name, "low": low, "high": high, "high_inside": closed}
                for name, (_, low, high, closed) in zip(names, cell_bounds(cell, grid), strict=True)
            ],
            "before": b,
            "after": a,
            "growth": a / b,
        })
    outside, inside = int(placement.outside.sum()), int(placement.inside.sum())
    balanced = int(job.balanced.shape[0])
    judged = data.judged
    return {
        "format": FORMAT,
        "version": version(),
        "record": None if record is None else printable(record),
        "source": printable(masked(data.source)),
        "seed": job.seed,
        "timezone": job.timezone,
        "grid": [
            {"point": name, "column": column, "bins": n, "min": low, "max": high}
            for name, column, n, low, high in zip(names, grid.smote_index, grid.smote_num, grid.min_value,
                                                   grid.max_value, strict=True)
        ],
        "cells": cells,
        "rows": {
            "read": data.rows_read,
            "repeated_timestamps": data.repeated,
            "dropped": dict(data.dropped),
            "after_cleaning": data.rows,
            "outside": outside,
            "left_out": placement.left_out,
            "inside": inside,
            "synthetic": balanced - outside - inside,
            "balanced": balanced,
        },
        "missing": [
            {"point": point, "rows": count, "share": count / judged if judged else None}
            for point, count in data.missing.items()
        ],
        "balanced_as_it_is": job.one_cell,
        "warnings": [printable(w) for w in warnings],
    }


def text(report: dict[str, Any]) -> str:
    """The report as JSON text: a key a line, and a line for each cell, grid
    point and missing share (each item of a list of objects), or each key of
    an object."""
    lines = []
    for key, value in report.items():
        name = json.dumps(key)
        if isinstance(value, list) and value and all(isinstance(v, dict) for v in value):
            items = ",\n".join(f"    {_flat(v)}" for v in value)
            lines.append(f"  {name}: [\n{items}\n  ]")
        elif isinstance(value, dict) and value:
            items = ",\n".join(f"    {json.dumps(k)}: {_flat(v)}" for k, v in value.items())
            lines.append(f"  {name}: {{\n{items}\n  }}")
        else:
            lines.append(f"  {name}: {_flat(value)}")
    return "{\n" + ",\n".join(lines) + "\n}\n"


def _flat(value: object) -> str:
    return json.dumps(value, allow_nan=False)
