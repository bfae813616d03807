"""The flight's facts (quillmere_flight.vehicle, armed and flying spans,
battery units, mode spans): rules against tables of cases, each fault of
facts_log against its finding, and the shared real logs against pymavlink."""

import pytest

import Quillmere
from conftest import DATA_DIR
from flightlog import (ARM, DISARM, FAULT_END, FAULT_START, SAG_LOW_V, TAKEOFF,
                       THRUST_LOSS_END, facts_log, facts_tlog)
from quillmere_flight.vehicle import (frame_of, motor_channels, motor_position, opposite_motor,
                                      parse_firmware, read_announcement, vehicle_from_parameters,
                                      vehicle_sender)

pytest.importorskip("numpy")


@pytest.mark.parametrize("text, name, product, vehicle, version, git", [
    ("ArduCopter V4.1.1 (01d1aa1e)", "ArduCopter", "Copter", "copter", "4.1.1", "01d1aa1e"),
    ("APM:Copter V3.4.4 (6d2d5cf2)", "APM:Copter", "Copter", "copter", "3.4.4", "6d2d5cf2"),
    ("APM:Copter V3.3", "APM:Copter", "Copter", "copter", "3.3", None),
    ("ArduCopter V3.1.3 (92cdd2a3)", "ArduCopter", "Copter", "copter", "3.1.3", "92cdd2a3"),
    ("ArduPlane V3.8.2-dev (8178ab40)", "ArduPlane", "Plane", "plane", "3.8.2-dev", "8178ab40"),
    ("APM:Plane V3.3.0", "APM:Plane", "Plane", "plane", "3.3.0", None),
    ("APMrover2 v2.50", "APMrover2", "Rover", "rover", "2.50", None),
    ("ArduSub V4.1.1 BETA5 (66c674c1)", "ArduSub", "Sub", "sub", "4.1.1", "66c674c1"),
    ("AntennaTracker V1.1.0", "AntennaTracker", "Tracker", "tracker", "1.1.0", None),
    ("ArduHeli V3.2 (abcdef12)", "ArduHeli", "Heli", "copter", "3.2", "abcdef12"),
])
def test_firmware_text_of_every_era(text, name, product, vehicle, version, git):
    fw = parse_firmware(text)
    assert (fw.name, fw.product, fw.vehicle, fw.version, fw.git_hash) == \
        (name, product, vehicle, version, git)


@pytest.mark.parametrize("text", ["PX4: 0a59f216 NuttX: a6686464", "Frame: QUAD", "",
                                  "PreArm: ArduCopter V4 not ready", None])
def test_other_text_is_no_firmware(text):
    assert parse_firmware(text) is None


def test_announcement_reads_the_first_line_of_each_kind():
    said = read_announcement(["GPS 1: detected", "APM:Copter V3.4.4 (6d2d5cf2)",
                              "PX4: 0a59f216 NuttX: a6686464", "PX4v2 2A002500 17473235 32303436",
                              "Frame: QUAD", "ArduPlane V4.0.0", "Frame: HEXA"])
    assert (said.firmware.text, said.os, said.board, said.frame) == \
        ("APM:Copter V3.4.4 (6d2d5cf2)", "PX4: 0a59f216 NuttX: a6686464", "PX4v2", "QUAD")


@pytest.mark.parametrize("beats, sender", [
    # a ground station (autopilot invalid) beating more often is not the vehicle
    ([(255, 190, 6, 8, 50), (1, 1, 2, 3, 10)], (1, 1)),
    # a companion with an autopilot but no vehicle type is not the vehicle
    ([(1, 197, 18, 3, 40), (1, 1, 13, 3, 10)], (1, 1)),
    # two vehicle senders: the more frequent, then the autopilot's component
    ([(1, 1, 2, 3, 5), (2, 1, 2, 3, 9)], (2, 1)),
    ([(1, 2, 2, 3, 5), (1, 1, 2, 3, 5)], (1, 1)),
    ([(255, 190, 6, 8, 5)], None),
    ([], None),
])
def test_the_vehicle_s_sender_is_decided_by_one_rule(beats, sender):
    assert vehicle_sender(beats) == sender


