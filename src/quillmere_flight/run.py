"""Quillmere.check run: reads a log once and runs every check over it."""

from __future__ import annotations

from datetime import datetime, timezone
from typing import Dict, List, Optional

from . import flight, timeline
from .bad_values import usable_time
from .context import Context
from .logdata import Log, is_ulog
from .model import FlightCheck, FlightSummary, finding_order, worst
from .modes import mode_spans
from .vehicle import (frame_of, read_announcement, vehicle_from_mav_type,
                      vehicle_from_parameters)
from .thresholds import merged
from .judges import JUDGES, TYPES

# Types every check run reads besides those the judges name.
BASE_TYPES = ("MSG", "VER", "MODE", "PARM", "EV", "ARM", "GPS", "CTUN", "POS", "BARO",
              "XKF1", "NKF1", "RCOU",
              "HEARTBEAT", "STATUSTEXT", "PARAM_VALUE", "GPS_RAW_INT", "GLOBAL_POSITION_INT")


def vehicle_of(log: Log):
    """(vehicle, firmware, board, frame) as the log states them: the
    firmware's version text (MSG, VER FWS, STATUSTEXT), the vehicle's own
    HEARTBEAT type in a MAVLink log, else its parameter families."""
    said = read_announcement(log.text("MSG", "Message") + log.text("VER", "FWS")
                             + log.text("STATUSTEXT", "text"))
    vehicle = said.firmware.vehicle if said.firmware else None
    mav_type = None
    if log.mavlink and log.has("HEARTBEAT"):
        types = log.col("HEARTBEAT", "type")
        if types is not None and types.size:
            mav_type = int(types[-1])
            vehicle = vehicle_from_mav_type(mav_type) or vehicle
    if vehicle is None:
        vehicle = vehicle_from_parameters(log.params)
    frame = frame_of(log.params, mav_type, said.frame) if vehicle == "copter" else None
    return (vehicle, said.firmware.text if said.firmware else None, said.board, frame)


def modes_of(log: Log, vehicle: Optional[str]):
    if log.has("MODE"):
        field, numbers = log.first_col("MODE", "ModeNum", "Mode")
        if numbers is not None:
            return mode_spans(list(log.placed_times("MODE")), [int(n) for n in numbers], vehicle,
                              log.end)
    if log.mavlink and log.has("HEARTBEAT"):
        return mode_spans(list(log.times("HEARTBEAT")),
                          [int(n) for n in log.col("HEARTBEAT", "custom_mode")], vehicle, log.end)
    return []


def utc_start(log: Log) -> Optional[datetime]:
    for name in sorted(log._tables):
        offset = log.table(name).utc_offset
        if offset is not None and usable_time(log.start + offset):
            return datetime.fromtimestamp(log.start + offset, tz=timezone.utc)
    return None


# Every type a check run reads.
TYPES_READ = BASE_TYPES + tuple(TYPES)


def check(source, *, thresholds: Optional[Dict[str, float]] = None, format=None,
          tables=None, reread=None) -> FlightCheck:
    """Checks one flight log; see Quillmere.check. ``tables``: the log's
    tables already read (scaled, ``format`` given), for a caller that reads
    the check's types together with its own in one pass."""
    th = merged(thresholds)
    if is_ulog(source, format, tables):
        from .px4.run import check as check_px4

        return check_px4(source, th, tables, reread)
    log = Log(source, TYPES_READ, format, tables, reread)
    summary, ctx = facts(log, th)
    findings: List = []
    for judge in JUDGES:
        findings.extend(judge(ctx))
    if log.boot is not None:
        # every time a finding gives is on the judged boot's clock: it says which
        for f in findings:
            f.evidence["boot"] = log.boot
    findings.sort(key=finding_order)
    return FlightCheck(log.source, log.format, worst(f.severity for f in findings),
                       summary, findings, timeline.build(log, summary, findings))


def facts(log: Log, th: Dict[str, float]):
    """(FlightSummary, Context) of a log read for the checks: the flight's
    facts, and what every judge is handed."""
    vehicle, firmware, board, frame = vehicle_of(log)
    gps = flight.Gps(log)
    armed, armed_from = flight.armed_spans(log, vehicle)
    flying = flight.flying_spans(log, gps, armed, th, vehicle)
    distance, max_alt, max_speed = flight.numbers(log, gps, armed, flying)
    modes = modes_of(log, vehicle)
    # Time in each mode while armed.
    mode_seconds: Dict[str, float] = {}
    for m in modes:
        held = flight.total(flight.intersect([(m.start, m.end)], armed))
        if held > 0:
            mode_seconds[m.name] = mode_seconds.get(m.name, 0.0) + held
    summary = FlightSummary(
        vehicle=vehicle, firmware=firmware, board=board, utc_start=utc_start(log),
        duration_s=log.end - log.start, armed_s=flight.total(armed),
        flight_s=flight.total(flying), distance_m=distance, max_alt_m=max_alt,
        max_speed_mps=max_speed, mode_seconds=mode_seconds, modes=modes,
        armed=armed, flying=flying, armed_from=armed_from,
        frame=None if frame is None else frame.name, motion=flight.motion_word(vehicle),
        boot=log.boot, boots=max(len(log.boots), 1))
    return summary, Context(log, vehicle, th, gps, armed, flying, armed_from, modes, frame)
