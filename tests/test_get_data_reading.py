"""Reading CSV exports: delimiters and decimal marks, cells and time stamps,
places named in errors deep into a file, progress, and writing Parquet."""

import datetime
import re

import numpy as np
import pyarrow as pa
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from conftest import cases
from get_data import (
    CsvFormat,
    ReadOptions,
    RecordError,
    SourceError,
    Table,
    TableSource,
    clean_clean_data,
    csv_format,
    load,
)
from get_data.csv_reading import CsvSource
from get_data.parquet_reading import ParquetSource
from get_data.stamps import _plain_milliseconds
from helpers import recorded
from smote_cli.writers import write_parquet, write_wide_csv

T0 = 1_622_505_600_000  # 2021-06-01 00:00:00


@pytest.fixture
def write(tmp_path):
    def write(text, name="x.csv", encoding="utf-8"):
        path = tmp_path / name
        path.write_bytes(text.encode(encoding))
        return path

    return write


def read(path, points=("A", "B"), **options):
    table = CsvSource(path, ReadOptions(csv_format=CsvFormat(**options))).read(list(points))
    return (table.timestamps - T0).tolist(), {p: table.columns[p].tolist() for p in points}


# ---------------------------------------------------------------- delimiters and decimal marks

EXPECTED = ([0, 60_000], {"A": [1.5, -2.0], "B": [10.25, np.nan]})


@pytest.mark.parametrize(
    "text, options",
    [
        ("timestamp;A;B\n2021-06-01 00:00:00;1,5;10,25\n2021-06-01 00:01:00;-2;\n", {}),
        ("timestamp;A;B\n2021-06-01 00:00:00;1.5;10.25\n2021-06-01 00:01:00;-2;\n", {}),
        ("\ufefftimestamp;A;B\r\n2021-06-01 00:00:00;\"1,5\";10,25\r\n2021-06-01 00:01:00;-2;\r\n", {}),
        ("timestamp,A,B\n2021-06-01 00:00:00,\"1,5\",\"10,25\"\n2021-06-01 00:01:00,-2,\n", {"decimal": ","}),
        ("timestamp|A|B\n2021-06-01 00:00:00|1.5|10.25\n2021-06-01 00:01:00|-2|\n", {"delimiter": "|"}),
        ("timestamp\tA\tB\n2021-06-01 00:00:00\t1,5\t10,25\n2021-06-01 00:01:00\t-2\t\n", {"delimiter": "\t"}),
        ("timestamp;point;value\n2021-06-01 00:00:00;A;1,5\n2021-06-01 00:00:00;B;10,25\n"
         "2021-06-01 00:01:00;A;-2\n2021-06-01 00:01:00;B;\n", {}),
    ],
    ids=["semicolon-comma", "semicolon-point", "excel-bom-crlf", "comma-quoted", "pipe", "tab", "long"],
)
def test_delimiter_and_decimal_mark(write, text, options):
    stamps, columns = read(write(text), **options)
    assert stamps == EXPECTED[0]
    np.testing.assert_array_equal(columns["A"], EXPECTED[1]["A"])
    np.testing.assert_array_equal(columns["B"], EXPECTED[1]["B"])


def test_decimal_comma_refuses_a_decimal_point(write):
    path = write("timestamp;A\n2021-06-01 00:00:00;1,5\n2021-06-01 00:01:00;   \n2021-06-01 00:02:00;2.5\n")
    with pytest.raises(SourceError, match=r"line 4, column 'A': not a number: '2\.5'"):
        CsvSource(path).read(["A"])
    # Named in the record instead, a decimal point is read and "1,5" refused.
    with pytest.raises(SourceError, match=r"line 2, column 'A': not a number: '1,5'"):
        CsvSource(path, ReadOptions(csv_format=CsvFormat(decimal="."))).read(["A"])


def test_record_names_the_format_and_the_caller_overrides_it(write):
    path = write("timestamp;A;B\n2021-06-01 00:00:00;1,5;2\n")
    record = {"Train_Data": {"points": "A,B", "csv_delimiter": ";", "decimal": ","}}
    assert csv_format(record) == CsvFormat(";", ",")
    assert csv_format({"Train_Data": {"points": "A"}}) == CsvFormat()
    assert load(record, data=path).matrix.tolist() == [[1.5, 2.0]]
    wrong = {"Train_Data": {"points": "A,B", "csv_delimiter": "|", "decimal": "."}}
    assert load(wrong, data=path, options=ReadOptions(csv_format=CsvFormat(";", ","))).matrix.tolist() == [[1.5, 2.0]]
    with pytest.raises(SourceError, match="one field at the delimiter '|'"):
        load(wrong, data=path)


