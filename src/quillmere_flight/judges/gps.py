"""GPS (GPS NSats, HDop, Status; MAVLink GPS_RAW_INT): few satellites or a
high HDop while flying warn, losing the 3D fix while flying fails.

Glitches are judged against the estimator, not the GPS alone: a glitch is a
GPS position the EKF would not take, while armed with a fix: its
horizontal position innovation test ratio (XKF4/NKF4 SP, MAVLink
EKF_STATUS_REPORT pos_horiz_variance) at 1 or more (the measurement beyond
its gate, EK3_POS_I_GATE), or its position innovation (XKF3/NKF3 IPN, IPE)
beyond the glitch radius (EK3_GLITCH_RAD / EK2_GLITCH_RAD, 25 m by
default), for gps.glitch_s or longer; or the firmware's own record (ERR
subsystem 11). A glitch warns."""

from __future__ import annotations

from .common import (err_rows, err_source, finding, merge_close, no_flight, not_armed,
                     not_checked, np, r, runs)

TYPES = ("GPS", "GPS_RAW_INT", "ERR", "XKF3", "NKF3", "XKF4", "NKF4", "EKF_STATUS_REPORT")
GLITCH_RADIUS_M = 25.0  # EK2_GLITCH_RAD, EK3_GLITCH_RAD default
GATE = 1.0  # a test ratio of 1: the innovation at its gate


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


def _first_core(log, name):
    """Row mask of a type's first EKF core (C), all rows without C."""
    core = log.col(name, "C")
    n = log.rows(name).size
    return np.ones(n, bool) if core is None else core == np.nanmin(core)


def _rejected(ctx):
    """(times, rejected mask, peak test ratio, peak innovation m, what was
    read) of the estimator's GPS position checks, or None."""
    log = ctx.log
    radius = (log.params.get("EK3_GLITCH_RAD") or log.params.get("EK2_GLITCH_RAD")
              or GLITCH_RADIUS_M)
    parts, read = [], []
    for name in ("XKF4", "NKF4"):
        if log.has(name) and log.col(name, "SP") is not None:
            keep = _first_core(log, name)
            parts.append((log.times(name)[keep], log.col(name, "SP")[keep] >= GATE,
                          log.col(name, "SP")[keep], None))
            read.append(name + ".SP")
            break
    for name in ("XKF3", "NKF3"):
        if log.has_cols(name, "IPN", "IPE"):
            keep = _first_core(log, name)
            inn = np.hypot(log.col(name, "IPN")[keep], log.col(name, "IPE")[keep])
            parts.append((log.times(name)[keep], inn >= radius, None, inn))
            read.append(name + ".IPN/IPE")
            break
    if not parts and log.has("EKF_STATUS_REPORT"):
        ratio = log.col("EKF_STATUS_REPORT", "pos_horiz_variance")
        if ratio is not None:
            parts.append((log.times("EKF_STATUS_REPORT"), ratio >= GATE, ratio, None))
            read.append("EKF_STATUS_REPORT.pos_horiz_variance")
    if not parts:
        return None
    return parts, read, radius


def glitches(ctx):
    th = {"gate": GATE, "for_s": ctx.th["gps.glitch_s"]}
    found = _rejected(ctx)
    logged = [] if err_source(ctx) else err_rows(ctx, {11})
    if found is None and err_source(ctx):
        return [not_checked("gps.glitch", "no EKF innovations (XKF3/XKF4, NKF3/NKF4, "
                            "EKF_STATUS_REPORT) and no ERR packets", th)]
    gone = not_armed(ctx, "gps.glitch", th)
    if gone:
        return [gone]
    g = ctx.gps
    spans, ev = [], {"glitches": 0}
    if found is not None:
        parts, read, radius = found
        th["radius_m"] = radius
        ev["read"] = read
        for t, bad, ratio, inn in parts:
            ok = np.isfinite(t)
            armed = ctx.while_armed(t) & ok
            if g.present and g.t.size:
                # a GPS glitch needs a GPS fix to glitch
                fixed = np.interp(t, g.t, g.fix3d.astype(float), left=0.0, right=0.0) > 0.5
                armed &= fixed
            if ratio is not None and armed.any():
                ev["peak_ratio"] = max(ev.get("peak_ratio", 0.0), r(np.nanmax(ratio[armed]), 2))
            if inn is not None and armed.any():
                ev["peak_innovation_m"] = r(np.nanmax(inn[armed]), 2)
            step = float(np.median(np.diff(t[ok]))) if ok.sum() > 1 else 0.0
            spans += [(a, b + step) for a, b in runs(t, armed & bad)
                      if b + step - a >= th["for_s"]]
    spans = merge_close(spans)
    ev["glitches"] = len(spans)
    if logged:
        ev["logged"] = [r(t, 3) for t, _, _ in logged]
    if not spans and not logged:
        if found is None:
            title = "No GPS glitch logged (ERR 11); this log has no EKF innovations"
        elif "peak_ratio" in ev:
            title = ("No GPS glitch: the EKF took every GPS position (peak test ratio %s)"
                     % ev["peak_ratio"])
        else:
            title = "No GPS glitch: the EKF took every GPS position"
        return [finding("gps.glitch", "ok", title, [], ev, th)]
    times = spans + [(t, t) for t, _, _ in logged]
    times.sort()
    if spans:
        title = ("GPS glitch at %.1f s: the EKF rejected the GPS position %d time(s)"
                 % (spans[0][0], len(spans)))
        if "peak_innovation_m" in ev:
            title += " (innovation up to %.1f m)" % ev["peak_innovation_m"]
    else:
        title = "GPS glitch logged %d time(s) (ERR 11)" % len(logged)
    ev["events"] = [{"time": r(a, 3), "kind": "GPS glitch",
                     "text": "the EKF rejected the GPS position"} for a, _ in spans]
    return [finding("gps.glitch", "warn", title, times, ev, th)]


def _n(x):
    return "?" if x is None else "%d" % x


JUDGES = (quality, fix, glitches)
