"""Motors of a multicopter (RCOU C1..; MAVLink SERVO_OUTPUT_RAW servoN_raw),
while flying, by motor number (vehicle.motor_channels: SERVOn_FUNCTION
33-40 and 82-85, else channel n for the frame's motors; a log stating
neither: channels 1-4, or as many of 1-8 as carry output). Saturation: a motor at its maximum (MOT_PWM_MAX
where set, else the highest output seen) for more than 5 % of the flight
warns; thrust loss (ERR 25) fails. Balance: a motor whose mean output above
the minimum (MOT_PWM_MIN, else 1000 us) differs from the others' mean by more
than 15 % warns. Yaw: the share of the motors' output spent on yaw (the
counter-clockwise motors' mean less the clockwise ones', halved, over the
mean output above the minimum), as a centred running mean over
motors.yaw_window_s in flight, away from turns (a yaw rate over
motors.yaw_turn_dps, and the window around it) and from saturated motors;
where it holds beyond motors.yaw_share_warn
the frame is twisted or a motor tilted, and it warns."""

from __future__ import annotations

from ..vehicle import QUAD_YAW, Frame, motor_angle, motor_channels, motor_yaw
from .common import err_rows, finding, merge_close, no_flight, not_checked, np, r, runs

TYPES = ("RCOU", "SERVO_OUTPUT_RAW", "ERR", "ATT", "ATTITUDE")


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


# The frame a log that states none is taken for (motor_layout's quad).
QUAD_X = Frame("quad", "X", 4, "assumed")


def _running_mean(t, v, width):
    """The mean of v over [t - width/2, t + width/2] at each sample."""
    csum = np.concatenate(([0.0], np.cumsum(v)))
    lo = np.searchsorted(t, t - width / 2.0, side="left")
    hi = np.searchsorted(t, t + width / 2.0, side="right")
    return (csum[hi] - csum[lo]) / np.maximum(hi - lo, 1)


def _turning(log, t, limit_dps, margin_s):
    """Mask of the times t within margin_s of a yaw rate above limit_dps
    (ATT Yaw's change; MAVLink ATTITUDE yawspeed)."""
    if log.has("ATT") and log.col("ATT", "Yaw") is not None:
        at, yaw = log.times("ATT"), log.col("ATT", "Yaw")
        ok = np.isfinite(at) & np.isfinite(yaw)
        at, yaw = at[ok], np.unwrap(np.radians(yaw[ok]))
        rate = np.degrees(np.gradient(yaw, at)) if at.size > 1 else np.zeros(at.shape)
    elif log.has("ATTITUDE") and log.col("ATTITUDE", "yawspeed") is not None:
        at, rate = log.times("ATTITUDE"), np.degrees(log.col("ATTITUDE", "yawspeed"))
        ok = np.isfinite(at) & np.isfinite(rate)
        at, rate = at[ok], rate[ok]
    else:
        return np.zeros(t.shape, dtype=bool)
    turns = at[np.abs(rate) > limit_dps]
    if not turns.size:
        return np.zeros(t.shape, dtype=bool)
    turns = np.sort(turns)
    i = np.searchsorted(turns, t)
    before = np.abs(t - turns[np.clip(i - 1, 0, turns.size - 1)])
    after = np.abs(turns[np.clip(i, 0, turns.size - 1)] - t)
    return np.minimum(before, after) <= margin_s


def _spins(ctx, motors):
    """({motor: +1 counter-clockwise, -1 clockwise}, frame name) or a reason.
    A log that states no frame, with motors 1-4, is a quad."""
    if ctx.frame is None:
        if sorted(motors) == [1, 2, 3, 4]:
            return dict(QUAD_YAW), "quad (assumed)"
        return "the frame is not stated"
    spins = {m: motor_yaw(ctx.frame, m) for m in motors}
    if any(v is None for v in spins.values()):
        return "which way each motor spins is not known for a %s frame" % ctx.frame.name
    return spins, ctx.frame.name


