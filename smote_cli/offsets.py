"""The offset from UTC of instants in a named zone, for time stamps that the
outputs write in the record's zone (``Train_Data.timezone``).

The time axis of a zoned job holds instants (UTC milliseconds); a table
written for people and for joins with historian data names each one by its
wall-clock time in the zone and its offset, ``2024-10-27 02:30:00+02:00``
and, an hour later, ``2024-10-27 02:30:00+01:00``.
"""

from __future__ import annotations

import datetime as dt
import zoneinfo

import numpy as np
import numpy.typing as npt

__all__ = ["NAT", "utc_offsets"]

IntArray = npt.NDArray[np.int64]

#: numpy's NaT as int64 milliseconds: a row without a time stamp.
NAT = int(np.iinfo(np.int64).min)

_MS = dt.timedelta(milliseconds=1)
_EPOCH = dt.datetime(1970, 1, 1, tzinfo=dt.timezone.utc)
# The instants that datetime holds in any zone (a day inside its years 1 to
# 9999); the offset of one beyond is that of the nearest of these.
_FIRST = (dt.datetime(1, 1, 2, tzinfo=dt.timezone.utc) - _EPOCH) // _MS
_LAST = (dt.datetime(9999, 12, 30, tzinfo=dt.timezone.utc) - _EPOCH) // _MS
# No zone changes its clocks twice within a week (as get_data's clock
# assumes): a span shorter than that with one offset at both ends has it
# throughout.
_WEEK = 7 * 24 * 3_600_000


def utc_offsets(instants: IntArray, zone: str) -> IntArray:
    """The offset from UTC (milliseconds east) of zone ``zone`` at each of
    ``instants`` (UTC milliseconds); 0 for :data:`NAT`.

    The instants are looked at in ascending order, by halving the spans
    that hold a change of the clocks, so only a few hundred offsets are
    asked of the zone for a year of readings, however many rows it has.
    """
    where = zoneinfo.ZoneInfo(zone)
    values = np.asarray(instants, dtype=np.int64)
    out = np.zeros(values.shape[0], dtype=np.int64)
    real = np.flatnonzero(values != NAT)
    if not real.size:
        return out
    ordered = np.clip(values[real], _FIRST, _LAST)
    order = None
    if not bool(np.all(ordered[1:] >= ordered[:-1])):
        order = np.argsort(ordered, kind="stable")
        ordered = ordered[order]
    found: dict[int, int] = {}

    def offset_at(ms: int) -> int:
        if ms not in found:
            offset = (_EPOCH + ms * _MS).astimezone(where).utcoffset()
            found[ms] = 0 if offset is None else offset // _MS
        return found[ms]

    offsets = np.empty(ordered.shape[0], dtype=np.int64)
    pending = [(0, ordered.shape[0])]
    while pending:
        i, j = pending.pop()
        first, last = int(ordered[i]), int(ordered[j - 1])
        a, b = offset_at(first), offset_at(last)
        if a == b and last - first < _WEEK:
            offsets[i:j] = a
        elif j - i <= 2:
            offsets[i], offsets[j - 1] = a, b
        else:
            middle = (i + j) // 2
            pending += [(i, middle), (middle, j)]
    if order is not None:
        unsorted = np.empty_like(offsets)
        unsorted[order] = offsets
        offsets = unsorted
    out[real] = offsets
    return out
