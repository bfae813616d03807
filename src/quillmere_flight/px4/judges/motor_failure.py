"""Motor failure in a PX4 log: one motor output pinned at its maximum while
the others are well below it in flight (the controller asking all it can of
a motor that gives no thrust), or one dropped to its minimum while the
others keep the vehicle up (a dead output), or one ESC reporting no rpm
while the others spin.

Outputs come from actuator_motors (0..1) where the log has it, else from
the actuator_outputs instance whose outputs move in flight; an output that
does not move in flight (0 for the whole log, a servo held, an unused
channel) carries no motor and is left out. Where none moves, the check
says "not checked", never a failure. An output's range is 0..1 for
actuator_motors, PWM_MAIN_MIN..PWM_MAIN_MAX (PWM_MIN/PWM_MAX) for PWM
values, 0..8191 for UAVCAN ESC commands, else the lowest and highest the
output reached in flight. Judged for multicopters only (not a plane's or a
VTOL's outputs, which hold servos and motors that stop by design)."""

from __future__ import annotations

from ...flight import intersect
from ...judges.common import finding, no_flight, not_checked, r
from .spans import held

TOPICS = ("actuator_motors", "actuator_outputs", "esc_status")
ID = "motors.failure"
PINNED = 0.97      # of the range: at the maximum
OTHERS_BELOW = 0.8  # the others' mean below this fraction while one is pinned
DROPPED = 0.03     # of the range: at the minimum
OTHERS_UP = 0.3    # while the others' mean is above this
MOVES = 1e-3       # of the range: an output that moves less carries no motor
UAVCAN_MAX = 8191.0
MAX_MOTORS = 12


def _outputs(log, ctx):
    """(label, times, {motor number: values}, low, high) of the motor outputs
    that move in flight, or (None, why)."""
    np = log.np
    candidates = []
    if log.has("actuator_motors"):
        candidates.append(("actuator_motors", 0, "control[%d]", 0.0, 1.0))
    for i in log.instances("actuator_outputs"):
        candidates.append(("actuator_outputs", i, "output[%d]", None, None))
    best = None
    for topic, inst, pattern, low, high in candidates:
        t = log.times(topic, inst)
        flying = ctx.in_flight(t)
        if flying.sum() < 2:
            continue
        moving = {}
        for k in range(MAX_MOTORS):
            v = log.col(topic, pattern % k, inst)
            if v is None:
                break
            seen = v[flying & np.isfinite(v)]
            if seen.size >= 2 and seen.max() - seen.min() > MOVES * max(abs(seen.max()), 1.0):
                moving[k + 1] = v
        if len(moving) >= 3 and (best is None or len(moving) > len(best[2])):
            best = ("%s[%d]" % (topic, inst) if topic == "actuator_outputs" else topic, t, moving, low, high)
        if best is not None and topic == "actuator_motors":
            break
    if best is None:
        return None, ("no motor output moves in flight (outputs 0 or constant for the whole "
                      "log carry no data)")
    label, t, moving, low, high = best
    if high is None:
        flying = ctx.in_flight(t)
        seen = np.concatenate([v[flying] for v in moving.values()])
        top = float(np.nanmax(seen))
        if 800.0 <= float(np.nanmin(seen)) and top <= 2200.0:
            low = log.param("PWM_MAIN_MIN", "PWM_MIN") or 1000.0
            high = log.param("PWM_MAIN_MAX", "PWM_MAX") or 2000.0
        elif (log.param("UAVCAN_ENABLE") or 0) >= 3 and top <= UAVCAN_MAX:
            low, high = 0.0, UAVCAN_MAX
        else:
            low, high = float(np.nanmin(seen)), top
    return (label, t, moving, float(low), float(high)), None


def motor_failure(ctx):
    log = ctx.log
    th = {"failure_s": ctx.th["motors.failure_s"], "zero_s": ctx.th["motors.zero_s"]}
    if ctx.vehicle != "copter" or ctx.frame == "VTOL":
        # A plane's or VTOL's outputs hold servos, which reach their limits by
        # design, and a VTOL's lift motors stop in forward flight.
        what = "a VTOL" if ctx.frame == "VTOL" else "a %s" % (ctx.vehicle or "vehicle of unknown type")
        return [not_checked(ID, "judged for multicopters (this is %s)" % what, th)]
    gone = no_flight(ctx, ID, th)
    if gone:
        return [gone]
    found, why = _outputs(log, ctx)
    if found is None:
        esc = _esc_failure(ctx, th)
        return esc or [not_checked(ID, why, th)]
    np = log.np
    label, t, motors, low, high = found
    span = high - low if high > low else 1.0
    frac = {m: (v - low) / span for m, v in motors.items()}
    results = []
    for m, v in frac.items():
        others = np.nanmean(np.vstack([frac[o] for o in frac if o != m]), axis=0)
        pinned = intersect(held(t, (v >= PINNED) & (others < OTHERS_BELOW), log.end,
                                th["failure_s"]), ctx.flying)
        dropped = intersect(held(t, (v <= DROPPED) & (others > OTHERS_UP), log.end,
                                 th["zero_s"]), ctx.flying)
        for spans, how in ((pinned, "pinned at its maximum while the others were below %d %%"
                            % round(OTHERS_BELOW * 100)),
                           (dropped, "dropped to its minimum while the others held the vehicle up")):
            spans = [s for s in spans if s[1] - s[0] >= min(th["failure_s"], th["zero_s"])]
            if spans:
                results.append((spans[0][0], m, how, spans))
    ev = {"outputs": label, "motors": sorted(motors), "range": [r(low, 3), r(high, 3)]}
    if not results:
        esc = _esc_failure(ctx, th)
        return esc or [finding(ID, "ok", "No motor failed in flight (%d motors on %s)"
                               % (len(motors), label), [], ev, th)]
    first, m, how, spans = min(results)
    ev.update({"motor": m, "events": [{"time": r(first, 3), "kind": "failure",
                                       "text": "motor %d %s" % (m, how)}]})
    title = "Motor %d %s, from %.1f s (%s)" % (m, how, first, label)
    return [finding(ID, "fail", title, spans, ev, th)]


def _esc_failure(ctx, th):
    """A failure finding of an ESC that reported no rpm in flight while the others spun."""
    log = ctx.log
    np = log.np
    if not log.has("esc_status"):
        return []
    t = log.times("esc_status")
    rpm = {}
    for k in range(MAX_MOTORS):
        v = log.col("esc_status", "esc[%d].esc_rpm" % k)
        if v is None:
            break
        rpm[k + 1] = np.abs(v)
    flying = ctx.in_flight(t)
    spinning = {k: v for k, v in rpm.items() if flying.any() and np.nanmax(v[flying]) > 0}
    if len(spinning) < 3:
        return []
    for k, v in spinning.items():
        others = np.nanmin(np.vstack([spinning[o] for o in spinning if o != k]), axis=0)
        spans = intersect(held(t, (v == 0) & (others > 0), log.end, th["zero_s"]), ctx.flying)
        if spans:
            a = spans[0][0]
            return [finding(ID, "fail", "ESC %d reported 0 rpm in flight from %.1f s while the "
                                        "others spun (esc_status)" % (k, a), spans,
                            {"esc": k, "events": [{"time": r(a, 3), "kind": "failure",
                                                   "text": "ESC %d stopped" % k}]}, th)]
    return []


JUDGES = (motor_failure,)
