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


JUDGES = (dropped, gaps)
