"""What a log says of its vehicle, read once for every consumer (the flight
checks, flight_modes, the command's info): the firmware and its vehicle, the
board, the frame, which MAVLink sender is the vehicle, and which output
channel drives which motor.

Plain Python (no numpy): everything here works on values a table already
handed out.

Firmware text of every era names its vehicle: "ArduCopter V4.1.1 (01d1aa1e)",
"APM:Copter V3.4.4 (...)", "APM:Plane V3.3.0", "ArduPlane V3.8.2-dev",
"APMrover2 v2.50", "ArduRover V4.0.0", "ArduSub V4.1.0", "AntennaTracker
V1.1.0". A MAVLink HEARTBEAT says it by MAV_TYPE; parameters say it by the
families only one vehicle has.
"""

from __future__ import annotations

import re
from collections import Counter
from typing import Dict, Iterable, Mapping, NamedTuple, Optional, Tuple

VEHICLES = ("copter", "plane", "rover", "sub", "tracker")

# The firmware's own name -> (the product word info shows, the vehicle).
_PRODUCTS = {
    "copter": ("Copter", "copter"), "heli": ("Heli", "copter"), "plane": ("Plane", "plane"),
    "rover": ("Rover", "rover"), "rover2": ("Rover", "rover"), "sub": ("Sub", "sub"),
    "tracker": ("Tracker", "tracker"), "antennatracker": ("Tracker", "tracker"),
    "blimp": ("Blimp", None),
}
# "ArduCopter", "APM:Copter", "APMrover2", "AntennaTracker", "Blimp", then the
# version ("V4.1.1", "v2.50", "V3.8.2-dev", "V4.1.1 BETA5") and, on the same
# line, an optional git hash in brackets.
FIRMWARE_RE = re.compile(
    r"^(?P<name>(?:Ardu|APM:|APM)(?P<product>Copter|Heli|Plane|Rover2?|rover2|Sub|Tracker)"
    r"|AntennaTracker|Blimp)"
    r" [vV](?P<version>\d+(?:\.\d+)*[^\s(]*)[^\n]*")
HASH_RE = re.compile(r"\((?P<hash>[0-9a-fA-F]{6,})\)")
# "CUAVv5 0025001E 31385115 35333837": the board's name before its serial.
BOARD_RE = re.compile(r"^(?P<board>\S+)(?: [0-9A-Fa-f]{8}){3}\s*$")
OS_RE = re.compile(r"^(?:ChibiOS|NuttX|PX4): ")
FRAME_RE = re.compile(r"^Frame: (?P<frame>.+?)\s*$")

MAV_AUTOPILOT_INVALID = 8
MAV_COMP_ID_AUTOPILOT1 = 1

# MAV_TYPE (the HEARTBEAT's type) -> vehicle.
MAV_TYPE_VEHICLE = {
    1: "plane", 16: "plane", 19: "plane", 20: "plane", 21: "plane", 22: "plane",
    23: "plane", 24: "plane", 25: "plane", 28: "plane",
    2: "copter", 3: "copter", 4: "copter", 13: "copter", 14: "copter", 15: "copter",
    29: "copter", 35: "copter",
    10: "rover", 11: "rover",
    12: "sub",
    5: "tracker",
}
# MAV_TYPE -> the frame class it states.
MAV_TYPE_FRAME = {2: "quad", 3: "coax", 4: "heli", 13: "hexa", 14: "octa", 15: "tri",
                  29: "dodecahexa", 35: "deca"}

# Parameters only one vehicle's firmware has, in the order they are tried
# (a sub also has copter-like WPNAV_ parameters, so it is asked first).
PARAMETER_FAMILIES = (
    ("sub", ("SURFACE_DEPTH", "JS_GAIN_DEFAULT")),
    ("tracker", ("YAW2SRV_P", "ONOFF_YAW_RATE")),
    ("plane", ("TRIM_ARSPD_CM", "ARSPD_FBW_MIN", "Q_ENABLE")),
    ("rover", ("CRUISE_SPEED", "CRUISE_THROTTLE")),
    ("copter", ("WPNAV_SPEED", "PILOT_SPEED_UP", "ANGLE_MAX", "ATC_RAT_RLL_P")),
)

