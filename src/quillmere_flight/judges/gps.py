"""GPS (GPS NSats, HDop, Status; MAVLink GPS_RAW_INT): few satellites or a
high HDop while flying warn, losing the 3D fix while flying fails; glitches
(ERR subsystem 11) warn."""

from __future__ import annotations

from .common import err_rows, err_source, finding, merge_close, no_flight, not_checked, np, r, runs

TYPES = ("GPS", "GPS_RAW_INT", "ERR")


def quality(ctx):
    th = {"min_sats": ctx.th["gps.min_sats"], "max_hdop": ctx.th["gps.max_hdop"]}
    g = ctx.gps
    if not g.present:
        return [not_checked("gps", "no GPS packets" if not ctx.log.mavlink
                            else "no GPS_RAW_INT messages", th)]
    gone = no_flight(ctx, "gps", th)
    if gone:
        return [gone]
    fly = ctx.in_flight(g.t)
    sats = g.sats if g.sats is not None else np.full(g.t.shape, np.nan)
    hdop = g.hdop if g.hdop is not None else np.full(g.t.shape, np.nan)
    few = fly & (sats < th["min_sats"])
    high = fly & (hdop > th["max_hdop"])
    evidence = {"min_sats": r(np.nanmin(np.where(fly, sats, np.nan))) if fly.any() else None,
                "max_hdop": r(np.nanmax(np.where(fly, hdop, np.nan))) if fly.any() else None}
    if not (few.any() or high.any()):
        return [finding("gps", "ok", "GPS fine in flight (at least %s satellites, HDop at most %s)"
                        % (_n(evidence["min_sats"]), evidence["max_hdop"]), [], evidence, th)]
    parts = []
    if few.any():
        parts.append("%s satellites (fewer than %g)" % (_n(evidence["min_sats"]), th["min_sats"]))
    if high.any():
        parts.append("HDop %s (above %g)" % (evidence["max_hdop"], th["max_hdop"]))
    return [finding("gps", "warn", "GPS weak in flight: " + ", ".join(parts),
                    merge_close(runs(g.t, few | high)), evidence, th)]


def fix(ctx):
    th = {"fix": "3D"}
    g = ctx.gps
    if not g.present or g.status is None:
        return [not_checked("gps.fix", "no GPS fix status", th)]
    gone = no_flight(ctx, "gps.fix", th)
    if gone:
        return [gone]
    lost = ctx.in_flight(g.t) & ~g.fix3d
    if not lost.any():
        return [finding("gps.fix", "ok", "GPS kept a 3D fix in flight", [], {"lost_s": 0.0}, th)]
    spans = merge_close(runs(g.t, lost))
    return [finding("gps.fix", "fail", "GPS lost its 3D fix in flight (%d time(s))" % len(spans),
                    spans, {"lost": len(spans), "worst_status": int(np.min(g.status[lost]))}, th)]


def glitches(ctx):
    why = err_source(ctx)
    if why:
        return [not_checked("gps.glitch", why)]
    rows = err_rows(ctx, {11})
    if not rows:
        return [finding("gps.glitch", "ok", "No GPS glitches logged", [], {"glitches": 0}, {})]
    return [finding("gps.glitch", "warn", "GPS glitch logged %d time(s)" % len(rows),
                    [(t, t) for t, _, _ in rows], {"glitches": len(rows)}, {"subsystem": 11})]


def _n(x):
    return "?" if x is None else "%d" % x


JUDGES = (quality, fix, glitches)