@pytest.mark.parametrize(
    "text, train, written",
    [
        ("timestamp|A|B\n2021-06-01 00:00:00|1.5|2\n", {"csv_delimiter": "|"}, CsvFormat("|")),
        ('timestamp,A,B\n2021-06-01 00:00:00,"1,5",2\n', {"decimal": ","}, CsvFormat(decimal=",")),
        # Whole numbers in the first 200 lines: a decimal comma cannot be told from them.
        ("timestamp;A;B\n" + "".join(f"2021-05-01 00:00:{i % 60:02d}.{i:03d};1;2\n" for i in range(250))
         + "2021-06-01 00:00:00;1,5;2\n", {"csv_delimiter": ";", "decimal": ","}, CsvFormat(";", ",")),
    ],
    ids=["delimiter", "decimal", "both"],
)
def test_the_library_reads_as_the_record_says(write, text, train, written):
    path = write(text)
    record = {"Train_Data": {"points": "A,B", "source": str(path), **train}}
    matrix, _, _ = clean_clean_data(record, True)
    assert matrix[-1].tolist() == [1.5, 2.0]


@pytest.mark.parametrize(
    "text, options, found",
    [
        ("timestamp\tA\tB\n2021-06-01 00:00:00\t1\t2\n", {},
         "the header 'timestamp\\tA\\tB' is one field at the delimiter ',' (told from the header: ',' or ';')"),
        ("timestamp,A,B\n2021-06-01 00:00:00,1,2\n", {"delimiter": ";"},
         "the header 'timestamp,A,B' is one field at the delimiter ';' (the delimiter named)"),
    ],
    ids=["tab-not-told", "wrong-one-named"],
)
def test_an_unsupported_layout_says_what_was_found_and_what_to_do(write, text, options, found):
    with pytest.raises(SourceError) as info:
        read(write(text), **options)
    message = str(info.value)
    assert found in message and "\n" not in message
    assert message.endswith("name it (Train_Data.csv_delimiter in the record, --delimiter for smote-job)")


@pytest.mark.parametrize(
    "train, field",
    [({"csv_delimiter": ":"}, "Train_Data.csv_delimiter"), ({"csv_delimiter": 1}, "Train_Data.csv_delimiter"),
     ({"decimal": "'"}, "Train_Data.decimal")],
)
def test_record_format_errors_name_the_field(train, field):
    with pytest.raises(RecordError) as info:
        csv_format({"Train_Data": {"points": "A", **train}})
    assert info.value.field == field


# ---------------------------------------------------------------- cells and time stamps


def test_cells_blank_quoted_and_missing(write):
    text = (
        "timestamp,A,B\n"
        '2021-06-01 00:00:00,"1.5", 2 \n'
        '2021-06-01 00:01:00,   ,""\n'
        "2021-06-01 00:02:00,NaN,-inf\n"
        "2021-06-01 00:03:00,+3e2,.5\n"
    )
    _, columns = read(write(text))
    np.testing.assert_array_equal(columns["A"], [1.5, np.nan, np.nan, 300.0])
    np.testing.assert_array_equal(columns["B"], [2.0, np.nan, np.nan, 0.5])


def test_a_blank_cell_does_not_change_the_other_readings(write):
    # The blank cell sends the columns through the text conversion; the
    # readings must be those of the float parser.
    rng = np.random.default_rng(3)
    values = (rng.normal(size=300) * 10.0 ** rng.integers(-5, 6, 300)).tolist()
    lines = [f"2021-06-01 00:{i // 60:02d}:{i % 60:02d},{v!r},{v!r}" for i, v in enumerate(values)]
    plain = write("timestamp,A,B\n" + "\n".join(lines) + "\n", "plain.csv")
    lines[150] = lines[150].rsplit(",", 1)[0] + ",  "
    blank = write("timestamp,A,B\n" + "\n".join(lines) + "\n", "blank.csv")
    _, a = read(plain)
    _, b = read(blank)
    assert a["A"] == b["A"] == values
    assert np.isnan(b["B"][150]) and b["B"][:150] == a["B"][:150]


