"""The shapes the flight checks hand out: flight-mode spans, findings, the
flight's summary and the whole check of one log.

These are plain named tuples (no numpy), importable without reading a log.
Fields may be added at the end; none is renamed or reordered.
"""

from __future__ import annotations

from datetime import datetime
from typing import Dict, List, NamedTuple, Optional, Tuple

# Severities, from the least to the most alarming. "not checked" ranks below
# "ok": a check that could not run does not make a flight look worse, and it
# is still listed with its reason.
SEVERITIES = ("not checked", "ok", "warn", "fail")
SEVERITY_RANK = {s: i for i, s in enumerate(SEVERITIES)}


class ModeSpan(NamedTuple):
    """One flight mode held from ``start`` to ``end`` (seconds since boot)."""

    start: float
    end: float
    number: int
    name: str


class Finding(NamedTuple):
    """The result of one check of a flight."""

    id: str
    """Stable dotted id: "vibration", "ekf.variance", "gps", ..."""
    severity: str
    """"ok", "warn", "fail" or "not checked"."""
    title: str
    """One line for a person, with the measured number and its unit."""
    times: List[Tuple[float, float]]
    """The time ranges it concerns, seconds since boot ([] if none)."""
    evidence: Dict[str, object]
    """The measured numbers the severity was judged from."""
    threshold: Dict[str, object]
    """The thresholds it was judged by."""
    reason: Optional[str]
    """Why the check did not run (severity "not checked"), else None."""


class FlightSummary(NamedTuple):
    """The flight in numbers."""

    vehicle: Optional[str]
    firmware: Optional[str]
    board: Optional[str]
    utc_start: Optional[datetime]
    duration_s: float
    armed_s: float
    flight_s: float
    distance_m: Optional[float]
    max_alt_m: Optional[float]
    max_speed_mps: Optional[float]
    mode_seconds: Dict[str, float]
    """Seconds in each mode while armed."""
    modes: List[ModeSpan]
    armed: List[Tuple[float, float]]
    flying: List[Tuple[float, float]]
    armed_from: str = "none"
    """Where the armed spans were learnt: "ARM", "EV", "HEARTBEAT", the
    outputs that showed it in words, or why the log shows no arming ("not
    armed: ...")."""
    frame: Optional[str] = None
    """A multicopter's frame, class and arrangement ("quad X"), where the log
    states it."""
    motion: str = "flying"
    """What the ``flying`` spans are for this vehicle: "flying", "underway"
    (a sub), "moving" (a rover)."""
    boot: Optional[int] = None
    """The vehicle's boot segment judged (0 for its first) where a telemetry
    log holds several, else None; every time here is on that boot's clock."""
    boots: int = 1
    """How many boots of the vehicle the log holds."""


class TimelineEvent(NamedTuple):
    """One moment of the flight's story."""

    time: float
    """Seconds since boot."""
    kind: str
    """"armed", "takeoff", "mode", "first sign", "failure", "impact",
    "thrust loss", "GPS glitch", "landed", "disarmed", "error", "failsafe",
    "event", "log ends", ... (a sub's or rover's "takeoff" and "landed" are
    its span's start and end, told "got underway"/"started moving" and
    "stopped")."""
    text: str
    """What happened, in words."""
    finding: Optional[str]
    """The id of the finding that tells it, None for a logged event."""


class FlightCheck(NamedTuple):
    """Everything Quillmere.check found in one log."""

    source: str
    format: str
    verdict: str
    """The worst severity among the findings ("not checked" ranks below ok)."""
    summary: FlightSummary
    findings: List[Finding]
    """Worst first, then by time."""
    timeline: List[TimelineEvent] = []
    """The flight's events in time order (see quillmere_flight.timeline)."""


def worst(severities) -> str:
    """The most alarming of some severities ("not checked" when none)."""
    best = "not checked"
    for s in severities:
        if SEVERITY_RANK[s] > SEVERITY_RANK[best]:
            best = s
    return best


def finding_order(f: Finding):
    """Sort key: worst first, then by the first time it concerns, then id."""
    first = f.times[0][0] if f.times else float("inf")
    return (-SEVERITY_RANK[f.severity], first, f.id)
