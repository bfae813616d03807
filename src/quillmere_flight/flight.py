"""When the vehicle was armed and flying, and the flight in numbers.

Armed: from evidence only. The DataFlash ``ARM`` packets (ArmState) or
``EV`` events 10 (armed) and 11 (disarmed), an untimed one placed by the
packets before it; the armed bit (128) of the vehicle's HEARTBEAT base_mode
in a MAVLink log; else a copter's motor outputs above their minimum, or the
throttle output above zero. A log whose first event is a disarm was armed
from its start. A log that shows no arming is not armed, and the summary's
``armed_from`` says why.

Flying: armed, and more than ``flying.alt_m`` from the altitude at arming,
judged per sample and held until the next one; flying spans closer than
three seconds are joined. The altitude is the first of the estimator's and
barometer's (CTUN Alt, POS, BARO Alt, XKF1/NKF1 PD, global_position_int
relative_alt) the log has; after the first sample above that (takeoff),
ground speed over ``flying.speed_mps`` (GPS, 3D fix) counts too, never
before it, where it is the receiver's noise. A log with none of those
altitudes is judged by GPS altitude and ground speed. A rover moves by
its ground speed. A copter flies only while its throttle output (CTUN
ThO/ThrOut) is above zero, where that is logged.

A sub is "underway" rather than flying: armed, and its thrusters driven
away from their trim (motor outputs, else the throttle away from its
neutral middle), its depth changed from that at arming, or its speed over
ground above the thresholds ``underway.*``. A rover is "moving": armed,
and faster over ground than flying.speed_mps, or driven by its throttle
(beyond ``moving.throttle``) at half that speed or more. The summary names
the span by ``motion_word``.

Distance: the great-circle distance between consecutive GPS fixes (3D fix or
better, first GPS) while flying. Maximum altitude: above that at arming, by
the same altitude source (GPS only without one). Maximum ground speed: GPS
ground speed while armed.
"""

from __future__ import annotations

from typing import List, Tuple

from .bad_values import Positions
from .logdata import Log, np
from .vehicle import motor_channels

Span = Tuple[float, float]
EARTH_RADIUS_M = 6371008.8
JOIN_S = 3.0


def spans_from_mask(t, mask, end: float) -> List[Span]:
    """Spans where mask holds, each sample held until the next (the last to end)."""
    mask = np.asarray(mask, dtype=bool)
    if t.size == 0 or not mask.any():
        return []
    nxt = np.append(t[1:], max(end, t[-1]))
    edges = np.diff(np.concatenate(([0], mask.astype(np.int8), [0])))
    starts, stops = np.flatnonzero(edges == 1), np.flatnonzero(edges == -1) - 1
    return [(float(t[a]), float(nxt[b])) for a, b in zip(starts, stops)]


def join(spans: List[Span], gap: float) -> List[Span]:
    out: List[Span] = []
    for a, b in sorted(spans):
        if out and a - out[-1][1] <= gap:
            out[-1] = (out[-1][0], max(out[-1][1], b))
        else:
            out.append((a, b))
    return out


def intersect(a: List[Span], b: List[Span]) -> List[Span]:
    out = []
    for x0, x1 in a:
        for y0, y1 in b:
            lo, hi = max(x0, y0), min(x1, y1)
            if hi > lo:
                out.append((lo, hi))
    return sorted(out)


def within(t, spans: List[Span]):
    """Mask of the times inside any span."""
    mask = np.zeros(t.shape, dtype=bool)
    for a, b in spans:
        mask |= (t >= a) & (t <= b)
    return mask


def total(spans: List[Span]) -> float:
    return float(sum(b - a for a, b in spans))


# EV ids of arming and disarming (AP_Logger LogEvent ARMED, DISARMED).
EV_ARMED, EV_DISARMED = 10, 11
# An output this far above its minimum (us) is a motor spinning: armed.
SPINNING_US = 50.0


