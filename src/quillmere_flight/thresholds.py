"""The thresholds the flight checks judge by: documented defaults that a
caller overrides key by key (``Quillmere.check(log, thresholds={...})``).

Units are the ones of the scaled tables: m/s/s, metres, volts, mGauss,
seconds; fractions are 0..1, percentages 0..100.
"""

from __future__ import annotations

import math
import numbers
from typing import Dict, Mapping, Optional

DEFAULT_THRESHOLDS: Dict[str, float] = {
    # Vibration (VIBE VibeX/Y/Z, m/s/s) while flying: above warn is a warning,
    # above fail a failure (position and altitude hold nearly always suffer).
    "vibration.warn": 30.0,
    "vibration.fail": 60.0,
    # Accelerometer clipping: any growth of a clip counter while flying warns;
    # this many new clips per minute of flight (or more) fails.
    "clipping.fail_per_min": 60.0,
    # A gyro resonance the filters leave through: a spectrum peak above
    # min_hz (Hz), prominence_db above the median density, from which the
    # estimated filters take less than passed_db.
    "resonance.min_hz": 20.0,
    "resonance.passed_db": 6.0,
    "resonance.prominence_db": 20.0,
    # Estimator variances (XKF4/NKF4 SV, SP, SH, SM, SVT; ekf_status_report):
    # 0.8 is the EKF failsafe's own default.
    "ekf.warn": 0.5,
    "ekf.fail": 0.8,
    # GPS while flying: fewer satellites, or a higher HDop, warns.
    "gps.min_sats": 6.0,
    "gps.max_hdop": 1.4,
    # A GPS glitch: the EKF rejecting the GPS position this long (s).
    "gps.glitch_s": 0.2,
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
    # Yaw: the share of the motors' output spent on yaw, held over a window (s).
    "motors.yaw_share_warn": 0.05,
    "motors.yaw_window_s": 2.0,
    "motors.yaw_turn_dps": 10.0,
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
    # A sub is underway (flight.underway_spans) with a thruster this share
    # of its half range from its trim, this far (m) from its depth at
    # arming, or this fast (m/s) over ground; a rover is moving when driven
    # by more than this share of its throttle (flight.moving_spans).
    "underway.thrust": 0.1,
    "underway.depth_m": 0.5,
    "underway.speed_mps": 0.3,
    "moving.throttle": 0.1,
    # A failed motor (judges/motor_failure.py): pinned at its maximum against
    # its opposite at its minimum this long (ArduPilot's own thrust-loss check
    # waits 1 s), an output dropped to zero this long, and the share above the
    # others' mean that counts as drifting before it.
    "motors.failure_s": 1.0,
    "motors.zero_s": 0.5,
    "motors.drift_fraction": 0.05,
    # Thrust (judges/thrust.py): the firmware's thrust-loss rule held this
    # long (s); full throttle climbing slower than this (m/s) this long (s)
    # is a vehicle without thrust to spare.
    "motors.thrust_loss_s": 1.0,
    "motors.underpowered_climb_mps": 0.5,
    "motors.underpowered_s": 2.0,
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
    # PX4 logs (quillmere_flight/px4): a u-blox jamming indicator (0..255)
    # above warn while flying warns, above fail fails; a receiver whose EPV
    # is above epv_absurd_m reports no position worth judging.
    "px4.jamming_warn": 40.0,
    "px4.jamming_fail": 80.0,
    "px4.epv_absurd_m": 1000.0,
    # Estimator innovation test ratios: above 1 a measurement is rejected;
    # for ratio_warn_s that warns, for ratio_fail_s it fails.
    "px4.ratio_warn_s": 1.0,
    "px4.ratio_fail_s": 5.0,
    # A cell below this (V) under load in flight is a pack collapsing.
    "px4.cell_min_v": 3.0,
    # RC lost this long in flight fails (COM_RC_LOSS_T where the log sets it).
    "px4.rc_loss_s": 0.5,
}



