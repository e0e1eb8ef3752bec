"""Reading and cleaning in batches gives what the whole table gives, bit for bit.

Each export here is read twice: batch by batch (``Plan.read(batch_rows=k)``,
tiny batches so that every kind of boundary falls inside one), and whole
(the reader's ``read`` and ``clean_matrix``, as an export out of time order
is cleaned). The export holds what a boundary can cut: a grid interval, a
dead stretch, a repeated time stamp (a long export's readings of one stamp
over two batches), a missing reading, a time range starting and ending
inside a batch, batches wholly outside the ranges, a clock change.
"""

import dataclasses

import numpy as np
import pytest

import get_data
from get_data import Carry, Cleaner, Table, TableSource, clean_matrix, join_gridded, open_source

T0 = np.datetime64("2021-10-30 22:00:00", "ms").astype(np.int64)
MIN = 60_000
POINTS = ["A", "B", "C"]
TRAIN = {
    "points": "A,B",
    "interval": 300_000,
    "dead": "1,0",
    "dead_window": 3,
    "limit": "0,1",
    "uplow": "null,null;-5,5",
    "time": "2021-10-30 22:07:00,2021-10-31 00:41:30;2021-10-31 01:10:00,2021-10-31 06:00:00",
}
CONDITION = "[C] > -2"


def _readings(seed=3, stamps=150):
    """Time stamps 1 to 3 minutes apart, some written twice (the later line
    differs), readings with gaps and a frozen stretch."""
    rng = np.random.default_rng(seed)
    t = T0 + np.cumsum(rng.choice([MIN, 2 * MIN, 3 * MIN], stamps))
    t = np.sort(np.concatenate([t, t[rng.choice(stamps, 12, replace=False)]]))
    values = {p: np.round(rng.normal(0, 3, t.shape[0]), 1) for p in POINTS}
    values["A"][40:52] = 1.5  # frozen, over several intervals
    for p in POINTS:
        values[p][rng.uniform(size=t.shape[0]) < 0.08] = np.nan
    return t, values


def _text(ms):
    return str(np.datetime64(int(ms), "ms").astype("datetime64[s]")).replace("T", " ")


def _cell(v):
    return "" if np.isnan(v) else repr(float(v))


def _lines(layout, t, values):
    """The header and lines of an export of these readings."""
    stamps = [_text(x) for x in t]
    rng = np.random.default_rng(1)
    if layout == "wide":
        return ["timestamp", *POINTS], [[s, *(values[p][i] for p in POINTS)] for i, s in enumerate(stamps)]
    lines = []
    for i, s in enumerate(stamps):
        for p in rng.permutation(POINTS):  # lines of one stamp in any order
            lines.append([s, str(p), values[p][i]])
        if i % 17 == 0:
            lines.append([s, "OTHER", 1.0])  # a point the job does not read
    return ["timestamp", "point", "value"], lines


def _write(path, layout, t, values):
    """An export of these readings: CSV, or Parquet in row groups of 10 rows
    (time stamps as Arrow timestamps in the wide layout, as texts in the long one)."""
    header, lines = _lines(layout, t, values)
    if path.suffix == ".csv":
        with open(path, "w") as out:
            out.write(",".join(header) + "\n")
            for line in lines:
                out.write(",".join(c if isinstance(c, str) else _cell(c) for c in line) + "\n")
        return
    import pyarrow as pa
    import pyarrow.parquet as pq

    columns = [list(c) for c in zip(*lines, strict=True)]
    if layout == "wide":
        columns[0] = pa.array(np.array(columns[0], dtype="datetime64[ms]"))
    pq.write_table(pa.table(dict(zip(header, columns, strict=True))), path, row_group_size=10)


class _Whole:
    """A source that can only be read whole."""

    def __init__(self, source):
        self.source, self.name = source, source.name

    def read(self, points):
        return self.source.read(points)


def _same(streamed, whole):
    assert streamed.matrix.tobytes() == whole.matrix.tobytes()
    assert streamed.matrix.flags.c_contiguous and streamed.matrix.flags.writeable
    assert streamed.timestamps.tobytes() == whole.timestamps.tobytes()
    fields = [f.name for f in dataclasses.fields(whole) if f.name not in ("matrix", "timestamps")]
    assert {f: getattr(streamed, f) for f in fields} == {f: getattr(whole, f) for f in fields}


