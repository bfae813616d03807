"""What the page lists rather than draws: the log's events and messages, and
its parameters (the last value of each)."""

from __future__ import annotations

import math
from typing import Dict, List, NamedTuple, Tuple

from quillmere_flight.log_file import type_key
from quillmere_flight import parameters as flight_parameters
from quillmere_flight.parameters import SOURCES as PARAMETER_SOURCES

# The messages of a MAVLink STATUSTEXT by severity (MAV_SEVERITY).
SEVERITIES = ("EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG")

MESSAGE_TYPES = {
    "dataflash": ("MSG", "ERR", "EV"),
    "tlog": ("statustext",),
    "mavlink": ("statustext",),
    "ulog": (),  # its logged strings are packets, no table: the check's timeline tells them
}


class Event(NamedTuple):
    """One message of the log, as the page lists it."""

    time: float        # seconds since boot (NaN where not known)
    source: str        # the packet type
    text: str          # as the log gives it (escaped when the page is written)


def types_for(log_format: str) -> List[str]:
    """The packet types the page's messages and parameters come from."""
    return [*MESSAGE_TYPES[log_format], PARAMETER_SOURCES[log_format][0]]


def _column(table, name: str) -> list:
    return table.column(name) if name in table.column_names else [None] * table.num_rows


def events(tables: Dict[str, object], log_format: str) -> List[Event]:
    """Every message, error and event packet of the log, in time order."""
    out: List[Event] = []
    for kind in MESSAGE_TYPES[log_format]:
        table = tables.get(type_key(kind, log_format))
        if table is None or not table.num_rows:
            continue
        times = list(table.times())
        if kind == "MSG":
            texts = [str(m) for m in _column(table, "Message")]
        elif kind == "ERR":
            texts = [f"Subsys {s} ECode {e}"
                     for s, e in zip(_column(table, "Subsys"), _column(table, "ECode"))]
        elif kind == "EV":
            texts = [f"Id {i}" for i in _column(table, "Id")]
        else:
            texts = []
            for level, text in zip(_column(table, "severity"), _column(table, "text")):
                named = SEVERITIES[level] if isinstance(level, int) and 0 <= level < 8 \
                    else f"severity {level}"
                texts.append(f"{named}: {text}")
        out.extend(Event(t, table.name, x) for t, x in zip(times, texts))
    out.sort(key=lambda e: (math.isnan(e.time), e.time if not math.isnan(e.time) else 0.0))
    return out


def parameters(tables: Dict[str, object], log_format: str) -> List[Tuple[str, str]]:
    """(name, value) of each parameter the log records, its last value,
    written as ``quillmere params`` writes it, sorted by name."""
    kind = PARAMETER_SOURCES[log_format][0]
    table = tables.get(type_key(kind, log_format))
    found = flight_parameters.from_tables({kind: table} if table is not None else {}, log_format)
    return [(name, flight_parameters.format_value(value)) for name, value in found.values.items()]
