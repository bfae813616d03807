"""Flight facts and checks of PX4 ULog logs: the written flight with one
fault each (px4flight), and the shared real logs read with pyulog and numpy
for what an expert would see in their raw data."""

import pytest

import Quillmere
from conftest import real_log_params, real_logs
from px4flight import (ARM, DISARM, FAULT_END, FAULT_START, FAULTS, LANDED, TAKEOFF,
                       UTC_AT_BOOT_US, px4_flight)

np = pytest.importorskip("numpy")
pyulog = pytest.importorskip("pyulog")

FIVE_CHECKS = ("motors.failure", "gps.interference", "power.battery", "brownout",
               "ekf.innovations", "ekf.errors", "rc.loss", "attitude", "events.messages",
               "logging.dropped")

# fault -> {every finding that is not ok: severity}; the first listed is the
# fault's own, which must start at the fault.
FAULT_CASES = [
    ("motor_pinned", {"motors.failure": "fail"}),
    ("motor_dropped", {"motors.failure": "fail"}),
    ("gps_jamming", {"gps.interference": "fail"}),
    ("battery_collapse", {"brownout": "fail", "power.battery": "warn"}),
    ("ekf_rejects", {"ekf.innovations": "fail"}),
    ("ekf_fault", {"ekf.errors": "fail", "events.messages": "warn"}),
    ("rc_lost", {"rc.loss": "fail"}),
    ("attitude_lost", {"attitude": "fail"}),
    ("critical_message", {"events.messages": "fail"}),
    ("dropouts", {"logging.dropped": "warn"}),
]
# fault -> the finding that must be "not checked" and words of its reason
NOT_CHECKED_CASES = [
    ("outputs_zero", "motors.failure", "no motor output moves in flight"),
    ("gps_disabled", "gps.interference", "EKF2_GPS_CTRL = 0"),
    ("gps_no_position", "gps.interference", "median EPV 3750004 m"),
    ("battery_unplugged", "power.battery", "never connected"),
    ("vtol_pinned", "motors.failure", "judged for multicopters (this is a VTOL)"),
]


def by_id(check):
    return {f.id: f for f in check.findings}


def raised(check):
    return {f.id: f.severity for f in check.findings if f.severity in ("warn", "fail")}


def test_clean_flight_facts_and_every_check_ok():
    check = Quillmere.check(px4_flight())
    s = check.summary
    assert check.format == "ulog" and check.verdict == "ok"
    assert (s.vehicle, s.firmware, s.board) == ("copter", "PX4 v1.14.0 (01234567)", "PX4_FMU_V5")
    assert s.armed == [(ARM, DISARM)] and s.armed_from == "vehicle_status.arming_state"
    assert s.flying == [(TAKEOFF, LANDED)]
    assert [(m.start, m.name) for m in s.modes] == [(0.0, "Loiter (Hold)"), (TAKEOFF, "Mission"),
                                                    (LANDED, "Loiter (Hold)")]
    assert s.mode_seconds == pytest.approx({"Mission": LANDED - TAKEOFF,
                                            "Loiter (Hold)": (TAKEOFF - ARM) + (DISARM - LANDED)})
    assert s.utc_start.timestamp() == pytest.approx(UTC_AT_BOOT_US / 1e6)
    assert s.max_alt_m == pytest.approx(20.0)
    assert {f.id for f in check.findings} == set(FIVE_CHECKS)
    assert all(f.severity == "ok" for f in check.findings), raised(check)


@pytest.mark.parametrize("fault,expected", FAULT_CASES, ids=[c[0] for c in FAULT_CASES])
def test_each_fault_is_named_at_its_time_and_nothing_else(fault, expected):
    check = Quillmere.check(px4_flight(fault))
    assert raised(check) == expected
    own = by_id(check)[next(iter(expected))]
    assert own.times and own.times[0][0] == pytest.approx(FAULT_START, abs=0.11)
    assert own.times[0][1] <= FAULT_END + 0.11
    assert own.reason is None and own.threshold


