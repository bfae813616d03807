"""What is done with a value no file can hold, or no vehicle can have made:
one rule per kind of value, shared by every writer and by the flight model.

A log is written by a vehicle that may be broken, or by anyone: a time stamp
of 2^64-1 microseconds, a clock in the year 3000, an angle of infinity, a
position at latitude 91 or one fix on the other side of the planet. Such a
value is data, not a failure: a writer leaves it out (a time, a fix, an
attitude), keeps the rest of its log, and says once per log how many it left
out (:class:`LeftOut`).

* Time: seconds (since boot, or UTC since 1970) are usable when finite and in
  [0, 4102444800), before 2100-01-01 UTC. Larger times (TimeUS 2^64-1 is
  584,542 years) fit no date type, nor MCAP's nanoseconds.
* Position: latitude within ±90 degrees, longitude within ±180, both finite,
  and reached from the fix kept before it at under 1000 m/s (counted over at
  least a second); after three fixes in a row that agree with one another
  but not with the one kept before, that one is taken to have been the
  wrong one and the track goes on from them.
* Angle: finite.
* Names: a column name that is empty, or that an earlier column of the type
  already has, gets a suffix that makes it unique (``V``, ``V_2``; ``field_3``
  for an empty third column), never one another column has.
"""

from __future__ import annotations

import math
from collections import Counter
from typing import List, Optional, Sequence

TIME_MAX_S = 4102444800.0  # 2100-01-01T00:00:00Z
MAX_SPEED_MPS = 1000.0
MIN_JUMP_S = 1.0
AGREEING_FIXES = 3
EARTH_RADIUS_M = 6371008.8

# Each kind of value left out, as a note names one of them and several.
WHAT = {
    "time": ("time outside 1970 to 2100", "times outside 1970 to 2100"),
    "position": ("position outside ±90/±180 or a jump no aircraft makes",
                 "positions outside ±90/±180 or jumps no aircraft makes"),
    "angle": ("angle that is not a finite number", "angles that are not finite numbers"),
}


def usable_time(seconds) -> bool:
    """Whether a time in seconds (since boot or UTC) can be written."""
    return seconds is not None and math.isfinite(seconds) and 0.0 <= seconds < TIME_MAX_S


def usable_times(seconds):
    """The same rule over a numpy array: a boolean array."""
    import numpy as np

    seconds = np.asarray(seconds, dtype="float64")
    with np.errstate(invalid="ignore"):
        return np.isfinite(seconds) & (seconds >= 0.0) & (seconds < TIME_MAX_S)


def usable_angle(value) -> bool:
    return value is not None and math.isfinite(value)


def in_range(lat: float, lon: float) -> bool:
    return math.isfinite(lat) and math.isfinite(lon) and abs(lat) <= 90.0 and abs(lon) <= 180.0


def _metres(lat1: float, lon1: float, lat2: float, lon2: float) -> float:
    p1, p2 = math.radians(lat1), math.radians(lat2)
    a = (math.sin((p2 - p1) / 2) ** 2
         + math.cos(p1) * math.cos(p2) * math.sin(math.radians(lon2 - lon1) / 2) ** 2)
    return 2 * EARTH_RADIUS_M * math.asin(math.sqrt(min(max(a, 0.0), 1.0)))


def _reachable(a, b) -> bool:
    # a, b: (lat, lon, seconds since boot or NaN)
    dt = b[2] - a[2]
    dt = max(dt, MIN_JUMP_S) if math.isfinite(dt) else MIN_JUMP_S
    return _metres(a[0], a[1], b[0], b[1]) <= MAX_SPEED_MPS * dt


class Positions:
    """The position rule over a track's fixes, given in order, batch after
    batch: which fixes are kept."""

    def __init__(self) -> None:
        self._kept: Optional[tuple] = None
        self._others: List[tuple] = []

    def keep(self, lat: float, lon: float, seconds: float = math.nan) -> bool:
        if not in_range(lat, lon):
            return False
        fix = (lat, lon, seconds)
        if self._kept is None or _reachable(self._kept, fix):
            self._kept, self._others = fix, []
            return True
        if self._others and not _reachable(self._others[-1], fix):
            self._others = []
        self._others.append(fix)
        if len(self._others) >= AGREEING_FIXES:
            self._kept, self._others = fix, []
            return True
        return False

    def mask(self, lat, lon, seconds=None):
        """keep() over arrays: a numpy boolean array."""
        import numpy as np

        lat = np.asarray(lat, dtype="float64")
        lon = np.asarray(lon, dtype="float64")
        t = (np.full(lat.shape, np.nan) if seconds is None
             else np.asarray(seconds, dtype="float64"))
        return np.fromiter((self.keep(a, b, c) for a, b, c in zip(lat.tolist(), lon.tolist(),
                                                                 t.tolist())),
                           dtype=bool, count=lat.size)


def distinct_names(names: Sequence[str], ignore_case: bool = False) -> List[str]:
    """Column names made unique: the first of each name keeps it, an empty
    one is ``field_<position>``, a repeated one gets ``_2``, ``_3``... (the
    first suffix no other column has). With ``ignore_case``, names equal but
    for case are the same name (as SQL has them)."""
    fold = str.lower if ignore_case else str
    taken = {fold(n) for n in names}
    seen: set = set()
    out = []
    for position, name in enumerate(names, 1):
        if not name:
            name = f"field_{position}"
        if fold(name) in seen:
            base, k = name, 2
            while fold(f"{base}_{k}") in taken or fold(f"{base}_{k}") in seen:
                k += 1
            name = f"{base}_{k}"
        seen.add(fold(name))
        out.append(name)
    return out


class LeftOut:
    """How many values of each kind a writer left out of one log."""

    def __init__(self) -> None:
        self.counts: Counter = Counter()

    def add(self, kind: str, count: int = 1) -> None:
        if count:
            self.counts[kind] += int(count)

    def notes(self, log: str) -> List[str]:
        """One line for the log, or none when nothing was left out."""
        if not self.counts:
            return []
        parts = [f"{n} {WHAT[k][n != 1]}" for k, n in sorted(self.counts.items())]
        return [f"{log}: left out {', '.join(parts)}; the rest of the log is written"]
