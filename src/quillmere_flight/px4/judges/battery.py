"""Battery and brownout in a PX4 log. Only a battery that was measured
counts (facts.batteries: connected, and a pack's voltage): a monitor with
no pack on it (connected = 0, or a few hundredths of a volt) is "not
checked", not a battery that collapsed.

power.battery: the lowest cell voltage in flight (voltage_v over the cell
count), the sag from the voltage at takeoff, the lowest remaining charge,
and PX4's own warning level (battery_status.warning: 1 low, 2 critical, 3
emergency, 4 failed) in flight.

brownout: a measured pack whose cells fell below px4.cell_min_v in flight
(fail), or a log that stops while the vehicle is armed and in the air
(warn: power or logging lost in flight, or the file was cut)."""

from __future__ import annotations

from ...judges.common import finding, no_flight, not_checked, r, runs
from ..facts import batteries

TOPICS = ("battery_status",)
WARNINGS = {1: "low", 2: "critical", 3: "emergency", 4: "failed"}
END_SLACK_S = 0.5


def _measured(ctx):
    packs = batteries(ctx.log)
    if not packs:
        return [], "the log has no battery_status voltage_v"
    measured = [b for b in packs if b.measured]
    if not measured:
        return [], "; ".join(b.reason for b in packs)
    return measured, None


def battery(ctx):
    th = {"sag_warn": ctx.th["battery.sag_warn"], "cell_min_v": ctx.th["px4.cell_min_v"]}
    packs, why = _measured(ctx)
    if why:
        return [not_checked("power.battery", why, th)]
    gone = no_flight(ctx, "power.battery", th)
    if gone:
        return [gone]
    np = ctx.log.np
    out = []
    for b in packs:
        flying = ctx.in_flight(b.t)
        if not flying.any():
            continue
        v = b.voltage[flying]
        ev = {"battery": b.instance, "min_v": r(v.min(), 2), "start_v": r(v[0], 2)}
        sag = (v[0] - v.min()) / v[0] if v[0] > 0 else 0.0
        ev["sag"] = r(sag, 3)
        if b.cells:
            ev.update({"cells": b.cells, "min_cell_v": r(v.min() / b.cells, 3)})
        if b.remaining is not None and np.isfinite(b.remaining[flying]).any():
            ev["min_remaining"] = r(np.nanmin(b.remaining[flying]), 3)
        level = 0
        if b.warning is not None and b.warning[flying].size:
            level = int(np.nanmax(b.warning[flying]))
        severity = "ok"
        notes = []
        if level >= 2:
            severity = "fail" if level >= 3 else "warn"
            notes.append("PX4 warned %s" % WARNINGS.get(level, str(level)))
        elif level == 1:
            severity = "warn"
            notes.append("PX4 warned low")
        if sag > th["sag_warn"]:
            severity = "warn" if severity == "ok" else severity
            notes.append("sagged %.0f %% from %.2f V" % (100 * sag, v[0]))
        title = "Battery %d: lowest %.2f V in flight%s%s" % (
            b.instance, v.min(), " (%.2f V a cell)" % (v.min() / b.cells) if b.cells else "",
            ("; " + ", ".join(notes)) if notes else "")
        t = b.t[flying]
        if severity == "ok":
            times = []
        elif level:
            times = runs(t, b.warning[flying] >= level)
        else:
            times = runs(t, (v[0] - v) / v[0] > th["sag_warn"])
        out.append(finding("power.battery", severity, title, times, ev, th))
    return out or [not_checked("power.battery", "no battery sample in flight", th)]


def brownout(ctx):
    log = ctx.log
    th = {"cell_min_v": ctx.th["px4.cell_min_v"]}
    gone = no_flight(ctx, "brownout", th)
    if gone:
        return [gone]
    packs, why = _measured(ctx)
    for b in packs:
        if not b.cells:
            continue
        flying = ctx.in_flight(b.t)
        low = flying & (b.voltage / b.cells < th["cell_min_v"])
        if low.any():
            a = float(b.t[low][0])
            title = ("Battery %d collapsed in flight: %.2f V a cell at %.1f s (%d cells, %.2f V)"
                     % (b.instance, b.voltage[low][0] / b.cells, a, b.cells, b.voltage[low][0]))
            ev = {"battery": b.instance, "cell_v": r(b.voltage[low][0] / b.cells, 3),
                  "events": [{"time": r(a, 3), "kind": "failure",
                              "text": "battery %d below %.1f V a cell" % (b.instance, th["cell_min_v"])}]}
            return [finding("brownout", "fail", title, [(a, float(b.t[low][-1]))], ev, th)]
    end = log.end
    if ctx.armed and ctx.armed[-1][1] >= end - END_SLACK_S and ctx.flying[-1][1] >= end - END_SLACK_S:
        ev = {"log_end": r(end, 3), "events": [{"time": r(end, 3), "kind": "log ends",
                                                "text": "log ends armed in the air"}]}
        return [finding("brownout", "warn", "Log ends armed in the air at %.1f s: power or "
                                            "logging lost in flight, or the file was cut" % end,
                        [(end, end)], ev, th)]
    note = "" if not why else " (battery not judged: %s)" % why
    return [finding("brownout", "ok", "The log ends on the ground or disarmed%s" % note, [],
                    {}, th)]


JUDGES = (battery, brownout)