# Copter FRAME_CLASS -> (frame, motors). Before FRAME_CLASS (Copter 3.4 and
# older) the class was the firmware build's and FRAME held only the type.
FRAME_CLASSES = {
    1: ("quad", 4), 2: ("hexa", 6), 3: ("octa", 8), 4: ("octaquad", 8), 5: ("Y6", 6),
    6: ("heli", 0), 7: ("tri", 3), 8: ("single", 1), 9: ("coax", 2), 10: ("bicopter", 2),
    11: ("heli_dual", 0), 12: ("dodecahexa", 12), 13: ("heli_quad", 4), 14: ("deca", 10),
}
_MOTORS_OF = {kind: n for kind, n in FRAME_CLASSES.values()}
# FRAME_TYPE (and the old FRAME) -> the arrangement's name.
FRAME_TYPES = {0: "plus", 1: "X", 2: "V", 3: "H", 4: "V-tail", 5: "A-tail", 10: "Y6B",
               11: "Y6F", 12: "BF-X", 13: "DJI-X", 14: "CW-X", 18: "BF-X-reversed"}

# Motor angles, degrees clockwise from the nose, by (frame, arrangement):
# the firmware's motor matrix (AP_MotorsMatrix) for the common frames. Quad
# H has X's positions (its yaw reversed).
MOTOR_ANGLES = {
    ("quad", "plus"): {1: 90, 2: -90, 3: 0, 4: 180},
    ("quad", "X"): {1: 45, 2: -135, 3: -45, 4: 135},
    ("quad", "H"): {1: 45, 2: -135, 3: -45, 4: 135},
    ("hexa", "plus"): {1: 0, 2: 180, 3: -120, 4: 60, 5: -60, 6: 120},
    ("hexa", "X"): {1: 90, 2: -90, 3: -30, 4: 150, 5: 30, 6: -150},
    ("octa", "plus"): {1: 0, 2: 180, 3: 45, 4: 135, 5: -45, 6: -135, 7: -90, 8: 90},
    ("octa", "X"): {1: 22.5, 2: -157.5, 3: 67.5, 4: 157.5, 5: -22.5, 6: -112.5,
                    7: -67.5, 8: 112.5},
}
# Which way each motor spins, as its yaw factor in the firmware's matrix
# (AP_MotorsMatrix: +1 counter-clockwise, -1 clockwise). Quad plus and X
# spin alike; H is X reversed. A quad whose arrangement is not known spins
# as X and plus do.
QUAD_YAW = {1: 1, 2: 1, 3: -1, 4: -1}
MOTOR_YAW = {
    ("quad", "plus"): QUAD_YAW, ("quad", "X"): QUAD_YAW, ("quad", None): QUAD_YAW,
    ("quad", "H"): {m: -f for m, f in QUAD_YAW.items()},
    ("hexa", "plus"): {1: -1, 2: 1, 3: -1, 4: 1, 5: 1, 6: -1},
    ("hexa", "X"): {1: -1, 2: 1, 3: -1, 4: 1, 5: 1, 6: -1},
    ("octa", "plus"): {1: -1, 2: -1, 3: 1, 4: 1, 5: 1, 6: 1, 7: -1, 8: -1},
    ("octa", "X"): {1: -1, 2: -1, 3: 1, 4: 1, 5: 1, 6: 1, 7: -1, 8: -1},
}
_SECTORS = ("front", "front-right", "right", "back-right", "back", "back-left", "left",
            "front-left")

# SERVOn_FUNCTION values that drive a motor: 33-40 are motors 1-8, 82-85
# motors 9-12.
MOTOR_FUNCTIONS = {**{f: f - 32 for f in range(33, 41)}, **{f: f - 73 for f in range(82, 86)}}


class Firmware(NamedTuple):
    """A firmware's version text, as the firmware wrote it."""

    text: str
    name: str
    """The firmware's name: "ArduCopter", "APM:Copter", "APMrover2", ..."""
    product: str
    """The product word: "Copter", "Heli", "Plane", "Rover", "Sub", "Tracker"."""
    vehicle: Optional[str]
    """"copter", "plane", "rover", "sub", "tracker" (None: one the modes do not name)."""
    version: str
    git_hash: Optional[str]


