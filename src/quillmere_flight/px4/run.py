"""The check of a PX4 ULog log: reads it once, learns its vehicle and
flight, and runs every PX4 judge over it."""

from __future__ import annotations

from typing import Dict, List

from .. import flight, timeline
from ..context import Context
from ..model import FlightCheck, FlightSummary, TimelineEvent, finding_order, worst
from . import facts
from .judges import JUDGES, TOPICS as JUDGE_TOPICS
from .log import PX4Log

# High-rate topics whose last sample tells where the log ends.
CLOCK_TOPICS = ("sensor_combined", "vehicle_attitude", "vehicle_angular_velocity", "vehicle_imu")
TOPICS = tuple(sorted(set(facts.TOPICS) | set(JUDGE_TOPICS) | set(CLOCK_TOPICS)))
# Logged strings at this level or worse ('3' ERROR) are moments of the timeline.
ERROR_LEVEL = ord("3")


def open_log(source, tables=None, reread=None) -> PX4Log:
    return PX4Log(source, TOPICS, tables, reread=reread)


def summary_of(log: PX4Log, th) -> FlightSummary:
    vehicle, vtol = facts.vehicle_of(log)
    armed, armed_from = facts.armed_spans(log)
    flying, _ = facts.flying_spans(log, armed, th)
    modes = facts.mode_spans(log)
    fixes = facts.gps_fixes(log)
    distance, max_alt, max_speed = facts.numbers(log, fixes, armed, flying)
    mode_seconds: Dict[str, float] = {}
    for m in modes:
        held = flight.total(flight.intersect([(m.start, m.end)], armed))
        if held > 0:
            mode_seconds[m.name] = mode_seconds.get(m.name, 0.0) + held
    info = log.items.info
    return FlightSummary(
        vehicle=vehicle, firmware=facts.firmware_of(info), board=facts.board_of(info),
        utc_start=facts.utc_start(log, fixes), duration_s=log.end - log.start,
        armed_s=flight.total(armed), flight_s=flight.total(flying), distance_m=distance,
        max_alt_m=max_alt, max_speed_mps=max_speed, mode_seconds=mode_seconds, modes=modes,
        armed=armed, flying=flying, armed_from=armed_from, frame="VTOL" if vtol else None,
        motion="moving" if vehicle == "rover" else "flying")


def check(source, th, tables=None, reread=None) -> FlightCheck:
    """``tables``: the log's tables read already; ``reread``, then, the log
    itself (path or bytes) for what it says of itself (its items)."""
    log = open_log(source, tables, reread)
    summary = summary_of(log, th)
    ctx = Context(log, summary.vehicle, th, None, summary.armed, summary.flying,
                  summary.armed_from, summary.modes, summary.frame)
    findings: List = []
    for judge in JUDGES:
        findings.extend(judge(ctx))
    findings.sort(key=finding_order)
    events = timeline.build(log, summary, findings)
    for s in log.items.strings:
        if s.level <= ERROR_LEVEL:
            events.append(TimelineEvent(round(s.time, 3), "error", "%s: %s" % (s.level_name, s.text), None))
    events.sort(key=lambda e: e.time)
    return FlightCheck(log.source, "ulog", worst(f.severity for f in findings), summary, findings, events)
