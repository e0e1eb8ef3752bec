"""Database sources: PostgreSQL (a throw-away cluster per test worker) and SQLite files.

A job read from a table gives the same balanced table, bit for bit, as the
same job read from a CSV export of the same readings; the statement sent
holds only bound values and quoted names; no output ever shows a password.
"""

from __future__ import annotations

import json
import os
import re
import sqlite3
import threading
import time

import numpy as np
import pytest

import get_data
import pg_cluster
from conftest import EXAMPLES
from get_data import MissingPointsError, ReadOptions, RecordError, SourceError
from get_data.database import DatabaseSource
from get_data.sql import select
from get_data.uri import is_database, masked, parse_uri, resolved
from smote_cli import job, writers
from smote_cli.run import run_balancing

pytest.importorskip("adbc_driver_postgresql")
pytest.importorskip("adbc_driver_sqlite")

PASSWORD = pg_cluster.PASSWORD
HOSTILE_TABLE = 'plant"; DROP TABLE plant; --'
HOSTILE_POINT = "P1') OR 1=1; DROP TABLE plant; --\"x"


@pytest.fixture(scope="session")
def pg():
    """A PostgreSQL cluster of this test worker, with the example plant in it."""
    with pg_cluster.with_plant() as cluster:
        yield cluster


@pytest.fixture(autouse=True)
def no_source(monkeypatch):
    monkeypatch.delenv(get_data.SOURCE_ENV, raising=False)
    for name in ("PGPASSWORD", "PGPASSFILE"):
        monkeypatch.delenv(name, raising=False)


def small_table(con, name="t", point="point"):
    """Six readings of two points, one a minute from 2024-01-01 00:00:00."""
    con.execute(f'CREATE TABLE "{name.replace(chr(34), chr(34) * 2)}" (time text, "{point}" text, value real)')
    rows = [(f"2024-01-01 00:0{i}:00", p, float(i)) for i in range(3) for p in ("A", "B")]
    con.executemany(f'INSERT INTO "{name.replace(chr(34), chr(34) * 2)}" VALUES (?, ?, ?)', rows)
    con.commit()


def sqlite_file(tmp_path, build=small_table):
    path = tmp_path / "plant.db"
    with sqlite3.connect(path) as con:
        build(con)
    con.close()
    return path


# ---------------------------------------------------------------- URIs and their secrets


@pytest.mark.parametrize("text, shown", [
    ("postgresql://ops:hunter2@db:5432/plant?table=t", "postgresql://ops:***@db:5432/plant?table=t"),
    ("postgresql://ops@db/plant?table=t&password=hunter2", "postgresql://ops@db/plant?table=t&password=***"),
    ("cannot connect to postgres://a:b%40c@h/d: refused", "cannot connect to postgres://a:***@h/d: refused"),
    ("postgresql://ops:p@ss@db/plant?table=t", "postgresql://ops:***@db/plant?table=t"),
    ("sqlite:///plant.db?table=t", "sqlite:///plant.db?table=t"),
    ("tcp://127.0.0.1:8786 and http://h:8787/status", "tcp://127.0.0.1:8786 and http://h:8787/status"),
])
def test_a_source_is_shown_with_its_password_masked(text, shown):
    assert masked(text) == shown


@pytest.mark.parametrize("text, message", [
    ("postgresql://u:hunter2@h/db", "names no table: add ?table=NAME"),
    ("postgresql://u:hunter2@h/db?table=t&layout=tall", "layout= is 'long' or 'wide'"),
    ("postgresql://u:hunter2@h/db?table=t&statement_timeout=1s", "statement_timeout= is a whole number"),
    ("postgresql://u:hunter2@h/db?table=t&table=u", "names 'table' twice"),
    ("sqlite:///p.db?table=t&sslmode=require", "unknown key 'sslmode'"),
    ("sqlite://host/p.db?table=t", "sqlite:///relative/path.db or sqlite:////absolute/path.db"),
])
def test_a_malformed_uri_is_refused_in_the_record_without_its_password(text, message):
    with pytest.raises(RecordError, match="Train_Data.source") as caught:
        get_data.parse_job({"Train_Data": {"points": "A", "source": text}})
    assert message in str(caught.value) and "hunter2" not in str(caught.value)