class Announcement(NamedTuple):
    """What a log's text lines (DataFlash MSG, MAVLink STATUSTEXT) say of the
    vehicle: the first line of each kind."""

    firmware: Optional[Firmware]
    board: Optional[str]
    os: Optional[str]
    frame: Optional[str]


class Frame(NamedTuple):
    """A multicopter's frame: its class ("quad", "hexa", ...), its
    arrangement ("X", "plus", ... or None) and its number of motors."""

    kind: str
    arrangement: Optional[str]
    motors: int
    source: str
    """Where it was learnt: "FRAME_CLASS", "FRAME", "HEARTBEAT", "text"."""

    @property
    def name(self) -> str:
        """"quad X", "hexa plus", "Y6"."""
        return self.kind + (" " + self.arrangement if self.arrangement else "")


def parse_firmware(text: str) -> Optional[Firmware]:
    """The firmware a version text names, or None for any other text."""
    if not isinstance(text, str):
        return None
    text = text.strip()
    m = FIRMWARE_RE.match(text)
    if m is None:
        return None
    key = (m["product"] or m["name"]).lower()
    product, vehicle = _PRODUCTS[key]
    line = m.group(0).strip()
    git = HASH_RE.search(line)
    return Firmware(line, m["name"], product, vehicle, m["version"], git["hash"] if git else None)


def read_announcement(lines: Iterable[str]) -> Announcement:
    """The firmware, board, operating system and frame lines of a log's
    messages (the first of each kind)."""
    firmware = board = os_line = frame = None
    for line in lines:
        if not isinstance(line, str):
            continue
        line = line.strip()
        if firmware is None:
            firmware = parse_firmware(line)
            if firmware is not None:
                continue
        if os_line is None and OS_RE.match(line):
            os_line = line
            continue
        if board is None:
            m = BOARD_RE.match(line)
            if m:
                board = m["board"]
                continue
        if frame is None:
            m = FRAME_RE.match(line)
            if m:
                frame = m["frame"]
    return Announcement(firmware, board, os_line, frame)


def vehicle_from_mav_type(mav_type: Optional[int]) -> Optional[str]:
    """The vehicle of a HEARTBEAT's MAV_TYPE (None for a type no firmware flies)."""
    if mav_type is None:
        return None
    return MAV_TYPE_VEHICLE.get(int(mav_type))


def vehicle_from_parameters(names: Iterable[str]) -> Optional[str]:
    """The vehicle whose parameter families a log's parameter names show."""
    names = set(names)
    for vehicle, family in PARAMETER_FAMILIES:
        if any(n in names for n in family):
            return vehicle
    return None


def vehicle_sender(heartbeats: Iterable[tuple]) -> Optional[Tuple[int, int]]:
    """(system, component) of the vehicle among a MAVLink log's HEARTBEAT
    senders, given each heartbeat's (system, component, type, autopilot), or
    (system, component, type, autopilot, count) for that many alike.

    The vehicle is the sender with an autopilot (MAV_AUTOPILOT_INVALID is how
    a ground station or a peripheral says it has none) whose MAV_TYPE names a
    vehicle, else any sender with an autopilot; among those, the one with the
    most heartbeats, then the autopilot's own component (1), then the lowest
    system and component. None when no sender has an autopilot."""
    counts: Counter = Counter()
    vehicles = set()
    for beat in heartbeats:
        sysid, compid, mav_type, autopilot = beat[:4]
        if autopilot is None or int(autopilot) == MAV_AUTOPILOT_INVALID:
            continue
        key = (int(sysid), int(compid))
        counts[key] += beat[4] if len(beat) > 4 else 1
        if mav_type is not None and int(mav_type) in MAV_TYPE_VEHICLE:
            vehicles.add(key)
    if not counts:
        return None
    return min(counts, key=lambda k: (k not in vehicles, -counts[k],
                                      k[1] != MAV_COMP_ID_AUTOPILOT1, k))


