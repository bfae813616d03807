"""The thresholds the flight checks judge by: documented defaults that a
caller overrides key by key (``Quillmere.check(log, thresholds={...})``).

Units are the ones of the scaled tables: m/s/s, metres, volts, mGauss,
seconds; fractions are 0..1, percentages 0..100.
"""

from __future__ import annotations

from typing import Dict, Mapping, Optional

DEFAULT_THRESHOLDS: Dict[str, float] = {
    # Vibration (VIBE VibeX/Y/Z, m/s/s) while flying: above warn is a warning,
    # above fail a failure (position and altitude hold nearly always suffer).
    "vibration.warn": 30.0,
    "vibration.fail": 60.0,
    # Accelerometer clipping: any growth of a clip counter while flying warns;
    # this many new clips per minute of flight (or more) fails.
    "clipping.fail_per_min": 60.0,
    # Estimator variances (XKF4/NKF4 SV, SP, SH, SM, SVT; ekf_status_report):
    # 0.8 is the EKF failsafe's own default.
    "ekf.warn": 0.5,
    "ekf.fail": 0.8,
    # GPS while flying: fewer satellites, or a higher HDop, warns.
    "gps.min_sats": 6.0,
    "gps.max_hdop": 1.4,
    # Compass: the Earth's field strength in mGauss, and its change with
    # throttle in percent of the field.
    "compass.field_min": 200.0,
    "compass.field_max": 700.0,
    "compass.interference_warn": 30.0,
    "compass.interference_fail": 60.0,
    # Board voltage (POWR Vcc, volts) and how much it may vary while armed.
    "power.vcc_min": 4.5,
    "power.vcc_max": 5.5,
    "power.vcc_range": 0.3,
    # Battery sag under load, as a fraction of the voltage at arming.
    "battery.sag_warn": 0.15,
    # Motors: share of flight time with an output at its maximum, and how far
    # one motor's mean output may differ from the others' mean (fraction).
    "motors.saturation_warn": 0.05,
    "motors.imbalance_warn": 0.15,
    # Attitude control: error against the desired angle, in degrees, held for
    # longer than the given seconds; an error above attitude.fail_deg, or one
    # above attitude.warn_deg for attitude.fail_s or longer, fails.
    "attitude.warn_deg": 5.0,
    "attitude.fail_deg": 10.0,
    "attitude.warn_s": 1.0,
    "attitude.fail_s": 5.0,
    # Logging: a high-rate type silent for longer than this (seconds).
    "logging.gap_s": 1.0,
    # Flying: armed, and more than this far above the altitude at arming
    # (metres) or faster over ground (m/s).
    "flying.alt_m": 1.0,
    "flying.speed_mps": 1.0,
    # A failed motor (judges/motor_failure.py): pinned at its maximum against
    # its opposite at its minimum this long (ArduPilot's own thrust-loss check
    # waits 1 s), an output dropped to zero this long, and the share above the
    # others' mean that counts as drifting before it.
    "motors.failure_s": 1.0,
    "motors.zero_s": 0.5,
    "motors.drift_fraction": 0.05,
    # A crash (judges/crash.py): an acceleration spike (g) with clipping; a
    # copter tilted beyond ANGLE_MAX by this margin (deg) this long (s),
    # outside ACRO and FLIP; at rest tilted this much (deg) this long (s);
    # the log ending while sinking this fast (m/s). The firmware's crash
    # check (ERR 12) and parachute release (EV 51) count where logged.
    "crash.impact_g": 3.0,
    "crash.angle_margin_deg": 10.0,
    "crash.angle_s": 0.5,
    "crash.rest_tilt_deg": 45.0,
    "crash.rest_s": 2.0,
    "crash.fall_mps": 5.0,
}


def merged(overrides: Optional[Mapping[str, float]]) -> Dict[str, float]:
    """The defaults with the caller's overrides; an unknown key or a value that
    is not a number raises ValueError naming it."""
    out = dict(DEFAULT_THRESHOLDS)
    if overrides is None:
        return out
    if not isinstance(overrides, Mapping):
        raise TypeError("thresholds must be a dict of threshold name to number, not %s"
                        % type(overrides).__name__)
    for key, value in overrides.items():
        if key not in DEFAULT_THRESHOLDS:
            raise ValueError("unknown threshold %r; known: %s"
                             % (key, ", ".join(sorted(DEFAULT_THRESHOLDS))))
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise ValueError("threshold %r must be a number, not %r" % (key, value))
        out[key] = float(value)
    return out