@pytest.mark.parametrize("params, channels, frame, motors", [
    ({"SERVO1_FUNCTION": 33, "SERVO2_FUNCTION": 34, "SERVO3_FUNCTION": 1, "SERVO4_FUNCTION": 36},
     range(1, 9), None, {1: 1, 2: 2, 4: 4}),
    ({"SERVO5_FUNCTION": 82, "SERVO6_FUNCTION": 85, "SERVO9_FUNCTION": 40}, range(1, 13), None,
     {9: 5, 12: 6, 8: 9}),
    # before SERVOn_FUNCTION: channel n is motor n, as many as the frame has
    ({"FRAME_CLASS": 2}, range(1, 9), "hexa", {i: i for i in range(1, 7)}),
    ({}, range(1, 5), None, {1: 1, 2: 2, 3: 3, 4: 4}),
])
def test_motor_numbering(params, channels, frame, motors):
    f = frame_of(params)
    assert (f.kind if f else None) == frame
    assert motor_channels(params, channels, f) == motors


@pytest.mark.parametrize("params, mav_type, text, kind, arrangement, count", [
    ({"FRAME_CLASS": 1, "FRAME_TYPE": 1}, None, None, "quad", "X", 4),
    ({"FRAME_CLASS": 3, "FRAME_TYPE": 0}, None, None, "octa", "plus", 8),
    ({"FRAME": 1}, 13, None, "hexa", "X", 6),        # Copter 3.4: FRAME is the type only
    ({"FRAME": 0}, None, "HEXA/+", "hexa", "plus", 6),
    ({"FRAME": 1}, None, None, "quad", "X", 4),      # a quad build when nothing else says
    ({}, None, "QUAD/X", "quad", "X", 4),
    ({}, 2, None, "quad", None, 4),
])
def test_frame_of_every_era(params, mav_type, text, kind, arrangement, count):
    f = frame_of(params, mav_type, text)
    assert (f.kind, f.arrangement, f.motors) == (kind, arrangement, count)


def test_quad_x_motor_positions_and_opposites():
    f = frame_of({"FRAME_CLASS": 1, "FRAME_TYPE": 1})
    assert [motor_position(f, m) for m in (1, 2, 3, 4)] == \
        ["front-right", "back-left", "front-left", "back-right"]
    assert f.name == "quad X"
    assert [opposite_motor(f, m) for m in (1, 2, 3, 4)] == [2, 1, 4, 3]


@pytest.mark.parametrize("names, vehicle", [
    (["SURFACE_DEPTH", "WPNAV_SPEED"], "sub"), (["TRIM_ARSPD_CM"], "plane"),
    (["CRUISE_SPEED"], "rover"), (["WPNAV_SPEED", "ANGLE_MAX"], "copter"), (["FOO"], None)])
def test_vehicle_from_parameter_families(names, vehicle):
    assert vehicle_from_parameters(names) == vehicle


# ---------------------------------------------------------------- one fault each

def above_ok(result):
    return {f.id: f for f in result.findings if f.severity in ("warn", "fail")}


def test_the_healthy_facts_flight_has_nothing_above_ok():
    result = Quillmere.check(facts_log())
    assert above_ok(result) == {}
    assert result.summary.armed == [(ARM, DISARM)] and result.summary.frame is None


def test_a_pack_below_its_failsafe_voltage_is_not_ok():
    result = Quillmere.check(facts_log("battery_failsafe"))
    [bat] = above_ok(result).values()
    assert (bat.id, bat.severity) == ("power.battery", "warn")
    assert bat.evidence["min_v"] == pytest.approx(SAG_LOW_V, abs=1e-3)
    assert bat.threshold["low_v"] == pytest.approx(10.3) and bat.threshold["low_param"] == \
        "FS_BATT_VOLTAGE"
    assert bat.times[0][0] == pytest.approx(FAULT_START, abs=0.3)
    assert bat.times[-1][1] == pytest.approx(FAULT_END, abs=0.3)


