"""The GPS fixes of a log, one time base for every row, and the flight path
they draw: what the MCAP, GPX, KML and GeoJSON exports share.

Positions come from the receiver's own packets, which carry its fix status:
DataFlash ``GPS`` (``Lat``/``Lng`` in degrees, ``Alt`` in metres above mean
sea level, ``Status``; of a log with several receivers, instance ``I`` 0),
MAVLink ``gps_raw_int`` (``lat``/``lon`` in degrees, ``alt`` in metres
above mean sea level, as the scaled tables give them, ``fix_type``; of the
vehicle's sender, as the flight model decides it from the log's heartbeats,
``vehicle_sender_of``), PX4 ULog ``vehicle_gps_position``
(``latitude_deg``/``longitude_deg``/``altitude_msl_m``, or ``lat``/``lon``/
``alt`` in 1e-7 degrees and mm in older releases, a ULog naming no units;
``fix_type``; instance 0; each fix dated by the receiver's own
``time_utc_usec``). The
EKF's ``global_position_int`` is not used: it says nothing of fix losses. A
row is a fix when its status is a 3D fix or better (3 and up in both
formats) and its position (altitude included) is a number. A position the
position rule of ``quillmere_flight.bad_values`` refuses (outside ±90/±180,
or a jump no aircraft makes) is left out, and so is a time its time rule
refuses (the fix is then undated); both are counted.
"""

from __future__ import annotations

import math
import warnings
from typing import List, NamedTuple, Optional, Sequence, Tuple

from quillmere_flight.bad_values import LeftOut, Positions, usable_time, usable_times

# Packet types holding the receiver's fixes, and the types that date a log
# (the library's UTC at boot comes from them).
GPS_TYPE = {"dataflash": "GPS", "tlog": "gps_raw_int", "mavlink": "gps_raw_int",
            "ulog": "vehicle_gps_position"}
DATING_TYPES = {"dataflash": ("GPS", "GPS2", "GPSB"), "mavlink": ("system_time",)}
FIX_3D = 3


class Fix(NamedTuple):
    """One 3D fix: degrees, metres above mean sea level, UTC."""

    latitude: float
    longitude: float
    altitude: float
    utc: Optional[float]
    """UTC seconds since 1970; None where the log does not date the fix."""


def utc_at_boot(log) -> Optional[float]:
    """The log's UTC at boot (seconds since 1970) as the library finds it, read
    ahead from the packets that date it; None where the log does not tell it.
    A .tlog needs none: its stamps are UTC."""
    import Quillmere

    types = DATING_TYPES.get(log.format)
    if not types:
        return None
    from quillmere_flight.log_file import ChunkFile

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # types this log lacks are no news
        batches = Quillmere.iter_tables(ChunkFile(log.chunks(), log.path), types=types,
                                        format=log.format, dialect=log.dialect,
                                        batch_rows=64)
        try:
            for _, table in batches:
                if table.utc_offset is not None:
                    return table.utc_offset if usable_time(table.utc_offset) else None
        finally:
            batches.close()
    return None


# Heartbeats read ahead to decide the vehicle's sender: every sender beats
# about once a second, so a few minutes' worth show them all.
SENDER_HEARTBEATS = 256


def vehicle_sender_of(log) -> Optional[int]:
    """The vehicle's sender in a MAVLink log, packed as system << 8 |
    component, by quillmere_flight.vehicle.vehicle_sender over the log's
    first heartbeats, read ahead; None for a DataFlash log, a pipe (which
    can be read only once) or a log whose heartbeats name no vehicle."""
    import Quillmere

    from quillmere_flight.vehicle import vehicle_sender

    if log.format not in ("tlog", "mavlink") or log.size <= 0:
        return None
    from quillmere_flight.log_file import ChunkFile

    beats = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a log without heartbeats is no news
        batches = Quillmere.iter_tables(ChunkFile(log.chunks(), log.path), types=["heartbeat"],
                                        format=log.format, dialect=log.dialect, batch_rows=64)
        try:
            for _, table in batches:
                names = table.column_names
                beats += zip(*(table.column(k) if k in names else [None] * table.num_rows
                               for k in ("_sysid", "_compid", "type", "autopilot")))
                if len(beats) >= SENDER_HEARTBEATS:
                    break
        finally:
            batches.close()
    sender = vehicle_sender(beats)
    return None if sender is None else sender[0] << 8 | sender[1]


