"""The writers of smote_cli.writers and their native CSV formatting
(smote_cli._csvtext): every float reads back bit for bit, through Python's
csv module and float() and through get_data's CSV reader; the header is the
csv module's; the bytes do not depend on the thread count; failures raise.
The balanced table is written in blocks (CSV rounds, Parquet row groups)
and reads back the same at every block boundary."""

from __future__ import annotations

import csv
import gc
import io
import os
import signal
import sys

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import get_data
from conftest import Terminal, cases
from get_data import Table
from helpers import memory_growth
from smote_cli import _csvtext, writers


def same_floats(got, expected):
    """Equal bit for bit, except that any NaN equals any NaN."""
    got, expected = np.asarray(got, dtype=np.float64), np.asarray(expected, dtype=np.float64)
    assert got.shape == expected.shape
    nan = np.isnan(expected)
    assert (np.isnan(got) == nan).all()
    assert (got[~nan].view(np.uint64) == expected[~nan].view(np.uint64)).all()


def csv_bytes(matrix, points=None):
    out = io.BytesIO()
    writers.write_csv(out, matrix, points or [f"p{j}" for j in range(np.shape(matrix)[1])])
    return out.getvalue()


def read_back(data: bytes):
    """Header and values of a CSV text, read by the csv module and float()."""
    rows = list(csv.reader(io.StringIO(data.decode("utf-8"), newline="")))
    values = [[float(v) if v else np.nan for v in row] for row in rows[1:]]
    return rows[0], np.array(values, dtype=np.float64).reshape(len(values), len(rows[0]))


SPECIAL = [0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 2.225073858507201e-308,
           1.7976931348623157e308, -1.7976931348623157e308, 100.0, 0.1, 1e20, 1e-5, 1e16, 123456789012345680.0,
           2.0**53 + 2, np.inf, -np.inf, np.nan]


def layouts(values):
    """The same values as a C-ordered, an F-ordered and a strided view (rows and columns reversed)."""
    big = np.zeros((2 * values.shape[0], 3 * values.shape[1]))
    strided = big[::-2, ::-3]
    strided[...] = values
    return {"C": np.ascontiguousarray(values), "F": np.asfortranarray(values), "strided": strided}


@settings(max_examples=cases(0.1))
@given(values=hnp.arrays(np.float64, hnp.array_shapes(min_dims=2, max_dims=2, min_side=0, max_side=12),
                         elements=st.one_of(st.floats(width=64), st.sampled_from(SPECIAL))))
def test_every_float_reads_back_bit_for_bit_in_any_layout(values):
    texts = set()
    for view in layouts(values).values():
        data = csv_bytes(view)
        header, back = read_back(data)
        assert header == [f"p{j}" for j in range(values.shape[1])]
        same_floats(back, values)
        texts.add(data)
    assert len(texts) == 1


def test_the_text_of_special_values():
    data = csv_bytes(np.array([SPECIAL]))
    assert data.split(b"\n")[1] == (
        b"0,-0,5e-324,-5e-324,2.2250738585072014e-308,2.225073858507201e-308,1.7976931348623157e+308,"
        b"-1.7976931348623157e+308,100,0.1,1e+20,1e-05,1e+16,123456789012345680,9007199254740994,inf,-inf,"
    )
    # A row of one field writes NaN as "", so the row is not lost as an empty line.
    assert csv_bytes(np.array([[np.nan], [1.0]])) == b'p0\n""\n1\n'


@pytest.mark.parametrize("shape", [(0, 3), (3, 1), (2, 50_000), (40_000, 2)],
                         ids=["no rows", "one column", "rows longer than a block", "many blocks"])
def test_shapes(shape):
    rng = np.random.default_rng(7)
    values = rng.normal(size=shape) * 10.0 ** rng.integers(-300, 300, size=shape)
    values[rng.random(shape) < 0.1] = np.nan
    _, back = read_back(csv_bytes(values))
    same_floats(back, values)


def test_the_header_is_the_csv_modules():
    points = ["plain", "a,b", 'say "x"', "line\nbreak", " spaced ", "é"]
    data = csv_bytes(np.array([[1.5] * 6]), points)
    assert data == b'plain,"a,b","say ""x""","line\nbreak", spaced ,\xc3\xa9\n1.5,1.5,1.5,1.5,1.5,1.5\n'
    assert read_back(data)[0] == points


