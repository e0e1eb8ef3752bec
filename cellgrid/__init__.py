"""The grid under every face of grid balancing: where rows fall, which cells
grow and to how many rows, the order of a balanced table, and the native
engine that makes the new rows.

numpy and the standard library only. The modules: ``grid`` (edges and cell
numbers), ``topup`` (the top-up rule), ``layout`` (the balanced table and
where each of its rows comes from) and ``engine`` (the native engine's
Python side: whether it serves, the draws, the call).
"""

from __future__ import annotations

import pkgutil

# From a checkout the sources come first on the path, and the compiled
# _engine is found in the installed package of the same name.
__path__ = pkgutil.extend_path(__path__, __name__)

from . import engine
from .grid import LISTED_EDGES, Edges, Placement, bin_edges, bins_of, cell_numbers, edge, edges_of
from .layout import Layout, assemble, layout, real_rows
from .topup import LEAST_ROWS, Counts, counts_of, top_up

__all__ = [
    "edge",
    "bin_edges",
    "edges_of",
    "Edges",
    "LISTED_EDGES",
    "bins_of",
    "Placement",
    "cell_numbers",
    "LEAST_ROWS",
    "Counts",
    "top_up",
    "counts_of",
    "Layout",
    "layout",
    "assemble",
    "real_rows",
    "engine",
]