def test_a_relative_sqlite_file_is_taken_from_the_records_folder(tmp_path, monkeypatch):
    path = sqlite_file(tmp_path)
    record = tmp_path / "job.json"
    record.write_text(json.dumps({"Train_Data": {"points": "A,B", "source": "sqlite:///plant.db?table=t"}}))
    monkeypatch.chdir(EXAMPLES)
    data = get_data.load(json.loads(record.read_text()), clean=False, record_path=record)
    assert data.source == f"sqlite:///{path}?table=t" and data.rows == 3
    # From --data (or the environment) it is taken from the working directory.
    assert resolved("sqlite:///plant.db?table=t", None) == f"sqlite:///{EXAMPLES / 'plant.db'}?table=t"
    assert resolved("sqlite:////abs/p.db?table=t", "/else") == "sqlite:////abs/p.db?table=t"
    assert is_database("PostgreSQL://h/d?table=t") and not is_database("plant.csv")
    # From the environment too, a relative file is taken from the working directory.
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv(get_data.SOURCE_ENV, "sqlite:///plant.db?table=t")
    assert get_data.load({"Train_Data": {"points": "A"}}, clean=False).rows == 3


# ---------------------------------------------------------------- the statement


def test_the_statement_binds_every_value_and_quotes_every_name():
    uri = parse_uri(f"postgresql://u@h/db?table={HOSTILE_TABLE}&time=t%22ime&point=p&value=v")
    text, params = select(uri, uri.time, ["p", "v"], "p", [HOSTILE_POINT, "B"], [(1, 2), (3, 4)])
    assert text == (
        'SELECT "t""ime", "p", "v" FROM "plant""; DROP TABLE plant; --" WHERE "p" IN ($1, $2) AND '
        '(("t""ime" >= $3 AND "t""ime" <= $4) OR ("t""ime" >= $5 AND "t""ime" <= $6)) ORDER BY "t""ime"'
    )
    assert params == [HOSTILE_POINT, "B", 1, 2, 3, 4]
    with pytest.raises(ValueError, match="not a table or column name"):
        select(uri, "a\0b", [], None, [], None)
    with pytest.raises(ValueError, match="table= must name something"):
        parse_uri("sqlite:///x.db?table=a%00b")


#: The PostgreSQL cases of a test that runs on either database.
POSTGRESQL = pytest.param("postgresql", marks=pytest.mark.slow)


@pytest.mark.parametrize("where", ["sqlite", POSTGRESQL])
def test_hostile_table_and_point_names_are_read_as_names(tmp_path, request, where):
    def build(con):
        small_table(con, HOSTILE_TABLE)
        con.execute(f'UPDATE "{HOSTILE_TABLE.replace(chr(34), chr(34) * 2)}" SET point = ? WHERE point = ?',
                    (HOSTILE_POINT, "B"))
        small_table(con, "plant")

    if where == "sqlite":
        base = f"sqlite:///{sqlite_file(tmp_path, build)}"
    else:
        cluster = request.getfixturevalue("pg")
        cluster.sql("DROP SCHEMA IF EXISTS hostile CASCADE; CREATE SCHEMA hostile")
        for table in (HOSTILE_TABLE, "plant"):
            q = table.replace('"', '""')
            cluster.sql(f'CREATE TABLE hostile."{q}" (time timestamp, point text, value float8); '
                        f"INSERT INTO hostile.\"{q}\" SELECT timestamp '2024-01-01' + i * interval '1 minute', p, i "
                        "FROM generate_series(0, 2) i, (VALUES ('A'), ('B')) v(p)")
        cluster.sql(f"UPDATE hostile.\"{HOSTILE_TABLE.replace(chr(34), chr(34) * 2)}\" SET point = "
                    f"'{HOSTILE_POINT.replace(chr(39), chr(39) * 2)}' WHERE point = 'B'")
        base = cluster.uri().split("?")[0] + "?schema=hostile&"
    from urllib.parse import quote

    base = base if "?" in base else base + "?"
    source = DatabaseSource(parse_uri(f"{base}table={quote(HOSTILE_TABLE)}"))
    table = source.read(["A", HOSTILE_POINT])
    assert table.columns[HOSTILE_POINT].tolist() == [0.0, 1.0, 2.0]
    with pytest.raises(MissingPointsError, match=r"lacks 1 point that the job names: 'B'"):
        source.read(["A", "B"])
    # The other table is still there, whole.
    assert len(DatabaseSource(parse_uri(f"{base}table=plant")).read(["A", "B"])) == 3