# Where each default comes from: ArduPilot's documentation (the wiki pages
# named), the firmware's own constants and parameters, or, where neither
# gives a number, the judgement it rests on. Where ours differ from the
# documented value, the reason is given.
THRESHOLD_SOURCES: Dict[str, str] = {
    "vibration.warn": "wiki, Measuring Vibration (common-measuring-vibration): levels "
                      "below 30 m/s/s are normally acceptable",
    "vibration.fail": "wiki, Measuring Vibration: above 60 m/s/s position and altitude "
                      "hold nearly always suffer",
    "clipping.fail_per_min": "wiki, Measuring Vibration: clipping should stay at 0; a clip "
                             "a second of flight is judged a failure here",
    "resonance.min_hz": "our judgement: below 20 Hz lie the vehicle's own motion and the "
                        "controllers' corrections, not motor or propeller noise",
    "resonance.passed_db": "our judgement: a filter taking under 6 dB (half the amplitude) "
                           "at a peak does not cover it; a notch on it takes INS_HNTCH_ATT "
                           "(40 dB by default)",
    "resonance.prominence_db": "our judgement: 20 dB (100 times the median density), well "
                               "above the 10 times a peak is listed at",
    "ekf.warn": "our judgement: 0.5, well below the EKF failsafe's 0.8 (ekf.fail)",
    "ekf.fail": "firmware, FS_EKF_THRESH default 0.8 (Copter ekf_check); the log's own "
                "FS_EKF_THRESH is used where it sets one",
    "gps.min_sats": "firmware, GPS health: fewer than 6 satellites is no usable 3D "
                    "position for arming (AP_GPS); wiki, GPS Failsafe and Glitch Protection",
    "gps.max_hdop": "firmware, GPS_HDOP_GOOD default 140 (1.4), the arming check's limit. "
                    "The wiki's log analysis calls HDop under 2.0 good; in flight we hold "
                    "the stricter value the firmware itself arms by",
    "gps.glitch_s": "firmware, the EKF tests each GPS position against its gate "
                    "(EK3_POS_I_GATE 5 sigma; a test ratio of 1) and its glitch radius "
                    "(EK3_GLITCH_RAD 25 m); two rejected samples (0.2 s at the 10 Hz "
                    "XKF rate) make a glitch, not a single one",
    "compass.field_min": "Earth's field is 250-650 mGauss at the surface (World Magnetic "
                         "Model); the firmware's arming check allows 185-875 "
                         "(AP_Arming compass field). The wiki's 120-550 mGauss dates from "
                         "the HMC5883 era's scaling and flags good modern compasses, so we "
                         "keep 200-700: Earth's range with a margin",
    "compass.field_max": "the top of Earth's 250-650 mGauss with a margin, inside the "
                         "firmware's arming range 185-875 (see compass.field_min)",
    "compass.interference_warn": "wiki, Compass-Motor Calibration (common-compass-setup-"
                                 "advanced): interference under 30 % is acceptable",
    "compass.interference_fail": "wiki, Compass-Motor Calibration: above 60 % is "
                                 "dangerous",
    "power.vcc_min": "firmware, the board voltage arming check allows 4.3-5.8 V "
                     "(AP_Arming); we warn inside it, at 4.5-5.5 V, the USB/BEC range",
    "power.vcc_max": "firmware, the board voltage arming check allows up to 5.8 V "
                     "(AP_Arming); we warn above 5.5 V",
    "power.vcc_range": "our judgement: a board supply varying by more than 0.3 V while "
                       "armed shares its regulator with a load",
    "battery.sag_warn": "no documented value: 15 % below the resting voltage under load "
                        "means a pack near its end or too small for the vehicle",
    "motors.saturation_warn": "our judgement: motors at their maximum (MOT_PWM_MAX) for "
                              "5 % of the flight are a vehicle near its limit",
    "motors.imbalance_warn": "our judgement: one motor 15 % off the others' mean output "
                             "in flight is a frame, motor or centre-of-gravity problem",
    "motors.yaw_share_warn": "firmware, MOT_YAW_HEADROOM default 200 keeps a fifth of the "
                             "output range for yaw; a steady quarter of that, 5 % of the "
                             "output, spent holding the heading is a twisted frame or a "
                             "tilted motor (wiki, Diagnosing problems using Logs: one "
                             "pair of motors always higher)",
    "motors.yaw_window_s": "our judgement: two seconds average out a commanded turn's "
                           "kick",
    "motors.yaw_turn_dps": "our judgement: a yaw rate over 10 deg/s is a turn someone "
                           "asked for (Copter's pilot yaw rate reaches 202.5 deg/s, "
                           "ACRO_Y_RATE / PILOT_Y_RATE), whose torque is no imbalance",
    "attitude.warn_deg": "our judgement: ATT Roll/Pitch follow DesRoll/DesPitch within a "
                         "few degrees in a tuned vehicle",
    "attitude.fail_deg": "our judgement: a third of Copter's crash check angle error "
                         "(30 deg, crash_check.cpp); yaw is judged beyond its 10 deg "
                         "controller clamp only",
    "attitude.warn_s": "our judgement: a second filters a single gust",
    "attitude.fail_s": "our judgement: five seconds off target is lost control",
    "logging.gap_s": "our judgement: a high-rate type silent for a second while armed",
    "flying.alt_m": "firmware, Copter's land detector: within about 1 m of the ground "
                    "counts as landed",
    "flying.speed_mps": "our judgement: 1 m/s over ground, for a rover and for logs "
                        "without an altitude other than GPS",
    "underway.thrust": "firmware, ArduSub's thrusters run SERVOn_MIN-MAX 1100-1900 us "
                       "about SERVOn_TRIM 1500 us (stopped); a tenth of the half range, "
                       "40 us, is beyond the pilot's throttle dead zone (RC3_DZ 30 us)",
    "underway.depth_m": "our judgement: waves move a sub at the surface by 0.3 m (the "
                        "shared ArduSub logs, disarmed); 0.5 m from the depth at arming "
                        "is a dive or an ascent",
    "underway.speed_mps": "our judgement: a third of an ROV's cruising 1 m/s (Blue "
                          "Robotics BlueROV2), above a position source's noise",
    "moving.throttle": "our judgement: a tenth of the throttle range drives a rover "
                       "(Rover's CRUISE_THROTTLE default is 50 %)",
    "motors.failure_s": "firmware, Copter's thrust-loss check waits 1 s with a motor "
                        "saturated (thrust_loss_check)",
    "motors.zero_s": "our judgement: an armed motor's output at zero for half a second "
                     "in flight is a dead output, not a command",
    "motors.drift_fraction": "our judgement: a motor 5 % above the others' mean output "
                             "before it fails is its drift, worth naming",
    "motors.thrust_loss_s": "firmware, Copter's thrust_loss_check (crash_check.cpp): "
                            "throttle at 90 % or more, desired lean within 15 deg, "
                            "attitude error under 30 deg and descending, for "
                            "THRUST_LOSS_CHECK_TRIGGER_SEC (1 s)",
    "motors.underpowered_climb_mps": "our judgement: at 90 % throttle (the firmware's "
                                     "thrust-loss level) a copter should climb at "
                                     "several m/s (PILOT_SPEED_UP default 2.5 m/s); "
                                     "under 0.5 m/s leaves no reserve",
    "motors.underpowered_s": "our judgement: two seconds at full throttle without "
                             "climbing is no gust",
    "crash.impact_g": "our judgement: a 3 g spike together with accelerometer clipping "
                      "is an impact, not vibration",
    "crash.angle_margin_deg": "firmware, ANGLE_MAX is the largest lean the controller "
                              "commands; beyond it by 10 deg, outside ACRO and FLIP, the "
                              "vehicle is out of control (crash_check's 30 deg is the "
                              "firmware's own error limit)",
    "crash.angle_s": "our judgement: half a second beyond the angle limit",
    "crash.rest_tilt_deg": "our judgement: at rest tilted 45 deg is on its side, not "
                           "landed",
    "crash.rest_s": "firmware, Copter's crash check holds its condition 2 s "
                    "(CRASH_CHECK_TRIGGER_SEC) before disarming",
    "crash.fall_mps": "our judgement: a log ending while sinking at 5 m/s ends in a fall "
                      "(Copter's LAND_SPEED default is 0.5 m/s)",
    "px4.jamming_warn": "PX4's flight log analysis guide: the jamming indicator should be "
                        "around or below 40 (u-blox: 0 none, 255 strong jamming)",
    "px4.jamming_fail": "PX4's flight log analysis guide: around 80 or higher is too high "
                        "and the setup must be inspected",
    "px4.epv_absurd_m": "our judgement: a vertical accuracy of a kilometre is a receiver "
                        "without a fix (a vision-only flight reports millions of metres)",
    "px4.ratio_warn_s": "firmware, EKF2: a test ratio above 1 rejects the measurement; "
                        "held a second it is no single outlier",
    "px4.ratio_fail_s": "our judgement: five seconds of rejected measurements is an "
                        "estimator that lost that sensor",
    "px4.cell_min_v": "our judgement: a LiPo cell below 3.0 V under load is past its "
                      "end (PX4 BAT_V_EMPTY defaults to 3.5 V)",
    "px4.rc_loss_s": "firmware, PX4 COM_RC_LOSS_T defaults to 0.5 s before RC loss "
                     "counts (the log's own value is used where it sets one)",
}


def merged(overrides: Optional[Mapping[str, float]]) -> Dict[str, float]:
    """The defaults with the caller's overrides; an unknown key or a value that
    is not a finite number raises ValueError naming it (a NaN limit would let
    every comparison with it pass, and an infinite one judge nothing)."""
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
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise ValueError("threshold %r must be a number, not %r" % (key, value))
        if not math.isfinite(value):
            raise ValueError("threshold %r must be a finite number, not %r" % (key, value))
        out[key] = float(value)
    return out
