"""A user's mistake, in the job record or on the command line, ends smote-job
with one line on standard error and status 2, and leaves no file.
"""

import json
import os

import pytest

from helpers import assert_one_line_status_2, run_smote_job, shipped_job


def edit(path, value):
    def apply(info):
        node = info
        *parents, last = path
        for key in parents:
            node = node[key]
        if value is KeyError:
            del node[last]
        else:
            node[last] = value
        return info

    return apply


BAD_RECORDS = [
    ("not json", "{\"Train_Data\": ", "not valid JSON"),
    ("not an object", "[1, 2]", "the job record must be a JSON object"),
    ("missing key", edit(["smote_config"], KeyError), "smote_config: missing from the job record"),
    ("missing flag", edit(["smote_config", 1, "LAY_CHECKED"], KeyError), "smote_config[1].LAY_CHECKED: missing"),
    ("unknown grid point", edit(["smote_config", 0, "pointId"], "NOPE"),
     "smote_config[0].pointId: is not one of Train_Data.points: 'NOPE'"),
    ("bad bin count", edit(["smote_config", 0, "number"], "14.5"), "smote_config[0].number: must be a whole number"),
    ("nothing selected", edit(["smote_config", 0, "LAY_CHECKED"], False), "no entry is selected"),
    ("point not in export",
     edit(["Train_Data", "points"],
          shipped_job()["Train_Data"]["points"].replace("QX_D2_20MCS07A:LAB40CF101.PNT", "NOPE:X")),
     "lacks 1 point that the job names: 'NOPE:X'"),
    ("bad expression", edit(["conditon"], "[QX_D2_20DAS05A:LAC20CE101.PNT] > 1 or\n__import__('os')"),
     "conditon: unexpected word '__import__'"),
    ("bad limits", edit(["Train_Data", "uplow"], "430,700;10,25"), "Train_Data.uplow: has 2 entries"),
    ("bad range", edit(["Train_Data", "time"], "2020-03-05,2020-03-06"), "Train_Data.time: a range must be two"),
    ("unreadable export", edit(["Train_Data", "source"], "/nonexistent/export.csv"), "No such file or directory"),
    ("min above max", edit(["smote_config", 0, "max"], "1"), "smote_config[0]: min is above max"),
    ("deeply nested", "[" * 100_000, "nested too deeply"),
    ("a number of 5000 digits", '{"Train_Data": ' + "1" * 5000 + "}", "value has 5000 digits"),
    ("huge interval", edit(["Train_Data", "interval"], 10**30),
     "Train_Data.interval: must be at most 1,000,000,000,000"),
    ("interval with separators", edit(["Train_Data", "interval"], "300_000"),
     "Train_Data.interval: must be a whole number of milliseconds: '300_000'"),
    ("infinite bin count", edit(["smote_config", 0, "number"], float("inf")),
     "smote_config[0].number: must be a whole number: inf"),
    ("fractional bin count", edit(["smote_config", 0, "number"], 5.7),
     "smote_config[0].number: must be a whole number: 5.7"),
    ("huge bin count", edit(["smote_config", 0, "number"], "1000000000000"),
     "smote_config[0].number: must be at most 1,000,000: '1000000000000'"),
    ("huge grid", lambda info: edit(["smote_config", 1], dict(info["smote_config"][1], number=1001, LAY_CHECKED=True))(
        edit(["smote_config", 0, "number"], 1000)(info)),
     "smote_config: the grid has 1000 x 1001 = 1,001,000 cells, more than 1,000,000"),
    ("flag as text", edit(["smote_config", 0, "LAY_CHECKED"], "false"),
     "smote_config[0].LAY_CHECKED: must be true or false: 'false'"),
    ("NUL in source", edit(["Train_Data", "source"], "export\0.csv"), "Train_Data.source: a path cannot hold a NUL"),
    ("condition nested absurdly", edit(["conditon"], "(" * 100_000 + "[QX_D2_20DAS05A:LAC20CE101.PNT] > 1"),
     "conditon: nested more than 10,000 levels deep"),
    ("a Cyrillic letter in the condition", edit(["conditon"], "[QX_D2_20DAS05A:LAC20CE101.PNT] > 1 \u0430nd 1 < 2"),
     "conditon: unexpected '\u0430' (U+0430 CYRILLIC SMALL LETTER A) at line 1, column 37"),
    # Two columns of one name in --out could not be read back.
    ("a point named twice", lambda info: edit(["Train_Data", "points"], info["Train_Data"]["points"].replace(
        "QX_D2_20MCS07A:LAB40CF101.PNT", "QX_D2_20DAS05A:LAC20CE101.PNT"))(info),
     "Train_Data.points: names a point twice: 'QX_D2_20DAS05A:LAC20CE101.PNT'"),
    # Every edge and value range would be infinite or NaN, and --json no JSON.
    ("a bin width that overflows", lambda info: edit(["smote_config", 0, "min"], "-1e308")(
        edit(["smote_config", 0, "max"], "1e308")(info)),
     "smote_config[0]: the bin width (max - min) / number overflows: '(1e308 - -1e308) / 14'"),
    ("a last edge that overflows", lambda info: edit(["smote_config", 0, "number"], 3)(
        edit(["smote_config", 0, "min"], 0)(edit(["smote_config", 0, "max"], "1.7976931348623157e308")(info))),
     "smote_config[0]: the bin width (max - min) / number overflows"),
]


