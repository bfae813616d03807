"""Which output channel drives which motor of a multicopter, and where that
motor sits on the frame.

Numbering follows ArduPilot's output functions: ``SERVOn_FUNCTION`` 33-40
are motors 1-8 and 82-85 motors 9-12; a log without those parameters drives
motor N from channel N. Positions are the motor angles of ArduPilot's
AP_MotorsMatrix for the frame ``FRAME_CLASS``/``FRAME_TYPE`` (Copter 3.5
and later) or the older ``FRAME`` parameter, in degrees clockwise from the
nose; a frame we do not know leaves the positions unknown.
"""

from __future__ import annotations

from typing import Dict, List, NamedTuple, Optional

# SERVOn_FUNCTION -> motor number.
MOTOR_FUNCTIONS: Dict[int, int] = {**{33 + i: 1 + i for i in range(8)},
                                   **{82 + i: 9 + i for i in range(4)}}

# FRAME_CLASS -> number of motors.
FRAME_MOTORS = {1: 4, 2: 6, 3: 8, 4: 8, 5: 6, 7: 3, 12: 12, 14: 10}
FRAME_NAMES = {1: "quad", 2: "hexa", 3: "octa", 4: "octaquad", 5: "Y6", 7: "tri",
               12: "dodecahexa", 14: "deca"}
TYPE_NAMES = {0: "plus", 1: "X", 2: "V", 3: "H"}

# (FRAME_CLASS, FRAME_TYPE) -> motor angles (degrees clockwise from the nose), motor 1 first.
_ANGLES = {
    (1, 0): (90, -90, 0, 180),                                # quad plus
    (1, 1): (45, -135, -45, 135),                             # quad X
    (1, 3): (45, -135, -45, 135),                             # quad H: X positions, yaw reversed
    (2, 0): (0, 180, -120, 60, -60, 120),                     # hexa plus
    (2, 1): (90, -90, -30, 150, 30, -150),                    # hexa X
    (3, 0): (0, 180, 45, 135, -45, -135, -90, 90),            # octa plus
    (3, 1): (22.5, -157.5, 67.5, 157.5, -22.5, -112.5, -67.5, 112.5),  # octa X
}
# The FRAME parameter of Copter 3.4 and older: 0 plus, 1 X, 2 V, 3 H (a quad
# firmware build) -> (FRAME_CLASS, FRAME_TYPE) of a quad.
_OLD_FRAME = {0: (1, 0), 1: (1, 1), 3: (1, 3)}

_SECTORS = ("front", "front-right", "right", "back-right", "back", "back-left", "left",
            "front-left")


class Motor(NamedTuple):
    channel: int                  # output channel (RCOU Cn, servoN_raw)
    number: int                   # motor number (1 = the frame's motor 1)
    angle: Optional[float]        # degrees clockwise from the nose, None if the frame is unknown
    position: Optional[str]       # "front-right", ..., None if the frame is unknown


def position_name(angle: float) -> str:
    return _SECTORS[int(((angle % 360.0) + 22.5) // 45.0) % 8]


def frame_of(params: Dict[str, float]):
    """(class, type, name) of the frame the parameters state, else (None, None, None)."""
    cls, typ = params.get("FRAME_CLASS"), params.get("FRAME_TYPE")
    if cls is None and params.get("FRAME") is not None:
        cls, typ = _OLD_FRAME.get(int(params["FRAME"]), (None, None))
    if cls is None or int(cls) not in FRAME_NAMES:
        return None, None, None
    cls = int(cls)
    typ = None if typ is None else int(typ)
    name = FRAME_NAMES[cls] + (" " + TYPE_NAMES[typ] if typ in TYPE_NAMES else "")
    return cls, typ, name


def motors(params: Dict[str, float], channels: List[int]) -> List[Motor]:
    """The motors among the output channels a log carries, by motor number."""
    cls, typ, _ = frame_of(params)
    functions = {c: params.get("SERVO%d_FUNCTION" % c) for c in channels}
    if any(f is not None for f in functions.values()):
        numbered = {c: MOTOR_FUNCTIONS[int(f)] for c, f in functions.items()
                    if f is not None and int(f) in MOTOR_FUNCTIONS}
    else:
        count = FRAME_MOTORS.get(cls, 4)
        numbered = {c: c for c in channels if c <= count}
    angles = _ANGLES.get((cls, typ))
    out = []
    for c, n in sorted(numbered.items(), key=lambda kv: kv[1]):
        angle = float(angles[n - 1]) if angles and n <= len(angles) else None
        out.append(Motor(c, n, angle, None if angle is None else position_name(angle)))
    return out


def opposite(motor: Motor, all_motors: List[Motor]) -> Optional[Motor]:
    """The motor across the frame (its angle plus 180 degrees), where positions are known."""
    if motor.angle is None:
        return None
    best, gap = None, 1.0
    for m in all_motors:
        if m is motor or m.angle is None:
            continue
        d = abs(((m.angle - motor.angle - 180.0) + 180.0) % 360.0 - 180.0)
        if d < gap:
            best, gap = m, d
    return best