def armed_spans(log: Log, vehicle=None) -> Tuple[List[Span], str]:
    """(armed spans, where they were learnt from, or why there are none)."""
    events = []
    source = None
    if log.has("ARM") and log.col("ARM", "ArmState") is not None:
        t, s = log.placed_times("ARM"), log.col("ARM", "ArmState")
        events = [(a, bool(b)) for a, b in zip(t, s) if np.isfinite(a)]
        source = "ARM"
    if not events and log.has("EV") and log.col("EV", "Id") is not None:
        t, ids = log.placed_times("EV"), log.col("EV", "Id")
        events = [(a, i == EV_ARMED) for a, i in zip(t, ids)
                  if i in (EV_ARMED, EV_DISARMED) and np.isfinite(a)]
        source = "EV"
    if events:
        events.sort()
        out: List[Span] = []
        start = None if events[0][1] else log.start
        for t, armed in events:
            if armed and start is None:
                start = t
            elif not armed and start is not None:
                out.append((float(start), float(t)))
                start = None
        if start is not None:
            out.append((float(start), log.end))
        return [s for s in out if s[1] > s[0]], source
    if log.mavlink and log.has("HEARTBEAT"):
        t, base = log.times("HEARTBEAT"), log.col("HEARTBEAT", "base_mode")
        ok = np.isfinite(t)
        armed = (base[ok].astype(np.int64) & 128) != 0
        return spans_from_mask(t[ok], armed, log.end), "HEARTBEAT"
    return _armed_by_outputs(log, vehicle)


def _armed_by_outputs(log: Log, vehicle) -> Tuple[List[Span], str]:
    """Armed spans of a log without an arming record: where a copter's motor
    outputs stood above their minimum, or the throttle output above zero."""
    none = "not armed: no ARM, EV or HEARTBEAT arming record"
    if vehicle == "copter" and log.has("RCOU"):
        t = log.times("RCOU")
        chans = {i: log.col("RCOU", "C%d" % i) for i in range(1, 15)}
        chans = {i: v for i, v in chans.items() if v is not None}
        motors = motor_channels(log.params, chans)
        if motors:
            low = log.params.get("MOT_PWM_MIN") or 0.0
            outs = np.vstack([chans[c] for c in motors.values()])
            if not low:
                low = float(np.nanmin(outs)) if np.isfinite(outs).any() else 1000.0
            spinning = np.nanmax(outs, axis=0) > low + SPINNING_US
            ok = np.isfinite(t)
            spans = join(spans_from_mask(t[ok], spinning[ok], log.end), JOIN_S)
            if spans:
                return spans, "RCOU: motor outputs above their minimum (no arming record)"
            return [], "%s, and the motor outputs stayed at their minimum (%g us)" % (none, low)
    thr = _throttle(log)
    if thr is not None:
        t, v = thr
        ok = np.isfinite(t) & np.isfinite(v)
        spans = join(spans_from_mask(t[ok], v[ok] > 0.0, log.end), JOIN_S)
        if spans:
            return spans, "CTUN: throttle output above zero (no arming record)"
        return [], "%s, and the throttle output stayed at zero" % none
    return [], "%s, nor any motor or throttle output" % none


class Gps:
    """The first GPS's fixes as plain numbers: time, lat/lon (degrees),
    altitude (m), ground speed (m/s), fix status, satellites, HDop."""

    def __init__(self, log: Log):
        self.present = False
        if log.has("GPS"):
            name = "GPS"
            inst = log.col(name, "I")
            if inst is None:
                inst = log.col(name, "Instance")
            keep = np.ones(log.rows(name).size, dtype=bool) if inst is None else inst == 0
            g = lambda f: None if log.col(name, f) is None else log.col(name, f)[keep]  # noqa: E731
            self.t = log.times(name)[keep]
            self.lat, self.lon = g("Lat"), g("Lng")
            self.alt, self.speed = g("Alt"), g("Spd")
            self.status, self.sats, self.hdop = g("Status"), g("NSats"), g("HDop")
            self.present = self.lat is not None and self.lon is not None
        elif log.has("GPS_RAW_INT"):
            name = "GPS_RAW_INT"
            c = lambda f: log.col(name, f)  # noqa: E731
            self.t = log.times(name)
            # Physical already: the tables are read scaled (deg, m, m/s).
            self.lat, self.lon = c("lat"), c("lon")
            self.alt, self.speed = c("alt"), c("vel")
            self.status, self.sats = c("fix_type"), c("satellites_visible")
            eph = c("eph")
            self.hdop = np.where(eph >= 65535, np.nan, eph / 100.0)
            self.present = True
        if self.present:
            ok = np.isfinite(self.t)
            for f in ("t", "lat", "lon", "alt", "speed", "status", "sats", "hdop"):
                v = getattr(self, f)
                setattr(self, f, None if v is None else v[ok])
            self.fix3d = self.status >= 3 if self.status is not None else np.ones(self.t.shape, bool)


