"""A synthetic PX4 flight, written with the ULog writer, with switchable faults.

A quad boots, arms at 10 s, takes off at 15 s, flies until it lands at 90 s
and disarms at 95 s; the log ends at 100 s. Topics are logged at 10 Hz (GPS
at 5 Hz). Each fault changes one thing between FAULT_START and FAULT_END
(seconds since boot), or, for the switches that say so, the whole log.
"""
import math
import struct

from ulogwriter import CRITICAL, ERROR, ULogWriter

FAULT_START, FAULT_END = 40.0, 50.0
ARM, TAKEOFF, LANDED, DISARM, END = 10.0, 15.0, 90.0, 95.0, 100.0
HOME = (47.3977, 8.5456)
CELLS = 4

FAULTS = (
    "motor_pinned",       # output 2 at its maximum, the others lower
    "motor_dropped",      # output 3 at its minimum while the others hold the vehicle up
    "outputs_zero",       # every actuator_outputs channel 0 for the whole log
    "gps_jamming",        # jamming indicator 120
    "gps_disabled",       # EKF2_GPS_CTRL 0, EPV 3,750,004 m, jamming 200: GPS not used
    "gps_no_position",    # GPS in use, but the receiver reports EPV 3,750,004 m and jamming 200
    "battery_unplugged",  # battery monitor with no pack: connected 0, 0.06 V, whole log
    "battery_collapse",   # the pack falls to 2.6 V a cell
    "ekf_rejects",        # vel_test_ratio 2.5
    "ekf_fault",          # filter_fault_flags bit 3
    "rc_lost",            # input_rc rc_lost
    "attitude_lost",      # the vehicle rolls 25 deg off its level setpoint
    "critical_message",   # a CRITICAL logged string in flight
    "dropouts",           # the logger loses 200 ms twice
    "vtol_pinned",        # a VTOL (is_vtol) with output 2 pinned: servos and stopped motors are no failure
    "log_ends_flying",    # the log stops at 60 s in the air
)

TOPICS = {
    "vehicle_status": "vehicle_status:uint64_t timestamp;uint8_t arming_state;uint8_t nav_state;"
                      "uint8_t vehicle_type;bool is_vtol;bool rc_signal_lost",
    "vehicle_land_detected": "vehicle_land_detected:uint64_t timestamp;bool landed;bool maybe_landed",
    "actuator_outputs": "actuator_outputs:uint64_t timestamp;uint32_t noutputs;float[8] output",
    "vehicle_gps_position": "vehicle_gps_position:uint64_t timestamp;uint64_t time_utc_usec;"
                            "double latitude_deg;double longitude_deg;double altitude_msl_m;"
                            "float eph;float epv;float vel_m_s;uint16_t noise_per_ms;"
                            "uint8_t jamming_indicator;uint8_t fix_type;uint8_t satellites_used",
    "battery_status": "battery_status:uint64_t timestamp;float voltage_v;float remaining;"
                      "bool connected;uint8_t warning;uint8_t cell_count",
    "estimator_status": "estimator_status:uint64_t timestamp;float pos_test_ratio;float vel_test_ratio;"
                        "float hgt_test_ratio;float mag_test_ratio;uint32_t filter_fault_flags;"
                        "uint16_t solution_status_flags",
    "input_rc": "input_rc:uint64_t timestamp;bool rc_lost;uint16_t[4] values",
    "vehicle_local_position": "vehicle_local_position:uint64_t timestamp;float z",
    "vehicle_attitude": "vehicle_attitude:uint64_t timestamp;float[4] q",
    "vehicle_attitude_setpoint": "vehicle_attitude_setpoint:uint64_t timestamp;float[4] q_d",
}
MSG_IDS = {name: i for i, name in enumerate(TOPICS)}
PARAMS = {"PWM_MAIN_MIN": ("int32_t", 1000), "PWM_MAIN_MAX": ("int32_t", 2000),
          "EKF2_GPS_CTRL": ("int32_t", 7), "COM_RC_IN_MODE": ("int32_t", 0),
          "COM_RC_LOSS_T": ("float", 0.5), "BAT1_N_CELLS": ("int32_t", CELLS)}
UTC_AT_BOOT_US = 1_700_000_000_000_000


def faulty(fault, name, t):
    return fault == name and FAULT_START <= t < FAULT_END


def state(t):
    """(armed, flying, height m, hover output 0..1)."""
    armed = ARM <= t < DISARM
    flying = TAKEOFF <= t < LANDED
    height = 20.0 if 20.0 <= t < 85.0 else (4.0 * (t - TAKEOFF) if t < 20.0 else 4.0 * (LANDED - t))
    return armed, flying, max(height, 0.0) if flying else 0.0, 0.55 if flying else (0.1 if armed else 0.0)


