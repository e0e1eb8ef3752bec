"""The example job and the example plant it runs on.

:data:`EXAMPLE_RECORD_TEXT` is the example job record as JSON text: a
feed-water pump job that balances the motor current of pump B
(``QX_D2_20DAS05A:LAC20CE101.PNT``) over 20 cells between 430.11 A and
579.9 A. :func:`example_plant` builds deterministic readings of every point
that record names, including the four that only its condition reads, from
2020-01-01 to 2020-04-13 at one reading every 150 seconds;
:func:`example_source` is its reader (a :class:`TableSource`), the source a
job reads when nothing names a file.

The plant is a unit with three motor-driven feed-water pumps A, B and C.
Pump B carries the unit alone while the record's time ranges are in progress
(it is started half an hour before each and stopped half an hour after);
pump A carries it otherwise. The unit load follows a daily schedule: a night
plateau near 300 MW, a day plateau near 455 MW with a midday dip, an evening
peak near 580 MW, lower on weekends. Pump B's current rises with the load, so
its cells fill unevenly: the plateaus fill some cells heavily, the short
ramps between them leave others sparse, and the peak runs above the grid.

Things happen on the plant that each cleaning rule of the example record
catches: the readings before, between and after the time ranges (``time``),
two readings in every five-minute interval (``interval``), a two-hour loss of
the recirculation flow reading and a historian outage (``missing``), low-load
nights that take pump B's current below 430 A, a current surge, pressure
transmitter spikes and speed dropouts (``limit``), a drum level controller
output and a feed-water flow transmitter that freeze for hours (``dead``),
and spells when pump A or C runs alongside B or the load is at or below
295 MW (``conditon``).
"""

from __future__ import annotations

import json
from collections.abc import Sequence
from functools import lru_cache
from typing import Any

import numpy as np
import numpy.typing as npt

from .errors import MissingPointsError
from .formats import Table
from .record import parse_timestamp

__all__ = [
    "EXAMPLE_RECORD_TEXT",
    "example_record",
    "EXAMPLE_POINTS",
    "PLANT_POINTS",
    "PLANT_SEED",
    "example_plant",
    "TableSource",
    "example_source",
]

# The example job record, exactly as the job tools carry it (1,326 characters).
EXAMPLE_RECORD_TEXT = (
    '{"Train_Data":{"time":"2020-01-02 11:30:25,2020-01-08 05:49:44;'
    "2020-02-20 13:01:08,2020-03-02 13:14:59;2020-03-03 23:12:35,2020-03-13 19:55:03;"
    "2020-03-14 19:37:39,2020-03-19 14:53:46;2020-03-21 00:35:24,2020-03-29 10:45:11;"
    '2020-04-02 08:26:39,2020-04-12 03:55:13",'
    '"points":"QX_D2_20DAS05A:LAB20CP101.PNT,QX_D2_20MCS07A:LAB22CP101.PNT,'
    "QX_D2_20DAS05A:LAC20CE101.PNT,QX_D2_20DAS05A:LAK21CS101.PNT,QX_D2_20DRUM_L:B_MA.OUT,"
    "QX_D2_20DAS05A:LAB20DP101.PNT,QX_D2_20DAS05A:LAB21DP101.PNT,QX_D2_20MCS07A:LAB40CF101.PNT,"
    "QX_D2_20MCS07A:LAB40CF102.PNT,QX_D2_20MCS07A:LAB40CF103.PNT,QX_D2_20MCS07A:LAB21CF101.PNT,"
    'QX_D2_20DAS05A:LAF12CP101.PNT,QX_D2_20FW:FW_CAL_R2_RO03",'
    '"interval":300000,"dead":"1,1,1,1,1,1,1,1,1,1,1,1,1","limit":"0,1,1,1,0,0,0,0,0,0,0,0,0",'
    '"uplow":"null,null;10,25;430,700;3000,6000;null,null;null,null;null,null;null,null;'
    'null,null;null,null;null,null;null,null;null,null"},'
    '"Hyper_para":{"percent":0.98955},"type":"PCA",'
    '"conditon":"[QX_D2_20DAS05A:LAC20CE101.PNT]>50 and \\n[QX_D2_20DAS05A:LAC10CE101.PNT]<50 and \\n'
    "[QX_D2_20DAS05A:LAC30CE101.PNT]<50 and \\n[QX_D2_20DAS05A:LAC30CE102.PNT]<50  and\\n"
    '[QX_D2_20MCS12A:MCS01FU101.PNT]>295\\n",'
    '"smote_config":[{"pointId":"QX_D2_20DAS05A:LAC20CE101.PNT","max":"579.90","min":"430.11",'
    '"number":"20","LAY_CHECKED":true}],\n'
    '"target_point":"QX_D2_20DAS05A:LAC20CE101.PNT",\n'
    '"smote":true}'
)


