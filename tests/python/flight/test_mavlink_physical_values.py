"""The checks of a tlog judge MAVLink's small units (mV, cA, mgauss, degE7,
mm) as physical values, read once by the library: a written flight with one
fault each is judged at the fault's own size, a clean one is not."""
import math
import struct

import pytest

import Quillmere
from flightlog import END, FAULT_END, FAULT_START, HOME, state
from logwriters import mavlink_message

pytest.importorskip("numpy")

FAULTS = ("low_battery", "low_board_voltage", "strong_field")


def power_tlog(fault=None):
    """The synthetic flight as a .tlog with the vehicle's battery (SYS_STATUS:
    16.0 V, 12.5 A), board voltage (POWER_STATUS: 5.1 V) and compass
    (SCALED_IMU2: 300 mGauss), with one fault between FAULT_START and
    FAULT_END: the battery at 9.8 V, the board at 4.3 V, or a field of
    900 mGauss."""
    assert fault is None or fault in FAULTS, fault
    out = []
    seq = 0

    def put(t, msg, **fields):
        nonlocal seq
        out.append(struct.pack(">Q", int(1_600_000_000e6 + t * 1e6)))
        out.append(mavlink_message(msg, seq=seq % 256, sysid=1, compid=1, **fields))
        seq += 1

    put(0.01, "PARAM_VALUE", param_id="BATT_LOW_VOLT", param_value=10.5, param_count=2, param_index=0)
    put(0.02, "PARAM_VALUE", param_id="BATT_CRT_VOLT", param_value=10.0, param_count=2, param_index=1)
    for i in range(int(END * 10)):
        t = i / 10.0 + 0.05
        armed, alt, north, speed, thr = state(t)
        ms = int(t * 1000)
        faulty = FAULT_START <= t < FAULT_END
        if i % 10 == 0:
            put(t, "HEARTBEAT", type=2, autopilot=3, base_mode=81 | (128 if armed else 0),
                custom_mode=0, system_status=4, mavlink_version=3)
        put(t, "ATTITUDE", time_boot_ms=ms, roll=0.0, pitch=0.0, yaw=0.0)
        put(t, "VFR_HUD", throttle=int(thr * 100), alt=HOME[2] + alt, groundspeed=speed)
        put(t, "GLOBAL_POSITION_INT", time_boot_ms=ms, lat=int(HOME[0] * 1e7),
            lon=int(HOME[1] * 1e7), alt=int(round((HOME[2] + alt) * 1000)),
            relative_alt=int(round(alt * 1000)))
        volts = 9.8 if fault == "low_battery" and faulty else 16.0
        put(t, "SYS_STATUS", voltage_battery=int(round(volts * 1000)), current_battery=1250,
            battery_remaining=80)
        vcc = 4.3 if fault == "low_board_voltage" and faulty else 5.1
        put(t, "POWER_STATUS", Vcc=int(round(vcc * 1000)), Vservo=5000)
        field = 900 if fault == "strong_field" and faulty else 300
        put(t, "SCALED_IMU2", time_boot_ms=ms, xmag=field, ymag=0, zmag=0)
    return b"".join(out)


def findings(log):
    return {f.id: f for f in Quillmere.check(log, format="tlog").findings}


def test_a_clean_flight_reads_volts_amps_and_milligauss():
    found = findings(power_tlog())
    battery, board, field = found["power.battery"], found["power.board"], found["compass.field"]
    assert battery.severity == "ok", battery.title
    assert battery.evidence["min_v"] == pytest.approx(16.0)
    assert battery.evidence["max_a"] == pytest.approx(12.5)
    assert board.severity == "ok" and board.evidence["min_v"] == pytest.approx(5.1)
    assert field.severity == "ok", field.title
    assert field.evidence["min_1"] == pytest.approx(300.0) and field.evidence["max_1"] == pytest.approx(300.0)


@pytest.mark.parametrize("fault,check,severity,evidence,from_fault", [
    ("low_battery", "power.battery", "fail", {"min_v": 9.8}, True),
    # A board voltage that varies is judged over the whole armed time.
    ("low_board_voltage", "power.board", "warn", {"min_v": 4.3, "max_v": 5.1}, False),
    ("strong_field", "compass.field", "warn", {"max_1": 900.0, "min_1": 300.0}, True),
])
def test_a_fault_in_small_units_is_judged_at_its_physical_size(fault, check, severity, evidence,
                                                               from_fault):
    found = findings(power_tlog(fault))
    f = found[check]
    assert f.severity == severity, f.title
    for key, value in evidence.items():
        assert f.evidence[key] == pytest.approx(value), key
    # When: a range that holds the fault (from its first sample, where the
    # check times the fault itself).
    assert any(a <= FAULT_START + 0.2 and b >= FAULT_END - 0.2
               and (not from_fault or (math.isclose(a, FAULT_START, abs_tol=0.2) and b <= FAULT_END + 0.2))
               for a, b in f.times), f.times
    # The other checks of these values stay as they were.
    for other in {"power.battery", "power.board", "compass.field"} - {check}:
        assert found[other].severity == "ok", (other, found[other].title)
