"""Sample matrices for grid-balanced oversampling jobs.

``load(record, ...)`` reads the readings that a job record asks for, cleans
them by the record's rules and returns a :class:`JobData`: a C-contiguous
float64 matrix with one column per point of ``Train_Data.points`` (split at
","), in that order; the row timestamps as ``datetime64[ms]``; the point list;
where the readings came from and how many rows each cleaning rule removed.
``clean_clean_data(info, clean)`` returns ``(matrix, timestamps, points)`` of
the same, as the ``smote`` module's job driver takes them.

The readings come from the data file (or database table, by URI) named by
the caller, else by ``Train_Data.source``, else by the environment variable
``GET_DATA_SOURCE``, else from the built-in example plant.

The package is built in floors, each module importing only from those below:
``errors``, ``columns`` (the column stores), ``clock`` (wall-clock
time and instants), ``headroom`` and ``uri`` (database URIs, and masking
their passwords); ``formats`` (what every reader shares, its options
included), ``sql`` (everything said to a database), ``condition`` and
``arrow_columns``; ``record`` (every field of a job record) and ``stamps``
(time stamp texts and the time axis); one reader per format
(``csv_reading``, ``parquet_reading``, ``database``, ``example``: the
built-in plant) and ``cleaning``; ``readers`` (which reader reads a file);
``loading`` (``plan`` and ``load``: a source read and cleaned in batches,
through ``cleaning.Cleaner``); and this module, the face, which only
re-exports. Other packages use get_data only through this face.
"""

from __future__ import annotations

from .cleaning import (
    RULES,
    Carry,
    Cleaned,
    Cleaner,
    Edges,
    Gridded,
    Judge,
    OutOfOrder,
    Reach,
    Verdict,
    clean_matrix,
    grid_table,
    join_gridded,
)
from .columns import as_columns
from .condition import evaluate_condition, parse_condition
from .errors import (
    ConditionError,
    DataError,
    MissingFieldError,
    MissingPointsError,
    RecordError,
    SourceError,
)
from .example import EXAMPLE_RECORD_TEXT, TableSource, example_plant, example_record, example_source
from .formats import DECIMALS, DELIMITERS, CsvFormat, Progress, ReadOptions, Source, Table, Unstreamable, open_regular
from .loading import JobData, Plan, clean_clean_data, load, plan
from .readers import PARQUET_SUFFIXES, open_source
from .record import (
    DEFAULT_DEAD_WINDOW,
    MAX_CELLS,
    MAX_INTERVAL_MS,
    SOURCE_ENV,
    GridSettings,
    JobSpec,
    check_distinct_points,
    csv_format,
    grid_settings,
    job_points,
    parse_job,
    record_warnings,
)
from .sql import POINT_COLUMN, TIME_COLUMNS, VALUE_COLUMN, create_table
from .uri import DatabaseURI, input_file, is_database, masked, parse_uri, resolved

__all__ = [
    "plan",
    "Plan",
    "load",
    "clean_clean_data",
    "JobData",
    "RULES",
    "Cleaner",
    "Carry",
    "Cleaned",
    "Gridded",
    "Judge",
    "Edges",
    "Reach",
    "Verdict",
    "grid_table",
    "OutOfOrder",
    "Unstreamable",
    "clean_matrix",
    "join_gridded",
    "parse_condition",
    "evaluate_condition",
    "as_columns",
    "DEFAULT_DEAD_WINDOW",
    "SOURCE_ENV",
    "EXAMPLE_RECORD_TEXT",
    "example_record",
    "example_plant",
    "example_source",
    "job_points",
    "check_distinct_points",
    "parse_job",
    "JobSpec",
    "grid_settings",
    "GridSettings",
    "record_warnings",
    "MAX_CELLS",
    "MAX_INTERVAL_MS",
    "Source",
    "Table",
    "TableSource",
    "open_source",
    "PARQUET_SUFFIXES",
    "DELIMITERS",
    "DECIMALS",
    "CsvFormat",
    "csv_format",
    "ReadOptions",
    "Progress",
    "open_regular",
    "is_database",
    "masked",
    "resolved",
    "input_file",
    "parse_uri",
    "DatabaseURI",
    "create_table",
    "TIME_COLUMNS",
    "POINT_COLUMN",
    "VALUE_COLUMN",
    "DataError",
    "RecordError",
    "MissingFieldError",
    "ConditionError",
    "SourceError",
    "MissingPointsError",
]
