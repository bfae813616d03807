"""Vibration (VIBE VibeX/Y/Z, m/s/s; MAVLink VIBRATION) and accelerometer
clipping (Clip0..2 or Clip per IMU; clipping_0..2), judged while flying."""

from __future__ import annotations

from .common import (finding, instances, level, merge_close, no_flight, not_checked, np, r,
                     runs)

TYPES = ("VIBE", "VIBRATION")
AXES = {"VIBE": ("VibeX", "VibeY", "VibeZ"),
        "VIBRATION": ("vibration_x", "vibration_y", "vibration_z")}
CLIPS = {"VIBE": ("Clip0", "Clip1", "Clip2", "Clip"),
         "VIBRATION": ("clipping_0", "clipping_1", "clipping_2")}


def _source(ctx):
    return "VIBRATION" if ctx.log.mavlink else "VIBE"


def _none(ctx):
    return "no VIBRATION messages" if ctx.log.mavlink else "no VIBE packets"


def vibration(ctx):
    th = {"warn": ctx.th["vibration.warn"], "fail": ctx.th["vibration.fail"]}
    name = _source(ctx)
    if not ctx.log.has(name):
        return [not_checked("vibration", _none(ctx), th)]
    gone = no_flight(ctx, "vibration", th)
    if gone:
        return [gone]
    log = ctx.log
    t = log.times(name)
    fly = ctx.in_flight(t)
    peak, peak_axis, above = 0.0, None, np.zeros(t.shape, dtype=bool)
    highest = np.zeros(t.shape)
    for field in AXES[name]:
        v = log.col(name, field)
        if v is None:
            continue
        v = np.where(fly, v, np.nan)
        if np.isfinite(v).any() and np.nanmax(v) > peak:
            peak, peak_axis = float(np.nanmax(v)), field[-1].upper()
        above |= np.nan_to_num(v) > th["warn"]
        highest = np.maximum(highest, np.nan_to_num(v))
    severity = level(peak, th["warn"], th["fail"])
    times = reaching_first(t, highest, merge_close(runs(t, above)), th[severity]) \
        if severity != "ok" else []
    evidence = {"peak": r(peak), "axis": peak_axis}
    if severity == "ok":
        title = "Vibration fine (peak %.1f m/s/s, below %g)" % (peak, th["warn"])
    else:
        title = "Vibration above %g m/s/s (%s peak %.1f)" % (
            th[severity], peak_axis, peak)
    return [finding("vibration", severity, title, times, evidence, th)]


def reaching_first(t, values, spans, limit):
    """The spans, those whose values pass ``limit`` (the ones that reached
    the finding's severity) first, each group in time order."""
    def reaches(span):
        inside = (t >= span[0]) & (t <= span[1])
        return bool((values[inside] > limit).any())
    return [s for s in spans if reaches(s)] + [s for s in spans if not reaches(s)]


def clipping(ctx):
    th = {"warn": 0, "fail_per_min": ctx.th["clipping.fail_per_min"]}
    name = _source(ctx)
    log = ctx.log
    fields = [f for f in CLIPS[name] if f in log.fields(name)]
    if not log.has(name) or not fields:
        return [not_checked("vibration.clipping", "no clipping counters (%s)" % name
                            if log.has(name) else _none(ctx), th)]
    gone = no_flight(ctx, "vibration.clipping", th)
    if gone:
        return [gone]
    t = log.times(name)
    growth, spans = 0.0, []
    for inst, rows in instances(ctx, name, "IMU"):
        tt = t[rows]
        for field in fields:
            v = log.col(name, field)[rows]
            dv = np.diff(v)
            grew = (dv > 0) & ctx.in_flight(tt[1:]) & ctx.in_flight(tt[:-1])
            growth += float(dv[grew].sum())
            spans += [(a, b) for a, b in zip(tt[:-1][grew], tt[1:][grew])]
    flight_min = sum(b - a for a, b in ctx.flying) / 60.0
    rate = growth / flight_min if flight_min > 0 else 0.0
    if growth <= 0:
        return [finding("vibration.clipping", "ok", "No accelerometer clipping in flight", [],
                        {"clips": 0}, th)]
    severity = "fail" if rate >= th["fail_per_min"] else "warn"
    title = "Accelerometer clipping in flight: %d clips (%.1f per minute)" % (growth, rate)
    return [finding("vibration.clipping", severity, title, merge_close(spans, 5.0),
                    {"clips": int(growth), "per_min": r(rate)}, th)]


JUDGES = (vibration, clipping)
