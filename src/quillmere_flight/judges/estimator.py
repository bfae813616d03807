"""The estimator: variances (XKF4/NKF4 SV, SP, SH, SM, SVT; MAVLink
EKF_STATUS_REPORT) while armed: one above ekf.warn warns; the EKF
failsafe's own rule (failsafe_mask, over FS_EKF_THRESH for a second)
fails. Lane switches (the primary core index PI changing) and
EKF errors (ERR subsystems 16 EKF check, 17 EKF/inertial-nav failsafe,
24 EKF primary), judged while armed."""

from __future__ import annotations

from ..thresholds import DEFAULT_THRESHOLDS
from .common import (err_rows, err_source, finding, merge_close, not_armed,
                     not_checked, np, r, runs)

TYPES = ("XKF4", "NKF4", "EKF_STATUS_REPORT", "ERR")
DF_FIELDS = ("SV", "SP", "SH", "SM", "SVT")
MAV_FIELDS = {"velocity_variance": "SV", "pos_horiz_variance": "SP",
              "pos_vert_variance": "SH", "compass_variance": "SM",
              "terrain_alt_variance": "SVT"}
EKF_ERR = {16: "EKF check", 17: "EKF/inertial-nav failsafe", 24: "EKF primary changed"}


def _source(log):
    for name in ("XKF4", "NKF4", "EKF_STATUS_REPORT"):
        if log.has(name):
            return name
    return None


# The EKF failsafe's own rule (Copter ekf_check): over FS_EKF_THRESH, two of
# the compass, velocity and position variances (velocity at twice the
# threshold counting as two), held for EKF_CHECK_ITERATIONS_MAX (10) checks
# at 10 Hz: one second.
FAILSAFE_S = 1.0


def failsafe_mask(sv, sp, sm, thresh):
    """Per sample, whether the EKF failsafe's variance rule holds."""
    nan0 = lambda v: np.zeros(np.shape(sv)) if v is None else np.nan_to_num(v)  # noqa: E731
    sv, sp, sm = nan0(sv), nan0(sp), nan0(sm)
    count = (sm >= thresh).astype(int)
    count += np.where(sv >= 2.0 * thresh, 2, (sv >= thresh).astype(int))
    return ((sp >= thresh) & (count >= 1)) | (count >= 2)


def variance(ctx):
    log = ctx.log
    # The log's own FS_EKF_THRESH, unless the caller set ekf.fail.
    param = log.params.get("FS_EKF_THRESH")
    if ctx.th["ekf.fail"] != DEFAULT_THRESHOLDS["ekf.fail"]:
        param = None
    thresh = float(param) if param else ctx.th["ekf.fail"]
    th = {"warn": ctx.th["ekf.warn"], "fail": thresh, "failsafe_s": FAILSAFE_S,
          "fail_from": "FS_EKF_THRESH" if param else "default FS_EKF_THRESH"}
    name = _source(log)
    if name is None:
        return [not_checked("ekf.variance", "no XKF4, NKF4 or EKF_STATUS_REPORT packets", th)]
    gone = not_armed(ctx, "ekf.variance", th)
    if gone:
        return [gone]
    t = log.times(name)
    armed = ctx.while_armed(t)
    fields = ({f: f for f in DF_FIELDS} if name != "EKF_STATUS_REPORT" else MAV_FIELDS)
    peak, which, above = 0.0, None, np.zeros(t.shape, dtype=bool)
    by_label = {}
    for field, label in fields.items():
        v = log.col(name, field)
        if v is None:
            continue
        v = np.where(armed, v, np.nan)
        by_label[label] = v
        if np.isfinite(v).any() and np.nanmax(v) > peak:
            peak, which = float(np.nanmax(v)), label
        above |= np.nan_to_num(v) > th["warn"]
    rule = armed & failsafe_mask(by_label.get("SV"), by_label.get("SP"), by_label.get("SM"),
                                 thresh)
    failing = [s for s in runs(t, rule) if s[1] - s[0] >= FAILSAFE_S]
    ev = {"peak": r(peak, 3), "variance": which, "type": name}
    if failing:
        title = ("Estimator failsafe variances: two of velocity, position and compass above "
                 "%g for %.1f s" % (thresh, max(b - a for a, b in failing)))
        return [finding("ekf.variance", "fail", title, merge_close(failing), ev, th)]
    if peak > th["warn"]:
        title = "Estimator variance above %g (%s peak %.2f)" % (th["warn"], which, peak)
        return [finding("ekf.variance", "warn", title, merge_close(runs(t, above)), ev, th)]
    return [finding("ekf.variance", "ok", "Estimator variances fine (peak %.2f, %s)"
                    % (peak, which), [], ev, th)]


def lanes(ctx):
    log = ctx.log
    name = "XKF4" if log.has("XKF4") else ("NKF4" if log.has("NKF4") else None)
    if name is None or log.col(name, "PI") is None:
        return [not_checked("ekf.lane", "no primary core index (XKF4/NKF4 PI)"
                            if name else "no XKF4 or NKF4 packets")]
    gone = not_armed(ctx, "ekf.lane")
    if gone:
        return [gone]
    t, pi = log.times(name), log.col(name, "PI")
    changed = np.flatnonzero(np.diff(pi) != 0) + 1
    changed = [i for i in changed if ctx.while_armed(t[i:i + 1])[0]]
    if not changed:
        return [finding("ekf.lane", "ok", "No estimator lane switch while armed", [],
                        {"switches": 0}, {})]
    times = [(float(t[i]), float(t[i])) for i in changed]
    return [finding("ekf.lane", "warn", "Estimator lane switched %d time(s) while armed"
                    % len(changed), times, {"switches": len(changed)}, {"warn": 1})]


def errors(ctx):
    why = err_source(ctx)
    if why:
        return [not_checked("ekf.errors", why)]
    rows = err_rows(ctx, EKF_ERR)
    if not rows:
        return [finding("ekf.errors", "ok", "No estimator errors logged", [], {"errors": 0}, {})]
    severity = "fail" if any(s in (16, 17) for _, s, _ in rows) else "warn"
    names = sorted({EKF_ERR[s] for _, s, _ in rows})
    return [finding("ekf.errors", severity, "Estimator errors: %s" % ", ".join(names),
                    [(t, t) for t, _, _ in rows],
                    {"errors": [{"time": r(t, 3), "subsystem": s, "code": c} for t, s, c in rows]},
                    {"subsystems": sorted(EKF_ERR)})]


JUDGES = (variance, lanes, errors)