def example_record() -> dict[str, Any]:
    """A fresh decoded copy of the example job record."""
    record: dict[str, Any] = json.loads(EXAMPLE_RECORD_TEXT)
    return record


#: The record's points, in column order.
EXAMPLE_POINTS: tuple[str, ...] = tuple(example_record()["Train_Data"]["points"].split(","))

PUMP_A_CURRENT = "QX_D2_20DAS05A:LAC10CE101.PNT"
PUMP_B_CURRENT = "QX_D2_20DAS05A:LAC20CE101.PNT"
PUMP_C_CURRENT = "QX_D2_20DAS05A:LAC30CE101.PNT"
PUMP_C_CURRENT_2 = "QX_D2_20DAS05A:LAC30CE102.PNT"
UNIT_LOAD = "QX_D2_20MCS12A:MCS01FU101.PNT"

#: Every point of the plant: the record's points, then the condition's others.
PLANT_POINTS: tuple[str, ...] = (
    *EXAMPLE_POINTS,
    PUMP_A_CURRENT,
    PUMP_C_CURRENT,
    PUMP_C_CURRENT_2,
    UNIT_LOAD,
)

#: Seed of the plant's own random generator (numpy's global one is not touched).
PLANT_SEED = 20200102

PLANT_START = "2020-01-01 00:00:00"
PLANT_END = "2020-04-13 00:00:00"  # exclusive
PLANT_PERIOD_MS = 150_000

_MINUTE = 60_000
_HOUR = 60 * _MINUTE
_DAY = 24 * _HOUR

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]


def _ms(text: str) -> int:
    return parse_timestamp(text)


def _windows(t: IntArray, windows: list[tuple[str, str]]) -> npt.NDArray[np.bool_]:
    inside = np.zeros(t.shape[0], dtype=bool)
    for start, end in windows:
        inside |= (t >= _ms(start)) & (t < _ms(end))
    return inside


