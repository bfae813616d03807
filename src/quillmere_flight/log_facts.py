"""What a dataset's manifest says of a log beyond its bytes: its time span,
vehicle and firmware, gathered from the tables as an export writes them, by
the same means as the survey (``quillmere_flight.survey``, which
``quillmere info`` shows), so both tell the same.

The time span is the one info shows: seconds since boot from the library's
time base (DataFlash ``TimeUS``/``TimeMS``, ``T`` of old GPS packets, MAVLink
``time_boot_ms``...), and UTC from a .tlog's time stamps or, elsewhere, from
UTC at boot where the log tells it (dated GPS packets, ``system_time``).
Where a fact is not known (a log that never dates itself, anything of types
left out by --types) its column is empty (None). The damage (bytes in no
intact packet) is the decoder's own count, which the export adds.
"""

from __future__ import annotations

import os
from typing import Any, Dict, Optional, Tuple

from quillmere_flight.survey import Surveyor


class LogFacts:
    """Accumulates a log's facts from its tables, batch by batch."""

    def __init__(self, log_format: str):
        self.format = log_format
        self._surveyor = Surveyor(log_format)

    def add(self, name: str, table) -> None:
        """Takes in one batch (a Quillmere Table) of table ``name``."""
        self._surveyor.add(name, table)

    def summary(self) -> Dict[str, object]:
        """The manifest columns this module fills (None where not known)."""
        span: Dict[str, Any] = dict(self._surveyor.time() or {})
        vehicle: Dict[str, Any] = dict(self._surveyor.vehicle() or {})
        kind: Optional[object] = vehicle.get("type")
        return {
            "time_source": span.get("source"),
            "time_boot_first_s": span.get("first") if self.format != "tlog" else None,
            "time_boot_last_s": span.get("last") if self.format != "tlog" else None,
            "time_utc_first": span.get("first_utc"),
            "time_utc_last": span.get("last_utc"),
            "vehicle": None if kind is None else str(kind),
            "firmware": vehicle.get("firmware"),
            "firmware_version": vehicle.get("version"),
        }


# The flight's manifest columns, from Quillmere.check.
FLIGHT_KEYS = ("flight_s", "distance_m", "max_alt_m", "max_speed_mps", "verdict", "findings")


def flight_facts(path: str, log_format: str) -> Tuple[Dict[str, object], Optional[str]]:
    """(the flight's manifest columns, a note or None): the flight in numbers
    and the findings that warn or fail (id, severity, title; worst first), as
    Quillmere.check has them. Without numpy, or when the check cannot read the
    log, every column is None (the note says why, for a failed check)."""
    empty: Dict[str, object] = {k: None for k in FLIGHT_KEYS}
    try:
        import numpy  # noqa: F401
    except ImportError:
        return empty, None
    import Quillmere

    # The check reads the log a second time, for the types it needs: a pipe
    # has given its bytes to the export already, and opening it again would
    # wait for a writer that never comes.
    if not os.path.isfile(path):
        return empty, f"{path}: flight checks skipped: not a regular file, read only once"
    try:
        result = Quillmere.check(path, format=log_format)
    except (ValueError, OSError) as err:
        return empty, f"{path}: flight checks skipped: {err}"
    s = result.summary

    def number(x):
        return None if x is None or x != x or x in (float("inf"), float("-inf")) else float(x)

    return {
        "flight_s": number(s.flight_s),
        "distance_m": number(s.distance_m),
        "max_alt_m": number(s.max_alt_m),
        "max_speed_mps": number(s.max_speed_mps),
        "verdict": result.verdict,
        "findings": [{"id": f.id, "severity": f.severity, "title": f.title}
                     for f in result.findings if f.severity in ("warn", "fail")],
    }, None