def haversine_m(lat1, lon1, lat2, lon2):
    p1, p2 = np.radians(lat1), np.radians(lat2)
    dp, dl = p2 - p1, np.radians(lon2 - lon1)
    a = np.sin(dp / 2) ** 2 + np.cos(p1) * np.cos(p2) * np.sin(dl / 2) ** 2
    return 2 * EARTH_RADIUS_M * np.arcsin(np.sqrt(np.clip(a, 0.0, 1.0)))


# Altitude sources, the first logged one used: (type, field, sign, label).
# CTUN Alt and POS RelHomeAlt are the estimator's altitude above home; POS
# Alt (above sea level), BARO Alt (above the ground calibration), XKF1/NKF1
# PD (down, from the origin) count from the altitude at arming.
ALTITUDE_SOURCES = (
    ("CTUN", "Alt", 1.0), ("POS", "RelHomeAlt", 1.0), ("POS", "Alt", 1.0),
    ("BARO", "Alt", 1.0), ("XKF1", "PD", -1.0), ("NKF1", "PD", -1.0),
    ("GLOBAL_POSITION_INT", "relative_alt", 1.0),
)
# Instance fields of those types: only the first instance (sensor or core) counts.
_INSTANCE_FIELDS = ("I", "C", "Instance")


def relative_altitude(log: Log):
    """(times, altitude in metres) from the first altitude source the log
    has that is not GPS (altitude_source names it), or None."""
    found = _altitude(log)
    return None if found is None else found[:2]


def altitude_source(log: Log):
    """The "TYPE.Field" relative_altitude reads, or None."""
    found = _altitude(log)
    return None if found is None else found[2]


def _altitude(log: Log):
    for name, field, sign in ALTITUDE_SOURCES:
        if not log.has(name):
            continue
        alt = log.col(name, field)
        if alt is None or not np.isfinite(alt).any():
            continue
        t = log.times(name)
        keep = np.ones(t.shape, dtype=bool)
        for f in _INSTANCE_FIELDS:
            inst = log.col(name, f)
            if inst is not None:
                keep = inst == np.nanmin(inst)
                break
        return t[keep], sign * alt[keep], "%s.%s" % (name, field)
    return None


def _throttle(log: Log):
    """(times, throttle output 0..1) of CTUN (ThO, or ThrOut of older
    firmware), or of a tlog's VFR_HUD throttle (percent); None without."""
    if log.has("CTUN"):
        field, v = log.first_col("CTUN", "ThO", "ThrOut")
        if v is not None and v.size:
            top = float(np.nanmax(np.abs(v)))
            return log.times("CTUN"), v / (1.0 if top <= 1.5 else 1000.0)
    if log.has("VFR_HUD") and log.col("VFR_HUD", "throttle") is not None:
        return log.times("VFR_HUD"), log.col("VFR_HUD", "throttle") / 100.0
    return None


# What a vehicle's flying span is called.
MOTION_WORDS = {"sub": "underway", "rover": "moving"}
# A sub's thruster output without SERVOn_TRIM/MOT_PWM_MIN/MAX: ArduSub's
# defaults, 1100-1900 us about 1500 us (stopped).
SUB_PWM = (1100.0, 1900.0)
SUB_MOTOR_CHANNELS = range(1, 9)


