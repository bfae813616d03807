"""Vibration (VIBE VibeX/Y/Z, m/s/s; MAVLink VIBRATION) and accelerometer
clipping (Clip0..2 or Clip per IMU; clipping_0..2), judged while flying."""

from __future__ import annotations

from .common import (Runs, finding, instances, level, merge_close, no_flight, not_checked, np,
                     r, runs)

TYPES = ("VIBE", "VIBRATION")
AXES = {"VIBE": ("VibeX", "VibeY", "VibeZ"),
        "VIBRATION": ("vibration_x", "vibration_y", "vibration_z")}
CLIPS = {"VIBE": ("Clip0", "Clip1", "Clip2", "Clip"),
         "VIBRATION": ("clipping_0", "clipping_1", "clipping_2")}


def _source(ctx):
    return "VIBRATION" if ctx.log.mavlink else "VIBE"


def _none(ctx):
    return "no VIBRATION messages" if ctx.log.mavlink else "no VIBE packets"


class VibrationReduction:
    """The vibration check as a reduction over batches in time order: the
    peak in flight and its axis, and the runs above the warning level with
    each run's peak (common.Runs)."""

    def __init__(self, ctx, th, name):
        self.ctx, self.th, self.name = ctx, th, name
        self.peak, self.peak_axis = 0.0, None
        self.above = Runs()

    def add(self, t, columns) -> None:
        """One batch: its times and {field: values} of the type's axes."""
        fly = self.ctx.in_flight(t)
        above = np.zeros(t.shape, dtype=bool)
        highest = np.zeros(t.shape)
        for field in AXES[self.name]:
            v = columns.get(field)
            if v is None:
                continue
            v = np.where(fly, v, np.nan)
            if np.isfinite(v).any() and np.nanmax(v) > self.peak:
                self.peak, self.peak_axis = float(np.nanmax(v)), field[-1].upper()
            above |= np.nan_to_num(v) > self.th["warn"]
            highest = np.maximum(highest, np.nan_to_num(v))
        self.above.add(t, above, highest)

    def finding(self):
        th, peak = self.th, self.peak
        severity = level(peak, th["warn"], th["fail"])
        spans = self.above.finish()
        times = []
        if severity != "ok":
            merged = []  # merge_close's joining, keeping each span's peak
            for span, top in sorted(zip(spans, self.above.peaks)):
                if merged and span[0] - merged[-1][0][1] <= 1.0:
                    (a, b), m = merged[-1]
                    merged[-1] = ((a, max(b, span[1])), max(m, top))
                else:
                    merged.append((span, top))
            # those that reached the finding's severity first, each group in time order
            times = ([s for s, top in merged if top > th[severity]]
                     + [s for s, top in merged if not top > th[severity]])
        evidence = {"peak": r(peak), "axis": self.peak_axis}
        if severity == "ok":
            title = "Vibration fine (peak %.1f m/s/s, below %g)" % (peak, th["warn"])
        else:
            title = "Vibration above %g m/s/s (%s peak %.1f)" % (th[severity], self.peak_axis, peak)
        return finding("vibration", severity, title, times, evidence, th)


def vibration_thresholds(ctx):
    return {"warn": ctx.th["vibration.warn"], "fail": ctx.th["vibration.fail"]}


def vibration(ctx):
    th = vibration_thresholds(ctx)
    name = _source(ctx)
    if not ctx.log.has(name):
        return [not_checked("vibration", _none(ctx), th)]
    gone = no_flight(ctx, "vibration", th)
    if gone:
        return [gone]
    log = ctx.log
    reduction = VibrationReduction(ctx, th, name)
    reduction.add(log.times(name), {f: log.col(name, f) for f in AXES[name]})
    return [reduction.finding()]


def reaching_first(t, values, spans, limit):
    """The spans, those whose values pass ``limit`` (the ones that reached
    the finding's severity) first, each group in time order."""
    def reaches(span):
        inside = (t >= span[0]) & (t <= span[1])
        return bool((values[inside] > limit).any())
    return [s for s in spans if reaches(s)] + [s for s in spans if not reaches(s)]


class ClippingReduction:
    """The clipping check as a reduction over batches in time order: each
    counter's last sample (to carry its growth across a batch's edge), the
    growth in flight and where it grew."""

    def __init__(self, ctx, th):
        self.ctx, self.th = ctx, th
        self.last = {}  # (instance, field) -> (time, value)
        self.growth, self.spans = 0.0, []

    def add(self, inst, t, counters) -> None:
        """One batch of one IMU instance: its times and {field: counter}."""
        for field, v in counters.items():
            if v is None or not t.size:
                continue
            tt, vv = t, v
            before = self.last.get((inst, field))
            if before is not None:
                tt, vv = np.concatenate(([before[0]], t)), np.concatenate(([before[1]], v))
            self.last[(inst, field)] = (t[-1], v[-1])
            dv = np.diff(vv)
            grew = (dv > 0) & self.ctx.in_flight(tt[1:]) & self.ctx.in_flight(tt[:-1])
            self.growth += float(dv[grew].sum())
            self.spans += [(a, b) for a, b in zip(tt[:-1][grew], tt[1:][grew])]

    def finding(self):
        th, growth = self.th, self.growth
        flight_min = sum(b - a for a, b in self.ctx.flying) / 60.0
        rate = growth / flight_min if flight_min > 0 else 0.0
        if growth <= 0:
            return finding("vibration.clipping", "ok", "No accelerometer clipping in flight", [],
                           {"clips": 0}, th)
        severity = "fail" if rate >= th["fail_per_min"] else "warn"
        title = "Accelerometer clipping in flight: %d clips (%.1f per minute)" % (growth, rate)
        return finding("vibration.clipping", severity, title, merge_close(sorted(self.spans), 5.0),
                       {"clips": int(growth), "per_min": r(rate)}, th)


def clipping_thresholds(ctx):
    return {"warn": 0, "fail_per_min": ctx.th["clipping.fail_per_min"]}


def clipping(ctx):
    th = clipping_thresholds(ctx)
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
    reduction = ClippingReduction(ctx, th)
    for inst, rows in instances(ctx, name, "IMU"):
        reduction.add(inst, t[rows], {f: None if log.col(name, f) is None else log.col(name, f)[rows]
                                      for f in fields})
    return [reduction.finding()]


JUDGES = (vibration, clipping)
