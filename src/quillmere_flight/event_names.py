"""ArduPilot's logged events and errors in words: DataFlash ``EV`` ids
(AP_Logger's LogEvent) and ``ERR`` codes per subsystem (LogErrorCode)."""

from __future__ import annotations

from .judges.events import subsystem_name

EVENTS = {
    10: "armed", 11: "disarmed", 15: "auto armed", 17: "land complete maybe",
    18: "land complete", 19: "lost GPS", 21: "flip start", 22: "flip end", 25: "set home",
    26: "simple mode on", 27: "simple mode off", 28: "not landed", 29: "super simple on",
    30: "autotune initialised", 31: "autotune off", 32: "autotune restart",
    33: "autotune success", 34: "autotune failed", 35: "autotune reached limit",
    36: "autotune pilot testing", 37: "autotune saved gains", 38: "save trim",
    39: "save waypoint", 41: "fence enabled", 42: "fence disabled",
    43: "acro trainer off", 44: "acro trainer leveling", 45: "acro trainer limited",
    46: "gripper grab", 47: "gripper release", 49: "parachute disabled",
    50: "parachute enabled", 51: "parachute released", 52: "landing gear deployed",
    53: "landing gear retracted", 54: "motors emergency stopped",
    55: "motors emergency stop cleared", 56: "motor interlock disabled",
    57: "motor interlock enabled", 58: "rotor run-up complete",
    59: "rotor speed below critical", 60: "EKF altitude reset",
    61: "land cancelled by pilot", 62: "EKF yaw reset", 63: "ADS-B avoidance enabled",
    64: "ADS-B avoidance disabled", 65: "proximity avoidance enabled",
    66: "proximity avoidance disabled", 67: "GPS primary changed",
    71: "zigzag store A", 72: "zigzag store B", 73: "land repositioning active",
    74: "standby enabled", 75: "standby disabled",
    163: "surfaced", 164: "not surfaced", 165: "bottomed", 166: "not bottomed",
}

# Subsystems whose code 1 is "failsafe occurred" and 0 "resolved".
FAILSAFES = {5, 6, 7, 8, 17, 20, 23, 25, 26, 27, 29, 31}
_SENSORS = {2, 3, 4, 18}  # radio, compass, optical flow, barometer
_SENSOR_CODES = {0: "resolved", 1: "failed to initialise", 2: "late frame", 4: "unhealthy"}
_CODES = {
    11: {0: "glitch cleared", 2: "glitch"},                          # GPS
    12: {1: "crash", 2: "loss of control"},                          # crash check
    13: {2: "flip abandoned"},                                       # flip
    15: {2: "too low to deploy", 3: "landed"},                       # parachute
    16: {0: "variance cleared", 2: "bad variance"},                  # EKF check
    21: {2: "missing terrain data"},                                 # terrain
    22: {2: "failed to set destination", 3: "restarted RTL", 4: "failed to start circle",
         5: "destination outside fence"},                            # navigation
}


def event_name(number: int) -> str:
    return EVENTS.get(int(number), "event %d" % int(number))


def error_text(subsystem: int, code: int) -> str:
    """"radio failsafe: occurred", "GPS: glitch", "flight mode: could not enter mode 6"."""
    subsystem, code = int(subsystem), int(code)
    name = subsystem_name(subsystem)
    if subsystem in FAILSAFES:
        what = {0: "resolved", 1: "occurred"}.get(code)
    elif subsystem in _SENSORS:
        what = _SENSOR_CODES.get(code)
    elif subsystem == 10:
        what = "could not enter mode %d" % code
    elif subsystem == 24:
        what = "primary changed to core %d" % code
    else:
        what = _CODES.get(subsystem, {}).get(code)
    return "%s: %s" % (name, what or "code %d" % code)


def is_failsafe(subsystem: int, code: int) -> bool:
    return int(subsystem) in FAILSAFES and int(code) != 0
