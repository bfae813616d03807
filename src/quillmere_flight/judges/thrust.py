"""A multicopter short of thrust, judged from its outputs as the firmware
judges it, and a vehicle with no thrust to spare.

- thrust loss: Copter's own thrust-loss check (crash_check.cpp,
  thrust_loss_check), applied to the logged outputs: in flight, the
  throttle output at THRUST_LOSS_THROTTLE (90 %) or more, the desired lean
  within THRUST_LOSS_ANGLE_DEG (15 deg), the attitude still controlled (its
  error under CRASH_CHECK_ANGLE_DEG, 30 deg) and the vehicle sinking, all
  for motors.thrust_loss_s (the firmware's 1 s) or longer. It fails; the
  motor the firmware would name is the one with the highest output then.
- underpowered: in flight, the throttle output at 90 % or more while the
  vehicle, leaning no more than the same 15 deg (ATT Roll/Pitch, ATTITUDE),
  climbs slower than motors.underpowered_climb_mps, for
  motors.underpowered_s or longer: full power holds it up and no more. (At
  full throttle leaning far, the thrust goes into speed: a dash, not a
  vehicle short of power.) It warns.

The throttle is CTUN ThO (ThrOut of older firmware) or VFR_HUD throttle;
the lean and its error come from ATT (DesRoll/DesPitch), on a telemetry
log from ATTITUDE against NAV_CONTROLLER_OUTPUT's nav_roll/nav_pitch outside
the manual modes (where those hold no target, and thrust loss is not
judged); the climb from the altitude above home over one second
(flight.relative_altitude)."""

from __future__ import annotations

from .. import motor_layout
from ..flight import relative_altitude
from .attitude import in_manual
from .crash import attitude as attitude_of
from ..model import Finding
from .common import finding, no_flight, not_checked, np, r, runs, throttle

TYPES = ("CTUN", "VFR_HUD", "ATT", "RCOU", "GLOBAL_POSITION_INT", "ATTITUDE",
         "NAV_CONTROLLER_OUTPUT")
# Copter's thrust-loss check (crash_check.cpp).
THRUST_LOSS_THROTTLE = 0.9
THRUST_LOSS_ANGLE_DEG = 15.0
CRASH_CHECK_ANGLE_DEG = 30.0
CLIMB_WINDOW_S = 1.0


def _climb(log, t):
    """Climb rate (m/s) at the times t, over the second before each, or None."""
    rel = relative_altitude(log)
    if rel is None:
        return None
    at, alt = rel
    ok = np.isfinite(at) & np.isfinite(alt)
    at, alt = at[ok], alt[ok]
    if at.size < 2:
        return None
    climb = (np.interp(t, at, alt) - np.interp(t - CLIMB_WINDOW_S, at, alt)) / CLIMB_WINDOW_S
    return np.where((t - CLIMB_WINDOW_S >= at[0]) & (t <= at[-1]), climb, np.nan)


def _attitude(ctx, t):
    """(desired lean, attitude error) in degrees at the times t (NaN where
    no target holds), or None."""
    log = ctx.log
    if log.has_cols("ATT", "DesRoll", "DesPitch", "Roll", "Pitch"):
        at = log.times("ATT")
        ok = np.isfinite(at)
        at = at[ok]
        dr, dp = log.col("ATT", "DesRoll")[ok], log.col("ATT", "DesPitch")[ok]
        roll, pitch = log.col("ATT", "Roll")[ok], log.col("ATT", "Pitch")[ok]
    elif (log.has_cols("ATTITUDE", "roll", "pitch")
          and log.has_cols("NAV_CONTROLLER_OUTPUT", "nav_roll", "nav_pitch")):
        at, nt = log.times("ATTITUDE"), log.times("NAV_CONTROLLER_OUTPUT")
        ok, nok = np.isfinite(at), np.isfinite(nt)
        if not nok.any():
            return None
        at = at[ok]
        dr = np.interp(at, nt[nok], log.col("NAV_CONTROLLER_OUTPUT", "nav_roll")[nok])
        dp = np.interp(at, nt[nok], log.col("NAV_CONTROLLER_OUTPUT", "nav_pitch")[nok])
        # in a manual mode the navigation controller holds no target
        manual = in_manual(ctx, at)
        dr, dp = np.where(manual, np.nan, dr), np.where(manual, np.nan, dp)
        roll = np.degrees(log.col("ATTITUDE", "roll")[ok])
        pitch = np.degrees(log.col("ATTITUDE", "pitch")[ok])
    else:
        return None
    if not at.size:
        return None
    lean = np.sqrt(dr ** 2 + dp ** 2)
    error = np.sqrt((roll - dr) ** 2 + (pitch - dp) ** 2)
    return np.interp(t, at, lean), np.interp(t, at, error)


def _lean(log, t):
    """The vehicle's lean in degrees (the larger of roll and pitch) at the times t, or None."""
    att = attitude_of(log)
    if att is None:
        return None
    at, roll, pitch = att
    ok = np.isfinite(at) & np.isfinite(roll) & np.isfinite(pitch)
    if ok.sum() < 1:
        return None
    return np.interp(t, at[ok], np.hypot(roll[ok], pitch[ok]))


def _held(t, mask, least_s):
    step = float(np.median(np.diff(t))) if t.size > 1 else 0.0
    return [(a, b + step) for a, b in runs(t, mask) if b + step - a >= least_s]


