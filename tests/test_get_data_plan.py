"""A read planned, then made: the plan names the source and the file before
anything is read, the record is parsed once, and the reader options are one
object, checked when made and handed whole to every reader."""

from __future__ import annotations

import os

import pytest

import get_data
from conftest import EXAMPLES
from get_data import CsvFormat, ReadOptions
from smote_cli import job


@pytest.fixture(autouse=True)
def no_source(monkeypatch):
    monkeypatch.delenv(get_data.SOURCE_ENV, raising=False)


@pytest.mark.parametrize("given, error", [
    (dict(progress="50%"), TypeError),
    (dict(what=""), ValueError),
    (dict(timezone="Mars/Olympus"), ValueError),
    (dict(timezone="../../etc/passwd"), ValueError),
    (dict(timezone=1), TypeError),
    (dict(time_format="dd.mm.yyyy"), ValueError),
    (dict(csv_format=";"), TypeError),
])
def test_read_options_are_checked_when_made(given, error):
    with pytest.raises(error):
        ReadOptions(**given)


def test_every_reader_takes_the_options_whole():
    options = ReadOptions(what="the export", timezone="Europe/Berlin", time_format="%d.%m.%Y %H:%M:%S",
                          csv_format=CsvFormat(";", ","))
    for source in ("x.csv", "x.parquet", "sqlite:///x.db?table=t"):
        assert get_data.open_source(source, options).options is options


def test_the_plan_names_what_will_be_read_before_anything_is(tmp_path):
    record = {"Train_Data": {"points": "A", "source": "absent.csv", "timezone": "Europe/Berlin",
                             "csv_delimiter": ";"}}
    planned = get_data.plan(record, record_path=tmp_path / "job.json",
                            options=ReadOptions(what="the export", csv_format=CsvFormat(decimal=",")))
    assert planned.source == planned.file == str(tmp_path / "absent.csv") and not planned.example
    # The caller's options win; the record fills in what they leave open.
    assert planned.options.csv_format == planned.spec.csv_format == CsvFormat(";", ",")
    assert planned.options.timezone == "Europe/Berlin" and planned.options.what == "the export"
    with pytest.raises(FileNotFoundError):
        planned.read()
    server = get_data.plan(record, data="postgresql://ops@db/plant?table=t")
    assert server.source == "postgresql://ops@db/plant?table=t" and server.file is None
    assert get_data.plan({"Train_Data": {"points": "A"}}).example


def test_a_job_parses_its_record_once(monkeypatch, tmp_path, capsys):
    from get_data import loading

    calls = []
    parse_job = loading.parse_job
    monkeypatch.setattr(loading, "parse_job", lambda *a, **k: calls.append(a) or parse_job(*a, **k))
    monkeypatch.chdir(tmp_path)
    assert job.main([str(EXAMPLES / "job.json"), "--json"]) == 0, capsys.readouterr().err
    assert len(calls) == 1


def test_an_output_naming_the_planned_export_is_refused_before_it_is_read(monkeypatch, tmp_path, capsys):
    from get_data import loading

    monkeypatch.setattr(loading.Plan, "read", lambda *a: pytest.fail("the export was read"))
    export = tmp_path / "export.csv"
    export.write_bytes((EXAMPLES / "export.csv").read_bytes())
    record = tmp_path / "job.json"
    record.write_bytes((EXAMPLES / "job.json").read_bytes())
    assert job.main([str(record), "--out", os.fspath(export)]) == 2
    assert "that is the data export" in capsys.readouterr().err
