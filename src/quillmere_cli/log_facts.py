"""What a dataset's manifest says of a log beyond its bytes: its time span,
vehicle and firmware, gathered from the tables as an export writes them, by
the same means ``quillmere info`` uses (so both tell the same).

The time span is the one info shows: seconds since boot from the library's
time base (DataFlash ``TimeUS``/``TimeMS``, ``T`` of old GPS packets, MAVLink
``time_boot_ms``...), and UTC from a .tlog's time stamps or, elsewhere, from
UTC at boot where the log tells it (dated GPS packets, ``system_time``).
Where a fact is not known (a log that never dates itself, anything of types
left out by --types) its column is empty (None). The damage (bytes in no intact packet) is the decoder's own
count, which the export adds.
"""

from __future__ import annotations

from typing import Dict, Optional


class LogFacts:
    """Accumulates a log's facts from its tables, batch by batch."""

    def __init__(self, log_format: str):
        from quillmere_cli.commands import info

        self.format = log_format
        self._span = info._Span(log_format)
        self._boot = info._BootSpan(log_format)
        self._gatherer = info._Gatherer(log_format)
        self._names = info._mavlink_tables()

    def add(self, name: str, table) -> None:
        """Takes in one batch (a Quillmere Table) of table ``name``."""
        self._span.add(name, table)
        self._boot.add(name, table)
        self._gatherer.add(name, table)

    def summary(self) -> Dict[str, object]:
        """The manifest columns this module fills (None where not known)."""
        from quillmere_cli.commands import info

        span = info._time(self.format, self._span, self._boot) or {}
        vehicle: Dict[str, object] = self._gatherer.vehicle(self._names) or {}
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