def _both(record, path, rows, clean=True, monkeypatch=None):
    """The export read in batches and whole; with ``monkeypatch``, the batches
    must not fall back to the whole read."""
    planned = get_data.plan(record, clean=clean, data=path)
    source = open_source(path, planned.options, ranges=planned.spec.ranges)
    whole = get_data.plan(record, clean=clean, data=_Whole(source)).read()
    if monkeypatch is not None:
        def refused(*args):
            raise AssertionError("read whole")

        monkeypatch.setattr(get_data.loading, "clean_matrix", refused)
    return planned.read(batch_rows=rows), whole


BATCHES = [1, 2, 3, 7, 23, None]


@pytest.mark.parametrize("rows", BATCHES)
@pytest.mark.parametrize("layout", ["wide", "long"])
@pytest.mark.parametrize("clean", [True, False], ids=["cleaned", "time-only"])
@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_batches_read_as_the_whole_export(tmp_path, monkeypatch, suffix, layout, rows, clean):
    t, values = _readings()
    path = tmp_path / f"export{suffix}"
    _write(path, layout, t, values)
    streamed, whole = _both({"Train_Data": TRAIN, "conditon": CONDITION}, path, rows, clean, monkeypatch)
    assert whole.rows > 10 and (not clean or whole.repeated and all(whole.dropped.values()))
    _same(streamed, whole)


@pytest.mark.parametrize("rows", [1, 3, 7, None])
@pytest.mark.parametrize("layout", ["wide", "long"])
@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_a_repeated_autumn_hour_across_batches(tmp_path, monkeypatch, suffix, layout, rows):
    # Wall-clock times in Berlin over the night the clocks go back: the hour
    # from 02:00 is written twice, the second pass after the first.
    wall = T0 + np.arange(0, 7 * 60, 4) * MIN
    wall = np.concatenate([wall[wall < T0 + 5 * 60 * MIN], wall[(wall >= T0 + 4 * 60 * MIN)]])
    rng = np.random.default_rng(5)
    values = {p: np.round(rng.normal(0, 3, wall.shape[0]), 1) for p in POINTS}
    path = tmp_path / f"zoned{suffix}"
    _write(path, layout, wall, values)
    record = {"Train_Data": {**TRAIN, "interval": 600_000, "timezone": "Europe/Berlin",
                             "time": "2021-10-31 00:30:00,2021-10-31 04:10:00"}}
    streamed, whole = _both(record, path, rows, monkeypatch=monkeypatch)
    assert whole.rows > 10
    _same(streamed, whole)


@pytest.mark.parametrize("rows", [1, 4])
def test_an_export_out_of_time_order_reads_as_sorted_whole(tmp_path, rows):
    t, values = _readings()
    order = np.arange(t.shape[0])
    order[[60, 90]] = order[[90, 60]]
    path = tmp_path / "export.csv"
    _write(path, "wide", t[order], {p: v[order] for p, v in values.items()})
    streamed, whole = _both({"Train_Data": TRAIN, "conditon": CONDITION}, path, rows)
    _same(streamed, whole)


@pytest.mark.parametrize(
    "line, cell, message",
    [(130, "1.x", "line 130, column 'B': not a number: '1.x'"),
     (97, "2021-10-31 99:00:00", "line 97, column 'timestamp': not a valid date")],
)
def test_a_bad_cell_deep_in_a_batch_names_its_line(tmp_path, line, cell, message):
    t, values = _readings()
    path = tmp_path / "export.csv"
    _write(path, "wide", t, values)
    lines = path.read_text().splitlines()
    fields = lines[line - 1].split(",")
    fields[2 if cell[0] == "1" else 0] = cell
    lines[line - 1] = ",".join(fields)
    path.write_text("\n".join(lines) + "\n")
    with pytest.raises(get_data.SourceError, match=message):
        get_data.plan({"Train_Data": TRAIN}, data=path).read(batch_rows=3)


def test_progress_rises_to_100_over_batches(tmp_path):
    t, values = _readings()
    path = tmp_path / "export.csv"
    _write(path, "wide", t, values)
    seen = []
    get_data.plan({"Train_Data": TRAIN}, data=path).read(seen.append, batch_rows=5)
    assert seen == sorted(set(seen)) and seen[-1] == 100.0


