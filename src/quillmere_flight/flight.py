"""When the vehicle was armed and flying, and the flight in numbers.

Armed: from the DataFlash ``ARM`` packets (ArmState) or ``EV`` events 10
(armed) and 11 (disarmed), or the armed bit (128) of the autopilot's
HEARTBEAT base_mode in a MAVLink log. A log whose first event is a disarm was
armed from its start; a log with no timed arming information at all (old
firmware logged EV without a time) is taken as armed throughout, which is what
such firmware logged by default.

Flying: armed, and either more than ``flying.alt_m`` above the altitude at
arming or faster than ``flying.speed_mps`` over ground (GPS with a 3D fix),
judged per sample and held until the next one; flying spans closer than
three seconds are joined. The altitude is the estimator's altitude above
home (CTUN Alt, global_position_int relative_alt) where logged, else the GPS
altitude. A copter flies only while its throttle output (CTUN ThO/ThrOut)
is above zero, where that is logged.

Distance: the great-circle distance between consecutive GPS fixes (3D fix or
better, first GPS) while flying. Maximum altitude above home: GPS altitude
while armed less that of the first 3D fix after arming (CTUN Alt, or
relative_alt, without GPS). Maximum ground speed: GPS ground speed while
armed.
"""

from __future__ import annotations

from typing import List, Tuple

from .bad_values import Positions
from .logdata import Log, np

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


def armed_spans(log: Log) -> Tuple[List[Span], str]:
    """(armed spans, where they were learnt from)."""
    events = []
    source = None
    if log.has("ARM") and log.col("ARM", "ArmState") is not None:
        t, s = log.times("ARM"), log.col("ARM", "ArmState")
        events = [(a, bool(b)) for a, b in zip(t, s) if np.isfinite(a)]
        source = "ARM"
    if not events and log.has("EV"):
        t, ids = log.times("EV"), log.col("EV", "Id")
        events = [(a, i == 10) for a, i in zip(t, ids) if i in (10, 11) and np.isfinite(a)]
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
    if log.end > log.start:
        return [(log.start, log.end)], "assumed: no timed arming information"
    return [], "none"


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
            self.lat, self.lon = c("lat") / 1e7, c("lon") / 1e7
            self.alt, self.speed = c("alt") / 1000.0, c("vel") / 100.0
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


def relative_altitude(log: Log):
    """(times, altitude above home in metres) from the estimator, or None."""
    if log.has("CTUN"):
        alt = log.col("CTUN", "Alt")
        if alt is not None:
            return log.times("CTUN"), alt
    if log.has("GLOBAL_POSITION_INT"):
        return log.times("GLOBAL_POSITION_INT"), log.col("GLOBAL_POSITION_INT", "relative_alt") / 1000.0
    return None


def _throttle(log: Log):
    """(times, throttle output 0..1) of a copter's CTUN, or None."""
    if not log.has("CTUN"):
        return None
    field, v = log.first_col("CTUN", "ThO", "ThrOut")
    if v is None or not v.size:
        return None
    top = float(np.nanmax(np.abs(v)))
    return log.times("CTUN"), v / (1.0 if top <= 1.5 else 1000.0)


def flying_spans(log: Log, gps: Gps, armed: List[Span], th, vehicle=None) -> List[Span]:
    """Armed spans in which the vehicle moved: above the altitude at arming
    by flying.alt_m (the estimator's altitude, CTUN Alt or relative_alt,
    where logged, else GPS) or faster than flying.speed_mps over ground
    (GPS, 3D fix); a copter also needs its throttle output above zero."""
    samples = []  # (times, moving) per source
    rel = relative_altitude(log)
    if rel is not None:
        t, alt = rel
        ok = np.isfinite(t) & np.isfinite(alt)
        for a, b in armed:
            sel = ok & (t >= a) & (t <= b)
            if sel.any():
                samples.append((t[sel], np.abs(alt[sel] - alt[sel][0]) > th["flying.alt_m"], b))
    if gps.present and gps.t.size:
        for a, b in armed:
            sel = (gps.t >= a) & (gps.t <= b) & gps.fix3d
            if not sel.any():
                continue
            moving = np.zeros(int(sel.sum()), dtype=bool)
            if gps.speed is not None:
                moving |= gps.speed[sel] > th["flying.speed_mps"]
            if rel is None and gps.alt is not None:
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
    """(distance_m, max_alt_m, max_speed_mps); None where not known."""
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
    if max_alt is None:
        rel = relative_altitude(log)
        if rel is not None:
            sel = within(rel[0], armed) & np.isfinite(rel[1])
            if sel.any():
                max_alt = float(np.max(rel[1][sel]))
    return distance, max_alt, max_speed
