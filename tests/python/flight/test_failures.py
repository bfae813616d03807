"""Failures named as an expert names them: a failed motor, a crash, a
brownout. Each failure of the quad X flight (flightlog.failure_log) must
give its own finding first, at its time, and above ok only the
consequences that failure causes; the shared real logs, none of them a
crash, are read with pymavlink for what an expert would see and must not
raise these findings falsely."""

import pytest

import Quillmere
from conftest import real_log_params
from flightlog import (CRASH_CHECK_AT, DRIFT_FROM, FAILURE_AT, FAILURES, IMPACT_AT, LOG_END,
                       failure_log)
from logwriters import DataFlashWriter

np = pytest.importorskip("numpy")

# failure -> (its finding, its time), {every finding above ok: severity}
FAILURE_CASES = [
    # Motor 1 pinned, then the vehicle tips beyond its angle limit, hits the
    # ground (a spike with clipping: vibration and clipping fail), lies on its
    # side, and the firmware's crash check disarms it (its ERR 12 also makes
    # the error list and the attitude check fail). The pinned motor is the
    # flight's saturation and, over the whole flight, its imbalance.
    ("motor_pinned", ("motors.failure", FAILURE_AT),
     {"motors.failure": "fail", "crash": "fail", "vibration": "fail",
      "vibration.clipping": "fail", "attitude": "fail", "events.err": "fail",
      "motors.saturation": "warn", "motors.balance": "warn"}),
    # Motor 1 to zero: the vehicle rolls over (attitude), falls and hits the
    # ground; the dead motor unbalances the flight's outputs.
    ("motor_zero", ("motors.failure", FAILURE_AT),
     {"motors.failure": "fail", "attitude": "fail", "crash": "fail", "vibration": "fail",
      "vibration.clipping": "fail", "motors.balance": "warn"}),
    # A hit in cruise that the vehicle flies on from: one vibration spike, 50 clips.
    ("impact", ("crash", IMPACT_AT["impact"]),
     {"crash": "fail", "vibration": "fail", "vibration.clipping": "warn"}),
    # Falling from 20 m when the log stops: a crash, and a log ending in the air.
    ("fall", ("crash", FAILURE_AT), {"crash": "fail", "brownout": "warn"}),
    ("brownout", ("brownout", LOG_END["brownout"]), {"brownout": "warn"}),
]
RANK = ["not checked", "ok", "warn", "fail"]


def problems(result):
    return {f.id: f.severity for f in result.findings if f.severity not in ("ok", "not checked")}


def by_id(result, id):
    return next(f for f in result.findings if f.id == id)


def test_cases_cover_every_failure_switch():
    assert sorted(c[0] for c in FAILURE_CASES) == sorted(FAILURES)


def test_the_healthy_quad_has_nothing_above_ok():
    result = Quillmere.check(failure_log())
    assert problems(result) == {}
    for id in ("motors.failure", "crash", "brownout"):
        assert by_id(result, id).severity == "ok", by_id(result, id)


@pytest.mark.parametrize("fault, first, expected", FAILURE_CASES, ids=[c[0] for c in FAILURE_CASES])
def test_each_failure_comes_first_with_only_its_consequences(fault, first, expected):
    result = Quillmere.check(failure_log(fault))
    assert problems(result) == expected
    head = result.findings[0]
    assert head.id == first[0], [f.id for f in result.findings[:3]]
    assert head.times[0][0] == pytest.approx(first[1], abs=0.3)
    assert result.verdict == max(expected.values(), key=RANK.index)