def test_a_path_is_created(tmp_path):
    path = tmp_path / "t.csv"
    writers.write_csv(path, np.eye(2), ["a", "b"])
    assert path.read_bytes() == b"a,b\n1,0\n0,1\n"


@pytest.mark.parametrize("threads", ["2", "7", "64"])
def test_the_same_bytes_whatever_the_thread_count(monkeypatch, threads):
    rng = np.random.default_rng(3)
    values = rng.normal(size=(30_000, 13)) * 1e3  # several blocks, in one round or several
    values[::7, 2] = np.nan
    monkeypatch.setenv("SMOTE_NUM_THREADS", "1")
    serial = csv_bytes(values)
    monkeypatch.setenv("SMOTE_NUM_THREADS", threads)
    assert csv_bytes(values) == serial


# ---------------------------------------------------------------- what the file does with the text


class Keeping:
    """A file that keeps the very objects it is given, as a careless one may:
    what it holds must not change when the writing goes on."""

    def __init__(self):
        self.chunks = []

    def write(self, chunk):
        self.chunks.append(chunk)

    def value(self):
        return b"".join(bytes(c) for c in self.chunks)


class Short(io.BytesIO):
    """A file that takes at most 1000 bytes a call, as a raw file may."""

    def write(self, chunk):
        return super().write(bytes(chunk)[:1000])


@pytest.mark.parametrize("file", [Keeping, Short])
def test_files_that_keep_or_take_part_of_the_text(monkeypatch, file):
    monkeypatch.setenv("SMOTE_NUM_THREADS", "1")  # two blocks a round: later rounds could reuse buffers
    values = np.random.default_rng(5).normal(size=(20_000, 13))
    f = file()
    _csvtext.write_matrix(f, values)
    got = f.value() if isinstance(f, Keeping) else f.getvalue()
    assert got == csv_bytes(values).split(b"\n", 1)[1]


def test_progress_rises_to_100(monkeypatch):
    monkeypatch.setenv("SMOTE_NUM_THREADS", "1")
    shares = []
    _csvtext.write_matrix(io.BytesIO(), np.zeros((50_000, 13)), progress=shares.append)
    assert len(shares) > 3 and shares == sorted(shares) and shares[-1] == 100.0 and shares[0] < 100
    for fmt in ("csv", "parquet"):
        shares = []
        writers.write_table(io.BytesIO(), fmt, np.zeros((0, 2)), ["a", "b"], shares.append)
        assert shares == [100.0]


def test_a_signal_handler_stops_the_writing_between_blocks(monkeypatch):
    monkeypatch.setenv("SMOTE_NUM_THREADS", "1")

    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop

    calls = []

    def write(chunk):
        calls.append(len(chunk))
        if len(calls) == 1:
            signal.raise_signal(signal.SIGINT)

    previous = signal.signal(signal.SIGINT, handler)
    try:
        f = io.RawIOBase()
        f.write = write
        with pytest.raises(Stop):
            _csvtext.write_matrix(f, np.zeros((50_000, 13)))
    finally:
        signal.signal(signal.SIGINT, previous)
    assert len(calls) == 1


class Failing(io.BytesIO):
    def write(self, chunk):
        raise OSError(28, "No space left on device")


def boom(share):
    raise KeyError("stop")


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda f: _csvtext.write_matrix(f, np.zeros((2, 2), np.float32)), TypeError, "must hold float64"),
        (lambda f: _csvtext.write_matrix(f, np.zeros((2, 2), ">f8")), TypeError, "must hold float64"),
        (lambda f: _csvtext.write_matrix(f, np.zeros(4)), ValueError, "must be 2-dimensional"),
        (lambda f: _csvtext.write_matrix(f, [[1.0]]), TypeError, "bytes-like"),
        (lambda f: _csvtext.write_matrix(object(), np.zeros((2, 2))), AttributeError, "write"),
        (lambda f: _csvtext.write_matrix(Failing(), np.zeros((2, 2))), OSError, "No space left"),
        (lambda f: writers.write_csv(io.BufferedReader(io.BytesIO()), np.zeros((2, 2)), ["a", "b"]),
         io.UnsupportedOperation, "write"),
        (lambda f: _csvtext.write_matrix(f, np.zeros((2, 2)), progress=boom), KeyError, "stop"),
        (lambda f: _csvtext.write_columns(f, np.zeros(2), []), TypeError, "must hold int64"),
        (lambda f: _csvtext.write_columns(f, np.zeros(2, np.int64), [np.zeros(3)]), ValueError, "the 2 rows"),
        (lambda f: _csvtext.write_columns(f, np.zeros(2, np.int64), [np.zeros((2, 1))]), ValueError, "1-dim"),
        (lambda f: _csvtext.write_columns(f, np.zeros(2, np.int64), 5), TypeError, "not iterable"),
        (lambda f: writers.write_csv(f, np.zeros((2, 3)), ["a", "b"]), ValueError, "of 2 columns is needed"),
    ],
)
def test_errors(call, error, message):
    with pytest.raises(error, match=message):
        call(io.BytesIO())


