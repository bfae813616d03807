"""Power: the board voltage (POWR Vcc, old CURR Vcc in mV; MAVLink
POWER_STATUS Vcc, read in V) below 4.5 V, above 5.5 V or varying by more than
0.3 V warns; the battery (BAT, old CURR, in true units per layout; MAVLink
SYS_STATUS): its minimum voltage below the low failsafe voltage of the
log's era (BATT_LOW_VOLT, FS_BATT_VOLTAGE, LOW_VOLT) warns, below
BATT_CRT_VOLT fails; sag under load (the resting-voltage estimate VoltR less
the voltage, as a fraction of it) warns; capacity used; a battery failsafe
(ERR 6) fails."""

from __future__ import annotations

from .common import err_rows, finding, instances, merge_close, not_armed, not_checked, np, r, runs

TYPES = ("POWR", "CURR", "BAT", "POWER_STATUS", "SYS_STATUS", "BATTERY_STATUS", "ERR")


def _vcc(ctx):
    log = ctx.log
    if log.has("POWR") and log.col("POWR", "Vcc") is not None:
        return log.times("POWR"), log.col("POWR", "Vcc"), "POWR.Vcc"
    if log.has("CURR") and log.col("CURR", "Vcc") is not None:
        return log.times("CURR"), log.col("CURR", "Vcc") / 1000.0, "CURR.Vcc"
    if log.has("POWER_STATUS") and log.col("POWER_STATUS", "Vcc") is not None:
        return log.times("POWER_STATUS"), log.col("POWER_STATUS", "Vcc"), "POWER_STATUS.Vcc"
    return None


def board(ctx):
    th = {"min": ctx.th["power.vcc_min"], "max": ctx.th["power.vcc_max"],
          "range": ctx.th["power.vcc_range"]}
    vcc = _vcc(ctx)
    if vcc is None:
        return [not_checked("power.board", "no POWR packets" if not ctx.log.mavlink
                            else "no POWER_STATUS messages", th)]
    gone = not_armed(ctx, "power.board", th)
    if gone:
        return [gone]
    t, v, label = vcc
    armed = ctx.while_armed(t) & np.isfinite(v) & (v > 0)
    if not armed.any():
        return [not_checked("power.board", "no board voltage while armed", th)]
    lo, hi = float(v[armed].min()), float(v[armed].max())
    ev = {"min_v": r(lo, 3), "max_v": r(hi, 3), "source": label}
    problems, spans = [], []
    if lo < th["min"]:
        problems.append("down to %.2f V" % lo)
        spans += runs(t, armed & (v < th["min"]))
    if hi > th["max"]:
        problems.append("up to %.2f V" % hi)
        spans += runs(t, armed & (v > th["max"]))
    if hi - lo > th["range"]:
        problems.append("varying by %.2f V" % (hi - lo))
        spans += [(float(t[armed][0]), float(t[armed][-1]))]
    if not problems:
        return [finding("power.board", "ok", "Board voltage steady, %.2f-%.2f V" % (lo, hi),
                        [], ev, th)]
    return [finding("power.board", "warn", "Board voltage " + ", ".join(problems),
                    merge_close(spans), ev, th)]


# Battery failsafe voltages, per firmware era, the first set (non-zero) used:
# BATT_LOW_VOLT (Copter 3.6+, Plane 3.9+, Rover 3.5+), FS_BATT_VOLTAGE
# (Copter 3.3-3.5, Plane before 3.9), LOW_VOLT (Copter 3.2 and older).
LOW_VOLT_PARAMS = ("BATT_LOW_VOLT", "FS_BATT_VOLTAGE", "LOW_VOLT")
CRITICAL_VOLT_PARAMS = ("BATT_CRT_VOLT",)
# Below this the monitor is not connected to a pack (no flight battery is a
# volt): such a log says nothing of its battery.
NO_PACK_V = 1.0


def _mah(log, name: str, values):
    """Used capacity in mAh: the log's unit where it states one (BAT CurrTot
    "Ah" with multiplier 0.001 is stored in mAh), mAh in logs that state none."""
    if values is None:
        return None
    unit, mult = log.field_unit(name, "CurrTot")
    if unit == "Ah":
        return values * (mult if mult is not None else 1.0) * 1000.0
    return values