def test_pinned_motor_names_the_motor_how_and_its_drift():
    f = by_id(Quillmere.check(failure_log("motor_pinned")), "motors.failure")
    ev = f.evidence
    assert (ev["motor"], ev["channel"], ev["position"], ev["how"]) == (1, 1, "front-right", "pinned")
    # quad X: motor 2 (back left) is across from motor 1
    assert (ev["opposite_motor"], ev["opposite_channel"]) == (2, 2)
    assert ev["frame"] == "quad X" and ev["max_us"] == 1900
    assert ev["onset"] == pytest.approx(FAILURE_AT, abs=0.3)
    # judged in flight: pinned from the failure to the impact
    assert ev["held_s"] == pytest.approx(IMPACT_AT["motor_pinned"] - FAILURE_AT, abs=0.3)
    assert ev["drift_from"] == pytest.approx(DRIFT_FROM, abs=0.3)
    assert ev["drift_percent"] == pytest.approx(10.0, abs=1.0)
    assert f.title.startswith("Motor 1 (channel 1, front-right) failed at 40.0 s: pinned")
    assert "36.0 s" in f.title
    kinds = [(e["kind"], e["time"]) for e in ev["events"]]
    assert [k for k, _ in kinds] == ["first sign", "failure"]


def test_motor_numbers_follow_the_output_functions():
    # Motor 1 wired to channel 3 (SERVO3_FUNCTION 33), motor 3 to channel 1.
    import flightlog
    params = dict(flightlog.FAILURE_PARAMS, SERVO1_FUNCTION=35.0, SERVO3_FUNCTION=33.0)
    old = flightlog.FAILURE_PARAMS
    flightlog.FAILURE_PARAMS = params
    try:
        data = failure_log("motor_zero")  # channel 1 drops: now motor 3, front-left
    finally:
        flightlog.FAILURE_PARAMS = old
    ev = by_id(Quillmere.check(data), "motors.failure").evidence
    assert (ev["channel"], ev["motor"], ev["position"], ev["how"]) == (1, 3, "front-left", "zero")


def test_crash_lists_each_sign_at_its_time():
    f = by_id(Quillmere.check(failure_log("motor_pinned")), "crash")
    signs = {e["kind"]: e["time"] for e in f.evidence["events"]}
    assert set(signs) == {"lost control", "impact", "at rest tilted"}
    assert f.evidence["signs"] == ["lost control", "impact", "at rest tilted", "crash check"]
    assert signs["impact"] == pytest.approx(IMPACT_AT["motor_pinned"], abs=0.3)
    assert "crash check: crash (45.6 s)" in f.title
    assert f.evidence["crashed_at"] == pytest.approx(IMPACT_AT["motor_pinned"], abs=0.3)
    assert f.evidence["rest_tilt_deg"] == pytest.approx(71.0)
    assert f.evidence["peak_tilt_deg"] == pytest.approx(44.0)  # before the impact
    assert f.title.startswith("Crashed at 43.5 s")
    assert [a for a, _ in f.times] == sorted(a for a, _ in f.times)
    fall = by_id(Quillmere.check(failure_log("fall")), "crash")
    assert fall.evidence["fall_mps"] > 5.0 and fall.times[-1][1] == pytest.approx(41.45)


@pytest.mark.parametrize("thresholds, severity", [
    ({}, "fail"), ({"crash.impact_g": 9.0}, "ok")])
def test_impact_is_judged_by_its_threshold(thresholds, severity):
    result = Quillmere.check(failure_log("impact"), thresholds=thresholds)
    assert by_id(result, "crash").severity == severity


def _vibe_log(spans):
    """A minimal armed, flying log with VibeZ raised over some (start, end, level) spans."""
    w = DataFlashWriter()
    w.fmt(0x81, "VIBE", "Qfff", "TimeUS,VibeX,VibeY,VibeZ")
    w.fmt(0x82, "CTUN", "Qff", "TimeUS,ThO,Alt")
    w.fmt(0x83, "EV", "QB", "TimeUS,Id")
    w.packet(0x83, 1_000_000, 10)
    for i in range(10, 1000):
        t = i / 10.0
        z = next((v for a, b, v in spans if a <= t < b), 10.0)
        w.packet(0x82, int(t * 1e6), 0.5, 10.0 if t >= 5.0 else 0.0)
        w.packet(0x81, int(t * 1e6) + 1, 5.0, 5.0, z)
    w.packet(0x83, 99_900_000, 11)
    return w.data()


