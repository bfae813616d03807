"""What a PX4 log says about its vehicle and flight: the vehicle and its
firmware (information messages and vehicle_status), armed and flying spans,
flight modes, and the batteries that were measured.

Armed: vehicle_status.arming_state 2 (ARMED in every PX4 release), each
sample held until the next. Flying: armed, and vehicle_land_detected says
neither landed nor maybe_landed (the land detector's last two stages);
without it, more than flying.alt_m from the altitude at arming
(vehicle_local_position z). Modes: vehicle_status.nav_state, named as
PX4's Flight Review names them.
"""

from __future__ import annotations

from typing import Dict, List, NamedTuple, Optional, Tuple

from ..flight import JOIN_S, intersect, join, spans_from_mask
from ..model import ModeSpan
from .log import PX4Log

Span = Tuple[float, float]

ARMING_STATE_ARMED = 2

# vehicle_status.vehicle_type (VEHICLE_TYPE_*), and the old is_rotary_wing.
VEHICLE_TYPES = {1: "copter", 2: "plane", 3: "rover", 4: "airship"}

NAV_STATE_NAMES = {
    0: "Manual", 1: "Altitude", 2: "Position", 3: "Mission", 4: "Loiter (Hold)", 5: "Return",
    6: "Position (Slow)", 8: "Altitude Cruise", 10: "Acro", 12: "Descend", 13: "Terminate",
    14: "Offboard", 15: "Stabilized", 17: "Takeoff", 18: "Land", 19: "Follow Target",
    20: "Precision Land", 21: "Orbit", 22: "VTOL Takeoff",
    **{23 + i: "External %d" % (i + 1) for i in range(8)},
}

# ver_sw_release 0xAABBCCTT: the last byte's release types.
RELEASE_TYPES = {255: "", 192: " rc", 128: " beta", 64: " alpha", 0: " dev"}

TOPICS = ("vehicle_status", "vehicle_land_detected", "vehicle_local_position", "battery_status",
          "vehicle_gps_position", "sensor_gps")


def nav_state_name(number: int) -> str:
    return NAV_STATE_NAMES.get(int(number), "nav_state %d" % int(number))


def release_text(release) -> Optional[str]:
    """"v1.14.0" (and " rc", " beta", ...) from ver_sw_release; None when unset."""
    if not isinstance(release, int) or release <= 0:
        return None
    major, minor, patch, kind = (release >> 24) & 255, (release >> 16) & 255, (release >> 8) & 255, release & 255
    suffix = RELEASE_TYPES.get(kind, " type %d" % kind)
    return "v%d.%d.%d%s" % (major, minor, patch, suffix)


def firmware_of(info: Dict[str, object]) -> Optional[str]:
    """"PX4 v1.9.0 (654ed4b9)": the system, its release and the software's git hash."""
    name = info.get("sys_name")
    release = release_text(info.get("ver_sw_release"))
    sw = info.get("ver_sw")
    if not (name or release or sw):
        return None
    text = str(name or "PX4")
    if release:
        text += " " + release
    if isinstance(sw, str) and sw:
        text += " (%s)" % sw[:8]
    return text


def board_of(info: Dict[str, object]) -> Optional[str]:
    """The hardware (ver_hw) and its processor (sys_mcu), as the log names them."""
    hw, mcu = info.get("ver_hw"), info.get("sys_mcu")
    if hw and mcu:
        return "%s (%s)" % (hw, mcu)
    return str(hw or mcu) if (hw or mcu) else None


def vehicle_of(log: PX4Log) -> Tuple[Optional[str], bool]:
    """(vehicle type, whether it is a VTOL) from the last vehicle_status."""
    vtol = False
    vehicle = None
    if log.has("vehicle_status"):
        kind = log.col("vehicle_status", "vehicle_type")
        if kind is None:  # older releases
            kind = log.col("vehicle_status", "system_type")
            rotary = log.col("vehicle_status", "is_rotary_wing")
            if rotary is not None and rotary.size:
                vehicle = "copter" if rotary[-1] else None
        else:
            vehicle = VEHICLE_TYPES.get(int(kind[-1])) if kind.size else None
        is_vtol = log.col("vehicle_status", "is_vtol")
        vtol = bool(is_vtol is not None and is_vtol.size and is_vtol.max() > 0)
    return vehicle, vtol


