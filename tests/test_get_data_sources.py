"""Reading exports (CSV wide and long, Parquet) and choosing the source of a job."""

import contextlib
import io
import json
import os
import re
import threading

import numpy as np
import pytest

import get_data
from get_data import MissingPointsError, SourceError, Table, load, open_source
from get_data.csv_reading import CsvSource
from get_data.parquet_reading import ParquetSource
from smote_cli.writers import write_wide_csv

WIDE = """\
timestamp,P:A.PNT,P:B.PNT,OTHER
2021-06-01 00:00:00,1.5,10,x
2021-06-01 00:02:30,2.5,,x
2021-06-01T00:05:00,3.5,30,x
2021-06-01 00:07:30.250,nan,40,x
"""

# The same readings in long form, in another order, with a point the job does not read.
LONG = """\
Timestamp,Point,Value
2021-06-01 00:05:00,P:B.PNT,30
2021-06-01 00:00:00,P:A.PNT,1.5
2021-06-01 00:00:00,P:B.PNT,10
2021-06-01 00:02:30,P:A.PNT,2.5
2021-06-01 00:05:00,P:A.PNT,3.5
2021-06-01 00:00:00,OTHER,junk
2021-06-01 00:07:30.25,P:B.PNT,40
"""

EXPECTED_A = [1.5, 2.5, 3.5, np.nan]
EXPECTED_B = [10, np.nan, 30, 40]
EXPECTED_MS = [0, 150_000, 300_000, 450_250]


def job(path, points="P:A.PNT,P:B.PNT", **train):
    return {"Train_Data": {"points": points, "source": str(path), **train}}


@pytest.fixture
def write(tmp_path):
    def write(name, text):
        path = tmp_path / name
        path.write_text(text, encoding="utf-8")
        return path

    return write


@pytest.mark.parametrize(
    "text", [WIDE, LONG, "\ufeff" + WIDE, WIDE.replace("\n", "\r\n")], ids=["wide", "long", "bom", "crlf"]
)
def test_csv_forms_read_the_same_readings(write, text):
    table = CsvSource(write("x.csv", text)).read(["P:A.PNT", "P:B.PNT"])
    base = table.timestamps[0]
    assert (table.timestamps - base).tolist() == EXPECTED_MS
    np.testing.assert_array_equal(table.columns["P:A.PNT"], EXPECTED_A)
    np.testing.assert_array_equal(table.columns["P:B.PNT"], EXPECTED_B)


def test_wide_and_long_give_the_same_job_data(write):
    wide, long = write("w.csv", WIDE), write("l.csv", LONG)
    train = {"interval": 300_000, "time": "2021-06-01 00:00:00,2021-06-01 00:10:00"}
    a = load(job(wide, **train))
    b = load(job(long, **train))
    np.testing.assert_array_equal(a.matrix, b.matrix)
    np.testing.assert_array_equal(a.timestamps, b.timestamps)
    assert a.dropped == b.dropped and a.rows_read == b.rows_read == 4
    assert a.matrix.tolist() == [[2.5, 10.0], [3.5, 40.0]]


