"""GPS interference: the receiver's jamming indicator (u-blox, 0..255) in
flight, with its noise level and accuracy (EPH/EPV) as evidence. Judged
only where the estimator uses GPS (EKF2_GPS_CTRL bit 0, or EKF2_AID_MASK
bit 0 in older releases) and the receiver reports a position: a flight
with GPS disabled, without a fix, or with an absurd EPV (a receiver with no
position reports millions of metres) is not checked rather than called
interference."""

from __future__ import annotations

from ...flight import intersect
from ...judges.common import finding, no_flight, not_checked, r
from .spans import held

TOPICS = ("vehicle_gps_position", "sensor_gps")
ID = "gps.interference"
FIX_2D = 2
HOLD_S = 1.0  # a jamming level held this long counts, not a single sample


def gps_unused(log):
    """Why the estimator does not use GPS, or None."""
    ctrl = log.param("EKF2_GPS_CTRL")
    if ctrl is not None:
        return None if int(ctrl) & 1 else "GPS is not used (EKF2_GPS_CTRL = %d)" % int(ctrl)
    mask = log.param("EKF2_AID_MASK")
    if mask is not None and not int(mask) & 1:
        return "GPS is not used (EKF2_AID_MASK = %d, bit 0 clear)" % int(mask)
    return None


def gps_interference(ctx):
    log = ctx.log
    th = {"jamming_warn": ctx.th["px4.jamming_warn"], "jamming_fail": ctx.th["px4.jamming_fail"],
          "epv_absurd_m": ctx.th["px4.epv_absurd_m"]}
    topic = next((n for n in TOPICS if log.has(n)), None)
    if topic is None:
        return [not_checked(ID, "the log has no vehicle_gps_position or sensor_gps", th)]
    unused = gps_unused(log)
    if unused:
        return [not_checked(ID, unused, th)]
    gone = no_flight(ctx, ID, th)
    if gone:
        return [gone]
    np = log.np
    t = log.times(topic)
    flying = ctx.in_flight(t)
    if not flying.any():
        return [not_checked(ID, "no %s sample in flight" % topic, th)]
    fix = log.col(topic, "fix_type")
    if fix is not None and not (fix[flying] >= FIX_2D).any():
        return [not_checked(ID, "the receiver had no fix in flight (%s.fix_type)" % topic, th)]
    epv = log.col(topic, "epv")
    if epv is not None and np.nanmedian(epv[flying]) > th["epv_absurd_m"]:
        return [not_checked(ID, "the receiver reports no usable position in flight (median EPV "
                                "%.0f m)" % float(np.nanmedian(epv[flying])), th)]
    jam = log.col(topic, "jamming_indicator")
    if jam is None:
        return [not_checked(ID, "%s has no jamming_indicator" % topic, th)]
    ev = {"topic": topic, "max_jamming": r(np.nanmax(jam[flying]), 0)}
    for field, key in (("noise_per_ms", "max_noise_per_ms"), ("eph", "max_eph_m"), ("epv", "max_epv_m")):
        v = log.col(topic, field)
        if v is not None and np.isfinite(v[flying]).any():
            ev[key] = r(np.nanmax(v[flying]), 2)
    for severity, limit in (("fail", th["jamming_fail"]), ("warn", th["jamming_warn"])):
        spans = intersect(held(t, jam > limit, log.end, HOLD_S), ctx.flying)
        if spans:
            a = spans[0][0]
            title = ("GPS jamming indicator above %g in flight from %.1f s (at most %g; %s)"
                     % (limit, a, ev["max_jamming"], topic))
            ev["events"] = [{"time": r(a, 3), "kind": "error",
                             "text": "GPS jamming indicator above %g" % limit}]
            return [finding(ID, severity, title, spans, ev, th)]
    return [finding(ID, "ok", "No GPS interference in flight (jamming indicator at most %g)"
                    % ev["max_jamming"], [], ev, th)]


JUDGES = (gps_interference,)
