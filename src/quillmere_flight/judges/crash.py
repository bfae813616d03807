"""A crash, from the evidence an expert looks for, each sign at its time:

- impact: an acceleration spike of crash.impact_g or more (IMU AccX/Y/Z,
  any instance; a MAVLink log's SCALED_IMU, SCALED_IMU2/3 or RAW_IMU, which
  ArduPilot sends in milli-g) with the accelerometers clipping (a VIBE or
  VIBRATION clip counter growing) within half a second of it, while armed
  after takeoff;
- lost control: a copter tilted beyond its angle limit (ANGLE_MAX; 45 deg
  where the log lacks it) by more than crash.angle_margin_deg for crash.angle_s or
  longer in flight, outside ACRO and FLIP (where no limit holds);
- at rest tilted: after takeoff, not flying, tilted crash.rest_tilt_deg or
  more and steady (within 5 deg) for crash.rest_s or longer: on its side;
- falling when the log ends: still armed, above flying.alt_m, and sinking
  at crash.fall_mps or faster (altitude above home over one second);
- the firmware's own rules where it logs them: ERR subsystem 12 (crash check:
  code 1 crash, 2 loss of control) and EV 51 (parachute released).

Each sign is a fail; the finding's times are the signs' spans, earliest
first, and its title names the crash at its impact where there is one."""

from __future__ import annotations

from ..flight import relative_altitude
from ..modes import mode_spans
from .common import finding, no_flight, not_checked, np, r, runs
from .vibration import CLIPS

# A MAVLink log's accelerometers, in milli-g (RAW_IMU is "raw" by the
# definitions; ArduPilot fills it in milli-g as SCALED_IMU).
MAV_ACCELS = ("SCALED_IMU", "SCALED_IMU2", "SCALED_IMU3", "RAW_IMU")
TYPES = ("IMU", "ATT", "ATTITUDE", "VIBE", "VIBRATION", "ERR", "EV", "MODE", "CTUN",
         "GLOBAL_POSITION_INT") + MAV_ACCELS
ID = "crash"
G = 9.80665
# A log without ANGLE_MAX is from firmware older than the parameter, whose
# stabilize limit was 45 deg (Copter 4 lowered the default to 30).
ANGLE_MAX_DEFAULT_DEG = 45.0
NO_ANGLE_LIMIT_MODES = {1, 14}  # copter ACRO, FLIP
PARACHUTE_RELEASED = 51
FIRMWARE_SIGNS = ("crash check", "parachute")


def attitude(log):
    """(times, roll deg, pitch deg) or None."""
    if log.has("ATT") and log.col("ATT", "Roll") is not None and log.col("ATT", "Pitch") is not None:
        return log.times("ATT"), log.col("ATT", "Roll"), log.col("ATT", "Pitch")
    if log.has("ATTITUDE") and log.col("ATTITUDE", "roll") is not None \
            and log.col("ATTITUDE", "pitch") is not None:
        return (log.times("ATTITUDE"), np.degrees(log.col("ATTITUDE", "roll")),
                np.degrees(log.col("ATTITUDE", "pitch")))
    return None


def _clip_times(log):
    """Times at which any clip counter grew."""
    for name in ("VIBE", "VIBRATION"):
        if not log.has(name):
            continue
        t = log.times(name)
        inst = log.col(name, "IMU")
        out = []
        for i in (np.unique(inst) if inst is not None else [None]):
            rows = np.ones(t.size, bool) if i is None else inst == i
            for f in CLIPS[name]:
                v = log.col(name, f)
                if v is not None:
                    grew = np.diff(v[rows]) > 0
                    out.append(t[rows][1:][grew])
        return np.sort(np.concatenate(out)) if out else np.zeros(0)
    return None


def accelerations(log):
    """(times, acceleration magnitude in g) of every accelerometer the log
    has, in time order, or None."""
    parts = []
    if log.has_cols("IMU", "AccX", "AccY", "AccZ"):
        parts.append((log.times("IMU"), np.sqrt(
            log.col("IMU", "AccX") ** 2 + log.col("IMU", "AccY") ** 2
            + log.col("IMU", "AccZ") ** 2) / G))
    elif log.mavlink:
        for name in MAV_ACCELS:
            if log.has_cols(name, "xacc", "yacc", "zacc"):
                x, y, z = (log.physical_col(name, f, "mG") for f in ("xacc", "yacc", "zacc"))
                parts.append((log.times(name), np.sqrt(x ** 2 + y ** 2 + z ** 2)))
    if not parts:
        return None
    t = np.concatenate([p[0] for p in parts])
    g = np.concatenate([p[1] for p in parts])
    order = np.argsort(t, kind="stable")
    ok = np.isfinite(t[order])
    return t[order][ok], g[order][ok]


def _impacts(ctx, after, th):
    log = ctx.log
    acc = accelerations(log)
    if acc is None:
        return []
    clips = _clip_times(log)
    if clips is None or not clips.size:
        return []
    t, g = acc
    spike = (g >= th["impact_g"]) & ctx.while_armed(t) & (t >= after)
    out = []
    for a, b in runs(t, spike):
        near = clips[(clips >= a - 0.5) & (clips <= b + 0.5)]
        if near.size:
            peak = float(np.nanmax(g[(t >= a) & (t <= b)]))
            out.append((a, b, "impact", "impact: %.1f g with the accelerometers clipping"
                        % peak, {"impact_g": r(peak)}))
    return out


def _no_limit(ctx, t):
    """Mask of the times in a mode without an angle limit."""
    log = ctx.log
    mask = np.zeros(t.shape, bool)
    field, numbers = log.first_col("MODE", "ModeNum", "Mode")
    if numbers is None:
        return mask
    for m in mode_spans(list(log.times("MODE")), [int(n) for n in numbers], None, log.end):
        if m.number in NO_ANGLE_LIMIT_MODES:
            mask |= (t >= m.start) & (t <= m.end)
    return mask


