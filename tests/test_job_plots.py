"""smote-job --plot: the chart of the rows per cell, drawn as PNG or SVG, for
small grids (every cell) and large ones (runs of empty cells as gaps).
"""

import io
import math
import re

import numpy as np
import pytest

import get_data
from helpers import EXAMPLES, cells
from smote_cli import report, writers


def svg_texts(data):
    """The texts of an SVG chart drawn with its text kept as text."""
    return [t.strip() for t in re.findall(r"<text[^>]*>([^<]*)</text>", data.decode())]


@pytest.fixture
def svg_text():
    matplotlib = pytest.importorskip("matplotlib")
    with matplotlib.rc_context({"svg.fonttype": "none"}):
        yield


@pytest.mark.parametrize("suffix, magic", [(".png", b"\x89PNG"), (".svg", b"<?xml")])
def test_plot(smote_job, tmp_path, suffix, magic):
    pytest.importorskip("matplotlib")
    path = tmp_path / f"cells{suffix}"
    done = smote_job(EXAMPLES / "job.json", "--plot", path)
    assert done.returncode == 0, done.stderr
    assert path.read_bytes().startswith(magic)


def test_plot_shows_every_cell_the_rows_outside_and_names_the_record(smote_job, tmp_path, svg_text):
    path = tmp_path / "cells.svg"
    done = smote_job(EXAMPLES / "job.json", "--plot", path)
    assert done.returncode == 0, done.stderr
    texts = svg_texts(path.read_bytes())
    occupied = {label for _, label, _, _ in cells(done.stdout)}
    every = [f"[{440 + 10 * i:.1f}, {450 + 10 * i:.1f}{']' if i == 13 else ')'}" for i in range(14)]
    assert "[560.0, 570.0)" in every and "[560.0, 570.0)" not in occupied
    assert all(label in texts for label in every)  # the empty cell too
    assert "job.json: rows per cell, before and after balancing" in texts
    assert not any(str(EXAMPLES) in t for t in texts)
    assert "QX_D2_20DAS05A:LAC20CE101.PNT: 14 bins over [440, 580]" in texts and "rows" in texts
    assert {"outside the range", "95", "left alone: under 10 rows, not topped up"} <= set(texts)


def chart_grid(bins):
    k = len(bins)
    return get_data.GridSettings([f"P{i}" for i in range(k)], list(range(k)), list(bins), [10.0] * k, [0.0] * k)


def chart_of(bins, occupied, record="units/unit1.json"):
    """The chart of a grid of ``bins`` over [0, 10] per point, with ``occupied``
    cells {cell: (before, after)} and 7 rows outside."""
    s = chart_grid(bins)
    numbers = sorted(occupied)
    table = ([report.cell_range(c, s) for c in numbers], numbers,
             [occupied[c][0] for c in numbers], [occupied[c][1] for c in numbers])
    return report.chart(record, s, table, outside=7)


@pytest.mark.parametrize(
    "bins, occupied, slots",
    [
        ((5,), {2: (12, 20), 4: (20, 20), 5: (3, 3)},
         [(1, "empty"), (2, "cell"), (3, "empty"), (4, "cell"), (5, "left alone")]),
        ((10, 10), {1: (30, 30), 2: (3, 3), 100: (10, 30)},  # 100 cells: still every one
         [(1, "cell"), (2, "left alone"), *((c, "empty") for c in range(3, 100)), (100, "cell")]),
        ((10, 20), {1: (30, 30), 150: (3, 3), 200: (10, 30)},
         [(1, "cell"), (2, "skipped"), (150, "left alone"), (151, "skipped"), (200, "cell")]),
        ((100, 100, 100), {500_000: (12, 12)},
         [(1, "skipped"), (500_000, "cell"), (500_001, "skipped")]),
    ],
    ids=["small", "at the bound", "large", "a million cells"],
)
def test_the_chart_shows_every_cell_of_a_small_grid_and_marks_the_gaps_of_a_large_one(bins, occupied, slots):
    chart = chart_of(bins, occupied)
    assert list(zip(chart.cells, chart.kinds, strict=True)) == slots
    for i, (cell, kind) in enumerate(slots):
        counts = occupied.get(cell, (0, 0))
        assert (chart.before[i], chart.after[i]) == counts
        if kind == "skipped":  # a run up to the next slot's cell, or the grid's end
            end = slots[i + 1][0] if i + 1 < len(slots) else math.prod(bins) + 1
            n = end - cell
            assert chart.labels[i] == f"{n:,} empty cell{'s' if n > 1 else ''}"
        else:
            assert chart.labels[i] == report.cell_range(cell, chart_grid(bins))
    assert chart.title == "unit1.json: rows per cell, before and after balancing" and chart.outside == 7
    assert chart.xlabel.startswith("P0: " + f"{bins[0]} bins over [0, 10]")
    assert ("each run of empty cells is one shaded gap" in chart.xlabel) == ("skipped" in chart.kinds)
    assert chart_of(bins, occupied, record=None).title.startswith("the built-in example job: ")


@pytest.mark.parametrize("occupied", [150, 151, 40_000], ids=["bars", "steps", "steps of several cells"])
def test_large_charts_are_drawn_in_time_and_say_what_they_show(svg_text, occupied):
    rng = np.random.default_rng(5)
    cells_ = np.sort(rng.choice(10**6, occupied, replace=False)) + 1
    before = rng.integers(1, 40, occupied)
    chart = chart_of((100, 100, 100), {int(c): (int(b), int(max(b, 20) if b >= 10 else b))
                                       for c, b in zip(cells_, before, strict=True)})
    out = io.BytesIO()
    writers.write_plot(out, "svg", chart)
    texts = svg_texts(out.getvalue())
    assert {"before", "after", "run of empty cells", "outside the range", "7"} <= set(texts)
    assert ("left alone: under 10 rows, not topped up" in texts) == ("left alone" in chart.kinds)
    if len(chart.labels) <= writers.PLOT_LABELLED_SLOTS:
        assert set(chart.labels) <= set(texts)
    else:
        assert "cell 1" not in chart.labels and any(t.startswith("cell ") for t in texts)  # cell numbers
    assert any("each step: the fullest of" in t for t in texts) == (len(chart.labels) > writers.PLOT_STEPS)
