"""Attitude control (ATT Roll/Pitch/Yaw against DesRoll/DesPitch/DesYaw,
yaw wrapped, yaw only on copters and subs; MAVLink ATTITUDE against
NAV_CONTROLLER_OUTPUT nav_roll/nav_pitch outside the manual modes, where
they hold no target), while flying; a yaw error counts only beyond the
controller's 10 deg clamp. An error above
attitude.warn_deg for longer than attitude.warn_s warns; above
attitude.fail_deg for that long, or above warn for attitude.fail_s, fails.
A crash (ERR 12) fails."""

from __future__ import annotations

from .common import err_rows, finding, no_flight, not_checked, np, r, runs

TYPES = ("ATT", "ATTITUDE", "NAV_CONTROLLER_OUTPUT", "ERR")


# Modes in which the pilot's sticks set the angles: NAV_CONTROLLER_OUTPUT's
# nav_roll/nav_pitch are the navigation controller's and read 0 there, no
# target to judge against.
MANUAL_MODES = {"STABILIZE", "ACRO", "MANUAL", "TRAINING", "DRIFT", "SPORT", "FLIP",
                "ALT_HOLD"}
# The copter's attitude controller keeps its yaw target at most this far
# ahead of the vehicle (a fast yaw pins the error there): only an error
# beyond it, with a degree of slack, is yaw lost.
YAW_CLAMP_DEG = 10.0
YAW_SLACK_DEG = 1.0


def in_manual(ctx, t):
    mask = np.zeros(t.shape, dtype=bool)
    for m in ctx.modes:
        if m.name in MANUAL_MODES:
            mask |= (t >= m.start) & (t < m.end)
    return mask


def _errors(ctx):
    """(times, error in degrees) where the log has a target to judge by."""
    log = ctx.log
    if log.has("ATT") and all(log.col("ATT", f) is not None
                              for f in ("Roll", "DesRoll", "Pitch", "DesPitch")):
        t = log.times("ATT")
        err = np.maximum(np.abs(log.col("ATT", "Roll") - log.col("ATT", "DesRoll")),
                         np.abs(log.col("ATT", "Pitch") - log.col("ATT", "DesPitch")))
        if (ctx.vehicle in ("copter", "sub") and log.col("ATT", "DesYaw") is not None
                and log.col("ATT", "Yaw") is not None):
            dy = np.abs((log.col("ATT", "Yaw") - log.col("ATT", "DesYaw") + 180.0) % 360.0 - 180.0)
            lost = dy > YAW_CLAMP_DEG + YAW_SLACK_DEG
            err = np.maximum(err, np.where(lost, dy, 0.0))
        return t, err
    if log.has("ATTITUDE") and log.has("NAV_CONTROLLER_OUTPUT"):
        t = log.times("ATTITUDE")
        nt = log.times("NAV_CONTROLLER_OUTPUT")
        ok = np.isfinite(nt)
        if ok.sum() < 2:
            return None
        des_r = np.interp(t, nt[ok], log.col("NAV_CONTROLLER_OUTPUT", "nav_roll")[ok])
        des_p = np.interp(t, nt[ok], log.col("NAV_CONTROLLER_OUTPUT", "nav_pitch")[ok])
        roll = np.degrees(log.col("ATTITUDE", "roll"))
        pitch = np.degrees(log.col("ATTITUDE", "pitch"))
        err = np.maximum(np.abs(roll - des_r), np.abs(pitch - des_p))
        return t, np.where(in_manual(ctx, t), np.nan, err)
    return None


def attitude(ctx):
    th = {k: ctx.th["attitude." + k] for k in ("warn_deg", "fail_deg", "warn_s", "fail_s")}
    crash = err_rows(ctx, {12})
    if crash:
        return [finding("attitude", "fail", "Crash detected (ERR 12)", [(a, a) for a, _, _ in crash],
                        {"crash": len(crash)}, th)]
    got = _errors(ctx)
    if got is None:
        return [not_checked("attitude", "no ATT with desired angles" if not ctx.log.mavlink
                            else "no ATTITUDE with NAV_CONTROLLER_OUTPUT", th)]
    gone = no_flight(ctx, "attitude", th)
    if gone:
        return [gone]
    t, err = got
    if ctx.log.mavlink and not np.isfinite(err[ctx.in_flight(t)]).any():
        return [not_checked("attitude", "flown only in modes where NAV_CONTROLLER_OUTPUT holds "
                            "no attitude target (%s)" % ", ".join(sorted(MANUAL_MODES)), th)]
    fly = ctx.in_flight(t) & np.isfinite(err)
    peak = float(err[fly].max()) if fly.any() else 0.0
    warn_runs = [s for s in runs(t, fly & (err > th["warn_deg"])) if s[1] - s[0] > th["warn_s"]]
    high_runs = [s for s in runs(t, fly & (err > th["fail_deg"])) if s[1] - s[0] > th["warn_s"]]
    fail_runs = high_runs + [s for s in warn_runs if s[1] - s[0] >= th["fail_s"]]
    longest = max((b - a for a, b in warn_runs), default=0.0)
    ev = {"peak_deg": r(peak), "longest_s": r(longest)}
    if fail_runs:
        return [finding("attitude", "fail", "Attitude error above %g deg for %.1f s (peak %.1f deg)"
                        % (th["fail_deg"] if high_runs else th["warn_deg"],
                           max(b - a for a, b in fail_runs), peak), sorted(set(fail_runs)), ev, th)]
    if warn_runs:
        return [finding("attitude", "warn", "Attitude error above %g deg for %.1f s (peak %.1f deg)"
                        % (th["warn_deg"], longest, peak), warn_runs, ev, th)]
    return [finding("attitude", "ok", "Attitude follows its target (peak error %.1f deg)" % peak,
                    [], ev, th)]


JUDGES = (attitude,)