def _battery(ctx):
    """(times, volts, resting volts or None, amps or None, used mAh or None, label).

    In true units per layout: BAT (Copter 3.5 and later) stores floats in
    volts and amps; CURR of Copter 3.4 too, while CURR of Copter 3.3 and
    older stores integer hundredths of a volt and of an amp."""
    log = ctx.log
    if log.has("BAT") and log.col("BAT", "Volt") is not None:
        rows = next(m for i, m in instances(ctx, "BAT", "Instance", "Inst", "I") if i in (None, 0))
        g = lambda f: None if log.col("BAT", f) is None else log.col("BAT", f)[rows]  # noqa: E731
        return (log.times("BAT")[rows], g("Volt"), g("VoltR"), g("Curr"),
                _mah(log, "BAT", g("CurrTot")), "BAT")
    if log.has("CURR") and log.col("CURR", "Volt") is not None:
        def g(f):
            v = log.col("CURR", f)
            if v is None:
                return None
            return v / 100.0 if log.stored_as_integer("CURR", f) else v
        return (log.times("CURR"), g("Volt"), g("VoltR"), g("Curr"),
                _mah(log, "CURR", log.col("CURR", "CurrTot")), "CURR")
    if log.has("SYS_STATUS"):
        # Read scaled, in V and A; a current of -1 cA (-0.01 A) is none measured.
        g = lambda f: log.col("SYS_STATUS", f)  # noqa: E731
        amps = g("current_battery")
        amps = np.where(amps < 0, np.nan, amps)
        return log.times("SYS_STATUS"), g("voltage_battery"), None, amps, None, "SYS_STATUS"
    return None


def _param(params, names):
    """(name, value) of the first of some parameters set to a non-zero value."""
    for n in names:
        if params.get(n):
            return n, float(params[n])
    return None, None


def battery(ctx):
    params = ctx.log.params
    low_name, low = _param(params, LOW_VOLT_PARAMS)
    crt_name, crt = _param(params, CRITICAL_VOLT_PARAMS)
    th = {"low_v": low, "critical_v": crt, "sag": ctx.th["battery.sag_warn"]}
    if low_name:
        th["low_param"] = low_name
    if crt_name:
        th["critical_param"] = crt_name
    bat = _battery(ctx)
    failsafe = err_rows(ctx, {6})
    if bat is None:
        return [not_checked("power.battery", "no BAT or CURR packets" if not ctx.log.mavlink
                            else "no SYS_STATUS messages", th)]
    gone = not_armed(ctx, "power.battery", th)
    if gone:
        return [gone]
    if params.get("BATT_MONITOR") == 0:
        return [not_checked("power.battery", "no battery monitor (BATT_MONITOR 0)", th)]
    t, volts, rest, amps, used, label = bat
    armed = ctx.while_armed(t) & np.isfinite(volts) & (volts > 0)
    if not armed.any():
        return [not_checked("power.battery", "no battery voltage while armed (%s)" % label, th)]
    if float(volts[armed].max()) < NO_PACK_V:
        return [not_checked("power.battery", "the battery monitor reads no pack (at most %.2f V, "
                            "%s)" % (float(volts[armed].max()), label), th)]
    vmin = float(volts[armed].min())
    ev = {"source": label, "min_v": r(vmin, 3), "start_v": r(volts[armed][0], 3)}
    if amps is not None and np.isfinite(amps[armed]).any():
        ev["max_a"] = r(np.nanmax(amps[armed]), 2)
    if used is not None and np.isfinite(used[armed]).any():
        ev["used_mah"] = r(np.nanmax(used[armed]), 0)
    sag = None
    if rest is not None:
        ok = armed & (rest > 0)
        if ok.any():
            sag = float(np.max((rest[ok] - volts[ok]) / rest[ok]))
            ev["sag"] = r(sag, 3)
    severity, problems, spans = "ok", [], []
    if failsafe:
        severity = "fail"
        problems.append("battery failsafe")
        spans += [(a, a) for a, _, _ in failsafe]
    if th["critical_v"] and vmin < th["critical_v"]:
        severity = "fail"
        problems.append("%.2f V below the critical %.2f V" % (vmin, th["critical_v"]))
        spans += runs(t, armed & (volts < th["critical_v"]))
    elif th["low_v"] and vmin < th["low_v"]:
        severity = "fail" if severity == "fail" else "warn"
        problems.append("%.2f V below the low %.2f V" % (vmin, th["low_v"]))
        spans += runs(t, armed & (volts < th["low_v"]))
    if sag is not None and sag > th["sag"]:
        severity = "fail" if severity == "fail" else "warn"
        problems.append("sagging %.0f %% under load" % (sag * 100))
        spans += runs(t, armed & (rest > 0) & ((rest - volts) / np.where(rest > 0, rest, 1) > th["sag"]))
    if not problems:
        return [finding("power.battery", "ok", "Battery fine (lowest %.2f V)" % vmin, [], ev, th)]
    return [finding("power.battery", severity, "Battery: " + ", ".join(problems),
                    merge_close(spans), ev, th)]


JUDGES = (board, battery)
