"""The estimator (EKF2) in a PX4 log: its innovation test ratios in flight
(estimator_status pos/vel/hgt/mag/tas/hagl_test_ratio; above 1 the filter
rejects that sensor's measurements) and its filter fault flags
(filter_fault_flags: a numerical fault of the filter itself). Each
estimator instance is judged apart. An estimator that never ran (every
ratio and its solution status zero for the whole log) is not checked."""

from __future__ import annotations

from ...flight import intersect
from ...judges.common import finding, no_flight, not_checked, r
from .spans import held, longest

TOPICS = ("estimator_status",)
RATIOS = ("pos_test_ratio", "vel_test_ratio", "hgt_test_ratio", "mag_test_ratio",
          "tas_test_ratio", "hagl_test_ratio")
REJECTED = 1.0


def _ran(log, i) -> bool:
    np = log.np
    for f in RATIOS + ("solution_status_flags",):
        v = log.col("estimator_status", f, i)
        if v is not None and np.nanmax(np.abs(np.nan_to_num(v))) > 0:
            return True
    return False


def estimator(ctx):
    log = ctx.log
    th = {"ratio": REJECTED, "warn_s": ctx.th["px4.ratio_warn_s"], "fail_s": ctx.th["px4.ratio_fail_s"]}
    faults_th = {"filter_fault_flags": 0}
    if not log.has("estimator_status"):
        return [not_checked("ekf.innovations", "the log has no estimator_status", th),
                not_checked("ekf.errors", "the log has no estimator_status", faults_th)]
    gone = no_flight(ctx, "ekf.innovations", th)
    if gone:
        return [gone, no_flight(ctx, "ekf.errors", faults_th)]
    running = [i for i in log.instances("estimator_status") if _ran(log, i)]
    if not running:
        why = "the estimator never ran (its test ratios and solution status are zero throughout)"
        return [not_checked("ekf.innovations", why, th), not_checked("ekf.errors", why, faults_th)]
    return _ratios(ctx, running, th) + _faults(ctx, running, faults_th)


def _ratios(ctx, running, th):
    log = ctx.log
    worst = None  # (severity rank, -start, ...)
    maxima = {}
    for i in running:
        t = log.times("estimator_status", i)
        flying = ctx.in_flight(t)
        for f in RATIOS:
            v = log.col("estimator_status", f, i)
            if v is None or not flying.any() or not log.np.isfinite(v[flying]).any():
                continue
            maxima["%d.%s" % (i, f)] = r(log.np.nanmax(v[flying]), 3)
            spans = intersect(held(t, v > REJECTED, log.end, th["warn_s"]), ctx.flying)
            if not spans:
                continue
            severity = "fail" if longest(spans) >= th["fail_s"] else "warn"
            key = (severity == "fail", -spans[0][0])
            if worst is None or key > worst[0]:
                worst = (key, severity, i, f, spans)
    ev = {"max_ratios": maxima}
    if worst is None:
        return [finding("ekf.innovations", "ok", "Estimator test ratios below 1 in flight", [],
                        ev, th)]
    _, severity, i, f, spans = worst
    a = spans[0][0]
    ev["events"] = [{"time": r(a, 3), "kind": "error",
                     "text": "estimator %d rejects %s" % (i, f.replace("_test_ratio", ""))}]
    title = ("Estimator %d rejected its %s measurements in flight from %.1f s for %.1f s "
             "(estimator_status.%s above 1)" % (i, f.replace("_test_ratio", ""), a, longest(spans), f))
    return [finding("ekf.innovations", severity, title, spans, ev, th)]


def _faults(ctx, running, th):
    log = ctx.log
    for i in running:
        flags = log.col("estimator_status", "filter_fault_flags", i)
        if flags is None:
            continue
        t = log.times("estimator_status", i)
        bad = ctx.while_armed(t) & (flags != 0)
        if bad.any():
            a = float(t[bad][0])
            bits = int(log.np.bitwise_or.reduce(flags[bad].astype(log.np.int64)))
            ev = {"instance": i, "filter_fault_flags": bits,
                  "events": [{"time": r(a, 3), "kind": "failure",
                              "text": "estimator %d filter fault 0x%x" % (i, bits)}]}
            return [finding("ekf.errors", "fail", "Estimator %d reported filter faults 0x%x "
                                                  "while armed from %.1f s" % (i, bits, a),
                            [(a, float(t[bad][-1]))], ev, th)]
    if all(log.col("estimator_status", "filter_fault_flags", i) is None for i in running):
        return [not_checked("ekf.errors", "estimator_status has no filter_fault_flags", th)]
    return [finding("ekf.errors", "ok", "No estimator filter fault while armed", [], {}, th)]


JUDGES = (estimator,)