def seconds(table, offset: Optional[float], utc: bool):
    """Each row's time in seconds, as numpy float64: with ``utc``, UTC
    seconds since 1970 (the log's own UTC, else the time since boot plus
    ``offset``); else the time since boot. NaN where it is not known."""
    import numpy as np

    boot = np.asarray(table.times())
    if not utc:
        return boot
    times = np.asarray(table.utc_times())
    if offset is not None:
        times = np.where(np.isfinite(times), times, boot + offset)
    return times


def fixes_of(table, fmt: str, offset: Optional[float], state: dict,
             left_out: LeftOut, dated: bool = True) -> Tuple[list, list, list]:
    """The rows of a batch of the GPS type (decoded scaled) that are kept:
    (rows, fixes, is_fix) with, for every row of the receiver followed, its
    row number, its Fix and whether it is a 3D fix. ``state`` carries the
    sender followed (the vehicle's, ``vehicle_sender_of``, when the caller
    put it there as ``"sender"``, else, for a log that could not be read
    ahead, the first sender seen) and the position rule's state from one
    batch to the next; what the rules leave out is counted in ``left_out``.
    Without ``dated`` (a writer with times of its own) the fixes carry no UTC."""
    import numpy as np

    names = table.column_names
    arrow = table.to_arrow()
    keep = np.ones(table.num_rows, dtype=bool)
    ulog_utc = None
    if fmt == "ulog":
        column = lambda name: arrow.column(name).to_numpy(zero_copy_only=False).astype(float)  # noqa: E731
        if "latitude_deg" in names:
            lat, lon, alt = column("latitude_deg"), column("longitude_deg"), column("altitude_msl_m")
        else:
            lat, lon, alt = column("lat") / 1e7, column("lon") / 1e7, column("alt") / 1e3
        status = arrow.column("fix_type").to_numpy(zero_copy_only=False)
        keep &= arrow.column("_multi_id").to_numpy(zero_copy_only=False) == 0
        if "time_utc_usec" in names:
            stamp = column("time_utc_usec")
            ulog_utc = np.where(stamp > 0, stamp / 1e6, np.nan)
    elif fmt == "dataflash":
        lat = arrow.column("Lat").to_numpy(zero_copy_only=False).astype(float)
        lon = arrow.column("Lng").to_numpy(zero_copy_only=False).astype(float)
        alt = arrow.column("Alt").to_numpy(zero_copy_only=False).astype(float)
        status = arrow.column("Status").to_numpy(zero_copy_only=False)
        if "I" in names:
            keep &= arrow.column("I").to_numpy(zero_copy_only=False) == 0
    else:
        lat = arrow.column("lat").to_numpy(zero_copy_only=False).astype(float)
        lon = arrow.column("lon").to_numpy(zero_copy_only=False).astype(float)
        alt = arrow.column("alt").to_numpy(zero_copy_only=False).astype(float)
        status = arrow.column("fix_type").to_numpy(zero_copy_only=False)
        sender = (arrow.column("_sysid").to_numpy(zero_copy_only=False).astype(np.int64) << 8) \
            | arrow.column("_compid").to_numpy(zero_copy_only=False)
        if "sender" not in state and len(sender):
            state["sender"] = int(sender[0])
        keep &= sender == state.get("sender", -1)
    if not dated:
        times = np.full(table.num_rows, np.nan)
    elif fmt == "ulog":
        times = ulog_utc if ulog_utc is not None else np.full(table.num_rows, np.nan)
    else:
        times = seconds(table, offset, True)
    usable = usable_times(times)
    boot = np.asarray(table.times(), dtype="float64")
    fix = (status >= FIX_3D) & np.isfinite(lat) & np.isfinite(lon) & np.isfinite(alt)
    positions = state.setdefault("positions", Positions())
    rows, out, flags = [], [], []
    for i in np.flatnonzero(keep).tolist():
        if fix[i] and not positions.keep(float(lat[i]), float(lon[i]), float(boot[i])):
            left_out.add("position")
            continue
        t = float(times[i])
        if not usable[i] and math.isfinite(t):
            left_out.add("time")
        rows.append(i)
        out.append(Fix(float(lat[i]), float(lon[i]), float(alt[i]), t if usable[i] else None))
        flags.append(bool(fix[i]))
    return rows, out, flags


class Track:
    """A flight path: the 3D fixes in order, a new segment after every row
    without one."""

    def __init__(self) -> None:
        self.segments: List[List[Fix]] = []
        self._open = False

    def add(self, fixes: Sequence[Fix], is_fix: Sequence[bool]) -> None:
        for fix, good in zip(fixes, is_fix):
            if not good:
                self._open = False
                continue
            if not self._open:
                self.segments.append([])
                self._open = True
            self.segments[-1].append(fix)

    @property
    def points(self) -> int:
        return sum(len(s) for s in self.segments)
