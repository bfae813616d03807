"""Logging health: messages the logger dropped (DSF Dp, a count since boot)
warn; a high-rate type (5 Hz or more on average, at least 20 packets) silent
for longer than logging.gap_s while armed warns."""

from __future__ import annotations

from ..flight import intersect
from .common import finding, merge_close, not_armed, not_checked, np, r

TYPES = ("DSF",)
# Judged among the types the other checks read anyway.
GAP_TYPES = ("ATT", "VIBE", "RCOU", "CTUN", "MAG", "XKF4", "NKF4", "POWR",
             "ATTITUDE", "VIBRATION", "RAW_IMU", "SERVO_OUTPUT_RAW", "VFR_HUD")


def dropped(ctx):
    log = ctx.log
    if log.mavlink:
        return [not_checked("logging.dropped", "DSF packets exist only in DataFlash logs")]
    if not log.has("DSF") or log.col("DSF", "Dp") is None:
        return [not_checked("logging.dropped", "no DSF packets")]
    t, dp = log.times("DSF"), log.col("DSF", "Dp")
    total = int(np.nanmax(dp)) if dp.size else 0
    if total <= 0:
        return [finding("logging.dropped", "ok", "No log messages dropped", [], {"dropped": 0},
                        {"warn": 1})]
    grew = np.flatnonzero(np.diff(np.concatenate(([0.0], dp))) > 0)
    spans = merge_close([(float(t[i]), float(t[i])) for i in grew], 5.0)
    return [finding("logging.dropped", "warn", "%d log messages dropped" % total, spans,
                    {"dropped": total}, {"warn": 1})]


def gaps(ctx):
    log = ctx.log
    th = {"gap_s": ctx.th["logging.gap_s"]}
    found, looked = [], []
    for name in GAP_TYPES:
        if not log.has(name):
            continue
        t = log.times(name)
        t = np.sort(t[np.isfinite(t)])
        if t.size < 20:
            continue
        span = t[-1] - t[0]
        if span <= 0 or t.size / span < 5.0:
            continue
        looked.append(name)
        d = np.diff(t)
        for i in np.flatnonzero(d > th["gap_s"]):
            # only the part of a gap while armed counts: the logger may pause
            # while disarmed (LOG_DISARMED) and starts late at boot
            for a, b in intersect([(float(t[i]), float(t[i + 1]))], ctx.armed):
                if b - a > th["gap_s"]:
                    found.append((name, a, b))
    if not looked:
        return [not_checked("logging.gaps", "no high-rate types to judge gaps by", th)]
    gone = not_armed(ctx, "logging.gaps", th)
    if gone:
        return [gone]
    if not found:
        return [finding("logging.gaps", "ok", "No logging gaps over %g s (%s)"
                        % (th["gap_s"], ", ".join(looked)), [], {"types": looked}, th)]
    longest = max(b - a for _, a, b in found)
    return [finding("logging.gaps", "warn", "%d logging gap(s), longest %.1f s"
                    % (len(found), longest), merge_close([(a, b) for _, a, b in found], 0.0),
                    {"types": looked, "gaps": [{"type": n, "from": r(a, 3), "to": r(b, 3)}
                                               for n, a, b in found]}, th)]


def reboots(ctx):
    """The vehicle's boots in a telemetry log: one judged (the rest named);
    a boot that ended while armed is a reboot in flight or on the line, a
    failure. A DataFlash log holds one boot (the logger starts a new file)."""
    log = ctx.log
    th = {"boots": 1}
    if log.mavlink and log.sender is None:
        return [not_checked("logging.reboot", "no HEARTBEAT of a vehicle to tell its boots", th)]
    if not log.mavlink and not log.end > log.start:
        return [not_checked("logging.reboot", "no timed packets", th)]
    if len(log.boots) <= 1:
        # one boot: what matters, a reboot while armed, needs an arming
        gone = not_armed(ctx, "logging.reboot", th)
        if gone:
            return [gone]
        return [finding("logging.reboot", "ok", "One boot of the vehicle in this log", [],
                        {"boots": max(len(log.boots), 1)}, th)]
    boots = [dict(b, start=r(b["start"], 3), end=r(b["end"], 3)) for b in log.boots]
    ev = {"boots": len(boots), "judged": log.boot,
          "segments": [{k: b[k] for k in ("boot", "start", "end", "armed_at_end")}
                       for b in boots]}
    # A boot followed by another that ended armed: the vehicle restarted armed.
    armed = [b for b in boots[:-1] if b["armed_at_end"]]
    if armed:
        b = armed[0]
        title = ("The vehicle rebooted while armed: boot %d ended armed at %.1f s of its clock"
                 % (b["boot"], b["end"]))
        times = [(b["end"], b["end"])] if b["boot"] == log.boot else []
        return [finding("logging.reboot", "fail", title, times, ev, th)]
    return [finding("logging.reboot", "ok", "%d boots of the vehicle in this log, each disarmed "
                    "at its end; boot %d judged (its clock)" % (len(boots), log.boot),
                    [], ev, th)]


JUDGES = (dropped, gaps, reboots)