def test_a_repeated_timestamp_keeps_its_last_line_in_every_layout(write, tmp_path, parquet):
    # Each cell of a wide line is a reading of the long form; a blank cell too.
    # A stamp repeated three times keeps its third line.
    wide = ("timestamp,A,B\n2021-06-01 00:00:00,0,0\n2021-06-01 00:00:00,1,10\n2021-06-01 00:01:00,2,20\n"
            "2021-06-01 00:00:00,3,\n")
    long = "timestamp,point,value\n" + "".join(
        f"{stamp},{point},{value}\n"
        for stamp, *cells in (line.split(",") for line in wide.splitlines()[1:])
        for point, value in zip("AB", cells, strict=True)
    )
    stamps = np.array(["2021-06-01T00:00", "2021-06-01T00:00", "2021-06-01T00:01", "2021-06-01T00:00"],
                      dtype="datetime64[ms]")
    columns = {"t": stamps, "A": [0.0, 1.0, 2.0, 3.0], "B": [0.0, 10.0, 20.0, None]}
    sources = [
        CsvSource(write("w.csv", wide)),
        CsvSource(write("l.csv", long)),
        ParquetSource(parquet(tmp_path / "w.parquet", columns)),
    ]
    for source in sources:
        data = load({"Train_Data": {"points": "A,B"}}, clean=False, data=source)
        order = np.argsort(data.timestamps)
        assert (data.timestamps[order] - data.timestamps.min()).astype(int).tolist() == [0, 60_000], source.name
        np.testing.assert_array_equal(data.matrix[order], [[3.0, np.nan], [2.0, 20.0]])
        # Two lines (two readings each in the long layout) were replaced, and counted.
        assert data.repeated == (4 if source.name.endswith("l.csv") else 2), source.name


@pytest.mark.parametrize("text", [WIDE, LONG, WIDE.replace(",", ";")], ids=["wide", "long", "semicolon"])
def test_missing_points_are_all_listed(write, text):
    with pytest.raises(MissingPointsError) as info:
        CsvSource(write("x.csv", text)).read(["P:A.PNT", "NOPE", "P:B.PNT", "ALSO:NOT"])
    assert info.value.points == ["NOPE", "ALSO:NOT"]
    assert "2 points" in str(info.value) and "'NOPE', 'ALSO:NOT'" in str(info.value)


def test_point_identifiers_are_matched_exactly(write):
    with pytest.raises(MissingPointsError) as info:
        load(job(write("x.csv", WIDE), points="P:A.PNT, P:B.PNT"))
    assert info.value.points == [" P:B.PNT"]


@pytest.mark.parametrize(
    "text, where",
    [
        ("timestamp,A\n2021-06-01 00:00:00,1\n2021-06-01 00:01:00,1.2.3\n",
         "line 3, column 'A': not a number: '1.2.3'"),
        ("timestamp,A\n2021-06-01 00:00:00,1\n\n2021-06-01 00:01,1\n", "line 4, column 'timestamp'"),
        ("timestamp,A\n2021-02-30 00:00:00,1\n", "line 2, column 'timestamp': not a valid date"),
        ("timestamp,A\n2021-06-01 00:00:00,1,2\n", "line 2: 3 fields where the header has 2"),
        ("timestamp,point,value\n2021-06-01 00:00:00,A,low\n", "line 2, column 'value': not a number: 'low'"),
        ("timestamp,point,value\n2021-06-01 00:00:00,A\n", "line 2: 2 fields"),
        ("timestamp,A,A\n2021-06-01 00:00:00,1,2\n", "names point 'A' twice"),
        ("timestamp\n2021-06-01 00:00:00\n", "it must name a timestamp column and point columns"),
        ("timestamp,A\n2021-06-01 00:00:00,1_000\n", "line 2, column 'A': not a number: '1_000'"),
        ("timestamp;A\n2021-06-01 00:00:00;1,5\n2021-06-01 00:01:00;1_000\n",
         "line 3, column 'A': not a number: '1_000'"),
        ("", "the file is empty"),
    ],
)
def test_unreadable_content_names_the_place(write, text, where):
    path = write("bad.csv", text)
    with pytest.raises(SourceError) as info:
        CsvSource(path).read(["A"])
    assert str(info.value).startswith(str(path))
    assert where in str(info.value)


def test_non_utf8_file(tmp_path):
    path = tmp_path / "latin.csv"
    path.write_bytes("timestamp,Ä\n".encode("latin-1"))
    with pytest.raises(SourceError, match="not a UTF-8 text file"):
        CsvSource(path).read(["A"])


def test_infinite_readings_are_missing(write):
    table = CsvSource(write("x.csv", "timestamp,A\n2021-06-01 00:00:00,inf\n2021-06-01 00:01:00,-1e999\n")).read(["A"])
    assert np.isnan(table.columns["A"]).all()