def test_copter_3_4_curr_is_read_in_volts():
    result = Quillmere.check(facts_log("copter34_curr"))
    assert result.summary.firmware == "APM:Copter V3.4.4 (6d2d5cf2)"
    assert result.summary.vehicle == "copter"
    bat = next(f for f in result.findings if f.id == "power.battery")
    assert bat.severity == "ok"
    assert bat.evidence["start_v"] == pytest.approx(12.4, abs=0.01)
    assert bat.evidence["used_mah"] == pytest.approx(950.0, abs=1.0)  # 10 mAh/s, not x1000


def test_a_monitor_without_a_pack_is_not_a_flat_battery():
    result = Quillmere.check(facts_log("battery_unplugged"))
    assert above_ok(result) == {}
    bat = next(f for f in result.findings if f.id == "power.battery")
    assert bat.severity == "not checked" and "no pack" in bat.reason


def test_a_log_that_never_arms_is_not_armed_and_says_why():
    s = Quillmere.check(facts_log("never_armed")).summary
    assert s.armed == [] and s.armed_s == 0.0 and s.flying == []
    assert s.armed_from.startswith("not armed")
    assert "minimum" in s.armed_from


def test_untimed_modes_are_placed_by_the_packet_before_them():
    data = facts_log("untimed_modes")
    modes = Quillmere.flight_modes(data)
    # each MODE packet comes right after the 10 Hz sample before its moment
    assert [(m.name, round(m.start, 2)) for m in modes] == \
        [("STABILIZE", 0.95), ("LOITER", 29.95), ("RTL", 79.95)]
    s = Quillmere.check(data).summary
    assert s.armed == [(pytest.approx(ARM - 0.05), pytest.approx(DISARM - 0.05))]
    assert [m.name for m in s.modes] == ["STABILIZE", "LOITER", "RTL"]


def test_tables_read_already_place_untimed_modes_given_the_log():
    from quillmere_flight.api import check_tables
    data = facts_log("untimed_modes")
    tables = Quillmere.read_tables(data, scaled=True)
    alone = Quillmere.check(data)
    given = check_tables("label", tables, "dataflash", source=data)
    assert given.summary.modes == alone.summary.modes and given.summary.armed == alone.summary.armed
    # without the log, its order is unknown: untimed packets stay untimed
    assert check_tables("label", tables, "dataflash").summary.modes == []


def test_one_variance_is_no_ekf_failsafe_and_two_for_a_second_are():
    ekf = above_ok(Quillmere.check(facts_log("ekf_failsafe")))
    assert list(ekf) == ["ekf.variance"] and ekf["ekf.variance"].severity == "fail"
    (a, b), = ekf["ekf.variance"].times
    assert a == pytest.approx(FAULT_START, abs=0.3) and b == pytest.approx(FAULT_END, abs=0.3)
    assert ekf["ekf.variance"].threshold["fail_from"] == "FS_EKF_THRESH"


def test_gps_noise_on_the_ground_is_no_flight():
    s = Quillmere.check(facts_log("gps_ground_noise")).summary
    assert s.flying[0][0] == pytest.approx(TAKEOFF + 0.3, abs=0.3)
    assert s.flight_s == pytest.approx(Quillmere.check(facts_log()).summary.flight_s)