@pytest.mark.parametrize(
    "stamp, ms",
    [
        ("2021-06-01 00:00:00", 0),
        ("2021-06-01T00:00:00", 0),
        ("  2021-06-01 00:00:00\t", 0),
        ("2021-06-01 00:00:00.5", 500),
        ("2021-06-01 00:00:00.123999", 123),
        ("1969-12-31 23:59:59.9995", -T0 - 1),
        ("2021-06-01 00:00", None),
        ("2021-06-01", None),
        ("2021-06-01 00:00:00Z", "zone"),
        ("2021-06-01 00:00:00+01:00", "zone"),
        ("2021-06-01 00:00:00.1234567", None),
        ("2021-6-1 00:00:00", None),
        ("", None),
        ("2021-02-29 00:00:00", "valid"),
        ("2021-06-01 24:00:00", "valid"),
    ],
)
def test_timestamp_forms(write, stamp, ms):
    path = write(f"timestamp,A\n2021-05-31 00:00:00,1\n{stamp},2\n")
    if isinstance(ms, int):
        stamps, _ = read(path, ["A"])
        assert stamps == [-86_400_000, ms]
        return
    problem = {"valid": "not a valid date and time", "zone": "a time stamp with a time zone"}.get(
        ms, "not a timestamp of the form")
    shown = re.escape(repr(stamp.strip()))
    with pytest.raises(SourceError, match=f"line 3, column 'timestamp': {problem}.*: {shown}"):
        read(path, ["A"])


_PLAIN = re.compile(r"[0-9]{4}-[0-9]{2}-[0-9]{2}[ T][0-9]{2}:[0-9]{2}:[0-9]{2}")


@given(
    base=st.datetimes(min_value=datetime.datetime(1, 1, 1)),
    changes=st.lists(st.tuples(st.integers(0, 18), st.sampled_from("0123456789 T-:.+Z/_aé٣\t")), max_size=3),
)
@settings(max_examples=cases(0.5))
def test_the_quick_time_stamp_check_takes_only_the_plain_form(base, changes):
    # Texts of 19 bytes are checked by their length and pyarrow's cast alone:
    # that must never take a text the form refuses, nor misread one.
    text = list(base.strftime("%Y-%m-%d %H:%M:%S").rjust(19, "0"))
    for at, char in changes:
        text[at] = char
    stamp = "".join(text)
    got = _plain_milliseconds([pa.array([stamp, "2021-06-01 00:00:00"])])
    if got is None:
        plain = _PLAIN.fullmatch(stamp)
        try:
            valid = plain is not None and datetime.datetime.fromisoformat(stamp) is not None
        except ValueError:
            valid = False
        assert not valid, stamp
    else:
        assert _PLAIN.fullmatch(stamp), stamp
        assert got.tolist() == [np.datetime64(stamp.replace("T", " "), "ms").astype(np.int64), T0]


def test_long_form_reads_only_the_lines_of_wanted_points(write):
    # Lines of other points may hold anything; the impossible date of a
    # skipped line must not spoil the same block's other time stamps.
    text = (
        "timestamp,point,value\n"
        "2021-02-30 00:00:00,OTHER,Bad Input\n"
        "2021-06-01 00:00:00,A,1\n"
        "yesterday,OTHER,\n"
        "2021-06-01 00:01:00,A,2\n"
        "2021-06-01 00:01:00,B,3\n"
    )
    stamps, columns = read(write(text))
    assert stamps == [0, 60_000]
    np.testing.assert_array_equal(columns["A"], [1.0, 2.0])
    np.testing.assert_array_equal(columns["B"], [np.nan, 3.0])
    with pytest.raises(SourceError, match="line 2, column 'timestamp': not a valid date and time"):
        read(write(text.replace("OTHER", "A", 1)))


# ---------------------------------------------------------------- places deep into a file


def _big(lines, blank_every=1000):
    """A wide export of several MB (many pyarrow blocks), with blank lines."""
    body = []
    for i in range(lines):
        body.append(f"2021-06-{1 + i // 86400:02d} {i // 3600 % 24:02d}:{i // 60 % 60:02d}:{i % 60:02d},"
                    f"{i}.25,{i % 7},-{i}")
        if i % blank_every == 0:
            body.append("")
    return body


