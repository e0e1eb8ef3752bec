"""A job whose record names its zone (``Train_Data.timezone``) writes its
time stamps in that zone: CSV as wall-clock time with the offset, Parquet as
``timestamp[ms, tz=ZONE]``; around the autumn change two rows share a
wall-clock time and differ in offset, and each names its own reading."""

from __future__ import annotations

import csv
import datetime as dt
import io
import json
import re
import zoneinfo

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import get_data
from smote_cli import _csvtext, job
from smote_cli.offsets import NAT, utc_offsets

BERLIN = zoneinfo.ZoneInfo("Europe/Berlin")
# 01:00 CEST on the night of the autumn change, to 04:00 CET, every 5 minutes:
# the wall-clock hour from 02:00 comes twice.
START = int(dt.datetime(2024, 10, 26, 23, 0, tzinfo=dt.timezone.utc).timestamp() * 1000)
INSTANTS = START + 300_000 * np.arange(49)


def zoned_text(ms: int) -> str:
    return dt.datetime.fromtimestamp(ms / 1000, BERLIN).isoformat(sep=" ")


@pytest.fixture
def autumn_job(tmp_path, monkeypatch):
    """A record in Europe/Berlin and its export written in wall-clock time;
    column B numbers the export's lines."""
    monkeypatch.delenv(get_data.SOURCE_ENV, raising=False)
    lines = ["timestamp,A,B"]
    for i, ms in enumerate(INSTANTS.tolist()):
        wall = dt.datetime.fromtimestamp(ms / 1000, BERLIN).strftime("%Y-%m-%d %H:%M:%S")
        lines.append(f"{wall},{2 + 5 * (i % 3 == 0) + i / 1000},{i}")
    (tmp_path / "export.csv").write_text("\n".join(lines) + "\n")
    record = {
        "Train_Data": {"points": "A,B", "source": "export.csv", "timezone": "Europe/Berlin"},
        "smote_config": [{"pointId": "A", "min": 0, "max": 10, "number": 2, "LAY_CHECKED": True}],
    }
    (tmp_path / "job.json").write_text(json.dumps(record))
    return tmp_path / "job.json"


def run(*args) -> None:
    assert job.main([str(a) for a in args]) == 0


def test_csv_stamps_carry_the_offset_of_the_zone(autumn_job, tmp_path, capsys):
    run(autumn_job, "--seed", 1, "--out", tmp_path / "out.csv", "--with-cells")
    rows = list(csv.DictReader(io.StringIO((tmp_path / "out.csv").read_text())))
    real = [r for r in rows if r["synthetic"] == "0"]
    assert len(real) == len(INSTANTS) and len(rows) > len(real)
    assert all(r["timestamp"] == "NaT" for r in rows if r["synthetic"] == "1")
    # Each row's stamp names the instant of its own line of the export.
    assert {r["timestamp"]: int(float(r["B"])) for r in real} == {
        zoned_text(ms): i for i, ms in enumerate(INSTANTS.tolist())
    }
    twice = sorted(r["timestamp"] for r in real if r["timestamp"].startswith("2024-10-27 02:30:00"))
    assert twice == ["2024-10-27 02:30:00+01:00", "2024-10-27 02:30:00+02:00"]
    first = min(real, key=lambda r: float(r["B"]))
    assert first["timestamp"] == "2024-10-27 01:00:00+02:00"


def test_the_zoned_table_reads_back_as_the_same_instants(autumn_job, tmp_path):
    # Its real rows as an export of the same zone: the readings of the job.
    run(autumn_job, "--out", tmp_path / "out.csv", "--with-cells")
    rows = list(csv.reader(io.StringIO((tmp_path / "out.csv").read_text())))
    real = [r[:3] for r in rows[1:] if r[-1] == "0"]
    (tmp_path / "back.csv").write_text("timestamp,A,B\n" + "".join(",".join(r) + "\n" for r in real))
    record = json.loads(autumn_job.read_text())
    again = dict(record, Train_Data=dict(record["Train_Data"], source="back.csv"))
    first, back = (get_data.load(r, record_path=str(autumn_job)) for r in (record, again))
    assert np.array_equal(back.timestamps, first.timestamps) and np.array_equal(back.matrix, first.matrix)