def test_vibration_times_start_with_the_span_that_reached_its_severity():
    # A warn-level span at 20 s, the fail-level one at 70 s: the finding says 70 s first.
    f = by_id(Quillmere.check(_vibe_log([(20.0, 22.0, 40.0), (70.0, 71.0, 80.0)])), "vibration")
    assert f.severity == "fail"
    assert f.times[0][0] == pytest.approx(70.0, abs=0.15)
    assert f.times[1][0] == pytest.approx(20.0, abs=0.15)
    warn = by_id(Quillmere.check(_vibe_log([(20.0, 22.0, 40.0), (70.0, 71.0, 45.0)])), "vibration")
    assert warn.severity == "warn" and warn.times[0][0] == pytest.approx(20.0, abs=0.15)


# ---------------------------------------------------------------- real logs

def expert_reading(path):
    """What an expert reads from a DataFlash log with pymavlink: the peak
    acceleration (g) and tilt (deg), the firmware's crash records, and
    whether the log ends armed above 1 m."""
    from pymavlink import DFReader
    log = DFReader.DFReader_binary(str(path))
    acc, tilt, crash_err, armed, alt = [0.0], [0.0], 0, None, None
    while True:
        m = log.recv_msg()
        if m is None:
            break
        t = m.get_type()
        if t == "IMU":
            acc.append(float(np.sqrt(m.AccX ** 2 + m.AccY ** 2 + m.AccZ ** 2)) / 9.80665)
        elif t == "ATT":
            tilt.append(max(abs(m.Roll), abs(m.Pitch)))
        elif t == "ERR" and m.Subsys == 12 and m.ECode in (1, 2):
            crash_err += 1
        elif t == "EV" and m.Id in (10, 11):
            armed = m.Id == 10
        elif t == "ARM":
            armed = bool(m.ArmState)
        elif t == "CTUN" and "Alt" in m.get_fieldnames():
            alt = m.Alt
    log.close()
    return {"peak_g": max(acc), "peak_tilt": max(tilt), "crash_err": crash_err,
            "ends_armed_in_air": bool(armed) and alt is not None and alt > 1.0}


@pytest.mark.parametrize("path", real_log_params(".bin"))
def test_real_logs_raise_no_false_failure(path):
    seen = expert_reading(path)
    result = Quillmere.check(path)
    found = {f.id: f for f in result.findings}
    # None of these logs is a crash: no crash record, no tilt past 60 deg, no 6 g hit.
    assert seen["crash_err"] == 0 and seen["peak_tilt"] < 60 and seen["peak_g"] < 6
    assert found["crash"].severity in ("ok", "not checked"), found["crash"]
    assert found["motors.failure"].severity in ("ok", "not checked"), found["motors.failure"]
    # The 2014 log stops armed 9.8 m up in LOITER: its only log-end finding, a warning.
    brownout = found["brownout"]
    if seen["ends_armed_in_air"] and result.summary.flying:
        assert brownout.severity == "warn"
    else:
        assert brownout.severity in ("ok", "not checked"), brownout


def test_a_tlog_impact_is_found_from_its_imu_and_clip_counter():
    from flightlog import TLOG_IMPACT_AT, flight_tlog
    result = Quillmere.check(flight_tlog("impact"))
    # the impact, and the clips it caused (50 in 75 s of flight: a warning)
    assert problems(result) == {"crash": "fail", "vibration.clipping": "warn"}
    head = result.findings[0]
    assert head.id == "crash" and head.times[0][0] == pytest.approx(TLOG_IMPACT_AT, abs=0.3)
    assert head.evidence["impact_g"] == pytest.approx(8.0, abs=0.01)
    assert head.title.startswith("Impact in flight at 60.0 s (flew on)")
    healthy = Quillmere.check(flight_tlog())
    assert problems(healthy) == {}
    assert by_id(healthy, "crash").severity == "ok"


