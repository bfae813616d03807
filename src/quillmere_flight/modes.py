"""Flight modes and the vehicle type.

Mode names come from tables generated at build time from the vendored
ardupilotmega.xml (COPTER_MODE, PLANE_MODE, ROVER_MODE, SUB_MODE,
TRACKER_MODE; tools/gen_flight_modes.py). The vehicle type is the one
``vehicle`` reads from the log.
"""

from __future__ import annotations

from typing import Dict, List, Optional, Tuple

from .model import ModeSpan
from .vehicle import VEHICLES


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
