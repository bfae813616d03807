"""Flight checks and flight modes of ArduPilot logs (Quillmere.check,
Quillmere.flight_modes, Quillmere.mode_name).

A private package of the Quillmere distribution: use it through the names the
Quillmere module forwards. The checks need numpy (pip install
'Quillmere[check]'); the mode names and shapes do not.
"""

from .model import Finding, FlightCheck, FlightSummary, ModeSpan, TimelineEvent
from .modes import mode_name
from .thresholds import DEFAULT_THRESHOLDS, THRESHOLD_SOURCES
from .api import check, flight_modes

__all__ = ["Finding", "FlightCheck", "FlightSummary", "ModeSpan", "TimelineEvent", "mode_name",
           "DEFAULT_THRESHOLDS", "THRESHOLD_SOURCES", "check", "flight_modes"]