LEAK_MATRIX = np.random.default_rng(2).normal(size=(4000, 13))[:, ::2]
LEAK_CASES = {
    "matrix": lambda: _csvtext.write_matrix(io.BytesIO(), LEAK_MATRIX, progress=lambda share: None),
    "columns, text": lambda: _csvtext.write_columns(io.StringIO(), LEAK_STAMPS, [LEAK_MATRIX[:, 0]], text=True),
    "short writes": lambda: _csvtext.write_matrix(Short(), LEAK_MATRIX[:100]),
    "write raising": lambda: _csvtext.write_matrix(Failing(), LEAK_MATRIX),
    "progress raising": lambda: _csvtext.write_matrix(io.BytesIO(), LEAK_MATRIX, progress=boom),
    "bad dtype": lambda: _csvtext.write_matrix(io.BytesIO(), LEAK_STAMPS),
    "bad column": lambda: _csvtext.write_columns(io.BytesIO(), LEAK_STAMPS, [LEAK_MATRIX[:, 0], LEAK_STAMPS]),
    "zoned stamps": lambda: _csvtext.write_columns(io.BytesIO(), LEAK_STAMPS, [LEAK_MATRIX[:, 0]],
                                                   offsets=LEAK_OFFSETS),
    "bad offsets": lambda: _csvtext.write_columns(io.BytesIO(), LEAK_STAMPS, [LEAK_MATRIX[:, 0]],
                                                  offsets=LEAK_MATRIX[:, 0]),
}
LEAK_STAMPS = np.arange(4000, dtype=np.int64) * 1000
LEAK_OFFSETS = np.full(4000, 3_600_000, dtype=np.int64)


