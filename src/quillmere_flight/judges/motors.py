"""Motors of a multicopter (RCOU C1..; MAVLink SERVO_OUTPUT_RAW servoN_raw),
while flying, by motor number (vehicle.motor_channels: SERVOn_FUNCTION
33-40 and 82-85, else channel n for the frame's motors; a log stating
neither: channels 1-4, or as many of 1-8 as carry output). Saturation: a motor at its maximum (MOT_PWM_MAX
where set, else the highest output seen) for more than 5 % of the flight
warns; thrust loss (ERR 25) fails. Balance: a motor whose mean output above
the minimum (MOT_PWM_MIN, else 1000 us) differs from the others' mean by more
than 15 % warns."""

from __future__ import annotations

from ..vehicle import motor_channels
from .common import err_rows, finding, merge_close, no_flight, not_checked, np, r, runs

TYPES = ("RCOU", "SERVO_OUTPUT_RAW", "ERR")


def _outputs(ctx):
    """(times, {motor number: output}, {motor number: channel}) of the
    motors, or a reason string. Motor numbers come from vehicle.motor_channels (SERVOn_FUNCTION,
    else channel n as motor n for the frame's motors); a log that states
    neither its functions nor its frame counts the channels of 1-8 that
    carried output in flight (at least three), else channels 1-4."""
    log = ctx.log
    if ctx.vehicle not in (None, "copter"):
        return "motor checks are for multicopters (this is a %s)" % ctx.vehicle
    if log.has("RCOU"):
        name, pattern = "RCOU", "C%d"
    elif log.has("SERVO_OUTPUT_RAW"):
        name, pattern = "SERVO_OUTPUT_RAW", "servo%d_raw"
    else:
        return "no RCOU packets" if not log.mavlink else "no SERVO_OUTPUT_RAW messages"
    t = log.times(name)
    chans = {}
    for i in range(1, 17):
        v = log.col(name, pattern % i)
        if v is not None:
            chans[i] = v
    fly = ctx.in_flight(t)
    stated = ctx.frame is not None or any(
        log.params.get("SERVO%d_FUNCTION" % i) is not None for i in chans)
    if stated:
        motors = motor_channels(log.params, chans, ctx.frame)
    else:
        spun = [i for i in range(1, 9) if i in chans and fly.any()
                and np.nanmean(chans[i][fly]) > 1050]
        motors = {i: i for i in (spun if len(spun) >= 3 else [i for i in range(1, 5) if i in chans])}
    motors = {m: c for m, c in motors.items() if c in chans}
    if len(motors) < 2:
        return "fewer than two motor channels found in %s" % name
    low = log.params.get("MOT_PWM_MIN") or 1000.0
    if fly.any() and max(float(np.nanmax(chans[c][fly])) for c in motors.values()) <= low + 100:
        return "the motors did not spin up in flight (outputs at most %g us + 100)" % low
    return t, {m: chans[c] for m, c in sorted(motors.items())}, dict(sorted(motors.items()))


def saturation(ctx):
    p = ctx.log.params
    th = {"warn_fraction": ctx.th["motors.saturation_warn"]}
    out = _outputs(ctx)
    if isinstance(out, str):
        return [not_checked("motors.saturation", out, th)]
    gone = no_flight(ctx, "motors.saturation", th)
    if gone:
        return [gone]
    t, motors, channel_of = out
    fly = ctx.in_flight(t)
    top = p.get("MOT_PWM_MAX") or max(float(np.nanmax(v[fly])) for v in motors.values())
    th["max_us"] = top
    at_max = np.zeros(t.shape, dtype=bool)
    which = []
    for i, v in motors.items():
        m = fly & (v >= top)
        if m.any():
            which.append(i)
        at_max |= m
    fraction = float(at_max.sum() / max(fly.sum(), 1))
    ev = {"fraction": r(fraction, 3), "motors_at_max": which,
          "channels": [channel_of[m] for m in sorted(motors)], "motors": sorted(motors)}
    thrust = err_rows(ctx, {25})
    if thrust:
        return [finding("motors.saturation", "fail", "Thrust loss logged (ERR 25)",
                        [(a, a) for a, _, _ in thrust], ev, th)]
    if fraction <= th["warn_fraction"]:
        return [finding("motors.saturation", "ok",
                        "Motors at their maximum %.1f %% of the flight" % (fraction * 100), [], ev, th)]
    return [finding("motors.saturation", "warn",
                    "Motors at their maximum (%g us) %.0f %% of the flight (motor %s)"
                    % (top, fraction * 100, ", ".join(map(str, which))),
                    merge_close(runs(t, at_max)), ev, th)]


def balance(ctx):
    p = ctx.log.params
    low = p.get("MOT_PWM_MIN") or 1000.0
    th = {"warn": ctx.th["motors.imbalance_warn"], "min_us": low}
    out = _outputs(ctx)
    if isinstance(out, str):
        return [not_checked("motors.balance", out, th)]
    gone = no_flight(ctx, "motors.balance", th)
    if gone:
        return [gone]
    t, motors, channel_of = out
    fly = ctx.in_flight(t)
    means = {i: float(np.nanmean(v[fly])) - low for i, v in motors.items()}
    worst, worst_i = 0.0, None
    for i, m in means.items():
        others = np.mean([x for j, x in means.items() if j != i])
        if others <= 0:
            continue
        d = abs(m - others) / others
        if d > worst:
            worst, worst_i = d, i
    ev = {"means_us": {i: r(m + low, 1) for i, m in means.items()}, "worst_motor": worst_i,
          "difference": r(worst, 3)}
    if worst <= th["warn"]:
        return [finding("motors.balance", "ok", "Motors balanced (within %.0f %%)" % (worst * 100),
                        [], ev, th)]
    return [finding("motors.balance", "warn", "Motor %d differs %.0f %% from the others' mean"
                    % (worst_i, worst * 100), list(ctx.flying), ev, th)]


JUDGES = (saturation, balance)