def test_unopenable_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        load(job(tmp_path / "absent.csv"))


def test_write_wide_csv_round_trips_exactly(tmp_path):
    rng = np.random.default_rng(1)
    t = np.array([0, 1, 1_500, 86_400_000], dtype=np.int64) + 1_600_000_000_000
    a = rng.normal(size=4) * 1e3
    a[1] = np.nan
    table = Table(t, {"A": a, "B:x,y": np.array([0.1, 1e-300, -0.0, 2**53 + 1.0])})
    buffer = io.StringIO()
    write_wide_csv(buffer, table)
    path = tmp_path / "r.csv"
    path.write_text(buffer.getvalue())
    back = CsvSource(path).read(["A", "B:x,y"])
    np.testing.assert_array_equal(back.timestamps, t)
    for name in table.columns:
        np.testing.assert_array_equal(back.columns[name], table.columns[name])


# ---------------------------------------------------------------- choosing the source


def test_source_choice_data_then_record_then_environment_then_example(write, monkeypatch, tmp_path):
    in_record, in_env = write("rec.csv", WIDE), write("env.csv", WIDE)
    other = write("other.csv", "timestamp,P:A.PNT,P:B.PNT\n2021-06-01 00:00:00,7,8\n")
    monkeypatch.setenv(get_data.SOURCE_ENV, str(in_env))
    data = load(job(in_record), data=other)
    assert data.matrix.tolist() == [[7.0, 8.0]] and data.source == str(other)
    assert load(job(in_record)).source == str(in_record)
    plain = {"Train_Data": {"points": "P:A.PNT"}}
    assert load(plain).source == str(in_env)
    monkeypatch.setenv(get_data.SOURCE_ENV, "")
    with pytest.raises(MissingPointsError) as info:
        load(plain)
    assert info.value.source == "the built-in example plant"


def test_a_relative_source_is_taken_from_the_record_folder(write, tmp_path, monkeypatch):
    (tmp_path / "jobs").mkdir()
    write("x.csv", WIDE)
    monkeypatch.chdir(tmp_path / "jobs")
    planned = get_data.plan(job("../x.csv"), record_path="job.json")
    assert planned.source == planned.file == os.path.join(str(tmp_path / "jobs"), "../x.csv")
    assert planned.read().source == planned.source
    with pytest.raises(FileNotFoundError):  # without the record's path: from the working directory
        load(job("x.csv"))
    assert get_data.plan({"Train_Data": {"points": "P:A.PNT"}}, data="../x.csv").file == str(tmp_path / "x.csv")


def test_readers_by_suffix(tmp_path):
    assert isinstance(open_source(tmp_path / "a.CSV"), CsvSource)
    assert isinstance(open_source(tmp_path / "a.parquet"), ParquetSource)
    assert isinstance(open_source(tmp_path / "a.pq"), ParquetSource)
    assert isinstance(open_source(tmp_path / "export.txt"), CsvSource)


# ---------------------------------------------------------------- Parquet


@pytest.fixture
def parquet():
    pytest.importorskip("pyarrow")
    import pyarrow as pa
    import pyarrow.parquet as pq

    def write(path, columns):
        pq.write_table(pa.table(columns), path)
        return path

    return write


