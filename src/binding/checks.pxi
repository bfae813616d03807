# The flight checks, forwarded to their package.
# Included by pyinterop.pyx: it shares the module's names.

# ---------------------------------------------------------------- flight checks
#
# Flight modes and the flight checks are pure Python (the package
# quillmere_flight, installed with this module); these names forward to it.

try:
    from quillmere_flight import (DEFAULT_THRESHOLDS, Finding, FlightCheck,
                                  FlightSummary, ModeSpan, TimelineEvent)
except ImportError:  # the module built alone (the atheris fuzzing build)
    pass


def mode_name(vehicle, number):
    """The name of flight mode ``number`` for a vehicle type ("copter",
    "plane", "rover", "sub", "tracker"), from the ArduPilot definitions
    (e.g. mode_name("copter", 6) == "RTL"); "mode N" for an unknown number."""
    from quillmere_flight import mode_name as forward
    return forward(vehicle, number)


def flight_modes(source, *, format=None):
    """The flight-mode spans (ModeSpan: start, end, number, name; seconds
    since boot) of a log, from its first mode packet to its end."""
    from quillmere_flight import flight_modes as forward
    return forward(source, format=format)


def check(source, *, thresholds=None, format=None):
    """Checks a flight log and returns a FlightCheck: the verdict, the flight
    in numbers and the findings, worst first. thresholds overrides
    DEFAULT_THRESHOLDS key by key. Needs numpy."""
    from quillmere_flight import check as forward
    return forward(source, thresholds=thresholds, format=format)
