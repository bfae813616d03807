"""A motor that failed in flight, named as a pilot names it: which motor
(output channel, motor number and, where the frame is known, its position),
when, how, and how its output drifted before.

Judged sample by sample over the outputs (RCOU Cn; MAVLink
SERVO_OUTPUT_RAW servoN_raw) while armed and flying, on the motor channels
only (motor_layout), and held over a sliding window, never as a mean over
the flight:

- pinned: one motor at its maximum (MOT_PWM_MAX where set, else the highest
  output of the flight) while the motor across the frame sits at its
  minimum (MOT_SPIN_MIN above MOT_PWM_MIN, plus 5 % of the range), for
  motors.failure_s or longer. That is how ArduPilot's attitude controller
  answers a motor or propeller that gives no thrust: it asks everything of
  the weak motor and takes thrust off its opposite to stay level. Where the
  frame is unknown, any other motor at its minimum stands for the opposite.
- dropped to zero: one motor's output below half its spin-up level (the
  controller never goes that low in flight) while the others still spin,
  for motors.zero_s or longer.
- thrust loss: the firmware's own thrust-loss check (ERR subsystem 25, with
  the motor its "Potential Thrust Loss (N)" message names).

Drift before it: over the ten seconds before the failure, the span up to it
in which the failing motor's output (above the minimum) stayed
motors.drift_fraction or more above the others' mean, in one-second means.
"""

from __future__ import annotations

import re

from .. import motor_layout
from .common import err_rows, finding, no_flight, not_checked, np, r, runs

TYPES = ("RCOU", "SERVO_OUTPUT_RAW", "ERR", "MSG", "STATUSTEXT")
ID = "motors.failure"
DRIFT_LOOKBACK_S = 10.0
DRIFT_WINDOW_S = 1.0
_THRUST_LOSS_RE = re.compile(r"Potential Thrust Loss \((\d+)\)", re.IGNORECASE)


def _channels(log):
    if log.has("RCOU"):
        name, pattern = "RCOU", "C%d"
    elif log.has("SERVO_OUTPUT_RAW"):
        name, pattern = "SERVO_OUTPUT_RAW", "servo%d_raw"
    else:
        return None, None, {}
    chans = {}
    for i in range(1, 17):
        v = log.col(name, pattern % i)
        if v is not None:
            chans[i] = v
    return name, log.times(name), chans


def _range(ctx, chans, fly):
    """(minimum, maximum, spin-up level) of a motor output, in microseconds."""
    p = ctx.log.params
    # MOT_PWM_MIN/MAX of 0 take the throttle channel's range (RC3_MIN/MAX).
    low = p.get("MOT_PWM_MIN") or p.get("RC3_MIN") or 1000.0
    high = p.get("MOT_PWM_MAX") or p.get("RC3_MAX") or None
    if not high:  # the highest output of the flight stands for the unknown parameter
        high = max(float(np.nanmax(v[fly])) for v in chans.values())
    spin = p.get("MOT_SPIN_MIN")
    spin = 0.15 if spin is None else spin
    return float(low), float(high), float(spin)


def _held(t, mask, least_s):
    """Runs of mask lasting least_s or longer (a sample counts until the next)."""
    step = float(np.median(np.diff(t))) if t.size > 1 else 0.0
    return [(a, b + step) for a, b in runs(t, mask) if b + step - a >= least_s]


def _drift(t, out, others, onset, low, th):
    """(start, fraction above the others' mean) of the drift up to onset, or None."""
    before = (t >= onset - DRIFT_LOOKBACK_S) & (t < onset)
    if before.sum() < 3:
        return None
    tb = t[before]
    ratio = (out[before] - low) / np.maximum(others[before] - low, 1.0) - 1.0
    # one-second means, walking back from the onset while the motor ran high
    start, fractions = None, []
    edge = onset
    while edge - DRIFT_WINDOW_S >= onset - DRIFT_LOOKBACK_S - 1e-9:
        w = (tb >= edge - DRIFT_WINDOW_S) & (tb < edge)
        if not w.any() or float(np.mean(ratio[w])) < th:
            break
        fractions.append(float(np.mean(ratio[w])))
        start = float(tb[w][0])
        edge -= DRIFT_WINDOW_S
    if start is None:
        return None
    return start, float(np.mean(fractions))


def _named(m):
    where = ", %s" % m.position if m.position else ""
    return "motor %d (channel %d%s)" % (m.number, m.channel, where)