def test_parquet_wide_and_long_match_csv(tmp_path, write, parquet):
    import pyarrow as pa

    stamps = np.array(EXPECTED_MS, dtype="timedelta64[ms]") + np.datetime64("2021-06-01T00:00:00", "ms")
    wide = parquet(tmp_path / "w.parquet", {
        "time": pa.array(stamps),
        "P:A.PNT": pa.array([1.5, 2.5, 3.5, None]),
        "P:B.PNT": pa.array([10, None, 30, 40], type=pa.int32()),
    })
    long = parquet(tmp_path / "l.parquet", {
        "value": [30.0, 1.5, 10.0, 2.5, 3.5, 40.0],
        "point": ["P:B.PNT", "P:A.PNT", "P:B.PNT", "P:A.PNT", "P:A.PNT", "P:B.PNT"],
        "timestamp": ["2021-06-01 00:05:00", "2021-06-01 00:00:00", "2021-06-01 00:00:00",
                      "2021-06-01 00:02:30", "2021-06-01 00:05:00", "2021-06-01 00:07:30.250"],
    })
    expected = load(job(write("x.csv", WIDE)))
    for path in (wide, long):
        data = load(job(path))
        np.testing.assert_array_equal(data.matrix, expected.matrix)
        np.testing.assert_array_equal(data.timestamps, expected.timestamps)


@pytest.mark.parametrize(
    "columns, message",
    [
        ({"t": ["2021-06-01 00:00:00"], "A": ["high"]}, "column 'A' must hold numbers"),
        ({"t": [1.0], "A": [1.0]}, "column 't' must hold timestamps"),
        ({"t": ["2021-06-01 00:00:00"], "B": [1.0]}, "lacks 1 point"),
        ({"t": ["2021-06-01 00:00"], "A": [1.0]}, "column 't': not a timestamp of the form"),
        ({"t": ["2021-06-01 00:00:00+01:00"], "A": [1.0]}, "column 't': a time stamp with a time zone"),
        ("zoned", "column 't' holds timestamps in the time zone Europe/Berlin; to read zoned time stamps, "
                  "name the zone the record's ranges are meant in (Train_Data.timezone)"),
        ("zoned-long", "column 'timestamp' holds timestamps in the time zone Europe/Berlin"),
    ],
)
def test_parquet_content_errors(tmp_path, parquet, columns, message):
    import pyarrow as pa

    zoned = pa.array([1_622_505_600_000], pa.int64()).cast(pa.timestamp("ms", tz="Europe/Berlin"))
    if columns == "zoned":
        columns = {"t": zoned, "A": [1.0]}
    elif columns == "zoned-long":
        columns = {"timestamp": zoned, "point": ["A"], "value": [1.0]}
    path = parquet(tmp_path / "bad.parquet", columns)
    with pytest.raises(get_data.DataError, match=re.escape(message)) as info:
        ParquetSource(path).read(["A"])
    assert str(info.value).startswith(f"{path}") and "\n" not in str(info.value)


def _time_index_last(pa):
    """What ``DataFrame.to_parquet`` writes for a frame with a time index: the
    index as the last column, named in the pandas metadata."""
    stamps = pa.array(np.array(["2021-06-01T00:00", "2021-06-01T00:01"], dtype="datetime64[ns]"))
    table = pa.table({"A": [1.5, 2.5], "B": [10.0, 20.0], "time": stamps})
    return table.replace_schema_metadata({b"pandas": json.dumps({"index_columns": ["time"]}).encode()})


@pytest.mark.parametrize(
    "case",
    ["time index last", "only timestamp column in the middle", "category points", "category values",
     "integers beyond 2**53"],
)
def test_parquet_as_pandas_and_others_write_it(tmp_path, parquet, case):
    import pyarrow as pa
    import pyarrow.parquet as pq

    stamps = pa.array(np.array(["2021-06-01T00:00", "2021-06-01T00:01"], dtype="datetime64[ms]"))
    a, b = [1.5, 2.5], [10.0, 20.0]
    path = tmp_path / "x.parquet"
    if case == "time index last":
        pq.write_table(_time_index_last(pa), path)
    elif case == "only timestamp column in the middle":
        parquet(path, {"A": a, "time": stamps, "B": b})
    elif case == "category points":
        parquet(path, {"timestamp": stamps.take([0, 0, 1, 1]), "value": [1.5, 10.0, 2.5, 20.0],
                       "point": pa.array(["A", "B", "A", "B"]).dictionary_encode().cast(
                           pa.dictionary(pa.int8(), pa.string()))})
    elif case == "category values":
        parquet(path, {"t": stamps, "A": pa.array(a).dictionary_encode(), "B": b})
    else:
        a, b = [2.0**53, 2.0**62], [-(2.0**63), 20.0]  # the nearest float64 of each integer below
        parquet(path, {"t": stamps, "A": pa.array([2**53 + 1, 2**62 + 1]), "B": pa.array([-(2**63), 20])})
        csv = CsvSource(tmp_path / "x.csv")
        (tmp_path / "x.csv").write_text(f"t,A,B\n2021-06-01 00:00:00,{2**53 + 1},{-(2**63)}\n")
        assert csv.read(["A", "B"]).columns["A"][0] == a[0]  # what the same digits give in CSV
    table = ParquetSource(path).read(["A", "B"])
    assert (table.timestamps - table.timestamps[0]).tolist() == [0, 60_000]
    assert table.columns["A"].tolist() == a and table.columns["B"].tolist() == b