def test_an_unzoned_job_writes_wall_clock_time_as_before(autumn_job, tmp_path):
    record = json.loads(autumn_job.read_text())
    del record["Train_Data"]["timezone"]
    autumn_job.write_text(json.dumps(record))
    run(autumn_job, "--out", tmp_path / "out.csv", "--with-cells")
    rows = list(csv.DictReader(io.StringIO((tmp_path / "out.csv").read_text())))
    stamps = sorted(r["timestamp"] for r in rows if r["synthetic"] == "0")
    # The repeated hour's later lines replace the earlier ones: 37 wall-clock times.
    assert len(stamps) == 37 and stamps[0] == "2024-10-27 01:00:00" and stamps[-1] == "2024-10-27 04:00:00"
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:00", s) for s in stamps)


def test_parquet_stamps_are_instants_of_the_zone(autumn_job, tmp_path):
    run(autumn_job, "--seed", 1, "--out", tmp_path / "out.parquet", "--with-cells")
    table = pq.read_table(tmp_path / "out.parquet")
    assert table.schema.field("timestamp").type == pa.timestamp("ms", tz="Europe/Berlin")
    real = pa.compute.equal(table.column("synthetic"), False)
    stamps = table.column("timestamp").filter(real).cast(pa.int64()).to_numpy()
    lines = table.column("B").filter(real).to_numpy().astype(np.int64)
    assert np.array_equal(stamps, INSTANTS[lines])
    assert table.column("timestamp").null_count == len(table) - len(INSTANTS)


@pytest.mark.parametrize("zone", ["Europe/Berlin", "America/St_Johns", "Australia/Lord_Howe", "Pacific/Apia",
                                  "Asia/Kolkata", "UTC"])
def test_offsets_are_those_of_the_zone_at_each_instant(zone):
    rng = np.random.default_rng(5)
    where = zoneinfo.ZoneInfo(zone)
    year = 365 * 86_400_000
    # Sparse instants over two centuries, dense ones around the changes of
    # 2011, out of order, with NaT among them.
    sparse = rng.integers(-70 * year, 130 * year, 3000)
    dense = rng.integers(41 * year, 42 * year, 3000) // 60_000 * 60_000
    instants = np.concatenate([sparse, dense, [NAT]])
    rng.shuffle(instants)
    expected = [
        0 if ms == NAT else dt.datetime.fromtimestamp(ms / 1000, where).utcoffset() // dt.timedelta(milliseconds=1)
        for ms in instants.tolist()
    ]
    assert utc_offsets(instants, zone).tolist() == expected
    # In order (the job's time axis), without the sorting.
    order = np.argsort(instants, kind="stable")[1:]  # NaT first
    assert utc_offsets(instants[order], zone).tolist() == [expected[i] for i in order.tolist()]


def test_instants_beyond_the_calendar_get_the_nearest_offset():
    far = np.array([-(2**62), 2**62], dtype=np.int64)
    assert utc_offsets(far, "Europe/Berlin").tolist() == [3_208_000, 3_600_000]  # local mean time; CET


def written(stamps, offsets) -> str:
    out = io.BytesIO()
    _csvtext.write_columns(out, np.asarray(stamps, dtype=np.int64), [np.zeros(len(stamps))],
                           offsets=np.asarray(offsets, dtype=np.int64))
    return out.getvalue().decode()


@pytest.mark.parametrize("ms, offset, text", [
    (1_729_989_000_000, 7_200_000, "2024-10-27 02:30:00+02:00"),
    (1_729_992_600_000, 3_600_000, "2024-10-27 02:30:00+01:00"),
    (1_729_992_600_250, -12_600_000, "2024-10-26 22:00:00.250-03:30"),
    (-2_524_521_600_000, 3_208_000, "1890-01-01 00:53:28+00:53:28"),
    (0, -86_399_000, "1969-12-31 00:00:01-23:59:59"),
    (NAT, 3_600_000, "NaT"),
    # A wall-clock time beyond int64 names the same instant in UTC.
    (2**63 - 1, 3_600_000, "292278994-08-17 07:12:55.807+00:00"),
    (NAT + 1, -3_600_000, "-292275055-05-16 16:47:04.193+00:00"),
])
def test_the_native_writer_puts_each_stamp_in_its_offset(ms, offset, text):
    assert written([ms], [offset]) == f"{text},0\n"


@pytest.mark.parametrize("offsets, message", [
    ([86_400_000], "offset 0 is 86400000 ms: an offset is whole seconds, less than a day from UTC"),
    ([1], "offset 0 is 1 ms"),
    ([0, 0], "the offsets must be the 1 of the time stamps, not 2"),
])
def test_bad_offsets_are_refused_before_anything_is_written(offsets, message):
    out = io.BytesIO()
    with pytest.raises(ValueError, match=message):
        _csvtext.write_columns(out, np.zeros(1, dtype=np.int64), [np.zeros(1)], offsets=np.array(offsets))
    assert out.getvalue() == b""