def frame_of(params: Mapping[str, float], mav_type: Optional[int] = None,
             text: Optional[str] = None) -> Optional[Frame]:
    """A multicopter's frame from FRAME_CLASS/FRAME_TYPE (Copter 3.5 and
    later); the old FRAME (Copter 3.4 and older, its arrangement only) with
    the class from the "Frame: QUAD/X" line or the HEARTBEAT's MAV_TYPE, or
    a quad when neither says (the firmware built per class, quad the build
    most flown); else the "Frame:" line or the MAV_TYPE alone."""
    arrangement = None
    for key in ("FRAME_TYPE", "FRAME"):
        if params.get(key) is not None:
            arrangement = FRAME_TYPES.get(int(params[key]))
            break
    cls = params.get("FRAME_CLASS")
    if cls is not None and int(cls) in FRAME_CLASSES:
        kind, motors = FRAME_CLASSES[int(cls)]
        return Frame(kind, arrangement, motors, "FRAME_CLASS")
    if text:
        words = [w for w in re.split(r"[/ ]+", text.strip()) if w]
        kind = next((k for k in _MOTORS_OF if words and k.lower() == words[0].lower()), None)
        if kind is not None:
            if arrangement is None and len(words) > 1:
                word = words[1]
                arrangement = ("plus" if word in ("+", "plus", "PLUS", "Plus")
                               else next((a for a in FRAME_TYPES.values()
                                          if a.lower() == word.lower()), word))
            return Frame(kind, arrangement, _MOTORS_OF[kind], "text")
    if mav_type is not None and int(mav_type) in MAV_TYPE_FRAME:
        kind = MAV_TYPE_FRAME[int(mav_type)]
        return Frame(kind, arrangement, _MOTORS_OF.get(kind, 0), "HEARTBEAT")
    if cls is None and params.get("FRAME") is not None:
        return Frame("quad", arrangement, 4, "FRAME")
    return None


def motor_channels(params: Mapping[str, float], channels: Iterable[int],
                   frame: Optional[Frame] = None,
                   unknown_frame: Optional[int] = None) -> Dict[int, int]:
    """Motor number -> output channel. Where the log has SERVOn_FUNCTION
    parameters, the channels whose function is a motor (33-40: motors 1-8,
    82-85: motors 9-12); else channel n drives motor n, for as many motors
    as the frame has (``unknown_frame`` of them when the frame is not known,
    every channel given when that is None)."""
    channels = sorted(set(int(c) for c in channels))
    functions = {c: params.get("SERVO%d_FUNCTION" % c) for c in channels}
    if any(f is not None for f in functions.values()):
        return {MOTOR_FUNCTIONS[int(f)]: c for c, f in functions.items()
                if f is not None and int(f) in MOTOR_FUNCTIONS}
    if frame is not None and frame.motors:
        count = frame.motors
    else:
        count = unknown_frame if unknown_frame is not None else len(channels)
    return {c: c for c in channels if c <= count}


def motor_angle(frame: Optional[Frame], motor: int) -> Optional[float]:
    """A motor's angle on its frame, degrees clockwise from the nose, or None
    for a frame the firmware's matrix here does not place."""
    if frame is None:
        return None
    angle = MOTOR_ANGLES.get((frame.kind, frame.arrangement), {}).get(motor)
    return None if angle is None else float(angle)


def motor_yaw(frame: Optional[Frame], motor: int) -> Optional[int]:
    """+1 for a motor spinning counter-clockwise (seen from above), -1
    clockwise, None for a frame the firmware's matrix here does not give."""
    if frame is None:
        return None
    return MOTOR_YAW.get((frame.kind, frame.arrangement), {}).get(motor)


def position_name(angle: float) -> str:
    """The eighth of the compass an angle from the nose points to: "front",
    "front-right", ..., "front-left"."""
    return _SECTORS[int(((angle % 360.0) + 22.5) // 45.0) % 8]


def motor_position(frame: Optional[Frame], motor: int) -> Optional[str]:
    """Where a motor sits on a frame the firmware's matrix places
    ("front-right", "back", ...), or None."""
    angle = motor_angle(frame, motor)
    return None if angle is None else position_name(angle)


def opposite_motor(frame: Optional[Frame], motor: int) -> Optional[int]:
    """The motor across the frame from one (its angle nearest 180 degrees
    away, within a degree)."""
    mine = motor_angle(frame, motor)
    if mine is None:
        return None
    best, gap = None, 1.0
    for other in MOTOR_ANGLES[(frame.kind, frame.arrangement)]:
        if other == motor:
            continue
        d = abs((motor_angle(frame, other) - mine - 180.0 + 180.0) % 360.0 - 180.0)
        if d < gap:
            best, gap = other, d
    return best