def test_the_failed_motor_is_named():
    assert by_id(Quillmere.check(px4_flight("motor_pinned")))["motors.failure"].evidence["motor"] == 2
    assert by_id(Quillmere.check(px4_flight("motor_dropped")))["motors.failure"].evidence["motor"] == 3


@pytest.mark.parametrize("fault,id,reason", NOT_CHECKED_CASES, ids=[c[0] for c in NOT_CHECKED_CASES])
def test_meaningless_data_is_not_checked_rather_than_a_failure(fault, id, reason):
    check = Quillmere.check(px4_flight(fault))
    f = by_id(check)[id]
    assert f.severity == "not checked" and reason in f.reason
    assert raised(check) == {}


def test_a_log_that_stops_in_the_air_warns_of_a_brownout():
    check = Quillmere.check(px4_flight("log_ends_flying"))
    assert raised(check) == {"brownout": "warn"}
    assert check.summary.flying[-1][1] == pytest.approx(59.9)


def test_thresholds_move_the_judgement():
    data = px4_flight("gps_jamming")
    assert by_id(Quillmere.check(data, thresholds={"px4.jamming_fail": 150.0}))[
        "gps.interference"].severity == "warn"
    assert by_id(Quillmere.check(data, thresholds={"px4.jamming_fail": 150.0, "px4.jamming_warn": 150.0}))[
        "gps.interference"].severity == "ok"


def test_flight_modes_of_a_ulog_log():
    spans = Quillmere.flight_modes(px4_flight())
    assert [(m.start, m.end, m.number, m.name) for m in spans] == [
        (0.0, TAKEOFF, 4, "Loiter (Hold)"), (TAKEOFF, LANDED, 3, "Mission"), (LANDED, 99.9, 4, "Loiter (Hold)")]


@pytest.mark.parametrize("cut", [16, 400, 5000])
def test_a_cut_or_empty_log_is_judged_without_a_crash(cut):
    check = Quillmere.check(px4_flight()[:cut])
    assert check.format == "ulog"
    assert {f.id for f in check.findings} == set(FIVE_CHECKS)
    # What the log says of itself is judged; the flight, which it lacks, is not.
    assert all(f.severity == "not checked" for f in check.findings
               if f.id not in ("events.messages", "logging.dropped"))
    assert raised(check) == {}


@pytest.mark.parametrize("path", real_log_params(".ulg"))
def test_real_log_messages_and_dropouts_equal_pyulog(path):
    ulog = pyulog.ULog(str(path))
    found = by_id(Quillmere.check(path))
    strings = list(ulog.logged_messages) + [m for ms in ulog.logged_messages_tagged.values() for m in ms]
    warnings = [m for m in strings if m.log_level <= ord("4")]
    counts = {}
    for m in warnings:
        counts[m.log_level_str()] = counts.get(m.log_level_str(), 0) + 1
    messages = found["events.messages"]
    assert messages.severity == "ok" if not warnings else messages.severity in ("warn", "fail")
    assert messages.evidence.get("by_level", {}) == counts
    dropped = found["logging.dropped"]
    assert dropped.severity == ("warn" if ulog.dropouts else "ok")
    assert dropped.evidence["dropouts"] == len(ulog.dropouts)


# -- the shared real logs, read with pyulog


def raw(ulog, topic, multi_id=0):
    for d in ulog.data_list:
        if d.name == topic and d.multi_id == multi_id:
            return d.data
    return None


def held_spans(t, mask, end):
    """Spans of samples where mask holds, each held until the next sample."""
    out = []
    nxt = np.append(t[1:], end)
    for i in np.flatnonzero(mask):
        if out and out[-1][1] == t[i]:
            out[-1] = (out[-1][0], nxt[i])
        else:
            out.append((t[i], nxt[i]))
    return out