# ---------------------------------------------------------------- the cleaner alone


def _split(table, sizes):
    at = 0
    for size in sizes:
        yield Table(table.timestamps[at : at + size], {p: c[at : at + size] for p, c in table.columns.items()})
        at += size


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize(
    "train",
    [TRAIN, {**TRAIN, "interval": 3_600_000}, {k: v for k, v in TRAIN.items() if k != "interval"},
     {k: v for k, v in TRAIN.items() if k != "time"}],
    ids=["ranges", "long-interval", "no-interval", "no-ranges"],
)
def test_the_cleaner_over_any_split_and_a_carried_state(seed, train):
    t, values = _readings(seed)
    table = Table(t, values)
    spec = get_data.parse_job({"Train_Data": train, "conditon": CONDITION})
    whole = clean_matrix(table, spec, True, list(spec.points))
    rng = np.random.default_rng(seed)
    sizes = rng.integers(0, 9, t.shape[0])  # empty batches too
    cleaner = Cleaner(spec, True, list(spec.points))
    parts = []
    for k, batch in enumerate(_split(table, sizes)):
        if k % 5 == 4:  # handed on, as from one process to another, the closed rows taken
            import pickle

            carry: Carry = pickle.loads(pickle.dumps(cleaner.carry))
            parts.append(cleaner.take())
            cleaner = Cleaner(spec, True, list(spec.points), carry=carry)
        cleaner.feed(batch)
    parts.append(cleaner.gridded())
    matrix, cleaned = cleaner.finish(join_gridded(parts, len(spec.read_points)))
    assert matrix.tobytes() == whole[0].tobytes()
    assert dataclasses.asdict(cleaned).keys() == dataclasses.asdict(whole[1]).keys()
    for name in ("rows_read", "dropped", "repeated", "span", "warnings", "judged", "missing"):
        assert getattr(cleaned, name) == getattr(whole[1], name), name
    assert cleaned.timestamps.tolist() == whole[1].timestamps.tolist()


def test_the_sampling_step_warning_is_taken_over_batches():
    t = T0 + np.arange(250_000, dtype=np.int64) * 10_000
    table = Table(t, {"A": np.ones(t.shape[0]), "B": np.arange(t.shape[0], dtype=float)})
    spec = get_data.parse_job({"Train_Data": {"points": "A,B", "interval": 5000}})
    cleaner = Cleaner(spec, True, ["A", "B"])
    for batch in _split(table, [30_001] * 9):
        cleaner.feed(batch)
    matrix, cleaned = cleaner.finish()
    whole = clean_matrix(table, spec, True, ["A", "B"])
    assert cleaned.warnings == whole[1].warnings and "sampling step of 10,000 ms" in cleaned.warnings[0]
    assert matrix.tobytes() == whole[0].tobytes()


def test_a_given_source_is_read_whole():
    t, values = _readings()
    data = get_data.load({"Train_Data": TRAIN}, data=TableSource(Table(t, values), "table"))
    assert data.rows > 10


# ---------------------------------------------------------------- databases


# The SQLite driver takes a column's type from its first batch, which must
# then hold a reading of each point.
@pytest.mark.parametrize("rows", [3, 8, None])
@pytest.mark.parametrize("layout", ["wide", "long"])
def test_sqlite_record_batches_read_as_the_whole_table(tmp_path, monkeypatch, layout, rows):
    pytest.importorskip("adbc_driver_sqlite")
    t, values = _readings()
    path = tmp_path / "plant.db"
    uri = get_data.parse_uri(f"sqlite:///{path}?table=plant")
    get_data.create_table(uri, _arrow(layout, t, values), ["timestamp"])
    streamed, whole = _both({"Train_Data": TRAIN, "conditon": CONDITION}, f"sqlite:///{path}?table=plant",
                            rows, monkeypatch=monkeypatch)
    assert whole.rows > 10 and whole.repeated
    _same(streamed, whole)


