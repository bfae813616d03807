"""The mission and the fence a log holds, as positions to draw on a map.

DataFlash: ``CMD`` rows (``CTot`` items, item ``CNum``, command ``CId``,
``Lat``/``Lng``, ``Alt``), written when the mission is loaded or changed; the
last row of each number within the last total is the mission flown. ``FNCE``
rows are the fence's stored points (``Type`` as AC_PolyFenceType: 98 a
vertex of an inclusion polygon, 97 of an exclusion polygon, 92/94 an
inclusion circle, 93/96 an exclusion circle, 95 the return point; ``Count``
the vertices of its polygon, ``Radius`` a circle's).

MAVLink: ``MISSION_ITEM_INT`` (or the older ``MISSION_ITEM``) as the mission
protocol carries them, by ``mission_type`` (0 the mission, 1 the fence:
commands 5001/5002 a vertex of an inclusion/exclusion polygon whose
``param1`` is its vertex count, 5003/5004 an inclusion/exclusion circle of
radius ``param1``, 5000 the return point); the last item of each ``seq``
counts. The older ``FENCE_POINT`` messages give one inclusion polygon (point
0 the return point, the last one closing it).

Positions are read from the unscaled columns: an integer column holds
degrees × 10⁷, a float one degrees. Item 0 of an ArduPilot mission is home.
"""

from __future__ import annotations

import math
from typing import Dict, List, NamedTuple, Optional, Tuple

import numpy as np

# MAV_CMD ids a pilot meets in a mission, named as ground stations name them.
COMMANDS = {
    16: "WAYPOINT", 17: "LOITER_UNLIM", 18: "LOITER_TURNS", 19: "LOITER_TIME",
    20: "RETURN_TO_LAUNCH", 21: "LAND", 22: "TAKEOFF", 30: "CONTINUE_AND_CHANGE_ALT",
    31: "LOITER_TO_ALT", 82: "SPLINE_WAYPOINT", 84: "VTOL_TAKEOFF", 85: "VTOL_LAND",
    93: "DELAY", 112: "CONDITION_DELAY", 113: "CONDITION_CHANGE_ALT",
    114: "CONDITION_DISTANCE", 115: "CONDITION_YAW", 177: "DO_JUMP",
    178: "DO_CHANGE_SPEED", 179: "DO_SET_HOME", 183: "DO_SET_SERVO",
    189: "DO_LAND_START", 201: "DO_SET_ROI", 206: "DO_SET_CAM_TRIGG_DIST",
}
_DF_POLYGON = {98: True, 97: False}
_DF_CIRCLE = {92: True, 94: True, 93: False, 96: False}
_DF_RETURN = 95
_MAV_POLYGON = {5001: True, 5002: False}
_MAV_CIRCLE = {5003: True, 5004: False}
_MAV_RETURN = 5000

TYPES_READ = ("CMD", "FNCE", "MISSION_ITEM_INT", "MISSION_ITEM", "FENCE_POINT")


class MissionItem(NamedTuple):
    seq: int
    command: int
    name: str
    """COMMANDS' name, or "command N"."""
    lat: Optional[float]
    lon: Optional[float]
    """Degrees; None for an item with no position (a DO_ or CONDITION_ command)."""
    alt: Optional[float]
    """As the item gives it, in metres in its own frame."""


class FencePolygon(NamedTuple):
    inclusion: bool
    points: List[Tuple[float, float]]
    """(lat, lon) of each vertex, in order."""


class FenceCircle(NamedTuple):
    inclusion: bool
    lat: float
    lon: float
    radius_m: float


class Mission(NamedTuple):
    items: List[MissionItem]
    """Every item of the mission, by seq."""
    polygons: List[FencePolygon]
    circles: List[FenceCircle]
    fence_return: Optional[Tuple[float, float]]

    @property
    def waypoints(self) -> List[MissionItem]:
        """The items with a position, home (item 0) included."""
        return [i for i in self.items if i.lat is not None]


def _table(tables, name, log_format):
    # As the library matches types: DataFlash names exactly, MAVLink's in any case.
    from .logdata import tables_by_type

    return tables_by_type(tables, [name], log_format).get(name)


def _columns(table, *names) -> Optional[List[np.ndarray]]:
    if table is None or any(n not in table.column_names for n in names):
        return None
    return [np.asarray(table.column_numpy(n)) for n in names]


def _degrees(column: np.ndarray) -> np.ndarray:
    return column / 1e7 if column.dtype.kind in "iu" else column.astype(float)


def _position(lat: float, lon: float) -> Tuple[Optional[float], Optional[float]]:
    if not (math.isfinite(lat) and math.isfinite(lon)) or (lat == 0 and lon == 0) \
            or abs(lat) > 90 or abs(lon) > 180:
        return None, None
    return float(lat), float(lon)


def _radius(value) -> bool:
    """Whether a fence circle's radius is one (finite, positive, under 1000 km)."""
    return math.isfinite(value) and 0 < value < 1e6


def _item(seq, command, lat, lon, alt) -> MissionItem:
    lat, lon = _position(lat, lon)
    command = int(command)
    return MissionItem(int(seq), command, COMMANDS.get(command, "command %d" % command), lat, lon,
                       float(alt) if lat is not None and math.isfinite(alt) else None)


def _last_by(keys: np.ndarray, order: np.ndarray) -> Dict[int, int]:
    """The last row (in time order) of each key."""
    last: Dict[int, int] = {}
    for row in order:
        last[int(keys[row])] = int(row)
    return last