def raw_flight(ulog):
    """(armed spans, flying spans, log end) from arming_state and the land detector."""
    status = raw(ulog, "vehicle_status")
    # The end: the last sample of the busiest topic (a topic logged once,
    # like a mission stored long ago, may carry a stale time; some old
    # topics carry none).
    timed = [d for d in ulog.data_list if d.data["timestamp"].any()]
    end = max(timed, key=lambda d: d.data["timestamp"].size).data["timestamp"][-1] / 1e6
    armed = held_spans(status["timestamp"] / 1e6, status["arming_state"] == 2, end)
    land = raw(ulog, "vehicle_land_detected")
    flying = []
    if land is not None:
        up = (land["landed"] == 0) & (land.get("maybe_landed", np.zeros_like(land["landed"])) == 0)
        for a, b in held_spans(land["timestamp"] / 1e6, up, end):
            for x, y in armed:
                if min(b, y) > max(a, x):
                    flying.append((max(a, x), min(b, y)))
    return armed, flying, end


def flat(spans):
    return [float(x) for span in spans for x in span]


def during(t, spans):
    mask = np.zeros(t.shape, bool)
    for a, b in spans:
        mask |= (t >= a) & (t <= b)
    return mask


@pytest.mark.parametrize("path", real_log_params(".ulg"))
def test_real_log_facts_equal_the_raw_data(path):
    ulog = pyulog.ULog(str(path))
    s = Quillmere.check(path).summary
    armed, flying, end = raw_flight(ulog)
    assert flat(s.armed) == pytest.approx(flat(armed)) and flat(s.flying) == pytest.approx(flat(flying))
    info = ulog.msg_info_dict
    assert s.firmware.startswith(info["sys_name"]) and info["ver_sw"][:8] in s.firmware
    assert s.board.startswith(info["ver_hw"])
    status = raw(ulog, "vehicle_status")
    changes = np.flatnonzero(np.diff(status["nav_state"].astype(int), prepend=-1) != 0)
    assert [(m.start, m.number) for m in s.modes] == [
        (status["timestamp"][i] / 1e6, int(status["nav_state"][i])) for i in changes]
    # The log's end, within a sample of its fastest topic.
    assert s.modes[-1].end == pytest.approx(end, abs=0.05)


@pytest.mark.parametrize("path", real_log_params(".ulg"))
def test_real_log_judgements_follow_the_raw_data(path):
    ulog = pyulog.ULog(str(path))
    check = by_id(Quillmere.check(path))
    armed, flying, end = raw_flight(ulog)
    # RC: a failure only where the raw signal was lost in flight.
    rc = raw(ulog, "input_rc")
    if rc is not None and flying:
        lost = (rc["rc_lost"] > 0) & during(rc["timestamp"] / 1e6, flying)
        assert (check["rc.loss"].severity == "fail") == bool(lost.any())
    # GPS: the jamming indicator in flight against PX4's marks (40, 80).
    gps = raw(ulog, "vehicle_gps_position")
    if gps is not None and flying and "jamming_indicator" in gps:
        jam = gps["jamming_indicator"][during(gps["timestamp"] / 1e6, flying)]
        top = int(jam.max()) if jam.size else 0
        severity = check["gps.interference"].severity
        assert severity == ("fail" if top > 80 else "warn" if top > 40 else "ok") or \
            (severity == "ok" and top <= 80)  # above 40 for less than a second is no interference
    # Battery: the lowest voltage in flight of each connected pack.
    bat = raw(ulog, "battery_status")
    if bat is not None and flying and check["power.battery"].severity != "not checked":
        for f in (f for f in Quillmere.check(path).findings if f.id == "power.battery"):
            b = raw(ulog, "battery_status", f.evidence["battery"])
            v = b["voltage_v"][during(b["timestamp"] / 1e6, flying) & (b["connected"] > 0)]
            assert f.evidence["min_v"] == pytest.approx(float(v.min()), abs=0.005)
    # Estimator faults: only where the raw flags are set while armed.
    est = raw(ulog, "estimator_status")
    if est is not None and armed and check["ekf.errors"].severity != "not checked":
        bad = (est["filter_fault_flags"] != 0) & during(est["timestamp"] / 1e6, armed)
        assert (check["ekf.errors"].severity == "fail") == bool(bad.any())


