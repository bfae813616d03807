"""Which output channel drives which motor of a multicopter, and where that
motor sits on the frame, as one list of Motor for the motor judges.

The facts are the flight model's (vehicle: SERVOn_FUNCTION 33-40 are motors
1-8 and 82-85 motors 9-12, else motor N on channel N; positions from
ArduPilot's AP_MotorsMatrix for FRAME_CLASS/FRAME_TYPE or the older FRAME);
this module only lays them out.
"""

from __future__ import annotations

from typing import Dict, List, NamedTuple, Optional

from .vehicle import Frame, frame_of as _frame_of, motor_angle, motor_channels, position_name

# A log that states neither its output functions nor its frame: a quad.
UNKNOWN_FRAME_MOTORS = 4


class Motor(NamedTuple):
    channel: int                  # output channel (RCOU Cn, servoN_raw)
    number: int                   # motor number (1 = the frame's motor 1)
    angle: Optional[float]        # degrees clockwise from the nose, None if the frame is unknown
    position: Optional[str]       # "front-right", ..., None if the frame is unknown


def frame_of(params: Dict[str, float], frame: Optional[Frame] = None):
    """(class, arrangement, name) of the frame ("quad", "X", "quad X"), given
    or as the parameters state it, else (None, None, None)."""
    frame = frame or _frame_of(params)
    if frame is None:
        return None, None, None
    return frame.kind, frame.arrangement, frame.name


def motors(params: Dict[str, float], channels: List[int],
           frame: Optional[Frame] = None) -> List[Motor]:
    """The motors among the output channels a log carries, by motor number."""
    frame = frame or _frame_of(params)
    numbered = motor_channels(params, channels, frame, UNKNOWN_FRAME_MOTORS)
    out = []
    for n, c in sorted(numbered.items()):
        angle = motor_angle(frame, n)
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