def telemetry_reading(path):
    """What an expert reads from a telemetry log with pymavlink: the
    vehicle's accelerometer samples of 3 g or more (SCALED_IMU*/RAW_IMU,
    milli-g) and the times its VIBRATION clip counters grew."""
    from pymavlink import mavutil
    spikes, clips, last = [], [], None
    try:
        log = mavutil.mavlink_connection(str(path))
    except Exception:  # pymavlink stumbles on a raw stream's first bytes: nothing read
        return spikes, clips
    while True:
        try:
            m = log.recv_msg()
        except Exception:  # a stream pymavlink cannot follow further
            break
        if m is None:
            break
        kind = m.get_type()
        if m.get_srcSystem() != 1:
            continue
        if kind in ("RAW_IMU", "SCALED_IMU", "SCALED_IMU2", "SCALED_IMU3"):
            g = np.sqrt(m.xacc ** 2 + m.yacc ** 2 + m.zacc ** 2) / 1000.0
            if g >= 3.0:
                spikes.append(m._timestamp)
        elif kind == "VIBRATION":
            now = (m.clipping_0, m.clipping_1, m.clipping_2)
            if last is not None and any(a > b for a, b in zip(now, last)):
                clips.append(m._timestamp)
            last = now
    return spikes, clips


@pytest.mark.parametrize("path", real_log_params(".tlog", ".mavlink"))
def test_real_telemetry_logs_raise_no_false_failure(path):
    spikes, clips = telemetry_reading(path)
    # no shared telemetry log holds a hit: no 3 g spike within half a second of a clip
    assert not any(abs(a - b) <= 0.5 for a in spikes for b in clips)
    found = {f.id: f for f in Quillmere.check(path).findings}
    assert found["crash"].severity in ("ok", "not checked"), found["crash"]
    assert found["motors.failure"].severity in ("ok", "not checked")
    assert found["brownout"].severity == "not checked"  # a link can end in flight


# ---------------------------------------------------------------- the timeline

def test_timeline_tells_the_pinned_motor_story_in_order():
    result = Quillmere.check(failure_log("motor_pinned"))
    story = [(e.kind, e.time) for e in result.timeline]
    assert [k for k, _ in story] == [
        "mode", "armed", "takeoff", "mode", "first sign", "failure", "lost control", "impact",
        "landed", "at rest tilted", "disarmed", "error"]
    at = dict(story)
    assert at["first sign"] == pytest.approx(DRIFT_FROM, abs=0.3)
    assert at["failure"] == pytest.approx(FAILURE_AT, abs=0.3)
    assert at["impact"] == pytest.approx(IMPACT_AT["motor_pinned"], abs=0.3)
    assert at["disarmed"] == pytest.approx(CRASH_CHECK_AT, abs=0.3)
    error = result.timeline[-1]
    assert error.text == "crash check: crash" and error.finding is None
    assert {e.finding for e in result.timeline if e.kind in ("failure", "impact")} == {
        "motors.failure", "crash"}
    times = [e.time for e in result.timeline]
    assert times == sorted(times)


def test_timeline_of_a_log_that_ends_in_the_air_has_no_landing():
    kinds = [e.kind for e in Quillmere.check(failure_log("brownout")).timeline]
    assert kinds == ["mode", "armed", "takeoff", "mode", "log ends"]


@pytest.mark.parametrize("subsystem, code, text", [
    (5, 1, "radio failsafe: occurred"), (5, 0, "radio failsafe: resolved"),
    (12, 2, "crash check: loss of control"), (11, 2, "GPS: glitch"),
    (10, 6, "flight mode: could not enter mode 6"), (16, 2, "EKF check: bad variance"),
    (3, 4, "compass: unhealthy"), (99, 7, "subsystem 99: code 7"),
])
def test_errors_are_named_by_subsystem_and_code(subsystem, code, text):
    w = DataFlashWriter()
    w.fmt(0x8A, "ERR", "QBB", "TimeUS,Subsys,ECode")
    w.fmt(0x8B, "EV", "QB", "TimeUS,Id")
    w.packet(0x8A, 2_000_000, subsystem, code)
    w.packet(0x8B, 3_000_000, 62)
    w.packet(0x8B, 4_000_000, 200)
    # (no arming in this log: whatever the armed spans assume is not the point here)
    timeline = [e for e in Quillmere.check(w.data()).timeline if e.kind != "armed"]
    assert [(e.time, e.kind, e.text) for e in timeline] == [
        (2.0, "failsafe" if subsystem == 5 and code else "error", text),
        (3.0, "event", "EKF yaw reset"), (4.0, "event", "event 200")]


