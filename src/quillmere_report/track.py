"""The flight path for the page: GPS fixes projected to metres east and north
of the first fix, split by flight mode.

The projection is equirectangular about the first fix (east scaled by the
cosine of its latitude), true to well under a percent over the few
kilometres of a flight; no map is needed to draw it.
"""

from __future__ import annotations

import math
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

import numpy as np

from quillmere_report.panels import sender_rows
from quillmere_report.reduce import thin
from quillmere_flight.log_file import type_key

EARTH_RADIUS_M = 6371008.8
POINTS = 5000
GAP_S = 5.0
NO_MODE = "mode not known"

# Per format: the packet type, its latitude, longitude and fix fields, the
# degrees per stored unit, and the fix value from which a fix is 3D. The
# tables are read scaled, so DataFlash and MAVLink positions come in degrees;
# a ULog names no units, and older PX4 releases store degrees times 1e7.
SOURCES = {
    "dataflash": ("GPS", "Lat", "Lng", "Status", 1.0, 3),
    "tlog": ("gps_raw_int", "lat", "lon", "fix_type", 1.0, 3),
    "mavlink": ("gps_raw_int", "lat", "lon", "fix_type", 1.0, 3),
    # older PX4 releases; newer ones log latitude_deg/longitude_deg (ULOG_DEGREES)
    "ulog": ("vehicle_gps_position", "lat", "lon", "fix_type", 1e-7, 3),
}
ULOG_DEGREES = ("latitude_deg", "longitude_deg")


class Track(NamedTuple):
    """The flight path drawn on the page, in metres from its first fix."""

    source: str                     # "GPS.Lat/Lng", the fields drawn
    origin: tuple                   # (latitude, longitude) of the first fix, degrees
    t: np.ndarray                   # seconds since boot
    east: np.ndarray                # metres
    north: np.ndarray               # metres


class ModePath(NamedTuple):
    """The stretches of the path flown in one mode."""

    mode: str
    east: np.ndarray                # NaN between separate stretches
    north: np.ndarray


def read_track(tables: Dict[str, object], log_format: str,
               sender: Optional[Tuple[int, int]] = None) -> Optional[Track]:
    """The 3D fixes of the log's first GPS (in a MAVLink log, of ``sender``'s
    messages), projected; None without any."""
    kind, lat_f, lon_f, fix_f, unit, fix3d = SOURCES[log_format]
    table = tables.get(type_key(kind, log_format))
    if table is None or not table.num_rows:
        return None
    names = table.column_names
    if log_format == "ulog" and ULOG_DEGREES[0] in names:
        (lat_f, lon_f), unit = ULOG_DEGREES, 1.0
    if lat_f not in names or lon_f not in names:
        return None
    lat = np.asarray(table.column_numpy(lat_f), dtype=np.float64) * unit
    lon = np.asarray(table.column_numpy(lon_f), dtype=np.float64) * unit
    keep = (lat != 0) | (lon != 0)
    if fix_f in names:
        keep &= np.asarray(table.column_numpy(fix_f)) >= fix3d
    for column in ("I", "_multi_id"):   # several receivers in one type: the first one's fixes
        if column not in names:
            continue
        instance = np.asarray(table.column_numpy(column))
        keep &= instance == instance.min()
    own = sender_rows(table, sender)
    if own is not None:
        keep &= own
    t = np.asarray(table.times())
    keep &= ~np.isnan(t) & (np.abs(lat) <= 90) & (np.abs(lon) <= 180)
    rows = np.flatnonzero(keep)
    if not len(rows):
        return None
    lat, lon, t = lat[rows], lon[rows], t[rows]
    lat0, lon0 = float(lat[0]), float(lon[0])
    dlon = (lon - lon0 + 180.0) % 360.0 - 180.0
    east = np.radians(dlon) * EARTH_RADIUS_M * math.cos(math.radians(lat0))
    north = np.radians(lat - lat0) * EARTH_RADIUS_M
    return Track(f"{kind}.{lat_f}/{lon_f}", (lat0, lon0), t, east, north)


def by_mode(track: Track, modes: Sequence) -> List[ModePath]:
    """The track cut where the flight mode changes, one path per mode name
    (in order of first use), each stretch joined to the next fix so that the
    path has no holes but where the fixes pause for over GAP_S seconds;
    fixes before the first mode span are NO_MODE."""
    keep = thin(len(track.t), POINTS)
    t, east, north = track.t[keep], track.east[keep], track.north[keep]
    starts = np.array([m.start for m in modes], dtype=np.float64)
    names = [m.name for m in modes]
    index = np.searchsorted(starts, t, side="right") - 1
    labels = [names[i] if i >= 0 else NO_MODE for i in index]
    # Where the fixes pause (or time steps back) the path is not joined up.
    step = np.diff(t)
    gap = np.r_[False, (step < 0) | (step > GAP_S)]
    paths: Dict[str, List[np.ndarray]] = {}
    run_start = 0
    for row in range(1, len(t) + 1):
        if row == len(t) or gap[row] or labels[row] != labels[run_start]:
            stop = row if row == len(t) or gap[row] else row + 1
            pieces = paths.setdefault(labels[run_start], [])
            if pieces:
                pieces.append(np.array([[np.nan, np.nan]]))
            pieces.append(np.column_stack((east[run_start:stop], north[run_start:stop])))
            run_start = row
    out = []
    for mode, pieces in paths.items():
        points = np.concatenate(pieces)
        out.append(ModePath(mode, points[:, 0], points[:, 1]))
    return out