def armed_spans(log: PX4Log) -> Tuple[List[Span], str]:
    """(armed spans, where they were learnt, or why there are none)."""
    state = log.col("vehicle_status", "arming_state")
    if state is None or not state.size:
        return [], "not armed: no vehicle_status arming_state"
    t = log.times("vehicle_status")
    spans = spans_from_mask(t, state == ARMING_STATE_ARMED, log.end)
    if not spans:
        return [], "not armed: vehicle_status arming_state never armed (2)"
    return spans, "vehicle_status.arming_state"


def flying_spans(log: PX4Log, armed: List[Span], th) -> Tuple[List[Span], str]:
    """(flying spans, where they were learnt)."""
    if not armed:
        return [], "not armed"
    if log.has("vehicle_land_detected"):
        t = log.times("vehicle_land_detected")
        landed = log.col("vehicle_land_detected", "landed")
        maybe = log.col("vehicle_land_detected", "maybe_landed")
        down = landed > 0 if maybe is None else (landed > 0) | (maybe > 0)
        return (intersect(spans_from_mask(t, ~down, log.end), armed),
                "vehicle_land_detected")
    z = log.col("vehicle_local_position", "z")
    if z is None:
        return [], "no vehicle_land_detected nor vehicle_local_position z"
    t = log.times("vehicle_local_position")
    ok = log.np.isfinite(z)
    found = []
    for a, b in armed:
        sel = ok & (t >= a) & (t <= b)
        if sel.any():
            high = log.np.abs(z[sel] - z[sel][0]) > th["flying.alt_m"]
            found += spans_from_mask(t[sel], high, b)
    return intersect(join(found, JOIN_S), armed), "vehicle_local_position.z"


def mode_spans(log: PX4Log) -> List[ModeSpan]:
    """Spans of vehicle_status.nav_state, each to the next change, the last to the log's end."""
    nav = log.col("vehicle_status", "nav_state")
    if nav is None or not nav.size:
        return []
    t = log.times("vehicle_status")
    starts = []
    for when, n in zip(t.tolist(), nav.astype(int).tolist()):
        if not starts or starts[-1][1] != n:
            starts.append((when, n))
    out = []
    for i, (when, n) in enumerate(starts):
        stop = starts[i + 1][0] if i + 1 < len(starts) else max(log.end, when)
        out.append(ModeSpan(float(when), float(stop), n, nav_state_name(n)))
    return out


class Battery(NamedTuple):
    """One battery_status instance's samples that were measured."""

    instance: int
    t: object
    voltage: object
    remaining: Optional[object]
    warning: Optional[object]
    cells: Optional[int]
    measured: bool
    """False for a monitor with no pack on it: never connected, or a voltage
    that is no pack's (below NO_PACK_V)."""
    reason: Optional[str]
    """Why it is not measured."""


# Below this a voltage is no pack's: a monitor without a battery reads noise.
NO_PACK_V = 2.0


def batteries(log: PX4Log) -> List[Battery]:
    np = log.np
    out = []
    for i in log.instances("battery_status"):
        t = log.times("battery_status", i)
        v = log.col("battery_status", "voltage_v", i)
        if v is None:
            continue
        connected = log.col("battery_status", "connected", i)
        keep = np.isfinite(v) & (v >= NO_PACK_V)
        if connected is not None:
            keep &= connected > 0
        cells = log.col("battery_status", "cell_count", i)
        n = int(cells[-1]) if cells is not None and cells.size and cells[-1] > 0 else None
        if n is None:
            p = log.param("BAT%d_N_CELLS" % (i + 1), "BAT_N_CELLS")
            n = int(p) if p and p > 0 else None
        remaining = log.col("battery_status", "remaining", i)
        warning = log.col("battery_status", "warning", i)
        reason = None
        if not keep.any():
            if connected is not None and not (connected > 0).any():
                reason = "battery %d is never connected (battery_status.connected = 0)" % i
            else:
                reason = ("battery %d never reads a pack's voltage (at most %.2f V)"
                          % (i, float(np.nanmax(v)) if np.isfinite(v).any() else float("nan")))
        pick = lambda a: None if a is None else a[keep]  # noqa: E731
        out.append(Battery(i, t[keep], v[keep], pick(remaining), pick(warning), n,
                           bool(keep.any()), reason))
    return out


