"""Attitude control in a PX4 log: vehicle_attitude's roll and pitch (from
its quaternion q) against the latest vehicle_attitude_setpoint (q_d, or
roll_body/pitch_body in older releases) while flying, outside Acro and
Termination (nav_state 10, 13), where no attitude target is held. The rule
is the one ArduPilot logs are judged by: an error above attitude.warn_deg
for attitude.warn_s warns; above attitude.fail_deg for that long, or above
warn for attitude.fail_s, fails."""

from __future__ import annotations

from ...flight import intersect
from ...judges.common import finding, no_flight, not_checked, r
from .spans import held, longest

TOPICS = ("vehicle_attitude", "vehicle_attitude_setpoint")
ID = "attitude"
NO_TARGET_STATES = (10, 13)
STALE_S = 0.5  # a setpoint older than this holds no target


def roll_pitch(w, x, y, z, np):
    """Roll and pitch in degrees of unit quaternions (Hamilton, w first)."""
    roll = np.degrees(np.arctan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y)))
    pitch = np.degrees(np.arcsin(np.clip(2 * (w * y - z * x), -1.0, 1.0)))
    return roll, pitch


def _quaternion(log, topic, name):
    parts = [log.col(topic, "%s[%d]" % (name, i)) for i in range(4)]
    return None if any(p is None for p in parts) else parts


def _errors(log):
    """(times, tilt error in degrees) or (None, why)."""
    np = log.np
    q = _quaternion(log, "vehicle_attitude", "q")
    if q is None or not log.has("vehicle_attitude"):
        return None, "the log has no vehicle_attitude q"
    if not log.has("vehicle_attitude_setpoint"):
        return None, "the log has no vehicle_attitude_setpoint"
    qd = _quaternion(log, "vehicle_attitude_setpoint", "q_d")
    if qd is not None:
        sp_roll, sp_pitch = roll_pitch(*qd, np)
    else:
        sp_roll, sp_pitch = (log.col("vehicle_attitude_setpoint", f) for f in ("roll_body", "pitch_body"))
        if sp_roll is None or sp_pitch is None:
            return None, "vehicle_attitude_setpoint has neither q_d nor roll_body/pitch_body"
        sp_roll, sp_pitch = np.degrees(sp_roll), np.degrees(sp_pitch)
    t = log.times("vehicle_attitude")
    ts = log.times("vehicle_attitude_setpoint")
    at = np.searchsorted(ts, t, side="right") - 1
    fresh = (at >= 0) & (t - ts[np.clip(at, 0, None)] <= STALE_S)
    at = np.clip(at, 0, None)
    roll, pitch = roll_pitch(*q, np)
    err = np.hypot(roll - sp_roll[at], pitch - sp_pitch[at])
    err[~fresh] = np.nan
    return (t, err), None


def attitude(ctx):
    th = {k: ctx.th["attitude." + k] for k in ("warn_deg", "fail_deg", "warn_s", "fail_s")}
    gone = no_flight(ctx, ID, th)
    if gone:
        return [gone]
    log = ctx.log
    np = log.np
    found, why = _errors(log)
    if found is None:
        return [not_checked(ID, why, th)]
    t, err = found
    judged = ctx.in_flight(t) & np.isfinite(err)
    for m in ctx.modes:
        if m.number in NO_TARGET_STATES:
            judged &= ~((t >= m.start) & (t < m.end))
    if not judged.any():
        return [not_checked(ID, "no attitude target held in flight", th)]
    e = np.where(judged, err, 0.0)
    above_fail = intersect(held(t, e > th["fail_deg"], log.end, th["warn_s"]), ctx.flying)
    above_warn = intersect(held(t, e > th["warn_deg"], log.end, th["warn_s"]), ctx.flying)
    ev = {"max_error_deg": r(np.max(e), 1)}
    if above_fail or longest(above_warn) >= th["fail_s"]:
        severity, spans = "fail", above_fail or [s for s in above_warn if s[1] - s[0] >= th["fail_s"]]
    elif above_warn:
        severity, spans = "warn", above_warn
    else:
        return [finding(ID, "ok", "Attitude followed its setpoint in flight (at most %.1f deg off)"
                        % ev["max_error_deg"], [], ev, th)]
    a, b = spans[0]
    ev["events"] = [{"time": r(a, 3), "kind": "first sign" if severity == "warn" else "failure",
                     "text": "attitude off its setpoint by more than %g deg"
                             % (th["fail_deg"] if above_fail else th["warn_deg"])}]
    title = ("Attitude off its setpoint in flight from %.1f s (up to %.1f deg; %d span%s, longest "
             "%.1f s)" % (a, ev["max_error_deg"], len(spans), "" if len(spans) == 1 else "s",
                         longest(spans)))
    return [finding(ID, severity, title, spans, ev, th)]


JUDGES = (attitude,)