@pytest.mark.parametrize(
    "where, bad, message",
    [
        (70_000, "2021-06-01 00:00:00,1,x7,3", ", column 'B': not a number: 'x7'"),
        (80_000, "2021-13-01 00:00:00,1,2,3", ", column 'timestamp': not a valid date"),
        (90_000, "2021-06-01 00:00,1,2,3", ", column 'timestamp': not a timestamp"),
        (60_000, "2021-06-01 00:00:00,1,2", ": 3 fields where the header has 4"),
    ],
)
def test_errors_deep_into_a_file_name_the_line(write, where, bad, message):
    body = _big(100_000)
    body[where] = bad
    line = where + 2  # the header, then 0-based list positions
    path = write("timestamp,A,B,C\n" + "\n".join(body) + "\n")
    assert path.stat().st_size > 3_000_000
    with pytest.raises(SourceError) as info:
        CsvSource(path).read(["A", "B", "C"])
    assert str(info.value).startswith(f"{path}, line {line}{message}")


def test_header_with_a_quoted_line_break_counts_its_lines(write):
    path = write('timestamp,"A\nsecond line",B\n2021-06-01 00:00:00,1,2\n2021-06-01 00:01:00,1,oops\n')
    with pytest.raises(SourceError, match="line 4, column 'B': not a number: 'oops'"):
        CsvSource(path).read(["A\nsecond line", "B"])


def test_big_export_reads_every_line(write):
    body = _big(100_000)
    path = write("timestamp,A,B,C\n" + "\n".join(body) + "\n")
    table = CsvSource(path).read(["C", "A"])
    assert len(table) == 100_000
    assert table.columns["A"][-1] == 99_999.25 and table.columns["C"][12_345] == -12_345
    assert np.all(np.diff(table.timestamps[:3600]) == 1000)


# ---------------------------------------------------------------- progress and Parquet


def test_progress_rises_to_100(write, tmp_path):
    path = write("timestamp,A,B,C\n" + "\n".join(_big(50_000)) + "\n")
    seen = []
    CsvSource(path, ReadOptions(progress=seen.append)).read(["A"])
    assert seen[-1] == 100.0 and seen[0] < 100.0 and seen == sorted(seen)
    import pyarrow as pa
    import pyarrow.parquet as pq

    parquet = tmp_path / "x.parquet"
    pq.write_table(pa.table({"t": ["2021-06-01 00:00:00"], "A": [1.0]}), parquet)
    seen.clear()
    ParquetSource(parquet, ReadOptions(progress=seen.append)).read(["A"])
    assert seen == [100.0]


def test_write_parquet_point_identifiers_as_column_names(tmp_path):
    import pyarrow.parquet as pq

    matrix = np.array([[1.0, np.nan, 3.0], [4.0, 5.0, 6.0]])
    path = tmp_path / "out.parquet"
    write_parquet(path, matrix, ["P:A.PNT", "P,B", "C"])
    table = pq.read_table(path)
    assert table.column_names == ["P:A.PNT", "P,B", "C"]
    np.testing.assert_array_equal(np.column_stack([c.to_numpy() for c in table.columns]), matrix)
    with pytest.raises(ValueError, match="3 columns"):
        write_parquet(path, np.ones((2, 2)), ["a", "b", "c"])


# ---------------------------------------------------------------- cleaning a large read