class Fixes(NamedTuple):
    """The receiver's fixes (3D or better) as plain numbers."""

    t: object
    lat: object
    """Degrees."""
    lon: object
    alt: Optional[object]
    """Metres above sea level."""
    speed: Optional[object]
    """Ground speed, m/s."""
    utc_us: Optional[object]
    """UTC of each fix, µs (0 where the receiver had none)."""


FIX_3D = 3


def gps_fixes(log: PX4Log) -> Optional[Fixes]:
    """The 3D fixes of vehicle_gps_position (sensor_gps without it): newer
    releases log latitude_deg/longitude_deg/altitude_msl_m, older ones
    lat/lon in 1e-7 degrees and alt in millimetres."""
    np = log.np
    topic = next((n for n in ("vehicle_gps_position", "sensor_gps") if log.has(n)), None)
    if topic is None:
        return None
    lat, lon = log.col(topic, "latitude_deg"), log.col(topic, "longitude_deg")
    alt = log.col(topic, "altitude_msl_m")
    if lat is None or lon is None:
        lat, lon, alt = log.col(topic, "lat"), log.col(topic, "lon"), log.col(topic, "alt")
        if lat is None or lon is None:
            return None
        lat, lon = lat / 1e7, lon / 1e7
        alt = None if alt is None else alt / 1e3
    fix = log.col(topic, "fix_type")
    keep = np.isfinite(lat) & np.isfinite(lon) & ((fix >= FIX_3D) if fix is not None else True)
    keep &= (np.abs(lat) <= 90) & (np.abs(lon) <= 180) & ((lat != 0) | (lon != 0))
    pick = lambda a: None if a is None else a[keep]  # noqa: E731
    return Fixes(log.times(topic)[keep], lat[keep], lon[keep], pick(alt),
                 pick(log.col(topic, "vel_m_s")), pick(log.col(topic, "time_utc_usec")))


def utc_start(log: PX4Log, fixes: Optional[Fixes]):
    """The UTC of the log's start: from the receiver's UTC of a fix, else
    the log's time_ref_utc information; None without either."""
    from datetime import datetime, timezone

    from ..bad_values import usable_time

    if fixes is not None and fixes.utc_us is not None:
        ok = fixes.utc_us > 0
        if ok.any():
            offset = float(fixes.utc_us[ok][0]) / 1e6 - float(fixes.t[ok][0])
            if usable_time(log.start + offset):
                return datetime.fromtimestamp(log.start + offset, tz=timezone.utc)
    ref = log.items.info.get("time_ref_utc")
    if isinstance(ref, int) and ref > 0 and usable_time(float(ref)):
        return datetime.fromtimestamp(float(ref), tz=timezone.utc)
    return None


def numbers(log: PX4Log, fixes: Optional[Fixes], armed: List[Span], flying: List[Span]):
    """(distance_m, max_alt_m, max_speed_mps) as for ArduPilot logs: GPS
    distance while flying, the greatest height above that at arming
    (vehicle_local_position z, down; GPS altitude without it), the greatest
    GPS ground speed while armed."""
    from ..flight import haversine_m, within

    np = log.np
    distance = max_alt = max_speed = None
    if fixes is not None and fixes.t.size:
        if flying:
            distance = 0.0
            for a, b in flying:
                sel = (fixes.t >= a) & (fixes.t <= b)
                if sel.sum() >= 2:
                    distance += float(haversine_m(fixes.lat[sel][:-1], fixes.lon[sel][:-1],
                                                  fixes.lat[sel][1:], fixes.lon[sel][1:]).sum())
        sel = within(fixes.t, armed)
        if sel.any():
            if fixes.alt is not None:
                max_alt = float(np.max(fixes.alt[sel] - fixes.alt[sel][0]))
            if fixes.speed is not None:
                max_speed = float(np.nanmax(fixes.speed[sel]))
    z = log.col("vehicle_local_position", "z")
    if z is not None:
        t = log.times("vehicle_local_position")
        highs = []
        for a, b in armed:
            sel = (t >= a) & (t <= b) & np.isfinite(z)
            if sel.any():
                highs.append(float(np.max(z[sel][0] - z[sel])))
        if highs:
            max_alt = max(highs)
    return distance, max_alt, max_speed