@pytest.mark.slow
@pytest.mark.parametrize("layout", ["wide", "long"])
def test_postgresql_record_batches_read_as_the_whole_table(tmp_path, monkeypatch, layout):
    pytest.importorskip("adbc_driver_postgresql")

    import pg_cluster

    pg_cluster.skip_unless_available()
    t, values = _readings()
    with pg_cluster.cluster() as cluster:
        text = cluster.uri(table=f"plant_{layout}")
        get_data.create_table(get_data.parse_uri(text), _arrow(layout, t, values, True), ["timestamp"])
        for rows in (3, None):
            streamed, whole = _both({"Train_Data": TRAIN, "conditon": CONDITION}, text, rows, monkeypatch=monkeypatch)
            monkeypatch.undo()
            assert whole.rows > 10
            _same(streamed, whole)


def _arrow(layout, t, values, typed=False):
    """The export as an Arrow table; ``typed``: time stamps as timestamps, not texts."""
    import pyarrow as pa

    header, lines = _lines(layout, t, values)
    columns = [list(c) for c in zip(*lines, strict=True)]
    if typed:
        columns[0] = pa.array(np.array(columns[0], dtype="datetime64[ms]"))
    return pa.table(dict(zip(header, columns, strict=True)))


@pytest.mark.parametrize("layout", ["wide", "long"])
def test_parts_of_an_export_cleaned_on_from_a_carried_state(tmp_path, layout):
    # Two byte ranges of one export, cut at a line start (of a long export:
    # the first line of a time stamp), each cleaned by its own cleaner, the
    # second from the first's carried state (as another process would get
    # it): the whole export's result.
    import pickle

    t, values = _readings()
    path = tmp_path / "export.csv"
    _write(path, layout, t, values)
    text = path.read_bytes()
    cut = text.index(b"\n", len(text) // 2) + 1
    while layout == "long" and text[cut : cut + 19] == text[text.rindex(b"\n", 0, cut - 1) + 1 :][:19]:
        cut = text.index(b"\n", cut) + 1
    record = {"Train_Data": TRAIN, "conditon": CONDITION}
    planned = get_data.plan(record, data=path)
    spec, points = planned.spec, list(planned.spec.points)
    source = open_source(path, planned.options)
    first = Cleaner(spec, True, points)
    for batch in source.batches(spec.read_points, 4, end=cut):
        first.feed(batch)
    second = Cleaner(spec, True, points, carry=pickle.loads(pickle.dumps(first.carry)))
    for batch in source.batches(spec.read_points, 5, start=cut):
        second.feed(batch)
    matrix, cleaned = second.finish(join_gridded([first.take(), second.gridded()], len(spec.read_points)))
    whole = get_data.plan(record, data=_Whole(source)).read()
    assert matrix.tobytes() == whole.matrix.tobytes()
    assert (cleaned.rows_read, cleaned.dropped, cleaned.repeated) == (whole.rows_read, whole.dropped, whole.repeated)


@pytest.mark.parametrize(
    "text",
    [
        "timestamp,A,B,C\n",
        "timestamp,A,B,C\n\n\n",
        "\ufefftimestamp,A,B,C\r\n2021-10-30 22:10:00,1,2,3\r\n\r\n2021-10-30 22:11:00,4,,6\r\n"
        "2021-10-30 22:11:00,7,8,9",
        "timestamp;A;B;C\n2021-10-30 22:10:00;1,5;2;3\n2021-10-30 22:20:00;1,25;;3\n2021-10-30 22:30:00;1;2;3\n",
        "timestamp,point,value\n2021-10-30 22:10:00,A,1\n2021-10-30 22:10:00,B,2\n2021-10-30 22:10:00,C,3\n"
        "2021-10-30 22:10:00,A,\n2021-10-30 22:20:00,B,5\n",
    ],
    ids=["header-only", "blank-lines", "bom-crlf-no-last-newline", "semicolons-decimal-comma", "long-repeats"],
)
@pytest.mark.parametrize("rows", [1, 2, None])
def test_small_exports_read_in_batches_as_whole(tmp_path, monkeypatch, text, rows):
    path = tmp_path / "export.csv"
    path.write_bytes(text.encode())
    record = {"Train_Data": {**TRAIN, "points": "A,B,C", "dead": "0,0,0", "limit": "0,0,0", "uplow": "null,null;" * 2
                             + "null,null", "time": "2021-10-30 22:00:00,2021-10-30 23:00:00"}}
    streamed, whole = _both(record, path, rows, monkeypatch=monkeypatch)
    _same(streamed, whole)
