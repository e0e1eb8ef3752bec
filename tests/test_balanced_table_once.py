"""The balanced table is made once: the job's real rows are placed in it
first, and the engine writes each grown cell's new rows into the room after
them (``grow(..., out=)``), a few cells at a time and a cell in pieces. The
rows are smote()'s bit for bit however the cells are split."""

import json

import numpy as np
import pytest
from test_cellgrid import cells_of, imblearn_rows

import get_data
import smote
from cellgrid import engine
from smote_cli import run

pytestmark = pytest.mark.skipif(not engine.serves(5), reason="the native engine does not serve on this platform")


def same_bits(a, b):
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    return a.shape == b.shape and np.array_equal(a.view(np.uint64), b.view(np.uint64))


@pytest.mark.parametrize("gathered", [1, 2000, 1 << 18], ids=["a cell a call", "a few cells a call", "one call"])
def test_a_job_gives_smotes_table_however_its_cells_are_split(monkeypatch, tmp_path, gathered):
    record = get_data.example_record()
    path = tmp_path / "job.json"
    path.write_text(json.dumps(record))
    monkeypatch.delenv(get_data.SOURCE_ENV, raising=False)
    monkeypatch.setattr(run, "_GATHERED_ROWS", gathered)
    monkeypatch.setattr(run, "_GATHERED_SHARE", 10**9)
    job = run.run_balancing(str(path), seed=5)

    grid = get_data.grid_settings(record)
    np.random.seed(5)
    want, *_ = smote.smote(get_data.load(record).matrix, *grid.smote_args)
    assert same_bits(job.balanced, want) and job.balanced.flags.c_contiguous


def test_new_rows_go_where_the_caller_says_a_large_cell_in_pieces():
    """A cell gaining more rows than a piece of the engine's work, beside a
    small one: imbalanced-learn's rows, written into the given arrays."""
    sizes, gains = [60, 25], [40_000, 7]
    xs = cells_of(2, sizes)
    draws = engine.draw(list(zip(sizes, gains, strict=True)), 5, 11)
    table = np.full((sum(gains) + 3, 3), -1.0)
    room = [table[1:1 + gains[0]], table[1 + gains[0]:1 + sum(gains)]]
    made = engine.grow([engine.Cell(x, d) for x, d in zip(xs, draws, strict=True)], 5, out=room)
    want = imblearn_rows(xs, gains, 5, 11)
    assert all(new is given for (new, _), given in zip(made, room, strict=True))
    assert same_bits(room[0], want[0]) and same_bits(room[1], want[1])
    assert (table[0] == -1).all() and (table[-2:] == -1).all()  # nothing written outside the room


@pytest.mark.parametrize("out, error, message", [
    ([np.empty((4, 3))], ValueError, "one per cell"),
    ([np.empty((4, 3)), np.empty((3, 3))], ValueError, r"out\[1\] must have shape \(2, 3\)"),
    ([np.empty((4, 3)), np.empty((2, 3), np.float32)], TypeError, "must hold float64"),
    ([np.empty((4, 3)), np.empty((3, 2)).T], ValueError, "C-contiguous"),
    ([np.empty((4, 3)), None], TypeError, "must be a float64 array"),
    ("abc", TypeError, "must be a list"),
], ids=["too few", "a wrong shape", "float32", "not contiguous", "not an array", "not a list"])
def test_a_wrong_out_is_refused_before_anything_is_written(out, error, message):
    xs = cells_of(3, [20, 30])
    draws = engine.draw([(20, 4), (30, 2)], 5, 1)
    with pytest.raises(error, match=message):
        engine.grow([engine.Cell(x, d) for x, d in zip(xs, draws, strict=True)], 5, out=out)


def test_a_read_only_out_is_refused():
    xs = cells_of(3, [20])
    room = np.zeros((4, 3))
    room.setflags(write=False)
    with pytest.raises((BufferError, ValueError), match="writable|read-only"):
        engine.grow([engine.Cell(xs[0], engine.draw([(20, 4)], 5, 1)[0])], 5, out=[room])
    assert (room == 0).all()