# fault -> the findings above ok it gives (severity, time span), no others
FALSE_ALARM_CASES = [
    # the yaw controller's target pinned 10 deg ahead is no lost attitude...
    (lambda: facts_log("yaw_clamped"), {}),
    # ...the vehicle 25 deg behind it is
    (lambda: facts_log("yaw_lost"), {"attitude": ("fail", (FAULT_START, FAULT_END))}),
    # the logger's pause while disarmed is no gap; a pause in flight is
    (lambda: facts_log("gap_disarmed"), {}),
    (lambda: facts_log("gap_armed"), {"logging.gaps": ("warn", (FAULT_START, FAULT_END))}),
    # NAV_CONTROLLER_OUTPUT is no target in STABILIZE; in LOITER it is
    (lambda: facts_tlog("manual_attitude"), {}),
    (lambda: facts_tlog("auto_attitude"), {"attitude": ("fail", (FAULT_START, FAULT_END))}),
    # old firmware's start-up text at its "high" severity is no warning; a crash is
    (lambda: facts_tlog("initialising_alert"), {}),
    (lambda: facts_tlog("crash_alert"), {"events.messages": ("warn", (0.55, 0.55))}),
    # sinking at full throttle, level: thrust loss where a target holds (LOITER),
    # not judged in STABILIZE; not climbing at full throttle in both
    (lambda: facts_tlog("auto_thrust_loss"),
     {"motors.thrust_loss": ("fail", (FAULT_START, THRUST_LOSS_END)),
      "motors.underpowered": ("warn", (FAULT_START, THRUST_LOSS_END))}),
    (lambda: facts_tlog("manual_thrust_loss"),
     {"motors.underpowered": ("warn", (FAULT_START, THRUST_LOSS_END))}),
]


@pytest.mark.parametrize("make, expected", FALSE_ALARM_CASES,
                         ids=["yaw_clamped", "yaw_lost", "gap_disarmed", "gap_armed",
                              "manual_attitude", "auto_attitude", "initialising_alert",
                              "crash_alert", "auto_thrust_loss", "manual_thrust_loss"])
def test_false_alarms_are_gone_and_true_ones_stay(make, expected):
    data = make()
    result = Quillmere.check(data, format="tlog" if data[8:9] in (b"\xfd", b"\xfe") else None)
    found = above_ok(result)
    assert set(found) == set(expected), {k: f.title for k, f in found.items()}
    for id, (severity, (a, b)) in expected.items():
        f = found[id]
        assert f.severity == severity
        assert f.times[0][0] == pytest.approx(a, abs=0.3) and f.times[-1][1] == pytest.approx(b, abs=0.3)


def test_manual_modes_say_why_attitude_is_not_checked():
    att = next(f for f in Quillmere.check(facts_tlog("manual_attitude"), format="tlog").findings
               if f.id == "attitude")
    assert att.severity == "not checked" and "STABILIZE" in att.reason


# ---------------------------------------------------------------- real logs

def real(name):
    path = DATA_DIR / name
    if not path.exists():
        pytest.skip(f"{name} is not among the shared logs")
    return path


def test_bruno_never_armed():
    from pymavlink import DFReader
    path = real("bruno_2021-12-08_15-42-00.bin")
    log = DFReader.DFReader_binary(str(path))
    ids, outputs = set(), set()
    while True:
        m = log.recv_match(type=["EV", "ARM", "RCOU"])
        if m is None:
            break
        if m.get_type() == "EV":
            ids.add(m.Id)
        elif m.get_type() == "ARM":
            ids.add("ARM")
        else:
            outputs.update((m.C1, m.C2, m.C3, m.C4))
    assert not ids & {10, 11, "ARM"} and len(outputs) == 1  # never armed, motors idle
    s = Quillmere.check(path).summary
    assert s.armed == [] and s.flight_s == 0.0 and s.armed_from.startswith("not armed")


def pymavlink_modes(path):
    """(mode name, seconds since boot) of each mode change, read with
    pymavlink in log order: a MODE without a time of its own (Copter 3.1) at
    the time of the latest message before it that has one."""
    from pymavlink import DFReader
    log = DFReader.DFReader_binary(str(path))
    out, last = [], None
    while True:
        m = log.recv_msg()
        if m is None:
            break
        d = m.to_dict()
        own = d["TimeUS"] / 1e6 if "TimeUS" in d else d["TimeMS"] / 1e3 if "TimeMS" in d else None
        if m.get_type() == "MODE":
            name = m.Mode if isinstance(m.Mode, str) else log.flightmode
            if not out or out[-1][0] != name:
                out.append((name, own if own is not None else last))
        if own is not None:
            last = own
    return out


