"""Why balance before training: a PCA monitoring model of the example plant,
fitted on the cleaned table as it is and behind the grid sampler.

A PCA model of normal operation flags a reading whose reconstruction error
(the squared prediction error, SPE) is high. Fitted on the table as it is,
the plateaus where the plant spends most of its time have most of the say
in the model, and normal readings elsewhere look worse than they are.
Behind a GridSampler over pump B's motor current, every operating cell
weighs the same in the fit. The script prints the mean SPE of the real rows
per cell for both models and plots them side by side.

Run:  python examples/pca_monitoring.py [OUT.png]     (needs the plot extra)

The picture goes to OUT.png, or beside this script (sampler_pca.png) from
any working directory; docs/sampler_pca.png is made with that argument.
"""

from __future__ import annotations

import os
import sys
from pathlib import Path

import numpy as np
import pandas as pd
from imblearn.pipeline import make_pipeline
from sklearn.decomposition import PCA
from sklearn.preprocessing import StandardScaler

import cellgrid
import get_data
from get_data import example_record
from grid_sampler import GridSampler

COMPONENTS = 2

#: Where the picture goes without an argument: beside this script.
PICTURE = Path(__file__).resolve().with_name("sampler_pca.png")


def spe(model, table: pd.DataFrame, scale: np.ndarray) -> np.ndarray:
    """Squared prediction error of each row, in units of each reading's spread."""
    scaler, pca = model[-2], model[-1]
    restored = scaler.inverse_transform(pca.inverse_transform(model.transform(table)))
    return (((table.to_numpy() - restored) / scale) ** 2).mean(axis=1)


def main(out: str | os.PathLike[str] = PICTURE) -> None:
    folder = os.path.dirname(os.path.abspath(out))
    if not os.path.isdir(folder):  # found before the model is fitted
        sys.exit(f"{out}: cannot write there (no such directory)")
    info = example_record()
    data, grid = get_data.load(info), get_data.grid_settings(info)
    table = pd.DataFrame(data.matrix, columns=data.points)
    point, bins = grid.names[0], grid.smote_num[0]
    low, high = grid.min_value[0], grid.max_value[0]

    plain = make_pipeline(StandardScaler(), PCA(n_components=COMPONENTS)).fit(table)
    sampler = GridSampler(point, bins, [(low, high)], random_state=0)
    balanced = make_pipeline(sampler, StandardScaler(), PCA(n_components=COMPONENTS)).fit(table)

    # Every real row, in the cell its current falls in.
    placed = cellgrid.cell_numbers(table.to_numpy(), *grid.smote_args)
    inside = table[placed.inside]
    scale = table.to_numpy().std(axis=0)
    errors = pd.DataFrame({
        "cell": placed.cells,
        "rows": 1,
        "as it is": spe(plain, inside, scale),
        "balanced": spe(balanced, inside, scale),
    }).groupby("cell").agg({"rows": "sum", "as it is": "mean", "balanced": "mean"})
    edges = cellgrid.bin_edges(low, high, bins)
    errors.index = [f"{edges[c - 1]:.0f}-{edges[c]:.0f}" for c in errors.index]
    print(f"mean SPE per cell of {point} (A), PCA of {COMPONENTS} components:")
    print(errors.round(3).to_string())
    mean = errors[["as it is", "balanced"]].mean()
    better = int((errors["balanced"] < errors["as it is"]).sum())
    print(f"mean over the cells: {mean['as it is']:.4f} as it is, {mean['balanced']:.4f} balanced; "
          f"lower behind the sampler in {better} of {len(errors)} cells")

    from matplotlib.figure import Figure

    fig = Figure(figsize=(10, 4.8), layout="constrained")
    ax = fig.subplots()
    x = np.arange(len(errors))
    ax.bar(x - 0.2, errors["as it is"], 0.4, label="fitted on the table as it is")
    ax.bar(x + 0.2, errors["balanced"], 0.4, label="fitted behind GridSampler")
    ax.set_xticks(x, errors.index, rotation=60, ha="right", rotation_mode="anchor", fontsize=8)
    ax.set_xlabel(f"operating cell: {point} (A)")
    ax.set_ylabel("mean reconstruction error (SPE)")
    rows = ax.twinx()
    rows.plot(x, errors["rows"], color="0.4", marker=".", linewidth=1, label="rows in the cell (right)")
    rows.set_yscale("log")
    rows.set_ylabel("rows in the cell")
    handles = ax.get_legend_handles_labels()[0] + rows.get_legend_handles_labels()[0]
    fig.legend(handles=handles, loc="outside upper center", ncols=3, fontsize=8, frameon=False,
               title=f"PCA monitoring model of the example plant ({COMPONENTS} components), "
               "on its normal rows", title_fontsize=11)
    fig.savefig(out, dpi=110)
    print(f"wrote {out}")


if __name__ == "__main__":
    main(*sys.argv[1:])