def _tilts(ctx, after, until, th):
    log = ctx.log
    att = attitude(log)
    if att is None:
        return []
    t, roll, pitch = att
    tilt = np.maximum(np.abs(roll), np.abs(pitch))
    out = []
    if ctx.vehicle == "copter":
        limit = (log.params.get("ANGLE_MAX") or ANGLE_MAX_DEFAULT_DEG * 100) / 100.0
        # In flight, before any impact: what the vehicle does after one is no control.
        beyond = (ctx.in_flight(t) & (t < until) & (tilt > limit + th["angle_margin_deg"])
                  & ~_no_limit(ctx, t))
        for a, b in runs(t, beyond):
            if b - a >= th["angle_s"]:
                peak = float(np.nanmax(tilt[(t >= a) & (t <= b)]))
                out.append((a, b, "lost control", "tilted %.0f deg, beyond the %.0f deg angle limit"
                            % (peak, limit), {"peak_tilt_deg": r(peak, 1), "angle_max_deg": limit}))
    rest = (t >= after) & ~ctx.in_flight(t) & (tilt >= th["rest_tilt_deg"])
    for a, b in runs(t, rest):
        inside = (t >= a) & (t <= b)
        if b - a >= th["rest_s"] and np.ptp(roll[inside]) <= 5 and np.ptp(pitch[inside]) <= 5:
            at = float(np.median(tilt[inside]))
            out.append((a, b, "at rest tilted", "at rest tilted %.0f deg" % at,
                        {"rest_tilt_deg": r(at, 1)}))
    return out


def _fall(ctx, th):
    rel = relative_altitude(ctx.log)
    if rel is None:
        return []
    t, alt = rel
    ok = np.isfinite(t) & np.isfinite(alt)
    t, alt = t[ok], alt[ok]
    if t.size < 3 or t[-1] - t[0] < 1.0 or not ctx.while_armed(t[-1:])[0]:
        return []
    sink = (np.interp(t - 1.0, t, alt) - alt) / 1.0
    sink[t - 1.0 < t[0]] = 0.0
    if alt[-1] <= ctx.th["flying.alt_m"] or sink[-1] < th["fall_mps"]:
        return []
    falling = runs(t, sink >= th["fall_mps"])[-1]
    # The fall began a second before the sink rate over one second reached the limit.
    start = max(falling[0] - 1.0, float(t[0]))
    return [(start, float(t[-1]), "falling", "the log ends falling at %.1f m/s, %.1f m above home"
             % (sink[-1], alt[-1]), {"fall_mps": r(sink[-1], 1), "end_alt_m": r(alt[-1], 1)})]


def _firmware(ctx):
    log = ctx.log
    out = []
    if log.has_cols("ERR", "Subsys", "ECode"):
        for a, s, c in zip(log.times("ERR"), log.col("ERR", "Subsys"), log.col("ERR", "ECode")):
            if int(s) == 12 and int(c) in (1, 2):
                what = "crash" if int(c) == 1 else "loss of control"
                out.append((float(a), float(a), "crash check",
                            "the firmware's crash check: %s" % what, {}))
    if log.has_cols("EV", "Id"):
        for a, i in zip(log.times("EV"), log.col("EV", "Id")):
            if int(i) == PARACHUTE_RELEASED and np.isfinite(a):
                out.append((float(a), float(a), "parachute", "parachute released", {}))
    return out


def crash(ctx):
    th = {k: ctx.th["crash." + k] for k in ("impact_g", "angle_margin_deg", "angle_s",
                                            "rest_tilt_deg", "rest_s", "fall_mps")}
    if ctx.vehicle not in (None, "copter", "plane"):
        return [not_checked(ID, "crash signs are judged for aircraft (this is a %s)"
                            % ctx.vehicle, th)]
    log = ctx.log
    if attitude(log) is None and accelerations(log) is None and relative_altitude(log) is None:
        return [not_checked(ID, "no attitude, accelerometer or altitude data", th)]
    gone = no_flight(ctx, ID, th)
    if gone:
        return [gone]
    after = ctx.flying[0][0]
    impacts = _impacts(ctx, after, th)
    until = impacts[0][0] if impacts else np.inf
    signs = impacts + _tilts(ctx, after, until, th) + _fall(ctx, th) + _firmware(ctx)
    signs = [s for s in signs if np.isfinite(s[0])]
    if not signs:
        return [finding(ID, "ok", "No sign of a crash", [], {"signs": 0}, th)]
    signs.sort(key=lambda s: s[0])
    impact = next((s for s in signs if s[2] == "impact"), None)
    when = impact[0] if impact else signs[0][0]
    ev = {"crashed_at": r(when, 3), "signs": [s[2] for s in signs]}
    for s in signs:
        for k, v in s[4].items():
            ev.setdefault(k, v)
    # The firmware's own records are on the timeline as logged events already.
    ev["events"] = [{"time": r(s[0], 3), "kind": s[2], "text": s[3]} for s in signs
                    if s[2] not in FIRMWARE_SIGNS]
    # An impact the vehicle flew on from is named as such, not as a crash.
    flew_on = (impact is not None and len(signs) == 1
               and bool(ctx.in_flight(np.array([impact[1] + 2.0]))[0]))
    title = ("Impact in flight at %.1f s (flew on): %s" if flew_on else "Crashed at %.1f s: %s") % (
        when, "; ".join(
        s[3] + ("" if s is impact or s[0] == when else " (%.1f s)" % s[0]) for s in signs))
    return [finding(ID, "fail", title, [(s[0], s[1]) for s in signs], ev, th)]


JUDGES = (crash,)
