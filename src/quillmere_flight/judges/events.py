"""Failsafes, errors and messages: every ERR with its subsystem's name
(code 0 is the fault clearing and is not counted); a failsafe, crash, thrust
loss or internal error fails, any other error warns. MSG texts (DataFlash)
that read as warnings or pre-arm failures, and STATUSTEXT of severity
WARNING or worse (MAVLink; not the start-up announcements old firmware sent
at its "high" severity), warn."""

from __future__ import annotations

import re

from .common import finding, not_checked, r

TYPES = ("ERR", "MSG", "STATUSTEXT")

SUBSYSTEMS = {
    1: "main", 2: "radio", 3: "compass", 4: "optical flow", 5: "radio failsafe",
    6: "battery failsafe", 7: "GPS failsafe", 8: "GCS failsafe", 9: "fence", 10: "flight mode",
    11: "GPS", 12: "crash check", 13: "flip", 14: "autotune", 15: "parachute", 16: "EKF check",
    17: "EKF/inertial-nav failsafe", 18: "barometer", 19: "CPU", 20: "ADS-B failsafe",
    21: "terrain", 22: "navigation", 23: "terrain failsafe", 24: "EKF primary",
    25: "thrust loss", 26: "sensor failsafe", 27: "leak failsafe", 28: "pilot input",
    29: "vibration failsafe", 30: "internal error", 31: "dead-reckoning failsafe",
}
FAILING = {5, 6, 7, 8, 12, 17, 20, 23, 25, 26, 27, 29, 30, 31}
# DataFlash MSG carries no severity: these words mark a warning.
_WARNING_RE = re.compile(
    r"PreArm|Arm:|fail|error|lost|glitch|warning|critical|emergency|bad |"
    r"unhealthy|inconsistent|timeout|no ?fix|crash|low batt|battery", re.IGNORECASE)
STATUSTEXT_WARNING = 4  # MAV_SEVERITY_WARNING; lower numbers are worse
# Start-up announcements that firmware before MAV_SEVERITY (APM 2 era) sent
# with its "high" severity, which reads as ALERT today: no warning unless
# their words say one.
_ANNOUNCEMENT_RE = re.compile(
    r"^(?:Initialising APM|Init Ardu|Ready to FLY|GROUND START|<startup_ground>|"
    r"Calibrating barometer|barometer calibration complete|Beginning INS calibration|"
    r"Demo Servos|Frame: )", re.IGNORECASE)


def _announcement(text) -> bool:
    return (isinstance(text, str) and bool(_ANNOUNCEMENT_RE.match(text.strip()))
            and not _WARNING_RE.search(text))


def subsystem_name(number: int) -> str:
    return SUBSYSTEMS.get(number, "subsystem %d" % number)


def errors(ctx):
    log = ctx.log
    if log.mavlink:
        return [not_checked("events.err", "ERR packets exist only in DataFlash logs")]
    if not log.has("ERR"):
        return [finding("events.err", "ok", "No errors or failsafes logged", [], {"errors": 0}, {})]
    if not log.has_cols("ERR", "Subsys", "ECode"):
        return [not_checked("events.err", "ERR packets without Subsys and ECode")]
    t, sub, code = log.placed_times("ERR"), log.col("ERR", "Subsys"), log.col("ERR", "ECode")
    rows = [(float(a), int(s), int(c)) for a, s, c in zip(t, sub, code) if int(c) != 0]
    if not rows:
        return [finding("events.err", "ok", "No errors or failsafes logged (only clearings)", [],
                        {"errors": 0}, {})]
    severity = "fail" if any(s in FAILING for _, s, _ in rows) else "warn"
    names = []
    for _, s, _ in rows:
        n = subsystem_name(s)
        if n not in names:
            names.append(n)
    evidence = {"errors": [{"time": r(a, 3), "subsystem": s, "name": subsystem_name(s), "code": c}
                           for a, s, c in rows]}
    title = "%d error(s): %s" % (len(rows), ", ".join(names))
    return [finding("events.err", severity, title, [(a, a) for a, _, _ in rows], evidence,
                    {"fail_subsystems": sorted(FAILING)})]


def messages(ctx):
    log = ctx.log
    if log.mavlink:
        if not log.has("STATUSTEXT"):
            return [not_checked("events.messages", "no STATUSTEXT messages")]
        t, sev = log.times("STATUSTEXT"), log.col("STATUSTEXT", "severity")
        texts = log.text("STATUSTEXT", "text")
        hits = [(float(a), int(s), x) for a, s, x in zip(t, sev, texts)
                if s <= STATUSTEXT_WARNING and not _announcement(x)]
    else:
        if not log.has("MSG"):
            return [not_checked("events.messages", "no MSG packets")]
        t, texts = log.placed_times("MSG"), log.text("MSG", "Message")
        hits = [(float(a), None, x) for a, x in zip(t, texts)
                if isinstance(x, str) and _WARNING_RE.search(x)]
    if not hits:
        return [finding("events.messages", "ok", "No warning messages", [], {"messages": 0}, {})]
    prearm = sum(1 for _, _, x in hits if isinstance(x, str) and x.startswith("PreArm"))
    evidence = {"messages": [{"time": r(a, 3), "severity": s, "text": x} for a, s, x in hits],
                "prearm_failures": prearm}
    title = "%d warning message(s), first: %s" % (len(hits), hits[0][2])
    return [finding("events.messages", "warn", title, [(a, a) for a, _, _ in hits], evidence,
                    {"statustext_severity_at_most": STATUSTEXT_WARNING})]


JUDGES = (errors, messages)
