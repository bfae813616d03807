"""Brownout: an onboard log that stops while the vehicle is armed and in
the air (its last flying span runs to the log's end and the last altitude
above home is above flying.alt_m). The board lost power, or its logging
stopped, in flight; or the file was cut. The log cannot tell those apart,
so this warns; a crash seen before the end (the crash finding) fails on its
own. A telemetry log is not judged: its link can end while the vehicle
flies on."""

from __future__ import annotations

from ..flight import relative_altitude
from .common import finding, no_flight, not_checked, np, r

TYPES = ("CTUN", "GLOBAL_POSITION_INT")
ID = "brownout"
# Samples are held until the next: a flying span "reaches the end" within this.
END_SLACK_S = 0.5


def brownout(ctx):
    th = {"alt_m": ctx.th["flying.alt_m"]}
    log = ctx.log
    if log.mavlink:
        return [not_checked(ID, "a telemetry log can end with its link while the vehicle "
                                "flies on", th)]
    if ctx.vehicle not in (None, "copter", "plane"):
        return [not_checked(ID, "judged for aircraft (this is a %s)" % ctx.vehicle, th)]
    gone = no_flight(ctx, ID, th)
    if gone:
        return [gone]
    rel = relative_altitude(log)
    end = log.end
    last_flying = ctx.flying[-1][1]
    armed_at_end = bool(ctx.armed) and ctx.armed[-1][1] >= end - END_SLACK_S
    alt = None
    if rel is not None:
        t, a = rel
        ok = np.isfinite(t) & np.isfinite(a)
        if ok.any():
            alt = float(a[ok][-1])
    if not (armed_at_end and last_flying >= end - END_SLACK_S and alt is not None
            and alt > th["alt_m"]):
        return [finding(ID, "ok", "The log ends on the ground or disarmed", [],
                        {"end_alt_m": None if alt is None else r(alt, 1)}, th)]
    title = ("Log ends armed in the air at %.1f s, %.1f m above home: power or logging "
             "lost in flight, or the file was cut" % (end, alt))
    ev = {"end_alt_m": r(alt, 1), "log_end": r(end, 3),
          "events": [{"time": r(end, 3), "kind": "log ends", "text":
                      "log ends armed in the air, %.1f m above home" % alt}]}
    return [finding(ID, "warn", title, [(end, end)], ev, th)]


JUDGES = (brownout,)