def _load_profile(t: IntArray, rng: np.random.Generator) -> FloatArray:
    """Unit load in MW: a daily schedule of plateaus joined by short ramps."""
    first_day = _ms(PLANT_START) // _DAY
    days = int((t[-1] // _DAY) - first_day + 2)
    night = rng.normal(302.0, 9.0, days)
    day = rng.normal(455.0, 10.0, days)
    dip = day - rng.normal(45.0, 6.0, days)
    peak = rng.normal(582.0, 9.0, days)
    knots_t: list[float] = []
    knots_v: list[float] = []
    for d in range(days):
        base = (first_day + d) * _DAY
        weekday = (first_day + d + 3) % 7  # 1970-01-01 was a Thursday; 0 = Monday
        weekend = weekday >= 5
        hi = day[d] - (60.0 if weekend else 0.0)
        top = hi if weekend else peak[d]
        schedule = [
            (0, night[d]), (6 * 60, night[d]), (6 * 60 + 25, hi), (12 * 60, hi),
            (12 * 60 + 20, dip[d]), (14 * 60, dip[d]), (14 * 60 + 20, hi), (17 * 60, hi),
            (17 * 60 + 6, top), (21 * 60, top), (21 * 60 + 6, hi), (22 * 60, hi),
            (22 * 60 + 50, night[d + 1] if d + 1 < days else night[d]),
        ]
        for minute, value in schedule:
            knots_t.append(float(base + minute * _MINUTE))
            knots_v.append(float(value))
    load = np.interp(t.astype(np.float64), knots_t, knots_v)
    drift = np.convolve(rng.normal(0.0, 1.0, t.shape[0] + 23), np.ones(24) / np.sqrt(24), "valid")
    return np.asarray(load + 2.0 * drift + rng.normal(0.0, 1.0, t.shape[0]), dtype=np.float64)


@lru_cache(maxsize=1)
def _plant() -> Table:
    rng = np.random.default_rng(PLANT_SEED)
    t = np.arange(_ms(PLANT_START), _ms(PLANT_END), PLANT_PERIOD_MS, dtype=np.int64)
    n = t.shape[0]

    def noise(sigma: float) -> FloatArray:
        return rng.normal(0.0, sigma, n)

    ranges = [tuple(r.split(",")) for r in example_record()["Train_Data"]["time"].split(";")]
    b_service = np.zeros(n, dtype=bool)
    for start, end in ranges:
        b_service |= (t >= _ms(start) - 30 * _MINUTE) & (t <= _ms(end) + 30 * _MINUTE)
    a_with_b = _windows(t, [("2020-02-24 08:10:00", "2020-02-24 15:40:00"),
                            ("2020-03-24 07:00:00", "2020-03-24 11:30:00")])
    c_with_b = _windows(t, [("2020-03-10 09:00:00", "2020-03-10 11:00:00")])
    a_runs = ~b_service | a_with_b
    c_runs = _windows(t, [("2020-01-15 00:00:00", "2020-02-15 00:00:00")]) & ~b_service | c_with_b
    pumps = a_runs.astype(float) + b_service + c_runs

    load = _load_profile(t, rng)
    # A pump sharing the load with another draws about 72 % of its lone current.
    share = load * np.where(pumps > 1, 0.72, 1.0)

    def motor_current(runs: npt.NDArray[np.bool_]) -> FloatArray:
        running = 446.0 + 0.6 * (share - 295.0) + noise(1.5)
        stopped = np.abs(0.3 + noise(0.15))
        return np.asarray(np.where(runs, running, stopped), dtype=np.float64)

    cols: dict[str, FloatArray] = {}
    flow = 3.05 * load
    cols["QX_D2_20DAS05A:LAB20CP101.PNT"] = 1.15 + 0.0004 * load + noise(0.01)
    cols["QX_D2_20MCS07A:LAB22CP101.PNT"] = 12.0 + 0.014 * load + noise(0.08)
    cols[PUMP_B_CURRENT] = motor_current(b_service)
    cols["QX_D2_20DAS05A:LAK21CS101.PNT"] = np.where(
        b_service, 3650.0 + 3.0 * share + noise(6.0), np.abs(noise(2.0))
    )
    cols["QX_D2_20DRUM_L:B_MA.OUT"] = 35.0 + 0.06 * load + noise(0.8)
    cols["QX_D2_20DAS05A:LAB20DP101.PNT"] = 18.0 + 0.02 * load + noise(0.4)
    cols["QX_D2_20DAS05A:LAB21DP101.PNT"] = 40.0 * (load / 600.0) ** 2 + noise(0.3)
    for name in ("LAB40CF101", "LAB40CF102", "LAB40CF103"):
        cols[f"QX_D2_20MCS07A:{name}.PNT"] = flow + noise(8.0)
    cols["QX_D2_20MCS07A:LAB21CF101.PNT"] = 20.0 + 1.5 * np.maximum(0.0, 330.0 - load) + noise(1.5)
    cols["QX_D2_20DAS05A:LAF12CP101.PNT"] = 0.9 + 0.0006 * load + noise(0.01)
    cols["QX_D2_20FW:FW_CAL_R2_RO03"] = 1.0 + noise(0.004)
    cols[PUMP_A_CURRENT] = motor_current(a_runs)
    cols[PUMP_C_CURRENT] = motor_current(c_runs)
    cols[PUMP_C_CURRENT_2] = cols[PUMP_C_CURRENT] + noise(0.5) * c_runs
    cols[UNIT_LOAD] = load + noise(0.5)

    # Transmitter faults the limits catch.
    def event(point: str, start: str, minutes: int, value: float) -> None:
        at = (t >= _ms(start)) & (t < _ms(start) + minutes * _MINUTE)
        cols[point][at] = value

    event("QX_D2_20MCS07A:LAB22CP101.PNT", "2020-01-05 14:02:30", 10, 0.0)
    event("QX_D2_20MCS07A:LAB22CP101.PNT", "2020-03-05 10:40:00", 15, 27.5)
    event("QX_D2_20MCS07A:LAB22CP101.PNT", "2020-04-06 16:20:00", 10, 0.0)
    event("QX_D2_20DAS05A:LAK21CS101.PNT", "2020-02-26 09:15:00", 10, 0.0)
    event("QX_D2_20DAS05A:LAK21CS101.PNT", "2020-03-17 11:30:00", 20, 0.0)
    event(PUMP_B_CURRENT, "2020-03-27 13:05:00", 10, 712.0)

    # Readings that freeze.
    def freeze(point: str, start: str, hours: float) -> None:
        at = np.flatnonzero((t >= _ms(start)) & (t < _ms(start) + int(hours * _HOUR)))
        cols[point][at] = cols[point][at[0]]

    rounding = {
        "QX_D2_20DAS05A:LAB20CP101.PNT": 3, "QX_D2_20MCS07A:LAB22CP101.PNT": 3,
        PUMP_B_CURRENT: 2, "QX_D2_20DAS05A:LAK21CS101.PNT": 1, "QX_D2_20DRUM_L:B_MA.OUT": 2,
        "QX_D2_20DAS05A:LAB20DP101.PNT": 2, "QX_D2_20DAS05A:LAB21DP101.PNT": 2,
        "QX_D2_20MCS07A:LAB40CF101.PNT": 1, "QX_D2_20MCS07A:LAB40CF102.PNT": 1,
        "QX_D2_20MCS07A:LAB40CF103.PNT": 1, "QX_D2_20MCS07A:LAB21CF101.PNT": 2,
        "QX_D2_20DAS05A:LAF12CP101.PNT": 3, "QX_D2_20FW:FW_CAL_R2_RO03": 4,
        PUMP_A_CURRENT: 2, PUMP_C_CURRENT: 2, PUMP_C_CURRENT_2: 2, UNIT_LOAD: 1,
    }
    for point, digits in rounding.items():
        cols[point] = np.round(cols[point], digits)
    freeze("QX_D2_20DRUM_L:B_MA.OUT", "2020-03-08 02:00:00", 3.0)
    freeze("QX_D2_20MCS07A:LAB40CF102.PNT", "2020-03-25 14:00:00", 2.0)

    # Lost readings: one point's link, then the historian itself.
    cols["QX_D2_20MCS07A:LAB21CF101.PNT"][_windows(t, [("2020-03-16 09:00:00", "2020-03-16 11:00:00")])] = np.nan
    kept = ~_windows(t, [("2020-02-27 03:00:00", "2020-02-27 03:45:00")])

    table = Table(t[kept], {p: cols[p][kept] for p in PLANT_POINTS})
    table.timestamps.setflags(write=False)
    for column in table.columns.values():
        column.setflags(write=False)
    return table


def example_plant() -> Table:
    """The example plant's readings (a fresh, writable copy)."""
    plant = _plant()
    return Table(plant.timestamps.copy(), {p: c.copy() for p, c in plant.columns.items()})


class TableSource:
    """A source serving a table held in memory (the built-in example plant)."""

    def __init__(self, table: Table, name: str) -> None:
        self.table = table
        self.name = name

    def read(self, points: Sequence[str]) -> Table:
        missing = [p for p in points if p not in self.table.columns]
        if missing:
            raise MissingPointsError(self.name, missing)
        return Table(self.table.timestamps.copy(), {p: self.table.columns[p].copy() for p in points})


def example_source() -> TableSource:
    """The example plant as a source."""
    return TableSource(_plant(), "the built-in example plant")