def _inputs(ctx, id, th):
    """(times, throttle 0..1, climb m/s, label) in flight, or a finding why not."""
    if ctx.vehicle not in (None, "copter"):
        return not_checked(id, "judged for multicopters (this is a %s)" % ctx.vehicle, th)
    got = throttle(ctx)
    if got is None:
        return not_checked(id, "no throttle output (CTUN, VFR_HUD)", th)
    t, thr, label = got
    climb = _climb(ctx.log, t)
    if climb is None:
        return not_checked(id, "no altitude to judge the climb by", th)
    gone = no_flight(ctx, id, th)
    if gone:
        return gone
    return t, thr, climb, label


def _highest_motor(ctx, a, b):
    """(motor channel, its mean output us) of the motor (motor_layout's,
    no other output) with the highest RCOU output over a span."""
    log = ctx.log
    if not log.has("RCOU"):
        return None
    t = log.times("RCOU")
    inside = (t >= a) & (t <= b)
    chans = {c: log.col("RCOU", "C%d" % c) for c in range(1, 17)}
    chans = {c: v for c, v in chans.items() if v is not None}
    best = None
    for m in motor_layout.motors(log.params, sorted(chans), ctx.frame):
        v = chans[m.channel]
        if not inside.any():
            continue
        mean = float(np.nanmean(v[inside]))
        if best is None or mean > best[1]:
            best = (m.channel, mean)
    return best


def thrust_loss(ctx):
    id = "motors.thrust_loss"
    th = {"throttle": THRUST_LOSS_THROTTLE, "lean_deg": THRUST_LOSS_ANGLE_DEG,
          "error_deg": CRASH_CHECK_ANGLE_DEG, "for_s": ctx.th["motors.thrust_loss_s"]}
    got = _inputs(ctx, id, th)
    if isinstance(got, Finding):
        return [got]
    t, thr, climb, label = got
    att = _attitude(ctx, t)
    if att is None:
        return [not_checked(id, "no ATT with desired angles" if not ctx.log.mavlink else
                            "no ATTITUDE with NAV_CONTROLLER_OUTPUT", th)]
    lean, error = att
    if not np.isfinite(lean[ctx.in_flight(t)]).any():
        return [not_checked(id, "flown only in modes without an attitude target to judge by", th)]
    rule = (ctx.in_flight(t) & (np.nan_to_num(thr) >= th["throttle"])
            & (np.nan_to_num(lean, nan=np.inf) <= th["lean_deg"])
            & (np.nan_to_num(error, nan=np.inf) < th["error_deg"])
            & (np.nan_to_num(climb, nan=1.0) < 0.0))
    spans = _held(t, rule, th["for_s"])
    if not spans:
        return [finding(id, "ok", "No thrust loss: never sinking at full throttle", [],
                        {"throttle": label}, th)]
    a, b = spans[0]
    sel = rule & (t >= a) & (t < b)
    ev = {"throttle": label, "onset": r(a, 3), "held_s": r(b - a, 2),
          "sink_mps": r(-float(np.nanmin(climb[sel])), 2),
          "throttle_min": r(float(np.nanmin(thr[sel])), 3), "spans": len(spans)}
    motor = _highest_motor(ctx, a, b)
    who = ""
    if motor is not None:
        ev.update(channel=motor[0], channel_us=r(motor[1], 1))
        who = "; channel %d highest at %.0f us" % motor
    title = ("Thrust loss at %.1f s: sinking at %.1f m/s with the throttle at %.0f %% or more "
             "for %.1f s, attitude held%s" % (a, ev["sink_mps"], ev["throttle_min"] * 100,
                                               b - a, who))
    ev["events"] = [{"time": r(a, 3), "kind": "thrust loss",
                     "text": "sinking at full throttle, attitude held (thrust loss)"}]
    return [finding(id, "fail", title, spans, ev, th)]


def underpowered(ctx):
    id = "motors.underpowered"
    th = {"throttle": THRUST_LOSS_THROTTLE, "climb_mps": ctx.th["motors.underpowered_climb_mps"],
          "for_s": ctx.th["motors.underpowered_s"]}
    got = _inputs(ctx, id, th)
    if isinstance(got, Finding):
        return [got]
    t, thr, climb, label = got
    lean = _lean(ctx.log, t)
    if lean is None:
        return [not_checked(id, "no attitude (ATT, ATTITUDE) to tell a climb from a dash", th)]
    th["lean_deg"] = THRUST_LOSS_ANGLE_DEG
    fly = ctx.in_flight(t)
    full = fly & (np.nan_to_num(thr) >= th["throttle"]) & (lean <= th["lean_deg"])
    spans = _held(t, full & (np.nan_to_num(climb, nan=0.0) < th["climb_mps"]), th["for_s"])
    ev = {"throttle": label,
          "throttle_max": r(float(np.nanmax(thr[fly])), 3) if fly.any() else None}
    if not spans:
        return [finding(id, "ok", "Thrust to spare: never held at full throttle without "
                        "climbing", [], ev, th)]
    held = sum(b - a for a, b in spans)
    ev.update(held_s=r(held, 2), onset=r(spans[0][0], 3))
    title = ("Underpowered: the throttle at %.0f %% or more without climbing %g m/s for "
             "%.1f s (from %.1f s)" % (th["throttle"] * 100, th["climb_mps"], held, spans[0][0]))
    return [finding(id, "warn", title, spans, ev, th)]


JUDGES = (thrust_loss, underpowered)
