"""Flight checks and flight modes of ArduPilot logs (Quillmere.check,
Quillmere.flight_modes, Quillmere.mode_name), and the facts of a log the
command shows: the survey (``quillmere_flight.survey``), opening a log file
(``log_file``), its GPS fixes (``gps_fixes``) and a dataset manifest's
columns (``log_facts``).

The checks are used through the names the Quillmere module forwards; the
fact modules are imported by their own names. The checks need numpy (pip
install 'Quillmere[check]'); the mode names and shapes, and the survey, do
not.
"""

from .model import Finding, FlightCheck, FlightSummary, ModeSpan, TimelineEvent
from .modes import mode_name
from .thresholds import DEFAULT_THRESHOLDS, THRESHOLD_SOURCES
from .api import check, flight_modes

__all__ = ["Finding", "FlightCheck", "FlightSummary", "ModeSpan", "TimelineEvent", "mode_name",
           "DEFAULT_THRESHOLDS", "THRESHOLD_SOURCES", "check", "flight_modes"]