@pytest.mark.parametrize("name", ["joey_2014-10-18_21-12-23.bin", "beast_sample.bin",
                                  "bruno_2021-12-08_15-42-00.bin"])
def test_mode_spans_equal_pymavlink_s(name):
    path = real(name)
    expected = pymavlink_modes(path)
    modes = Quillmere.flight_modes(path)
    assert [m.name for m in modes] == [n for n, _ in expected]
    # joey's first MODE comes before any timed packet: the log's start then
    first = expected[0][1] if expected[0][1] is not None else modes[0].start
    assert [m.start for m in modes] == pytest.approx([first] + [t for _, t in expected[1:]],
                                                     abs=1e-3)


@pytest.mark.parametrize("path", sorted(p for p in DATA_DIR.glob("*")
                                        if p.suffix.lower() in (".bin", ".tlog", ".mavlink", ".ulg"))
                         if DATA_DIR.exists() else [], ids=lambda p: p.name)
def test_every_shared_log_checks_in_text_and_json(path):
    from clihelpers import quillmere
    for args in (("check", path), ("check", "--json", path)):
        proc = quillmere(*args)
        assert "unexpected error" not in proc.stderr, proc.stderr
        assert proc.returncode in (0, 1, 2), proc.stderr


def test_a_finding_of_packets_without_time_names_no_time(tmp_path):
    # raw MAVLink: a warning before the vehicle's first timed frame has no
    # time; text output once crashed formatting it
    from clihelpers import quillmere
    from logwriters import mavlink_message
    frames = [mavlink_message("HEARTBEAT", seq=0, type=2, autopilot=3, base_mode=81 | 128,
                              custom_mode=0, system_status=4, mavlink_version=3),
              mavlink_message("STATUSTEXT", seq=1, severity=4, text="PreArm: Compass not healthy")]
    frames += [mavlink_message("ATTITUDE", seq=2 + i, time_boot_ms=1000 + 100 * i)
               for i in range(30)]
    path = tmp_path / "untimed.mavlink"
    path.write_bytes(b"".join(frames))
    msg = next(f for f in Quillmere.check(path).findings if f.id == "events.messages")
    assert msg.severity == "warn" and msg.times == []
    proc = quillmere("check", path)
    assert "unexpected error" not in proc.stderr and proc.returncode == 0, proc.stderr
    assert "warn" in proc.stdout and "PreArm: Compass not healthy" in proc.stdout


def test_every_threshold_cites_its_source():
    from quillmere_flight.thresholds import THRESHOLD_SOURCES
    assert set(THRESHOLD_SOURCES) == set(Quillmere.DEFAULT_THRESHOLDS)
    assert all(isinstance(v, str) and len(v) > 20 for v in THRESHOLD_SOURCES.values())
    # where ours differ from the wiki, the source says why
    assert "2.0" in THRESHOLD_SOURCES["gps.max_hdop"]
    assert "120-550" in THRESHOLD_SOURCES["compass.field_min"]


def test_codelever_s_manual_flight_is_not_judged_against_a_zero_target():
    from pymavlink import mavutil
    path = real("codelever_2013-10-13_18-31-24.tlog")
    log = mavutil.mavlink_connection(str(path), robust_parsing=True)
    from collections import Counter
    mode, targets = None, {}
    while True:
        m = log.recv_match(type=["HEARTBEAT", "NAV_CONTROLLER_OUTPUT"])
        if m is None:
            break
        if m.get_type() == "HEARTBEAT" and m.get_srcSystem() == 1 and m.autopilot != 8:
            mode = m.custom_mode
        elif m.get_type() == "NAV_CONTROLLER_OUTPUT" and mode is not None:
            targets.setdefault(mode, Counter())[(round(m.nav_roll), round(m.nav_pitch))] += 1
    log.close()
    # in STABILIZE the target reads 0 (but for a message left from the mode
    # before): no target
    stabilize = targets[0]
    assert stabilize[(0, 0)] >= 0.95 * sum(stabilize.values())
    att = next(f for f in Quillmere.check(path).findings if f.id == "attitude")
    assert att.severity != "fail", att.title