# ---------------------------------------------------------------- the same job as from a CSV export


@pytest.fixture(scope="module")
def csv_run(tmp_path_factory):
    folder = tmp_path_factory.mktemp("csv")
    with open(folder / "plant.csv", "wb") as f:
        writers.write_wide_csv(f, get_data.example_plant())
    return run_balancing(None, data=str(folder / "plant.csv"), seed=11)


@pytest.mark.parametrize("where, layout", [("sqlite", "long"), ("sqlite", "wide"),
                                           *(pytest.param("postgresql", layout, marks=pytest.mark.slow)
                                             for layout in ("long", "wide"))])
def test_a_job_from_a_table_balances_as_from_the_csv_export(tmp_path, request, csv_run, where, layout):
    if where == "sqlite":
        source = f"sqlite:///{tmp_path / 'plant.db'}?table=plant"
        writers.write_database(parse_uri(source), get_data.example_plant(), layout)
    else:
        source = request.getfixturevalue("pg").uri(table=f"plant_{layout}")
    run = run_balancing(None, data=source, seed=11)
    assert run.balanced.shape == csv_run.balanced.shape
    assert run.balanced.tobytes() == csv_run.balanced.tobytes()
    assert run.data.timestamps.tobytes() == csv_run.data.timestamps.tobytes()
    # Only the ranges were asked for: nothing is left for the time rule.
    assert run.data.dropped["time"] == 0 and run.data.rows_read < csv_run.data.rows_read


def test_a_zoned_job_from_timestamptz_balances_as_from_the_local_csv_export(tmp_path, pg):
    # The plant's wall-clock times in a zone of its own, once as an export of
    # local time stamps and once as the instants in a timestamptz column.
    zone = "Etc/GMT-1"
    pg.sql(f"DROP TABLE IF EXISTS zoned; CREATE TABLE zoned AS SELECT * FROM plant_wide; "
           f"ALTER TABLE zoned ALTER COLUMN time TYPE timestamptz USING time AT TIME ZONE '{zone}'")
    with open(tmp_path / "plant.csv", "wb") as f:
        writers.write_wide_csv(f, get_data.example_plant())
    record = json.loads(get_data.EXAMPLE_RECORD_TEXT)
    record["Train_Data"]["timezone"] = zone
    path = tmp_path / "job.json"
    path.write_text(json.dumps(record))
    runs = [run_balancing(str(path), data=source, seed=3) for source in (str(tmp_path / "plant.csv"),
                                                                         pg.uri(table="zoned"))]
    assert runs[0].balanced.tobytes() == runs[1].balanced.tobytes()
    assert runs[0].data.timestamps.tobytes() == runs[1].data.timestamps.tobytes()
    assert runs[0].data.rows == 13248


