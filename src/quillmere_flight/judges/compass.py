"""Every compass (MAG per instance I, or MAG, MAG2, MAG3 of older logs;
MAVLink RAW_IMU and SCALED_IMU2/3 mag, mGauss): field strength outside the Earth's range for a second or more while
armed warns; the field's change with throttle while armed, as a percentage
of the field at the lowest throttle, judges interference.

Interference: the field strength is fitted against the throttle output
(CTUN/VFR_HUD; the battery current where no throttle is logged) by least
squares; the change it predicts over the throttle range flown, in percent of
the field at that range's low end."""

from __future__ import annotations

from .common import (Runs, finding, instances, level, merge_close, not_armed, not_checked, np,
                     r, runs, throttle)

# Compass instance of each type (0 is the first compass); a MAG with an
# instance field I holds them all.
DATAFLASH = {"MAG": 0, "MAG2": 1, "MAG3": 2}
MAV = {"RAW_IMU": 0, "SCALED_IMU2": 1, "SCALED_IMU3": 2}
TYPES = tuple(DATAFLASH) + tuple(MAV) + ("CTUN", "VFR_HUD", "BAT", "CURR")


def _fields(ctx):
    """[(instance, times, field strength)] per compass."""
    log = ctx.log
    out = []
    if any(log.has(name) for name in DATAFLASH):
        for name, first in DATAFLASH.items():
            if not log.has(name):
                continue
            t = log.times(name)
            x, y, z = (log.col(name, f) for f in ("MagX", "MagY", "MagZ"))
            if x is None or y is None or z is None:
                continue
            for inst, rows in instances(ctx, name, "I"):
                out.append(((inst or 0) + first, t[rows],
                            np.sqrt(x[rows] ** 2 + y[rows] ** 2 + z[rows] ** 2)))
    else:
        for name, inst in MAV.items():
            if log.has(name) and log.col(name, "xmag") is not None:
                x, y, z = (log.physical_col(name, f, "mgauss") * 1000.0
                           for f in ("xmag", "ymag", "zmag"))
                f = np.sqrt(x ** 2 + y ** 2 + z ** 2)
                if np.nanmax(f) > 0:  # an autopilot without that compass sends zeros
                    out.append((inst, log.times(name), f))
    return sorted(out, key=lambda m: m[0])


def _missing(ctx):
    return "no MAG packets" if not ctx.log.mavlink else "no RAW_IMU/SCALED_IMU magnetometer"


class FieldReduction:
    """The field check as a reduction: each compass's samples, batch by
    batch in time order, kept as its lowest and highest field while armed
    and its runs outside the range (common.Runs)."""

    def __init__(self, ctx, th):
        self.ctx, self.th = ctx, th
        self.compasses = {}  # instance -> [lowest, highest, Runs]

    def add(self, inst: int, t, f) -> None:
        low, high, outside = self.compasses.setdefault(
            inst, [np.inf, -np.inf, Runs(self.th["for_s"])])
        armed = self.ctx.while_armed(t) & np.isfinite(f)
        if armed.any():
            low, high = min(low, float(np.min(f[armed]))), max(high, float(np.max(f[armed])))
            self.compasses[inst][:2] = [low, high]
        outside.add(t, armed & ((f < self.th["min"]) | (f > self.th["max"])))

    def finding(self):
        th = self.th
        spans, ev, outside = [], {"compasses": []}, []
        for inst in sorted(self.compasses):
            low, high, runs_out = self.compasses[inst]
            mine = runs_out.finish()
            if not np.isfinite(low):  # never armed while this compass spoke
                continue
            ev["compasses"].append(inst + 1)
            ev["min_%d" % inst], ev["max_%d" % inst] = r(low, 1), r(high, 1)
            if mine:
                outside.append(inst + 1)
                spans += mine
        if not spans:
            return finding("compass.field", "ok", "Compass field within %g-%g mGauss while "
                           "armed (compass %s)" % (th["min"], th["max"],
                                                   _listed(ev["compasses"])), [], ev, th)
        ev["outside"] = outside
        return finding("compass.field", "warn", "Compass %s field outside %g-%g mGauss while "
                       "armed" % (_listed(outside), th["min"], th["max"]),
                       merge_close(spans), ev, th)


def field_thresholds(ctx):
    return {"min": ctx.th["compass.field_min"], "max": ctx.th["compass.field_max"], "for_s": 1.0}


def field(ctx):
    th = field_thresholds(ctx)
    mags = _fields(ctx)
    if not mags:
        return [not_checked("compass.field", _missing(ctx), th)]
    gone = not_armed(ctx, "compass.field", th)
    if gone:
        return [gone]
    reduction = FieldReduction(ctx, th)
    for inst, t, f in mags:
        reduction.add(inst, t, f)
    return [reduction.finding()]


def _listed(numbers):
    return ", ".join(str(n) for n in numbers) or "none"


def _load(ctx):
    thr = throttle(ctx)
    if thr is not None:
        return thr
    log = ctx.log
    for name in ("BAT", "CURR"):
        if log.has(name) and log.col(name, "Curr") is not None:
            # old CURR layouts store hundredths of an amp as integers
            scale = 100.0 if log.stored_as_integer(name, "Curr") else 1.0
            return log.times(name), log.col(name, "Curr") / scale, name + ".Curr"
    return None


def interference(ctx):
    th = {"warn": ctx.th["compass.interference_warn"], "fail": ctx.th["compass.interference_fail"]}
    mags = _fields(ctx)
    if not mags:
        return [not_checked("compass.interference", _missing(ctx), th)]
    gone = not_armed(ctx, "compass.interference", th)
    if gone:
        return [gone]
    load = _load(ctx)
    if load is None:
        return [not_checked("compass.interference", "no throttle (CTUN, VFR_HUD) or current", th)]
    lt, lv, label = load
    ok = np.isfinite(lt) & np.isfinite(lv)
    lt, lv = lt[ok], lv[ok]
    worst, ev, spans = 0.0, {"load": label}, []
    for inst, t, f in mags:
        armed = ctx.while_armed(t) & np.isfinite(f)
        if armed.sum() < 10 or lt.size < 2:
            continue
        x = np.interp(t[armed], lt, lv)
        lo, hi = np.percentile(x, 2), np.percentile(x, 98)
        if hi - lo <= 1e-6:
            continue
        slope, icept = np.polyfit(x, f[armed], 1)
        base = slope * lo + icept
        if base <= 0:
            continue
        pct = abs(slope * (hi - lo)) / base * 100.0
        ev["percent_%d" % inst] = r(pct, 1)
        if pct > worst:
            worst = pct
            spans = runs(t[armed], x > lo + 0.5 * (hi - lo))
    if len(ev) == 1:
        return [not_checked("compass.interference", "the load (%s) hardly changed while armed"
                            % label, th)]
    severity = level(worst, th["warn"], th["fail"])
    if severity == "ok":
        title = "Compass interference %.0f %% of the field (under %g %%)" % (worst, th["warn"])
        spans = []
    else:
        title = "Compass field changes %.0f %% with %s (above %g %%)" % (worst, label, th[severity])
    return [finding("compass.interference", severity, title, merge_close(spans, 2.0), ev, th)]


JUDGES = (field, interference)