def test_parquet_garbage_file(tmp_path, parquet):
    path = tmp_path / "junk.parquet"
    path.write_text("not parquet")
    with pytest.raises(SourceError, match="not a readable Parquet file"):
        ParquetSource(path).read(["A"])


def test_parquet_with_damaged_pages_names_the_file(tmp_path, parquet):
    path = parquet(tmp_path / "x.parquet", {"t": ["2021-06-01 00:00:00"] * 1000, "A": np.arange(1000.0)})
    data = bytearray(path.read_bytes())
    data[100:600] = bytes(b ^ 0x55 for b in data[100:600])  # pages damaged, the footer intact
    path.write_bytes(bytes(data))
    with pytest.raises(SourceError) as info:
        ParquetSource(path).read(["A"])
    assert str(info.value).startswith(f"{path}: not a readable Parquet file (") and "\n" not in str(info.value)


# ---------------------------------------------------------------- what is not a regular file


def within(seconds, call, *args):
    """``call(*args)`` in a thread; fails the test instead of waiting for ever."""
    outcome = []

    def run():
        try:
            outcome.append(call(*args))
        except BaseException as exc:  # handed to the test below
            outcome.append(exc)

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), f"still reading after {seconds} s"
    return outcome[0]


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
@pytest.mark.parametrize(
    "how",
    [
        lambda path: get_data.clean_clean_data(job(path, "P:A.PNT"), True),
        lambda path: CsvSource(path).read(["P:A.PNT"]),
        lambda path: ParquetSource(path).read(["P:A.PNT"]),
    ],
    ids=["record", "csv-reader", "parquet-reader"],
)
def test_a_fifo_or_a_directory_is_refused_in_one_line(tmp_path, suffix, how):
    fifo = tmp_path / f"pipe{suffix}"
    os.mkfifo(fifo)
    folder = tmp_path / f"folder{suffix}"
    folder.mkdir()
    try:
        for path, kind in ((fifo, "a FIFO, not a regular file"), (folder, "a directory")):
            error = within(10, how, path)
            assert isinstance(error, SourceError), error
            assert str(error) == f"{path}: {kind}; a data export must be a regular file"
    finally:
        with contextlib.suppress(OSError):  # let a reader that blocked go
            os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))


def test_a_directory_the_system_will_not_open_is_refused_the_same(tmp_path, monkeypatch):
    # Windows refuses to open a directory at all.
    def refuse(path, *args, **kwargs):
        raise PermissionError(13, "Permission denied", path)

    (tmp_path / "x.csv").write_text(WIDE)
    monkeypatch.setattr(os, "open", refuse)
    with pytest.raises(SourceError) as info:
        CsvSource(tmp_path).read(["A"])
    assert str(info.value) == f"{tmp_path}: a directory; a data export must be a regular file"
    with pytest.raises(PermissionError):  # a regular file keeps the system's own error
        CsvSource(tmp_path / "x.csv").read(["A"])
