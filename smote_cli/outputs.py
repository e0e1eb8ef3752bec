"""What ``smote-job`` writes: the job result as JSON, the balanced table, the chart.

Files are written to temporary files beside their targets and renamed onto
them only when every one of them was written, so a failed job leaves nothing.
"""

from __future__ import annotations

import contextlib
import csv
import json
import math
import os
import tempfile
from collections.abc import Iterator, Mapping, Sequence

import numpy as np
import numpy.typing as npt

import get_data

from .errors import UserError

__all__ = ["staged", "json_text", "write_matrix", "plot_format", "write_plot", "write_example"]


@contextlib.contextmanager
def staged(paths: Sequence[str]) -> Iterator[list[str]]:
    """Temporary files beside ``paths``; renamed onto them only if the block succeeds."""
    temps: list[str] = []
    try:
        for path in paths:
            directory = os.path.dirname(os.path.abspath(path))
            if os.path.isdir(path):
                raise UserError(f"{path}: is a directory")
            try:
                fd, temp = tempfile.mkstemp(prefix=".smote-job-", suffix=".tmp", dir=directory)
            except OSError as exc:
                raise UserError(f"{path}: cannot write there ({exc.strerror or exc})") from None
            os.close(fd)
            temps.append(temp)
        yield temps
        for temp, path in zip(temps, paths, strict=True):
            os.replace(temp, path)
    finally:
        for temp in temps:
            with contextlib.suppress(FileNotFoundError):
                os.remove(temp)


def _json_default(value: object) -> object:
    if isinstance(value, np.generic):
        return value.item()
    raise TypeError(f"cannot write {type(value).__name__} as JSON")


def json_text(answer: Mapping[str, object]) -> str:
    """The job result as one line of JSON."""
    return json.dumps(answer, default=_json_default) + "\n"


def write_matrix(path: str, matrix: npt.NDArray[np.float64], points: Sequence[str]) -> None:
    """The balanced table as CSV: a header of point identifiers, then the rows."""
    with open(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(points)
        writer.writerows(["" if math.isnan(v) else repr(v) for v in row] for row in matrix.tolist())


def plot_format(path: str) -> str:
    """The chart's file format from its name; raises UserError when it cannot be drawn."""
    fmt = os.path.splitext(path)[1].lower().lstrip(".")
    if fmt not in ("png", "svg"):
        raise UserError(f"--plot {path}: the file name must end in .png or .svg")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        raise UserError("--plot needs matplotlib, which is not installed") from None
    return fmt


def write_plot(path: str, fmt: str, labels: list[str], before: list[int], after: list[int], title: str) -> None:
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
    fig.savefig(path, format=fmt)


def write_example(path: str) -> str:
    """Write the built-in example plant as a wide CSV export; returns the message."""
    plant = get_data.example_plant()
    with staged([path]) as (temp,):
        with open(temp, "w", newline="", encoding="utf-8") as f:
            get_data.write_wide_csv(f, plant)
    return f"wrote {len(plant)} rows of {len(plant.columns)} points to {path}\n"