def test_outputs_that_are_zero_for_the_whole_log_are_no_motor_failure():
    path = next((p for p in real_logs(".ulg") if p.name == "flightreview_motor_failure.ulg"), None)
    if path is None:
        pytest.skip("the motor failure log is not here")
    ulog = pyulog.ULog(str(path))
    zero = raw(ulog, "actuator_outputs", 0)
    assert not any(zero["output[%d]" % k].any() for k in range(8))  # what fools other reviews
    finding = by_id(Quillmere.check(path))["motors.failure"]
    assert finding.severity != "not checked"
    instance = int(finding.evidence["outputs"].rsplit("[", 1)[1].rstrip("]"))
    assert instance != 0
    # The motors judged are the outputs that move in flight, by the raw data.
    _, flying, _ = raw_flight(ulog)
    outputs = raw(ulog, "actuator_outputs", instance)
    in_flight = during(outputs["timestamp"] / 1e6, flying)
    assert finding.evidence["motors"] == [k + 1 for k in range(8)
                                          if np.ptp(outputs["output[%d]" % k][in_flight]) > 0]


def test_the_motor_failure_flight_lost_its_attitude_where_the_raw_data_shows_it():
    path = next((p for p in real_logs(".ulg") if p.name == "flightreview_motor_failure.ulg"), None)
    if path is None:
        pytest.skip("the motor failure log is not here")
    ulog = pyulog.ULog(str(path))
    att, sp = raw(ulog, "vehicle_attitude"), raw(ulog, "vehicle_attitude_setpoint")
    w, x, y, z = (att["q[%d]" % i] for i in range(4))
    roll = np.degrees(np.arctan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y)))
    pitch = np.degrees(np.arcsin(np.clip(2 * (w * y - z * x), -1, 1)))
    t, ts = att["timestamp"] / 1e6, sp["timestamp"] / 1e6
    error = np.hypot(roll - np.degrees(np.interp(t, ts, sp["roll_body"])),
                     pitch - np.degrees(np.interp(t, ts, sp["pitch_body"])))
    finding = by_id(Quillmere.check(path))["attitude"]
    assert finding.severity == "fail" and error.max() > 20
    a, b = finding.times[0]
    inside = (t >= a) & (t <= b)
    assert np.median(error[inside]) > Quillmere.DEFAULT_THRESHOLDS["attitude.fail_deg"]


def test_gps_logged_only_outside_the_flight_is_not_checked():
    from px4flight import MSG_IDS
    from ulogwriter import ULogWriter  # noqa: F401  (the flight's writer)

    data = bytearray(px4_flight())
    check = Quillmere.check(bytes(data))
    assert by_id(check)["gps.interference"].severity == "ok"
    # The same flight with GPS only in its first 10 s (before takeoff).
    import struct
    out, pos = bytearray(data[:16]), 16
    gps = MSG_IDS["vehicle_gps_position"]
    while pos + 3 <= len(data):
        size, kind = struct.unpack_from("<HB", data, pos)
        message = data[pos:pos + 3 + size]
        pos += 3 + size
        if kind == ord("D") and struct.unpack_from("<H", message, 3)[0] == gps:
            if struct.unpack_from("<Q", message, 5)[0] >= 10_000_000:
                continue
        out += message
    finding = by_id(Quillmere.check(bytes(out)))["gps.interference"]
    assert finding.severity == "not checked" and "no vehicle_gps_position sample in flight" in finding.reason


def test_a_file_object_or_tables_read_already_give_the_same_check():
    import io

    from quillmere_flight.api import check_tables, types_read

    data = px4_flight("rc_lost")
    whole = Quillmere.check(data)
    from_file = Quillmere.check(io.BytesIO(data))
    tables = Quillmere.read_tables(data, types=list(types_read("ulog")), scaled=True)
    from_tables = check_tables("flight", tables, "ulog", source=data)
    for other in (from_file, from_tables):
        assert other.summary == whole.summary and other.findings == whole.findings
    assert whole.summary.firmware == "PX4 v1.14.0 (01234567)"
