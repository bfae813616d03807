"""The flight's story in order: armed, takeoff, mode changes, the first
sign of a failure, the failure, impact, landing, disarm, and every logged
error and failsafe (``ERR``, by its subsystem and code in words) and event
(``EV``, by its name).

Findings add their own moments through their evidence: a finding whose
evidence holds ``events`` (a list of {"time", "kind", "text"}) puts each of
them on the timeline under its id (motors.failure: "first sign",
"failure"; crash: "impact", "lost control", ...; brownout: "log ends")."""

from __future__ import annotations

from typing import List

from .event_names import error_text, event_name, is_failsafe
from .logdata import Log, np
from .model import TimelineEvent

# A span that ends this close to the log's end ran on to it: no landing or disarm.
END_SLACK_S = 0.5
ARMING_EVENTS = {10, 11}  # told by the armed spans
# The words of a flying span's start and end, by FlightSummary.motion.
MOTION_TEXTS = {"flying": ("took off", "landed"), "underway": ("got underway", "stopped"),
                "moving": ("started moving", "stopped")}


def build(log: Log, summary, findings) -> List[TimelineEvent]:
    out: List[TimelineEvent] = []
    end = log.end
    for a, b in summary.armed:
        out.append(TimelineEvent(a, "armed", "armed (%s)" % summary.armed_from, None))
        if b < end - END_SLACK_S:
            out.append(TimelineEvent(b, "disarmed", "disarmed", None))
    start_text, stop_text = MOTION_TEXTS.get(summary.motion, MOTION_TEXTS["flying"])
    for a, b in summary.flying:
        out.append(TimelineEvent(a, "takeoff", start_text, None))
        if b < end - END_SLACK_S:
            out.append(TimelineEvent(b, "landed", stop_text, None))
    for m in summary.modes:
        out.append(TimelineEvent(m.start, "mode", "mode %s" % m.name, None))
    if not log.mavlink and log.has_cols("ERR", "Subsys", "ECode"):
        for t, s, c in zip(log.times("ERR"), log.col("ERR", "Subsys"), log.col("ERR", "ECode")):
            if np.isfinite(t):
                kind = "failsafe" if is_failsafe(s, c) else "error"
                out.append(TimelineEvent(float(t), kind, error_text(s, c), None))
    if not log.mavlink and log.has_cols("EV", "Id"):
        for t, i in zip(log.times("EV"), log.col("EV", "Id")):
            if np.isfinite(t) and int(i) not in ARMING_EVENTS:
                out.append(TimelineEvent(float(t), "event", event_name(i), None))
    for f in findings:
        events = f.evidence.get("events") if isinstance(f.evidence, dict) else None
        for e in events or ():
            out.append(TimelineEvent(float(e["time"]), e["kind"], e["text"], f.id))
    out.sort(key=lambda e: e.time)  # stable: at one time, the order above
    return [e._replace(time=float(round(e.time, 3))) for e in out]