def motion_word(vehicle) -> str:
    """"underway" for a sub, "moving" for a rover, else "flying"."""
    return MOTION_WORDS.get(vehicle, "flying")


def _spans_of(t, mask, armed: List[Span], end: float) -> List[Span]:
    ok = np.isfinite(t)
    return intersect(join(spans_from_mask(t[ok], np.asarray(mask)[ok], end), JOIN_S), armed)


def _thrust(log: Log):
    """(times, largest thruster share away from its trim, 0..1) of a sub's
    motor outputs (RCOU Cn, SERVO_OUTPUT_RAW servoN_raw), else of its
    throttle about its neutral middle (CTUN ThO 0.5, VFR_HUD 50 %); None."""
    p = log.params
    for name, pattern in (("RCOU", "C%d"), ("SERVO_OUTPUT_RAW", "servo%d_raw")):
        if not log.has(name):
            continue
        chans = {c: log.col(name, pattern % c) for c in SUB_MOTOR_CHANNELS}
        chans = {c: v for c, v in chans.items() if v is not None}
        numbered = motor_channels(p, chans)
        shares = []
        for c in numbered.values():
            lo = p.get("SERVO%d_MIN" % c) or p.get("MOT_PWM_MIN") or SUB_PWM[0]
            hi = p.get("SERVO%d_MAX" % c) or p.get("MOT_PWM_MAX") or SUB_PWM[1]
            trim = p.get("SERVO%d_TRIM" % c) or (lo + hi) / 2.0
            half = max((hi - lo) / 2.0, 1.0)
            v = chans[c]
            # an output of 0 is a channel not driven, no thrust
            shares.append(np.where(v > 0, np.abs(v - trim) / half, 0.0))
        if shares:
            return log.times(name), np.nanmax(np.vstack(shares), axis=0)
    thr = _throttle(log)
    if thr is not None:
        return thr[0], np.abs(thr[1] - 0.5) / 0.5
    return None


def underway_spans(log: Log, gps: Gps, armed: List[Span], th) -> List[Span]:
    """A sub's armed spans in which it drove its thrusters, changed depth
    or moved over ground (see the module's notes)."""
    found: List[Span] = []
    thrust = _thrust(log)
    if thrust is not None:
        found += _spans_of(thrust[0], np.nan_to_num(thrust[1]) > th["underway.thrust"],
                           armed, log.end)
    rel = relative_altitude(log)
    if rel is not None:
        t, alt = rel
        ok = np.isfinite(t) & np.isfinite(alt)
        for a, b in armed:
            sel = ok & (t >= a) & (t <= b)
            if sel.any():
                deep = np.abs(alt[sel] - alt[sel][0]) > th["underway.depth_m"]
                found += _spans_of(t[sel], deep, [(a, b)], b)
    if gps.present and gps.speed is not None:
        fast = gps.fix3d & (gps.speed > th["underway.speed_mps"])
        found += _spans_of(gps.t, fast, armed, log.end)
    return intersect(join(found, JOIN_S), armed)


def moving_spans(log: Log, gps: Gps, armed: List[Span], th) -> List[Span]:
    """A rover's armed spans faster than flying.speed_mps over ground, or
    driven by its throttle at half that speed or more."""
    if not (gps.present and gps.speed is not None):
        return []
    limit = th["flying.speed_mps"]
    moving = gps.fix3d & (gps.speed > limit)
    thr = _throttle(log)
    if thr is not None:
        t, v = thr
        ok = np.isfinite(t) & np.isfinite(v)
        if ok.sum() >= 1:
            driven = np.abs(np.interp(gps.t, t[ok], v[ok])) > th["moving.throttle"]
            moving |= gps.fix3d & driven & (gps.speed >= limit / 2.0)
    return _spans_of(gps.t, moving, armed, log.end)