@pytest.mark.parametrize("name", LEAK_CASES)
def test_repeated_calls_hold_no_memory(name):
    def run(times):
        for _ in range(times):
            try:
                LEAK_CASES[name]()
            except (OSError, KeyError, TypeError):
                pass

    run(30)
    gc.collect()
    refs = sys.getrefcount(LEAK_MATRIX), sys.getrefcount(LEAK_STAMPS)
    grown = memory_growth(run, 500, 200)
    assert grown.traced < 64 * 1024, f"traced memory grew by {grown.traced} bytes"
    if grown.resident is not None:
        assert grown.resident < 4 * 2**20, f"RSS grew by {grown.resident} bytes in each window"
    assert (sys.getrefcount(LEAK_MATRIX), sys.getrefcount(LEAK_STAMPS)) == refs


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_AS and /proc are Linux's")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="ASan reserves terabytes of address space")
def test_tight_memory_limits_end_in_memory_error_or_success(run_python):
    child = """
import resource
import numpy as np
from smote_cli import _csvtext

class Sink:
    def write(self, chunk):
        pass

x = np.random.default_rng(0).normal(size=(500_000, 13))
for headroom in (0, 1, 4, 16, 256):
    size = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize"))
    resource.setrlimit(resource.RLIMIT_AS, (size + (headroom << 20), resource.RLIM_INFINITY))
    for name, m in (("table", x), ("one huge row", np.broadcast_to(0.0, (1, 2**40)))):
        try:
            _csvtext.write_matrix(Sink(), m)
            print(headroom, name, "ok")
        except MemoryError:
            print(headroom, name, "MemoryError")
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""
    done = run_python(child, check=False)
    assert done.returncode == 0, done.stderr
    outcomes = [line.rsplit(" ", 1) for line in done.stdout.splitlines()]
    assert len(outcomes) == 10
    assert all(o in ("ok", "MemoryError") for _, o in outcomes)
    assert dict(outcomes)["0 table"] == "MemoryError" and dict(outcomes)["256 table"] == "ok"
    assert all(o == "MemoryError" for what, o in outcomes if what.endswith("huge row"))


# ---------------------------------------------------------------- the wide export


@settings(max_examples=cases(0.1))
@given(stamps=st.lists(st.integers(-(2**63), 2**63 - 1), max_size=30).map(lambda t: np.array(t, dtype=np.int64)))
def test_time_stamps_are_written_as_numpy_writes_them(stamps):
    out = io.BytesIO()
    writers.write_wide_csv(out, Table(stamps, {}))
    assert out.getvalue().decode().split("\n")[1:-1] == writers.format_timestamps(stamps)


@settings(max_examples=cases(0.02))
@given(values=hnp.arrays(np.float64, st.tuples(st.integers(1, 40), st.integers(1, 4)),
                         elements=st.one_of(st.floats(width=64, allow_infinity=False), st.sampled_from(SPECIAL[:-3]))),
       start=st.integers(0, 2 * 10**12), steps=st.integers(1, 10**6))
def test_the_wide_export_reads_back_through_get_data(tmp_path_factory, values, start, steps):
    stamps = start + steps * np.arange(values.shape[0], dtype=np.int64)
    names = [f"P{j}" for j in range(values.shape[1])]
    table = Table(stamps, {n: values[:, j] for j, n in enumerate(names)})
    path = tmp_path_factory.mktemp("wide") / "export.csv"
    with open(path, "wb") as f:
        writers.write_wide_csv(f, table)
    back = get_data.open_source(path).read(names)
    np.testing.assert_array_equal(back.timestamps, stamps)
    for j, n in enumerate(names):
        same_floats(back.columns[n], values[:, j])


def test_the_wide_export_is_the_same_to_a_text_or_a_binary_file():
    plant = get_data.example_plant()
    text, binary = io.StringIO(), io.BytesIO()
    writers.write_wide_csv(text, plant)
    writers.write_wide_csv(binary, plant)
    assert text.getvalue().encode() == binary.getvalue()
    assert binary.getvalue().startswith(b"timestamp," + ",".join(plant.columns).encode() + b"\n")


def test_writing_progress_is_shown_on_a_terminal(monkeypatch, tmp_path):
    from smote_cli import job
    from smote_cli import run as run_module

    monkeypatch.delenv(get_data.SOURCE_ENV, raising=False)
    monkeypatch.setattr(sys, "stderr", Terminal())
    monkeypatch.setattr(run_module.Progress, "INTERVAL", 0.0)
    assert job.main(["--seed", "1", "--out", str(tmp_path / "b.csv")]) == 0
    shown = sys.stderr.getvalue()
    assert "smote-job: writing the balanced table (100% written)" in shown
    assert shown.endswith("\r") and shown.rsplit("\r", 2)[1].strip() == ""  # the line is cleared


# ---------------------------------------------------------------- Parquet and the table in blocks


def awkward(rows, columns, seed=0):
    """Floats with NaN, infinities and negative zeros among them."""
    values = np.random.default_rng(seed).normal(size=(rows, columns)) * 1e3
    for every, value in ((7, np.nan), (11, -0.0), (13, np.inf), (17, -np.inf)):
        values.flat[::every] = value
    return values


def row_cells(rows, zone=None):
    stamps = 1_700_000_000_000 + 1000 * np.arange(rows, dtype=np.int64)
    stamps[::3] = np.iinfo(np.int64).min  # synthetic rows
    offsets = None if zone is None else np.full(rows, 3_600_000, dtype=np.int64)
    return writers.RowCells(stamps, np.arange(rows, dtype=np.int64) % 4, stamps < 0, zone, offsets)


def parquet_file(matrix, points, cells=None):
    import pyarrow as pa
    import pyarrow.parquet as pq

    out = io.BytesIO()
    writers.write_table(out, "parquet", matrix, points, cells=cells)
    return pq.ParquetFile(pa.BufferReader(out.getvalue()))


#: Row counts around the Parquet writer's row groups and tiles (made small
#: below): none, one, fewer than a tile, a tile, a group exactly, one past
#: it, several groups and a part.
BLOCK_ROWS = [0, 1, 5, 8, 24, 25, 61]


@pytest.fixture
def small_blocks(monkeypatch):
    monkeypatch.setattr(writers, "_ROW_GROUP", 24)
    monkeypatch.setattr(writers, "_TILE", 8)


@pytest.mark.parametrize("rows", BLOCK_ROWS)
@pytest.mark.parametrize("columns", [1, 3])
@pytest.mark.parametrize("cells", [None, "naive", "zoned"])
def test_parquet_reads_back_as_the_table_in_row_groups(small_blocks, rows, columns, cells):
    import pyarrow as pa

    matrix = awkward(rows, columns)
    points = [f"p{j}" for j in range(columns)]
    described = None if cells is None else row_cells(rows, "Europe/Berlin" if cells == "zoned" else None)
    f = parquet_file(matrix[:, ::-1][:, ::-1], points, described)  # a strided view is read as it is
    table = f.read()
    floats = pa.schema([pa.field(p, pa.float64()) for p in points])
    if described is None:
        assert table.schema.remove_metadata().equals(floats)
    else:
        stamp = pa.field("timestamp", pa.timestamp("ms", tz=described.zone))
        assert table.schema.remove_metadata().equals(
            pa.schema([stamp, *floats, pa.field("cell", pa.int64()), pa.field("synthetic", pa.bool_())]))
        assert table.column("timestamp").cast(pa.int64()).to_pylist() == [
            None if t < 0 else t for t in described.timestamps.tolist()]
        assert table.column("cell").to_pylist() == described.cells.tolist()
        assert table.column("synthetic").to_pylist() == described.synthetic.tolist()
    same_floats(np.column_stack([table.column(p).to_numpy() for p in points]).reshape(rows, columns), matrix)
    groups = [f.metadata.row_group(i).num_rows for i in range(f.num_row_groups)]
    assert groups == ([min(24, rows - start) for start in range(0, rows, 24)] or [0])


@pytest.mark.parametrize("rows", [127, 128, 1000, 1001])
def test_parquet_row_groups_transposed_on_threads_read_back(monkeypatch, rows):
    monkeypatch.setattr(writers, "_ROW_GROUP", 1000)
    monkeypatch.setattr(writers, "_TILE", 8)  # from 4 * 8 * 4 = 128 rows a group is transposed on 4 threads
    matrix = awkward(rows, 5, seed=rows)
    table = parquet_file(matrix, list("abcde")).read()
    same_floats(np.column_stack([c.to_numpy() for c in table.columns]), matrix)


def test_parquet_floats_are_not_dictionary_encoded_and_cells_are():
    rows = 5000  # plant readings repeat: a dictionary would be chosen for them
    matrix = np.round(awkward(rows, 2), -2)
    f = parquet_file(matrix, ["a", "b"], row_cells(rows))
    chunks = {f.metadata.row_group(0).column(j).path_in_schema: f.metadata.row_group(0).column(j).encodings
              for j in range(f.metadata.num_columns)}
    dictionary = {"PLAIN_DICTIONARY", "RLE_DICTIONARY"}
    assert not dictionary & {e for name in ("timestamp", "a", "b") for e in chunks[name]}
    assert dictionary & set(chunks["cell"])


@pytest.mark.parametrize("rows", [0, 1, 24, 25, 61])
@pytest.mark.parametrize("zone", [None, "Europe/Berlin"])
def test_csv_with_cells_is_the_same_text_in_blocks(monkeypatch, rows, zone):
    matrix, cells = awkward(rows, 2), row_cells(rows, zone)

    def text():
        out = io.BytesIO()
        writers.write_table(out, "csv", matrix, ["a", "b"], cells=cells)
        return out.getvalue()

    whole = text()
    monkeypatch.setattr(writers, "_ROW_GROUP", 24)
    assert text() == whole
    lines = whole.decode().split("\n")
    assert lines[0] == "timestamp,a,b,cell,synthetic" and len(lines) == rows + 2
    if rows:
        first = "NaT" if cells.timestamps[0] < 0 else ""
        assert lines[1].startswith(first) and lines[1].endswith(f",{cells.cells[0]},{int(cells.synthetic[0])}")


@pytest.mark.parametrize("rows", [0, 1, 3206, 3207, 200_000])
def test_csv_rounds_overlapping_the_file_give_the_same_bytes(monkeypatch, rows):
    """The next round is formatted while the last goes to the file: the
    text is the same on one thread and many, round boundaries and all."""
    values = awkward(rows, 13, seed=rows)
    monkeypatch.setenv("SMOTE_NUM_THREADS", "1")
    serial = csv_bytes(values)
    monkeypatch.setenv("SMOTE_NUM_THREADS", "5")
    assert csv_bytes(values) == serial