def px4_flight(fault=None):
    """The bytes of the flight's ULog log."""
    assert fault is None or fault in FAULTS, fault
    w = ULogWriter(start_us=0)
    w.flags()
    w.info("char[3]", "sys_name", b"PX4")
    w.info("char[9]", "ver_hw", b"PX4_FMU_V5")
    w.info("char[40]", "ver_sw", b"0123456789abcdef0123456789abcdef01234567")
    w.info("uint32_t", "ver_sw_release", struct.pack("<I", 0x010E00FF))
    for text in TOPICS.values():
        w.format(text)
    params = dict(PARAMS)
    if fault == "gps_disabled":
        params["EKF2_GPS_CTRL"] = ("int32_t", 0)
    for name, (kind, value) in params.items():
        w.parameter(kind, name, value)
    for name, msg_id in MSG_IDS.items():
        w.subscribe(msg_id, name)
    end = 60.0 if fault == "log_ends_flying" else END
    put = lambda name, *values: w.data(MSG_IDS[name], w.pack(name, *values))  # noqa: E731
    for step in range(int(end * 10)):
        t = step / 10.0
        us = int(t * 1e6)
        armed, flying, height, hover = state(t)
        put("vehicle_status", us, 2 if armed else 1, 3 if flying else 4, 1, fault == "vtol_pinned",
            faulty(fault, "rc_lost", t))
        put("vehicle_land_detected", us, not flying, False)
        outputs = [1000.0 + 1000.0 * hover + 15.0 * ((step + k) % 3) for k in range(4)]
        if not armed:
            outputs = [900.0] * 4
        if faulty(fault, "motor_pinned", t) or faulty(fault, "vtol_pinned", t):
            outputs = [2000.0 if k == 1 else 1450.0 + 10.0 * (step % 2) for k in range(4)]
        if faulty(fault, "motor_dropped", t):
            outputs[2] = 1000.0
        if fault == "outputs_zero":
            outputs = [0.0] * 4
        put("actuator_outputs", us, 8, *outputs, 0.0, 0.0, 0.0, 0.0)
        put("vehicle_local_position", us, -height)
        # Level, heading north; a small wobble about the setpoint.
        wobble = math.radians(1.0) * math.sin(step / 3.0)
        roll = math.radians(25.0) if faulty(fault, "attitude_lost", t) else wobble
        put("vehicle_attitude", us, math.cos(roll / 2), math.sin(roll / 2), 0.0, 0.0)
        put("vehicle_attitude_setpoint", us, 1.0, 0.0, 0.0, 0.0)
        ratio = 2.5 if faulty(fault, "ekf_rejects", t) else 0.2 + 0.01 * (step % 5)
        flags = 8 if faulty(fault, "ekf_fault", t) else 0
        put("estimator_status", us, 0.1, ratio, 0.15, 0.05, flags, 0x3FF)
        put("input_rc", us, faulty(fault, "rc_lost", t), 1500, 1500, 1000 + int(800 * hover), 1500)
        if step % 2 == 0:
            jam = 120 if faulty(fault, "gps_jamming", t) else 12
            eph, epv = 0.8, 1.2
            if fault in ("gps_disabled", "gps_no_position"):
                jam, eph, epv = 200, 1_000_000.0, 3_750_004.0
            put("vehicle_gps_position", us, UTC_AT_BOOT_US + us, HOME[0] + 1e-6 * t, HOME[1], 500.0 + height,
                eph, epv, 5.0 if flying else 0.0, 90, jam, 3, 14)
            volts = CELLS * (4.15 - 0.004 * t - (0.25 if flying else 0.0))
            connected, warning = True, 0
            if faulty(fault, "battery_collapse", t):
                volts, warning = CELLS * 2.6, 2
            if fault == "battery_unplugged":
                volts, connected = 0.06, False
            put("battery_status", us, volts, 1.0 - t / 200.0, connected, warning, CELLS)
        if faulty(fault, "ekf_fault", t) and step % 10 == 0:
            w.logged(ERROR, us, "EKF filter fault")
        if fault == "critical_message" and step == int(FAULT_START * 10):
            w.logged(CRITICAL, us, "Critical navigation failure")
        if fault == "dropouts" and step in (int(FAULT_START * 10), int(FAULT_END * 10) - 1):
            w.dropout(200)
    return w.bytes()
