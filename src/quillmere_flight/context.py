"""What every check is handed: the log, its flight spans and the thresholds,
with the helpers that make findings."""

from __future__ import annotations

from typing import Dict, List, Optional

from .flight import Gps, Span, within
from .logdata import Log, np
from .model import Finding


class Context:
    def __init__(self, log: Log, vehicle: Optional[str], thresholds: Dict[str, float],
                 gps: Gps, armed: List[Span], flying: List[Span], armed_from: str,
                 modes=(), frame=None):
        self.log = log
        self.vehicle = vehicle
        self.th = thresholds
        self.gps = gps
        self.armed = armed
        self.flying = flying
        self.armed_from = armed_from
        self.modes = list(modes)
        """The flight-mode spans (ModeSpan)."""
        self.frame = frame
        """A multicopter's vehicle.Frame, None where not known; of a PX4 log,
        the summary's frame ("VTOL" or None)."""

    def in_flight(self, t):
        return within(t, self.flying)

    def while_armed(self, t):
        return within(t, self.armed)


def not_checked(id: str, reason: str, threshold: Optional[dict] = None) -> Finding:
    return Finding(id, "not checked", _title(id) + ": not checked (%s)" % reason, [], {},
                   threshold or {}, reason)


def _title(id: str) -> str:
    return TITLES.get(id, id)


TITLES = {
    "vibration": "Vibration", "vibration.clipping": "Accelerometer clipping",
    "vibration.resonance": "Gyro resonance",
    "ekf.variance": "Estimator variances", "ekf.lane": "Estimator lane switches",
    "ekf.errors": "Estimator errors", "gps": "GPS", "gps.fix": "GPS fix",
    "gps.glitch": "GPS glitches",
    "compass.field": "Compass field strength", "compass.interference": "Compass interference",
    "power.board": "Board voltage", "power.battery": "Battery",
    "motors.saturation": "Motor saturation", "motors.balance": "Motor balance",
    "attitude": "Attitude control", "events.err": "Errors and failsafes",
    "events.messages": "Warnings and messages", "logging.dropped": "Dropped log messages",
    "logging.gaps": "Logging gaps", "logging.reboot": "Reboots",
    "motors.failure": "Motor failure", "crash": "Crash", "brownout": "Brownout",
    "motors.thrust_loss": "Thrust loss", "motors.yaw": "Yaw balance", "motors.underpowered": "Thrust reserve",
    "gps.interference": "GPS interference", "ekf.innovations": "Estimator test ratios",
    "rc.loss": "RC loss",
}


def runs(t, mask) -> List[Span]:
    """Time ranges of consecutive samples where mask holds (sample times)."""
    mask = np.asarray(mask, dtype=bool)
    if not mask.any():
        return []
    edges = np.diff(np.concatenate(([0], mask.astype(np.int8), [0])))
    starts, stops = np.flatnonzero(edges == 1), np.flatnonzero(edges == -1) - 1
    return [(float(t[a]), float(t[b])) for a, b in zip(starts, stops)]


def merge_close(spans: List[Span], gap: float = 1.0) -> List[Span]:
    out: List[Span] = []
    for a, b in sorted(spans):
        if out and a - out[-1][1] <= gap:
            out[-1] = (out[-1][0], max(out[-1][1], b))
        else:
            out.append((a, b))
    return out


def r(x: float, n: int = 2) -> float:
    return float(round(float(x), n))