def test_example_data_goes_into_a_new_table_and_reads_back(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    assert job.main(["--example-data", "sqlite:///plant.db?table=plant"]) == 0
    assert "wrote 1008270 rows of 17 points (long layout)" in capsys.readouterr().out
    assert job.main(["--example-data", "sqlite:///plant.db?table=plant"]) == 2
    assert "table 'plant' already exists" in capsys.readouterr().err
    assert job.main(["--data", "sqlite:///plant.db?table=plant", "--json"]) == 0
    from_db = capsys.readouterr().out
    assert job.main(["--json"]) == 0
    assert from_db == capsys.readouterr().out
    # The database file is an input: no output may replace it.
    os.replace("plant.db", "plant.csv")
    assert job.main(["--data", "sqlite:///plant.csv?table=plant", "--out", "./plant.csv"]) == 2
    assert "--out ./plant.csv: that is the data export (--data)" in capsys.readouterr().err


# ---------------------------------------------------------------- time


@pytest.fixture(scope="module")
def clock_table(pg):
    """Readings every 30 minutes through the autumn change in Europe/Berlin,
    in a zoned and a plain column (the plain one in Berlin's wall-clock time)."""
    pg.sql("DROP TABLE IF EXISTS autumn; CREATE TABLE autumn AS SELECT "
           "timestamptz '2024-10-26 22:00:00+00' + i * interval '30 minutes' AS zoned, "
           "(timestamptz '2024-10-26 22:00:00+00' + i * interval '30 minutes') AT TIME ZONE 'Europe/Berlin' "
           "AS plain, 'A'::text AS point, i::float8 AS value FROM generate_series(0, 9) i")
    return pg


def ms(text):
    return int(np.datetime64(text, "ms").astype(np.int64))


@pytest.mark.parametrize("column, zone, expected", [
    # Zoned column, no zone named: read in UTC, the range taken in UTC.
    ("zoned", None, ["2024-10-26T23:00", "2024-10-26T23:30", "2024-10-27T00:00", "2024-10-27T00:30",
                     "2024-10-27T01:00"]),
    # Zoned column, zone named: the instants of the wall-clock range, both passes of 02:00-03:00.
    ("zoned", "Europe/Berlin", ["2024-10-27T00:00", "2024-10-27T00:30", "2024-10-27T01:00", "2024-10-27T01:30"]),
    # Plain column, zone named: its wall-clock times taken in that zone, the
    # two passes through the repeated hour told apart by the rows' order.
    ("plain", "Europe/Berlin", ["2024-10-27T00:00", "2024-10-27T00:30", "2024-10-27T01:00", "2024-10-27T01:30"]),
    # Plain column, no zone: as written (the second pass replaces the first, counted as repeated).
    ("plain", None, ["2024-10-27T02:00", "2024-10-27T02:30"]),
])
def test_zoned_and_plain_time_columns(clock_table, column, zone, expected):
    ranges = [(ms("2024-10-27 02:00"), ms("2024-10-27 02:59:59"))]
    if column == "zoned" and zone is None:
        ranges = [(ms("2024-10-26 23:00"), ms("2024-10-27 01:00"))]
    uri = parse_uri(clock_table.uri(table="autumn", time=column))
    table = DatabaseSource(uri, ReadOptions(timezone=zone), ranges=ranges).read(["A"])
    assert [str(t)[:16] for t in table.timestamps.astype("datetime64[ms]")] == expected


@pytest.mark.parametrize("stamps, message", [
    (["2024-01-01 00:00:00", "2024-01-01 00:01:00.5", "2024-01-01 00:02:00", "2024-01-01 00:03:00"], None),
    (["2024-01-01T00:00:00", "2024-01-01T00:01:00.5", "2024-01-01T00:02:00", "2024-01-01T00:03:00"], None),
    (["2024-01-01 00:00:00", "01.01.2024 00:01"], "column 'time' holds a text that is not a timestamp of the form "
     "YYYY-MM-DD HH:MM:SS: '01.01.2024 00:01'"),
    (["2024-01-01 00:00:00", "2024-02-30 00:00:00"], "column 'time': not a valid date and time"),
])
def test_sqlite_time_texts_in_either_form_or_a_clear_error(tmp_path, stamps, message):
    def build(con):
        con.execute("CREATE TABLE t (time text, point text, value real)")
        con.executemany("INSERT INTO t VALUES (?, 'A', ?)", [(s, float(i)) for i, s in enumerate(stamps)])

    ranges = [(ms("2024-01-01 00:00:30"), ms("2024-01-01 00:03:00"))] if message is None else None
    source = DatabaseSource(parse_uri(f"sqlite:///{sqlite_file(tmp_path, build)}?table=t"), ranges=ranges)
    if message is None:
        # The rows in the range, in either form; the bound is whole seconds, the cleaning cuts exactly.
        assert source.read(["A"]).columns["A"].tolist() == [1.0, 2.0, 3.0]
    else:
        with pytest.raises(SourceError, match=message):
            source.read(["A"])


def test_an_empty_range_says_so(pg):
    record = get_data.example_record()
    record["Train_Data"]["time"] = "2030-01-01 00:00:00,2030-01-02 00:00:00"
    with pytest.raises(SourceError, match=r"no rows of the job's points lie in the time ranges "
                       r"\(2030-01-01 00:00:00.000 to 2030-01-02 00:00:00.000\); the table's rows run from "
                       r"2020-01-01 00:00:00 to 2020-04-12 23:57:30") as caught:
        get_data.load(record, data=pg.uri(table="plant_long"))
    assert PASSWORD not in str(caught.value) and "\n" not in str(caught.value)


# ---------------------------------------------------------------- errors, in one line, without the password


@pytest.fixture(scope="module")
def odd_tables(pg):
    pg.sql("DROP TABLE IF EXISTS texts; CREATE TABLE texts (time timestamp, point text, value text); "
           "INSERT INTO texts VALUES ('2020-01-01', 'A', 'Bad Input'); "
           "DROP TABLE IF EXISTS dates; CREATE TABLE dates (time date, point text, value float8); "
           "INSERT INTO dates VALUES ('2020-01-01', 'A', 1); "
           "CREATE OR REPLACE VIEW slow AS SELECT * FROM plant_long WHERE pg_sleep(0.5) IS NOT NULL")
    return pg


@pytest.mark.parametrize("table, query, message", [
    ("nope", {}, 'relation "nope" does not exist'),
    ("plant_long", {"time": "when"}, "has no time column 'when'"),
    ("plant_long", {"layout": "long", "point": "tag"}, "has no point column 'tag' (name it with ?point=COLUMN)"),
    ("texts", {}, "column 'value' must hold numbers, not string"),
    ("dates", {}, "column 'time' must hold timestamps (timestamp or timestamptz), not date32"),
    ("slow", {"statement_timeout": "200"}, "the statement ran longer than statement_timeout allows"),
])
def test_a_table_that_cannot_be_read_is_named_in_one_line(odd_tables, table, query, message):
    with pytest.raises(SourceError) as caught:
        # The view sleeps only once a row of the plant is read.
        points = ["QX_D2_20DAS05A:LAC20CE101.PNT"] if table == "slow" else ["A"]
        DatabaseSource(parse_uri(odd_tables.uri(table=table, **query))).read(points)
    text = str(caught.value)
    assert message in text and "\n" not in text and PASSWORD not in text
    assert text.startswith(f"postgresql://{pg_cluster.USER}:***@127.0.0.1:")


def test_a_view_reads_as_its_table(pg):
    pg.sql("CREATE OR REPLACE VIEW plant_view AS SELECT * FROM plant_wide WHERE time < '2020-02-01'")
    points = ["QX_D2_20DAS05A:LAC20CE101.PNT", "QX_D2_20MCS07A:LAB22CP101.PNT"]
    ranges = [(ms("2020-01-05 00:00"), ms("2020-01-06 00:00"))]
    view, table = (DatabaseSource(parse_uri(pg.uri(table=t)), ranges=ranges).read(points) for t in ("plant_view",
                                                                                           "plant_wide"))
    assert len(view) == 577 and view.timestamps.tobytes() == table.timestamps.tobytes()
    assert all(np.array_equal(view.columns[p], table.columns[p], equal_nan=True) for p in points)


def test_a_point_the_table_lacks_is_named_as_the_file_readers_name_it(pg):
    with pytest.raises(MissingPointsError) as caught:
        DatabaseSource(parse_uri(pg.uri(table="plant_long"))).read(["QX_D2_20DAS05A:LAC20CE101.PNT", "NOPE"])
    assert str(caught.value).endswith("lacks 1 point that the job names: 'NOPE'")


def test_the_password_comes_from_the_uri_pgpassword_or_pgpass(pg, tmp_path, monkeypatch):
    point = ["QX_D2_20DAS05A:LAC20CE101.PNT"]
    bare = pg.uri(table="plant_wide", password=None)
    with pytest.raises(SourceError, match="cannot connect: .*no password supplied"):
        DatabaseSource(parse_uri(bare)).read(point)
    wrong = pg.uri(table="plant_wide", password="wrong-Secret")
    with pytest.raises(SourceError, match="password authentication failed") as caught:
        DatabaseSource(parse_uri(wrong)).read(point)
    assert "wrong-Secret" not in str(caught.value)
    monkeypatch.setenv("PGPASSWORD", PASSWORD)
    assert len(DatabaseSource(parse_uri(bare)).read(point)) == 59310
    monkeypatch.delenv("PGPASSWORD")
    passfile = tmp_path / "pgpass"
    passfile.write_text(f"127.0.0.1:{pg.port}:*:{pg_cluster.USER}:{PASSWORD}\n")
    passfile.chmod(0o600)
    monkeypatch.setenv("PGPASSFILE", str(passfile))
    assert len(DatabaseSource(parse_uri(bare)).read(point)) == 59310


def test_a_server_that_is_down_is_named(tmp_path):
    with pytest.raises(SourceError, match="cannot connect: connection to server at .* failed: Connection refused"):
        DatabaseSource(parse_uri(f"postgresql://u:{PASSWORD}@127.0.0.1:1/db?table=t")).read(["A"])
    with pytest.raises(SourceError, match="no database file"):
        DatabaseSource(parse_uri(f"sqlite:///{tmp_path / 'none.db'}?table=t")).read(["A"])
    assert not (tmp_path / "none.db").exists()


def test_the_server_stopped_mid_read(odd_tables):
    source = DatabaseSource(parse_uri(odd_tables.uri(table="slow")))
    failed: list[BaseException] = []

    def read():
        try:
            source.read(["QX_D2_20DAS05A:LAC20CE101.PNT"])
        except BaseException as exc:
            failed.append(exc)

    reader = threading.Thread(target=read)
    reader.start()
    time.sleep(1.0)
    odd_tables.stop("immediate")
    try:
        reader.join(60)
    finally:
        odd_tables.start()
    [error] = failed
    assert isinstance(error, SourceError) and "\n" not in str(error) and PASSWORD not in str(error)
    assert "server closed the connection" in str(error) or "terminat" in str(error)


def test_without_the_drivers_a_database_says_what_to_install(monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "adbc_driver_sqlite.dbapi", None)
    with pytest.raises(SourceError, match=r'needs its ADBC driver: pip install "smote\[db\]".*adbc-driver-sqlite'):
        DatabaseSource(parse_uri("sqlite:///x.db?table=t")).read(["A"])


# ---------------------------------------------------------------- what the command shows


def test_no_output_of_a_job_shows_the_password(pg, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    good, bad = pg.uri(table="plant_long"), pg.uri(table="nope")
    outputs = []
    for args in (["--data", good], ["--data", good, "--json"], ["--data", bad]):
        status = job.main(args)
        outputs.append((status, *capsys.readouterr()))
    assert [s for s, _, _ in outputs] == [0, 0, 2]
    assert f"data: postgresql://{pg_cluster.USER}:***@" in outputs[0][1]
    assert 'relation "nope" does not exist' in outputs[2][2]
    # A record naming the source warns about nothing, and names it masked in errors.
    record = json.loads(get_data.EXAMPLE_RECORD_TEXT)
    record["Train_Data"]["source"] = bad
    (tmp_path / "job.json").write_text(json.dumps(record))
    status = job.main(["job.json"])
    outputs.append((status, *capsys.readouterr()))
    assert status == 2
    for _, out, err in outputs:
        assert PASSWORD not in out + err


def test_no_batch_summary_or_result_shows_the_password(pg, tmp_path, monkeypatch, capsys, dask_scheduler):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("DASK_SCHEDULER_ADDRESS", raising=False)
    for name, table in (("good", "plant_wide"), ("bad", "nope")):
        record = json.loads(get_data.EXAMPLE_RECORD_TEXT)
        record["Train_Data"]["source"] = pg.uri(table=table)
        (tmp_path / f"{name}.json").write_text(json.dumps(record))
    status = job.main(["good.json", "bad.json", "--out-dir", "out", "--scheduler", dask_scheduler, "--json"])
    out, err = capsys.readouterr()
    assert status != 0 and '"status": "ok"' in out.replace(" ", " ")
    written = "".join(p.read_text() for p in (tmp_path / "out").glob("*.json"))
    assert "relation" in out and PASSWORD not in out + err + written


def test_the_readme_database_job_runs_as_written(tmp_path, monkeypatch, capsys):
    import shlex
    from pathlib import Path

    readme = (Path(__file__).resolve().parent.parent / "README.md").read_text()
    block = readme.split("\n## Reading from a database\n", 1)[1].split("```console\n", 1)[1].split("```", 1)[0]
    monkeypatch.chdir(tmp_path)
    commands = [c for c in block.split("$ ") if c.strip()]
    assert len(commands) == 2
    for command in commands:
        line, *shown = command.rstrip("\n").split("\n")
        argv = shlex.split(line)
        assert argv[0] == "smote-job"
        assert job.main(argv[1:]) == 0
        printed = capsys.readouterr().out.replace(os.getcwd(), "/home/me").splitlines()
        at = 0
        for expected in shown:
            if expected == "...":
                continue
            at = printed.index(expected, at) + 1  # in this order, each as shown


def test_a_server_that_never_answers_times_out_as_the_uri_says():
    import socket

    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen()  # connections are taken by the system and never answered
        port = silent.getsockname()[1]
        started = time.monotonic()
        with pytest.raises(SourceError, match="cannot connect: .*timeout expired") as caught:
            DatabaseSource(parse_uri(f"postgresql://u:{PASSWORD}@127.0.0.1:{port}/db?table=t&connect_timeout=1")
                           ).read(["A"])
    assert time.monotonic() - started < 30 and PASSWORD not in str(caught.value)


# ---------------------------------------------------------------- careless URIs, the socket form, leaving nothing


CARELESS = "postgresql://ops:Kr4k@t0a%40Zeb:ra/W1ld@127.0.0.1:5432/db?table=t"


@pytest.mark.parametrize("text, shown", [
    (CARELESS, "postgresql://ops:***@127.0.0.1:5432/db?table=t"),
    (f"{CARELESS}: cannot connect: invalid port", "postgresql://ops:***@127.0.0.1:5432/db?table=t: cannot connect"),
    ("postgresql://ops:a/b:c@h/db: refused", "postgresql://ops:***@h/db: refused"),
    ("postgresql:///db?host=/run/pg&user=ops&table=t", "postgresql:///db?host=/run/pg&user=ops&table=t"),
])
def test_the_mask_takes_everything_up_to_the_last_at_sign(text, shown):
    assert masked(text).startswith(shown)


@pytest.mark.parametrize("password", ["Kr4k@t0a%40Zeb:ra/W1ld", "Qz7/Wx9", "Qz7:Wx9", "Qz7@Wx9"])
def test_a_password_that_is_not_percent_encoded_is_refused_in_one_line(tmp_path, monkeypatch, capsys, password):
    uri = f"postgresql://ops:{password}@127.0.0.1:1/db?table=t"
    fragments = {f for f in re.split(r"[@:/%]", password) if len(f) > 2}
    with pytest.raises(SourceError) as caught:
        get_data.load({"Train_Data": {"points": "A"}}, data=uri)
    message = str(caught.value)
    assert "must be percent-encoded" in message and "\n" not in message
    assert not any(f in message for f in fragments), message
    monkeypatch.chdir(tmp_path)
    for argv in (["--example-data", uri], ["--data", uri]):
        assert job.main(argv) == 2
        err = capsys.readouterr().err
        assert "must be percent-encoded" in err and len(err.splitlines()) == 1
        assert not any(f in err for f in fragments), err


def test_a_percent_encoded_password_with_at_colon_and_slash_logs_in(pg):
    secret = "Kr4k@t0a:ra/W1ld"
    pg.sql(f"CREATE ROLE careful LOGIN SUPERUSER PASSWORD '{secret}'")
    encoded = secret.replace("@", "%40").replace(":", "%3A").replace("/", "%2F")
    uri = f"postgresql://careful:{encoded}@127.0.0.1:{pg.port}/postgres?table=plant_wide"
    assert len(DatabaseSource(parse_uri(uri)).read(["QX_D2_20DAS05A:LAC20CE101.PNT"])) == 59310


def test_the_socket_forms_of_libpq_read_the_same_rows(pg):
    point = ["QX_D2_20DAS05A:LAC20CE101.PNT"]
    query = f"host={pg.folder}&port={pg.port}&table=plant_long"
    hostless = DatabaseSource(parse_uri(f"postgresql:///postgres?{query}&user={pg_cluster.USER}")).read(point)
    user_first = DatabaseSource(parse_uri(f"postgresql://{pg_cluster.USER}@/postgres?{query}")).read(point)
    assert len(hostless) == len(user_first) == 59310
    assert np.array_equal(hostless.timestamps, user_first.timestamps)
    record = {"Train_Data": {"points": point[0]}}
    assert get_data.load(record, data=f"postgresql:///postgres?{query}&user={pg_cluster.USER}").rows_read == 59310


def wal_file(tmp_path):
    path = tmp_path / "plant.db"
    con = sqlite3.connect(path)
    assert con.execute("PRAGMA journal_mode=WAL").fetchone() == ("wal",)
    small_table(con)
    con.close()  # the last connection folds the log into the file and removes it
    return path


def test_reading_a_wal_database_leaves_nothing_beside_it(tmp_path):
    path = wal_file(tmp_path)
    before = sorted(os.listdir(tmp_path))
    assert before == ["plant.db"]
    mtime = os.stat(path).st_mtime_ns
    data = get_data.load({"Train_Data": {"points": "A,B"}}, clean=False, data=f"sqlite:///{path}?table=t")
    assert data.rows == 3
    assert sorted(os.listdir(tmp_path)) == before and os.stat(path).st_mtime_ns == mtime


def test_a_wal_database_that_a_writer_holds_open_is_read_with_its_log(tmp_path):
    path = wal_file(tmp_path)
    writer = sqlite3.connect(path)
    try:
        writer.execute("PRAGMA wal_autocheckpoint=0")  # the new rows stay in the log
        writer.execute("INSERT INTO t VALUES ('2024-01-01 00:03:00', 'A', 3.0), ('2024-01-01 00:03:00', 'B', 3.0)")
        writer.commit()
        held = sorted(os.listdir(tmp_path))
        assert "plant.db-wal" in held
        data = get_data.load({"Train_Data": {"points": "A,B"}}, clean=False, data=f"sqlite:///{path}?table=t")
        assert data.rows == 4
        assert sorted(os.listdir(tmp_path)) == held
    finally:
        writer.close()
    assert sorted(os.listdir(tmp_path)) == ["plant.db"]


def test_a_writer_that_opens_the_file_during_the_read_has_it_read_again(tmp_path, monkeypatch):
    from get_data import sql

    path = wal_file(tmp_path)
    writers_seen = []
    run = sql.run

    def run_while_a_writer_comes(uri, connection, text, parameters=None):
        if not writers_seen:  # the first statement of the first read
            writer = sqlite3.connect(path)
            writer.execute("PRAGMA wal_autocheckpoint=0")
            writer.execute("INSERT INTO t VALUES ('2024-01-01 00:03:00', 'A', 3.0), ('2024-01-01 00:03:00', 'B', 3.0)")
            writer.commit()
            writers_seen.append(writer)
        return run(uri, connection, text, parameters)

    monkeypatch.setattr(sql, "run", run_while_a_writer_comes)
    try:
        data = get_data.load({"Train_Data": {"points": "A,B"}}, clean=False, data=f"sqlite:///{path}?table=t")
    finally:
        for writer in writers_seen:
            writer.close()
    assert data.rows == 4