def _time_order(table) -> np.ndarray:
    t = np.asarray(table.times(), dtype=float) if table.time_field is not None \
        else np.arange(table.num_rows, dtype=float)
    return np.argsort(np.where(np.isfinite(t), t, np.inf), kind="stable")


def _dataflash(tables) -> Mission:
    items: List[MissionItem] = []
    cmd = _table(tables, "CMD", "dataflash")
    cols = _columns(cmd, "CTot", "CNum", "CId", "Lat", "Lng", "Alt")
    if cols is not None and cmd.num_rows:
        total, number, command, lat, lon, alt = cols
        order = _time_order(cmd)
        last = _last_by(number, order)
        count = int(total[order[-1]])
        lat, lon = _degrees(lat), _degrees(lon)
        items = [_item(n, command[r], lat[r], lon[r], float(alt[r]))
                 for n, r in sorted(last.items()) if 0 <= n < count]
    polygons: List[FencePolygon] = []
    circles: List[FenceCircle] = []
    fence_return = None
    fence = _table(tables, "FNCE", "dataflash")
    cols = _columns(fence, "Type", "Lat", "Lng")
    if cols is not None:
        kinds, lat, lon = cols
        lat, lon = _degrees(lat), _degrees(lon)
        counts = _columns(fence, "Count")
        radii = _columns(fence, "Radius")
        seqs = _columns(fence, "Seq")
        order = _time_order(fence)
        if seqs is not None:  # each stored point once, its last, by its number
            last = _last_by(seqs[0], order)
            order = np.array([last[k] for k in sorted(last)], dtype=int)
        for r in order:
            kind, point = int(kinds[r]), _position(lat[r], lon[r])
            if point[0] is None:
                continue
            if kind in _DF_POLYGON:
                n = int(counts[0][r]) if counts is not None else 0
                current = polygons[-1] if polygons else None
                if current is None or current.inclusion != _DF_POLYGON[kind] \
                        or (n and len(current.points) >= n):
                    polygons.append(FencePolygon(_DF_POLYGON[kind], []))
                polygons[-1].points.append(point)
            elif kind in _DF_CIRCLE and radii is not None and _radius(radii[0][r]):
                circles.append(FenceCircle(_DF_CIRCLE[kind], point[0], point[1],
                                           float(radii[0][r])))
            elif kind == _DF_RETURN:
                fence_return = point
    return Mission(items, polygons, circles, fence_return)


def _mavlink(tables) -> Mission:
    items: List[MissionItem] = []
    polygons: List[FencePolygon] = []
    circles: List[FenceCircle] = []
    fence_return = None
    for name in ("MISSION_ITEM_INT", "MISSION_ITEM"):
        table = _table(tables, name, "mavlink")
        cols = _columns(table, "seq", "command", "x", "y", "z", "param1")
        if cols is None or not table.num_rows:
            continue
        seq, command, x, y, z, param1 = cols
        types = _columns(table, "mission_type")
        kind = types[0] if types is not None else np.zeros(table.num_rows, dtype=int)
        x, y = _degrees(x), _degrees(y)
        order = _time_order(table)
        if not items:
            rows = order[kind[order] == 0]
            items = [_item(s, command[r], x[r], y[r], float(z[r]))
                     for s, r in sorted(_last_by(seq, rows).items())]
        if polygons or circles:
            continue
        rows = order[kind[order] == 1]
        left = 0
        for s, r in sorted(_last_by(seq, rows).items()):
            c, point = int(command[r]), _position(x[r], y[r])
            if point[0] is None:
                continue
            if c in _MAV_POLYGON:
                if left <= 0 or not polygons or polygons[-1].inclusion != _MAV_POLYGON[c]:
                    polygons.append(FencePolygon(_MAV_POLYGON[c], []))
                    left = int(param1[r]) if math.isfinite(param1[r]) else 0
                polygons[-1].points.append(point)
                left -= 1
            elif c in _MAV_CIRCLE and _radius(param1[r]):
                circles.append(FenceCircle(_MAV_CIRCLE[c], point[0], point[1], float(param1[r])))
            elif c == _MAV_RETURN:
                fence_return = point
    legacy = _table(tables, "FENCE_POINT", "mavlink")
    cols = _columns(legacy, "idx", "count", "lat", "lng")
    if not polygons and cols is not None and legacy.num_rows:
        idx, count, lat, lon = cols
        order = _time_order(legacy)
        n = int(count[order[-1]])
        points = {i: _position(float(lat[r]), float(lon[r]))
                  for i, r in _last_by(idx, order).items() if 0 <= i < n}
        if points.get(0, (None,))[0] is not None:
            fence_return = points[0]
        vertices = [points[i] for i in range(1, n - 1) if i in points and points[i][0] is not None]
        if vertices:
            polygons.append(FencePolygon(True, vertices))
    return Mission(items, polygons, circles, fence_return)


def mission(tables, log_format: str) -> Mission:
    """The mission and fence of a log's tables (read_tables' result with
    scaled=False, holding TYPES_READ where the log has them)."""
    return _dataflash(tables) if log_format == "dataflash" else _mavlink(tables)


def read_mission(source, log_format: str) -> Mission:
    """The mission and fence of the log at ``source`` (its format given)."""
    import warnings

    import Quillmere

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # "no packet of type X"
        tables = Quillmere.read_tables(source, format=log_format, types=list(TYPES_READ),
                                       scaled=False)
    return mission(tables, log_format)