def _pinned_tlog():
    """The flight as a tlog whose SERVO_OUTPUT_RAW pins servo 1 at its
    maximum against servo 2 at its minimum from FAILURE_AT to 43.5 s; no
    parameters, so the frame is unknown."""
    import struct

    from flightlog import END, SPIN_MIN_US, state
    from logwriters import mavlink_message

    out = []
    for i in range(int(END * 10)):
        t = i / 10.0 + 0.05
        armed, alt, north, speed, thr = state(t)
        stamp = struct.pack(">Q", int(1_600_000_000e6 + t * 1e6))
        if i % 10 == 0:
            out += [stamp, mavlink_message(
                "HEARTBEAT", type=2, autopilot=3, base_mode=81 | (128 if armed else 0),
                custom_mode=5, system_status=4, mavlink_version=3)]
        base = 1000 if not armed else int(1000 + 1000 * thr)
        servos = [base] * 4
        if FAILURE_AT <= t < 43.5:
            servos = [1900, int(SPIN_MIN_US), base, base]
        elif armed and t >= 43.5 and alt > 0:
            servos = [1700, 1300, base, base]  # the pilot's recovery, no motor at an end
        out += [stamp, mavlink_message("SERVO_OUTPUT_RAW", time_usec=int(t * 1e6),
                                       **{"servo%d_raw" % (k + 1): v for k, v in enumerate(servos)})]
        out += [stamp, mavlink_message("GLOBAL_POSITION_INT", time_boot_ms=int(t * 1000),
                                       relative_alt=int(alt * 1000))]
    return b"".join(out)


def test_a_tlog_names_the_pinned_channel_without_a_known_frame():
    result = Quillmere.check(_pinned_tlog())
    f = by_id(result, "motors.failure")
    assert f.severity == "fail" and f.times[0][0] == pytest.approx(FAILURE_AT, abs=0.3)
    ev = f.evidence
    # the heartbeat's MAV_TYPE says a quad, not its arrangement: no position
    assert (ev["channel"], ev["motor"], ev["position"], ev["frame"]) == (1, 1, None, "quad")
    assert ev["how"] == "pinned" and ev["opposite_channel"] == 2
    assert "with motor 2 at its minimum" in f.title and "opposite" not in f.title


@pytest.mark.parametrize("spike_g, clips, severity", [
    (8.0, 20, "fail"),   # a hit: the spike with the accelerometers clipping
    (8.0, 0, "ok"),      # a spike the sensors measured whole is no impact
    (2.0, 20, "ok"),     # clipping from vibration, no spike
])
def test_an_impact_needs_a_spike_with_clipping(spike_g, clips, severity):
    w = DataFlashWriter()
    w.fmt(0x81, "VIBE", "QfffI", "TimeUS,VibeX,VibeY,VibeZ,Clip0")
    w.fmt(0x82, "CTUN", "Qff", "TimeUS,ThO,Alt")
    w.fmt(0x83, "EV", "QB", "TimeUS,Id")
    w.fmt(0x84, "IMU", "Qfff", "TimeUS,AccX,AccY,AccZ")
    w.packet(0x83, 1_000_000, 10)
    for i in range(10, 600):
        t = i / 10.0
        hit = 30.0 <= t < 30.1
        us = int(t * 1e6)
        w.packet(0x82, us, 0.5, 10.0 if t >= 5.0 else 0.0)
        w.packet(0x84, us + 1, 0.0, 0.0, -9.80665 * (spike_g if hit else 1.0))
        w.packet(0x81, us + 2, 5.0, 5.0, 5.0, clips if t >= 30.0 else 0)
    w.packet(0x83, 59_900_000, 11)
    f = by_id(Quillmere.check(w.data()), "crash")
    assert f.severity == severity, f
    if severity == "fail":
        assert f.times[0][0] == pytest.approx(30.0, abs=0.15)
        assert f.evidence["impact_g"] == pytest.approx(spike_g, abs=0.01)