def failure(ctx):
    th = {"failure_s": ctx.th["motors.failure_s"], "zero_s": ctx.th["motors.zero_s"],
          "drift_fraction": ctx.th["motors.drift_fraction"]}
    log = ctx.log
    if ctx.vehicle not in (None, "copter"):
        return [not_checked(ID, "motor checks are for multicopters (this is a %s)"
                            % ctx.vehicle, th)]
    name, t, chans = _channels(log)
    if name is None:
        return [not_checked(ID, "no RCOU packets" if not log.mavlink
                            else "no SERVO_OUTPUT_RAW messages", th)]
    gone = no_flight(ctx, ID, th)
    if gone:
        return [gone]
    fly = ctx.in_flight(t) & ctx.while_armed(t)
    layout = [m for m in motor_layout.motors(log.params, sorted(chans), ctx.frame)
              if fly.any() and np.nanmax(chans[m.channel][fly]) > 0]
    if len(layout) < 3:
        return [not_checked(ID, "fewer than three motor channels carry output in %s" % name, th)]
    out = {m.channel: chans[m.channel] for m in layout}
    fly &= np.all([np.isfinite(v) for v in out.values()], axis=0)
    if not fly.any():
        return [not_checked(ID, "no motor output logged while flying", th)]
    low, high, spin = _range(ctx, out, fly)
    span = high - low
    if span <= 0:
        return [not_checked(ID, "the motor outputs did not move in flight", th)]
    at_max = {c: v >= high - 0.02 * span for c, v in out.items()}
    at_min = {c: v <= low + (spin + 0.05) * span for c, v in out.items()}
    zero = {c: v <= low + 0.5 * spin * span for c, v in out.items()}
    frame_name = motor_layout.frame_of(log.params, ctx.frame)[2]
    ev_base = {"frame": frame_name, "channels": [m.channel for m in layout],
               "max_us": r(high, 1), "min_us": r(low, 1)}

    found = []  # (onset, end, motor, how, opposite)
    for m in layout:
        opp = motor_layout.opposite(m, layout)
        if opp is not None:
            partners = [opp]
        else:
            partners = [o for o in layout if o is not m]
        for o in partners:
            for a, b in _held(t, fly & at_max[m.channel] & at_min[o.channel], th["failure_s"]):
                found.append((a, b, m, "pinned", o))
        others = [o for o in layout if o is not m]
        spinning = np.all([~zero[o.channel] for o in others], axis=0)
        for a, b in _held(t, fly & zero[m.channel] & spinning, th["zero_s"]):
            found.append((a, b, m, "zero", None))
    thrust = err_rows(ctx, {25})
    if not found and not thrust:
        return [finding(ID, "ok", "No motor failed in flight (%d motors judged)" % len(layout),
                        [], ev_base, th)]
    if found:
        onset, end, m, how, opp = min(found, key=lambda f: (f[0], f[3] != "pinned"))
    else:
        onset = end = thrust[0][0]
        m, how, opp = _thrust_loss_motor(ctx, layout, onset), "thrust loss", None
    ev = dict(ev_base, onset=r(onset, 3), held_s=r(end - onset, 2), how=how)
    if m is not None:
        ev.update(motor=m.number, channel=m.channel, position=m.position)
    if opp is not None:
        ev.update(opposite_motor=opp.number, opposite_channel=opp.channel)
    if thrust:
        ev["thrust_loss_logged"] = [r(a, 3) for a, _, _ in thrust]
    events = []
    if m is not None:
        others = np.mean([v for c, v in out.items() if c != m.channel], axis=0)
        drift = _drift(t, out[m.channel], others, onset, low, th["drift_fraction"])
        if drift is not None:
            ev.update(drift_from=r(drift[0], 3), drift_percent=r(drift[1] * 100, 1))
            events.append({"time": r(drift[0], 3), "kind": "first sign",
                           "text": "%s runs %.0f %% above the others"
                                   % (_named(m).capitalize(), drift[1] * 100)})
    who = _named(m) if m is not None else "a motor"
    if how == "pinned":
        across = " opposite" if motor_layout.opposite(m, layout) is opp else ""
        how_text = ("pinned at its maximum (%g us) with motor %d%s at its minimum for %.1f s"
                    % (high, opp.number, across, end - onset))
    elif how == "zero":
        how_text = "its output dropped to zero for %.1f s" % (end - onset)
    else:
        how_text = "the firmware's thrust-loss check tripped"
    title = "%s failed at %.1f s: %s" % (who.capitalize(), onset, how_text)
    if "drift_from" in ev:
        title += "; it ran %.0f %% above the others from %.1f s" % (ev["drift_percent"],
                                                                   ev["drift_from"])
    events.append({"time": r(onset, 3), "kind": "failure",
                   "text": "%s failed: %s" % (who.capitalize(), how_text)})
    ev["events"] = events
    return [finding(ID, "fail", title, [(onset, end)], ev, th)]


def _thrust_loss_motor(ctx, layout, near):
    """The motor a "Potential Thrust Loss (N)" message names, closest to ``near``."""
    log = ctx.log
    texts = [("MSG", "Message"), ("STATUSTEXT", "text")]
    best = None
    for name, field in texts:
        for a, x in zip(log.times(name), log.text(name, field)):
            hit = _THRUST_LOSS_RE.search(x) if isinstance(x, str) else None
            if hit and (best is None or abs(a - near) < abs(best[0] - near)):
                best = (a, int(hit.group(1)))
    if best is None:
        return None
    return next((m for m in layout if m.number == best[1]), None)


JUDGES = (failure,)
