"""Flight modes and the vehicle type.

Mode names come from tables generated at build time from the vendored
ardupilotmega.xml (COPTER_MODE, PLANE_MODE, ROVER_MODE, SUB_MODE,
TRACKER_MODE; tools/gen_flight_modes.py). The vehicle type is read from the
firmware's own words in a DataFlash log (the ``MSG``/``VER`` text
"ArduCopter V4.1.1 (...)") or, in a MAVLink log, from the MAV_TYPE in the
autopilot's HEARTBEAT.
"""

from __future__ import annotations

import re
from typing import Dict, Iterable, List, Optional, Tuple

from .model import ModeSpan

VEHICLES = ("copter", "plane", "rover", "sub", "tracker")

# Firmware name in its version text -> vehicle.
_FIRMWARE_VEHICLE = {
    "arducopter": "copter", "arduheli": "copter", "arduplane": "plane",
    "ardurover": "rover", "aprover": "rover", "apmrover2": "rover",
    "ardusub": "sub", "antennatracker": "tracker",
}
_FIRMWARE_RE = re.compile(
    r"\b(ArduCopter|ArduHeli|ArduPlane|ArduRover|APRover|APMrover2|ArduSub|AntennaTracker)"
    r"\b[^\n]*", re.IGNORECASE)
# "CUAVv5 0025001E 31385115 35333837": the board's name before its serial.
_BOARD_RE = re.compile(r"^(\S+) [0-9A-Fa-f]{8} [0-9A-Fa-f]{8} [0-9A-Fa-f]{8}\s*$")

# MAV_TYPE (the HEARTBEAT's type) -> vehicle.
_MAV_TYPE_VEHICLE = {
    1: "plane", 16: "plane", 19: "plane", 20: "plane", 21: "plane", 22: "plane",
    23: "plane", 24: "plane", 25: "plane", 28: "plane",
    2: "copter", 3: "copter", 4: "copter", 13: "copter", 14: "copter", 15: "copter",
    29: "copter", 35: "copter",
    10: "rover", 11: "rover",
    12: "sub",
    5: "tracker",
}
_MAV_AUTOPILOT_INVALID = 8


def _names() -> Dict[str, Dict[int, str]]:
    try:
        from ._modes import MODE_NAMES
    except ImportError as exc:  # a module built without its generated tables
        raise ImportError("quillmere_flight._modes is missing: the flight-mode names are "
                          "generated when the module is built (pip install .)") from exc
    return MODE_NAMES


def mode_name(vehicle: str, number: int) -> str:
    """The name of flight mode ``number`` of a vehicle type ("copter",
    "plane", "rover", "sub", "tracker"), e.g. mode_name("copter", 5) ==
    "LOITER"; "mode 42" for a number the definitions do not name."""
    if vehicle not in VEHICLES:
        raise ValueError("unknown vehicle type %r; expected one of %s"
                         % (vehicle, ", ".join(VEHICLES)))
    if isinstance(number, bool) or not isinstance(number, int):
        try:
            number = int(number)
        except (TypeError, ValueError):
            raise TypeError("mode number must be an integer, not %r" % (number,)) from None
    return _names()[vehicle].get(number, "mode %d" % number)


def vehicle_from_text(texts: Iterable[str]) -> Tuple[Optional[str], Optional[str], Optional[str]]:
    """(vehicle, firmware text, board) from a log's messages, None where unknown."""
    vehicle = firmware = board = None
    for text in texts:
        if not isinstance(text, str):
            continue
        text = text.strip()
        if firmware is None:
            m = _FIRMWARE_RE.search(text)
            if m:
                firmware = m.group(0).strip()
                vehicle = _FIRMWARE_VEHICLE[m.group(1).lower()]
        if board is None:
            b = _BOARD_RE.match(text)
            if b:
                board = b.group(1)
    return vehicle, firmware, board


def vehicle_from_mav_type(mav_type: Optional[int]) -> Optional[str]:
    """The vehicle of a HEARTBEAT's MAV_TYPE (None for a type no firmware flies)."""
    if mav_type is None:
        return None
    return _MAV_TYPE_VEHICLE.get(int(mav_type))


def mode_spans(times: List[float], numbers: List[int], vehicle: Optional[str],
               end: Optional[float]) -> List[ModeSpan]:
    """Spans from mode samples in log order: a span starts where the mode
    number changes and ends where the next starts, the last at ``end``."""
    spans: List[ModeSpan] = []
    starts: List[Tuple[float, int]] = []
    for t, n in zip(times, numbers):
        if t != t or n is None:  # no time, or no number
            continue
        n = int(n)
        if starts and starts[-1][1] == n:
            continue
        starts.append((float(t), n))
    for i, (t, n) in enumerate(starts):
        stop = starts[i + 1][0] if i + 1 < len(starts) else end
        if stop is None or stop < t:
            stop = t
        name = mode_name(vehicle, n) if vehicle in VEHICLES else "mode %d" % n
        spans.append(ModeSpan(t, float(stop), n, name))
    return spans
