"""``smote-job --with-cells`` and ``smote-job --version``."""

import importlib.metadata
from pathlib import Path

import numpy as np
import pyarrow.csv
import pyarrow.parquet
import pytest

from cellgrid import cell_numbers
from smote_cli import job
from smote_cli.run import run_balancing

RECORD = str(Path(__file__).resolve().parent.parent / "examples" / "job.json")


def read(path):
    if path.suffix == ".csv":
        options = pyarrow.csv.ConvertOptions(column_types={"timestamp": pyarrow.timestamp("ms")},
                                             null_values=["NaT"], strings_can_be_null=True)
        return pyarrow.csv.read_csv(path, convert_options=options)
    return pyarrow.parquet.read_table(path)


@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_with_cells_describes_every_row_and_keeps_the_table(smote_job, tmp_path, suffix):
    plain, marked = tmp_path / f"plain{suffix}", tmp_path / f"cells{suffix}"
    assert smote_job(RECORD, "--seed", 4, "--out", plain)[0] == 0
    assert smote_job(RECORD, "--seed", 4, "--out", marked, "--with-cells")[0] == 0
    table, with_cells = read(plain), read(marked)
    points = table.column_names
    assert with_cells.column_names == ["timestamp", *points, "cell", "synthetic"]
    assert with_cells.select(points).equals(table)  # the same rows, values and order

    run = run_balancing(RECORD, seed=4)
    grid, data = run.grid, run.data
    synthetic = with_cells.column("synthetic").to_numpy().astype(bool)
    cell = with_cells.column("cell").to_numpy()
    stamps = with_cells.column("timestamp")
    assert synthetic.sum() == sum(run.after) - sum(run.before) and stamps.null_count == synthetic.sum()
    # A real row is the cleaned data's row of its time stamp, in the cell its values give.
    real = ~synthetic
    where = {t: i for i, t in enumerate(data.timestamps.astype("datetime64[ms]").astype(np.int64).tolist())}
    rows = [where[t] for t in stamps.filter(real).cast("int64").to_pylist()]
    values = np.column_stack([with_cells.column(p).to_numpy() for p in points])
    assert np.array_equal(values[real], data.matrix[rows])
    placed = cell_numbers(values[real], *grid.smote_args)
    assert (cell[real][placed.outside] == 0).all() and (cell[real][placed.inside] == placed.cells).all()
    cells, counts = np.unique(cell[cell > 0], return_counts=True)
    assert counts.tolist() == run.after and (cells == np.unique(run.placement.cells)).all()


@pytest.mark.parametrize(
    "args,message",
    [(["--with-cells"], "give --out too"),
     ([RECORD, RECORD, "--out-dir", "{tmp}", "--with-cells"], "not a batch")],
    ids=["without --out", "a batch"],
)
def test_with_cells_is_refused_where_it_means_nothing(smote_job, tmp_path, args, message):
    status, out, err = smote_job(*[a.format(tmp=tmp_path) for a in args])
    assert status == 2 and message in err and not list(tmp_path.iterdir())


def test_version_is_the_installed_distributions(capsys):
    """argparse prints it and exits with status 0."""
    with pytest.raises(SystemExit) as done:
        job.main(["--version"])
    assert done.value.code == 0
    assert capsys.readouterr().out == f"smote-job {importlib.metadata.version('smote')}\n"