def flying_spans(log: Log, gps: Gps, armed: List[Span], th, vehicle=None) -> List[Span]:
    """Armed spans in which the vehicle moved. Flying (a sub: underway) is
    more than flying.alt_m from the altitude at arming by the first altitude
    source the log has (relative_altitude), or, after the first such sample,
    faster than flying.speed_mps over ground; only without such a source are
    GPS altitude and speed used alone. GPS noise on the ground before takeoff
    is no flight. A
    rover moves when faster than flying.speed_mps over ground (GPS, 3D fix).
    A copter also needs its throttle output above zero. A sub's spans are
    underway_spans, a rover's moving_spans."""
    if vehicle == "sub":
        return underway_spans(log, gps, armed, th)
    if vehicle == "rover":
        return moving_spans(log, gps, armed, th)
    samples = []  # (times, moving, end) per source
    rel = relative_altitude(log) if vehicle != "rover" else None
    if rel is not None:
        t, alt = rel
        ok = np.isfinite(t) & np.isfinite(alt)
        for a, b in armed:
            sel = ok & (t >= a) & (t <= b)
            if not sel.any():
                continue
            high = np.abs(alt[sel] - alt[sel][0]) > th["flying.alt_m"]
            samples.append((t[sel], high, b))
            if high.any() and gps.present and gps.speed is not None:
                # once off the ground, moving over it is flying too (a low
                # pass, an altitude that drifted): but not before takeoff,
                # where ground speed is the receiver's noise
                took_off = float(t[sel][np.argmax(high)])
                fast = (gps.t >= took_off) & (gps.t <= b) & gps.fix3d
                if fast.any():
                    samples.append((gps.t[fast], gps.speed[fast] > th["flying.speed_mps"], b))
    elif gps.present and gps.t.size:
        for a, b in armed:
            sel = (gps.t >= a) & (gps.t <= b) & gps.fix3d
            if not sel.any():
                continue
            moving = np.zeros(int(sel.sum()), dtype=bool)
            if gps.speed is not None:
                moving |= gps.speed[sel] > th["flying.speed_mps"]
            if vehicle != "rover" and gps.alt is not None:
                moving |= np.abs(gps.alt[sel] - gps.alt[sel][0]) > th["flying.alt_m"]
            samples.append((gps.t[sel], moving, b))
    found: List[Span] = []
    for t, moving, end in samples:
        found += spans_from_mask(t, moving, end)
    spans = intersect(join(found, JOIN_S), armed)
    thr = _throttle(log) if vehicle == "copter" else None
    if thr is not None:
        t, v = thr
        ok = np.isfinite(t)
        spinning = join(spans_from_mask(t[ok], v[ok] > 0.0, log.end), JOIN_S)
        spans = intersect(spans, spinning)
    return spans


def numbers(log: Log, gps: Gps, armed: List[Span], flying: List[Span]):
    """(distance_m, max_alt_m, max_speed_mps); None where not known. The
    maximum altitude is above that at arming, by the first altitude source
    (relative_altitude), GPS only without one."""
    distance = max_alt = max_speed = None
    if gps.present and gps.t.size:
        ok = gps.fix3d & np.isfinite(gps.lat) & np.isfinite(gps.lon)
        ok[ok] = Positions().mask(gps.lat[ok], gps.lon[ok], gps.t[ok])  # no impossible fix
        if flying:
            distance = 0.0
            for a, b in flying:
                sel = ok & (gps.t >= a) & (gps.t <= b)
                if sel.sum() >= 2:
                    distance += float(haversine_m(gps.lat[sel][:-1], gps.lon[sel][:-1],
                                                  gps.lat[sel][1:], gps.lon[sel][1:]).sum())
        sel = ok & within(gps.t, armed)
        if sel.any():
            if gps.alt is not None:
                max_alt = float(np.max(gps.alt[sel] - gps.alt[sel][0]))
            if gps.speed is not None:
                max_speed = float(np.max(gps.speed[sel]))
    rel = relative_altitude(log)
    if rel is not None:
        t, alt = rel
        ok = np.isfinite(t) & np.isfinite(alt)
        highs = []
        for a, b in armed:
            sel = ok & (t >= a) & (t <= b)
            if sel.any():
                highs.append(float(np.max(alt[sel] - alt[sel][0])))
        if highs:
            max_alt = max(highs)
    return distance, max_alt, max_speed