def test_gridding_in_and_out_of_time_order_matches_a_plain_loop():
    # Exports in time order skip the sort, and columns without missing
    # readings skip the per-column search for the last reading of a slot.
    rng = np.random.default_rng(11)
    t = T0 + np.sort(rng.choice(40 * 300_000, size=900, replace=False))
    a = rng.normal(size=900)
    b = np.where(rng.uniform(size=900) < 0.3, np.nan, rng.normal(size=900))
    record = {"Train_Data": {"points": "A,B", "interval": 300_000,
                             "time": "2021-06-01 00:10:00,2021-06-01 03:00:00"}}
    start, end = T0 + 10 * 60_000, T0 + 3 * 3_600_000
    last: dict[int, list[float]] = {}
    for ti, ai, bi in zip(t.tolist(), a.tolist(), b.tolist(), strict=True):
        if start <= ti <= end:
            row = last.setdefault(start + (ti - start) // 300_000 * 300_000, [np.nan, np.nan])
            row[0] = ai
            row[1] = bi if not np.isnan(bi) else row[1]
    expected = sorted((s, v) for s, v in last.items() if not np.isnan(v).any())
    order = rng.permutation(900)
    for stamps, columns in ((t, {"A": a, "B": b}), (t[order], {"A": a[order], "B": b[order]})):
        cleaned = load(record, data=TableSource(Table(stamps, columns), "table"))
        assert cleaned.timestamps.astype(np.int64).tolist() == [s for s, _ in expected]
        assert cleaned.matrix.tolist() == [v for _, v in expected]


def _plant_table(rows, seed, disorder):
    """A table with what cleaning must get right: gaps, infinities, frozen
    stretches, readings out of bounds; with ``disorder``, also repeated and
    out-of-order time stamps."""
    rng = np.random.default_rng(seed)
    t = T0 + np.arange(rows, dtype=np.int64) * 150_000
    columns = {}
    for name in "ABCD":
        v = np.round(rng.normal(50, 20, rows), 1)
        for start in rng.integers(0, rows - 40, rows // 500):
            v[start:start + rng.integers(2, 40)] = v[start]
        v[rng.uniform(size=rows) < 0.002] = np.nan
        columns[name] = v
    columns["D"][rng.integers(0, rows, 5)] = np.inf
    columns["D"][rng.integers(0, rows, 5)] = -np.inf
    if not disorder:
        return Table(t, columns)
    swap = rng.integers(1, rows, rows // 1000)
    t[swap], t[swap - 1] = t[swap - 1].copy(), t[swap].copy()
    t[rng.integers(1, rows, 20)] = t[0] + 300_000
    return Table(t, columns)


@pytest.mark.parametrize(
    "train, clean",
    [
        ({"interval": 300_000, "dead": "1,1,0", "limit": "1,0,1", "uplow": "20,80;null,null;null,60",
          "time": "2021-06-01 01:00:00,2021-06-20 00:00:00;2021-06-25 00:00:00,2021-07-30 00:00:00"}, True),
        ({"interval": 450_000, "dead": "0,1,1", "dead_window": 3}, True),
        ({"dead": "1,1,1", "limit": "0,1,0", "uplow": "null,null;40,null;null,null"}, True),
        ({"time": "2021-06-03 00:00:00,2021-06-04 00:00:00"}, False),
        ({}, False),
    ],
    ids=["ranges-interval-limits", "interval-only", "no-interval", "not-cleaned", "as-read"],
)
@pytest.mark.parametrize("disorder", [False, True], ids=["in-order", "disordered"])
@pytest.mark.parametrize("suffix", [".csv", ".parquet"])
def test_export_cleans_as_the_same_table_in_memory(tmp_path, train, clean, disorder, suffix):
    # The readers' Arrow columns take other paths through the cleaning than
    # numpy columns: both must give the same bits. 70,000 rows go over
    # several pyarrow blocks and the cleaning's threaded gathers.
    table = _plant_table(70_000, 5, disorder)
    path = tmp_path / f"plant{suffix}"
    if suffix == ".csv":
        with open(path, "w", newline="") as out:
            write_wide_csv(out, table)
    else:
        import pyarrow.parquet as pq

        chunks = [slice(i, i + 20_000) for i in range(0, 70_000, 20_000)]
        columns = {"timestamp": pa.chunked_array([pa.array(table.timestamps[c].astype("datetime64[ms]"))
                                                  for c in chunks])}
        columns |= {p: pa.chunked_array([pa.array(v[c]) for c in chunks]) for p, v in table.columns.items()}
        pq.write_table(pa.table(columns), path, row_group_size=20_000)
    record = {"Train_Data": {"points": "A,B,C", **train}, "conditon": "[D]<70 or [D]>75"}
    file_outcome, file_warned = recorded(lambda: load(record, clean=clean, data=path))
    # The reader takes an infinity for a missing reading; a repeated time
    # stamp keeps the later line in both.
    read_as = Table(table.timestamps, {p: np.where(np.isinf(c), np.nan, c) for p, c in table.columns.items()})
    memory_outcome, memory_warned = recorded(lambda: load(record, clean=clean, data=TableSource(read_as, "plant")))
    assert file_warned == memory_warned
    assert file_outcome[0] == memory_outcome[0] == "ok", (file_outcome, memory_outcome)
    from_file, in_memory = file_outcome[1], memory_outcome[1]
    assert from_file.dropped == in_memory.dropped and from_file.rows_read == in_memory.rows_read
    assert from_file.repeated == in_memory.repeated
    assert from_file.matrix.flags.c_contiguous and from_file.matrix.flags.writeable
    np.testing.assert_array_equal(from_file.timestamps, in_memory.timestamps)
    assert from_file.matrix.tobytes() == in_memory.matrix.tobytes()
    assert from_file.rows > 500