DATA_ERRORS = {"point not in export", "unreadable export"}


JSON_TOO = DATA_ERRORS | {"a bin width that overflows", "a point named twice"}


def bad_record_cases():
    cases = []
    for name, change, message in BAD_RECORDS:
        cases.append(pytest.param(name, change, message, False, id=name))
        if name in JSON_TOO:  # these arise while the data is read, or would give --json a wrong result
            cases.append(pytest.param(name, change, message, True, id=f"{name}, json"))
    return cases


def write_record(tmp_path, change):
    path = tmp_path / "job.json"
    path.write_text(change if isinstance(change, str) else json.dumps(change(shipped_job())))
    return path


@pytest.mark.parametrize("name, change, message, json_mode", bad_record_cases())
def test_bad_record_is_one_line_and_status_2(smote_job, tmp_path, name, change, message, json_mode):
    path = write_record(tmp_path, change)
    out = tmp_path / "out.csv"
    done = smote_job(path, "--out", out, *(["--json"] if json_mode else []))
    assert_one_line_status_2(done, message)
    assert sorted(os.listdir(tmp_path)) == ["job.json"]


@pytest.mark.slow
def test_a_user_error_ends_the_process_with_status_2(tmp_path):
    name, change, message = BAD_RECORDS[2]
    path = write_record(tmp_path, change)
    done = run_smote_job(path, "--out", tmp_path / "out.csv")
    assert_one_line_status_2(done, message)
    assert sorted(os.listdir(tmp_path)) == ["job.json"]
    done = run_smote_job("--seed", "x", cwd=tmp_path)
    assert_one_line_status_2(done, "argument --seed: invalid int value: 'x'")


def test_no_row_inside_the_grid(smote_job, tmp_path):
    info = shipped_job()
    info["smote_config"][0].update(min="0", max="1")
    path = tmp_path / "job.json"
    path.write_text(json.dumps(info))
    done = smote_job(path)
    assert done.returncode == 2
    assert "no row of the cleaned data has QX_D2_20DAS05A:LAC20CE101.PNT in [0, 1]" in done.stderr


@pytest.mark.parametrize(
    "args, message",
    [
        (["/nonexistent/job.json"], "/nonexistent/job.json: No such file or directory"),
        (["--seed", "x"], "argument --seed: invalid int value: 'x'"),
        (["--seed", "-1"], "--seed -1: must be between 0 and"),
        (["--plot", "cells.pdf"], "must end in .png or .svg"),
        (["--out", "/nonexistent/dir/out.csv"], "/nonexistent/dir/out.csv: cannot write there"),
        (["--example-data", "x.csv", "--json"], "--example-data takes no record"),
        (["a.json", "b.json"], "several records need --out-dir DIR"),
    ],
)
def test_bad_invocation(smote_job, tmp_path, args, message):
    done = smote_job(*args, cwd=tmp_path)
    assert done.returncode == 2
    assert message in done.stderr and done.stderr.count("\n") == 1
    assert os.listdir(tmp_path) == []