def yaw(ctx):
    id = "motors.yaw"
    low = ctx.log.params.get("MOT_PWM_MIN") or 1000.0
    th = {"warn": ctx.th["motors.yaw_share_warn"], "window_s": ctx.th["motors.yaw_window_s"],
          "turn_dps": ctx.th["motors.yaw_turn_dps"], "min_us": low}
    out = _outputs(ctx)
    if isinstance(out, str):
        return [not_checked(id, out, th)]
    t, motors, channel_of = out
    spun = _spins(ctx, motors)
    if isinstance(spun, str):
        return [not_checked(id, spun, th)]
    spins, frame = spun
    if not (1 in spins.values() and -1 in spins.values()):
        return [not_checked(id, "no motors spinning each way among the outputs", th)]
    gone = no_flight(ctx, id, th)
    if gone:
        return [gone]
    fly = ctx.in_flight(t) & np.all([np.isfinite(v) for v in motors.values()], axis=0)
    if fly.sum() < 2:
        return [not_checked(id, "no motor output logged in flight", th)]
    # A saturated motor (at its maximum, or at or below its spin-up level)
    # no longer carries the controller's demand, and yaw is what the
    # firmware gives up first: only unsaturated samples tell the balance.
    top = ctx.log.params.get("MOT_PWM_MAX") or max(float(np.nanmax(v[fly])) for v in motors.values())
    spin = ctx.log.params.get("MOT_SPIN_MIN")
    floor = low + (0.15 if spin is None else spin) * (top - low)
    for v in motors.values():
        fly &= (v < top) & (v > floor)
    if fly.sum() < 2:
        return [not_checked(id, "a motor was saturated throughout the flight", th)]
    # A turn, its start and its stop are yaw the pilot or the autopilot
    # asked for: judged only while the heading holds.
    fly &= ~_turning(ctx.log, t, th["turn_dps"], th["window_s"])
    if fly.sum() < 2:
        return [not_checked(id, "the vehicle turned throughout the flight", th)]
    tf = t[fly]
    out = {m: v[fly] for m, v in motors.items()}
    mean = np.mean(list(out.values()), axis=0) - low
    scale = np.maximum(mean, 1.0)
    yaw_part = np.mean([spins[m] * v for m, v in out.items()], axis=0)
    share = yaw_part / scale
    held = _running_mean(tf, share, th["window_s"])
    # One motor off its share shows in roll and pitch at least as much as in
    # yaw; a twisted frame in yaw alone.
    angles = {m: motor_angle(ctx.frame or QUAD_X, m) for m in out}
    tilt = np.zeros(tf.shape)
    if all(a is not None for a in angles.values()):
        for trig in (np.sin, np.cos):
            f = {m: trig(np.radians(a)) for m, a in angles.items()}
            norm = sum(x * x for x in f.values()) or 1.0
            part = sum(f[m] * (v - low) for m, v in out.items()) / norm
            tilt = np.maximum(tilt, np.abs(_running_mean(tf, part / scale, th["window_s"])))
    overall = float(np.mean(share))
    ev = {"frame": frame, "mean_share": r(overall, 3),
          "peak_share": r(float(held[np.argmax(np.abs(held))]), 3)}
    spans = merge_close(runs(tf, (np.abs(held) > th["warn"]) & (np.abs(held) > tilt)))
    if not spans:
        return [finding(id, "ok", "Yaw takes %.1f %% of the motors' output (under %g %%)"
                        % (abs(overall) * 100, th["warn"] * 100), [], ev, th)]
    way = 1 if ev["peak_share"] > 0 else -1
    ev["motors_high"] = sorted(m for m in motors if spins.get(m) == way)
    title = ("Yaw imbalance from %.1f s: the %s motors (%s) run %.0f %% of the output above "
             "the others to hold the heading: a twisted frame or a tilted motor"
             % (spans[0][0], "counter-clockwise" if way == 1 else "clockwise",
                ", ".join(map(str, ev["motors_high"])), abs(ev["peak_share"]) * 200))
    return [finding(id, "warn", title, spans, ev, th)]


JUDGES = (saturation, balance, yaw)

