"""One job record balanced on a Dask cluster, its balanced table written as
a Parquet dataset: the same rows, bit for bit, as the job on one machine.

``balance(record, out, client)`` runs the job and returns what
``smote_data()`` returns for the record. The modules: ``errors``,
``dataset`` (the output folder, staged and renamed), ``tasks`` (what the
workers run) and ``job`` (the driver). Other packages use it only through
this face.
"""

from __future__ import annotations

from .dataset import part_name
from .errors import ClusterJobError
from .job import K_NEIGHBORS, PARTITION_ROWS, Done, balance

__all__ = ["balance", "Done", "ClusterJobError", "PARTITION_ROWS", "K_NEIGHBORS", "part_name"]
