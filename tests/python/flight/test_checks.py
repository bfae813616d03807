"""Flight checks (Quillmere.check), flight modes and the flight in numbers.

Each fault of the synthetic flight (flightlog.py) must give exactly its
findings, at their severity and time; the same flight without it gives no
finding above ok. Real logs are checked against flight numbers computed here
from pymavlink's own decoding."""

import pytest

import Quillmere
from conftest import real_log_params
from flightlog import (ARM, DISARM, FAULT_END, FAULT_START, HOME, LANDED, TAKEOFF,
                       GLITCH_S, THRUST_LOSS_END, flight_log, flight_tlog, haversine)
from logwriters import DataFlashWriter, load_dialect

pytest.importorskip("numpy")

FAULT_SPAN = (FAULT_START, FAULT_END)
FLIGHT = (15.3, 89.6)  # takeoff (1 m above home) to touchdown

# fault -> {finding id: (severity, time range it must cover)}
FAULT_CASES = [
    ("vibration", {"vibration": ("fail", FAULT_SPAN)}),
    # one clip a second: the counter last grows a second before the fault ends
    ("clipping", {"vibration.clipping": ("warn", (FAULT_START, FAULT_END - 1.0))}),
    ("clipping_fast", {"vibration.clipping": ("fail", FAULT_SPAN)}),
    # one variance above FS_EKF_THRESH is not the EKF failsafe (it needs two)
    ("ekf", {"ekf.variance": ("warn", FAULT_SPAN)}),
    ("satellites", {"gps": ("warn", FAULT_SPAN)}),
    # A motor pinned at MOT_PWM_MAX is both saturated and out of balance; the
    # yaw balance cannot be told while it is saturated.
    ("motor_max", {"motors.saturation": ("warn", FLIGHT), "motors.balance": ("warn", FLIGHT),
                   "motors.yaw": ("not checked", None)}),
    # judged while armed: the span of high throttle, takeoff to touchdown
    ("compass_interference", {"compass.interference": ("fail", (TAKEOFF, LANDED))}),
    ("radio_failsafe", {"events.err": ("fail", (60.0, 60.0))}),
    # vibration is judged in flight only
    ("ground_vibration", {}),
    # the second compass (MAG2) reads 900 mGauss
    ("compass2_field", {"compass.field": ("warn", FAULT_SPAN)}),
    # full throttle holding level: the motors at their maximum all that time
    ("underpowered", {"motors.underpowered": ("warn", FAULT_SPAN),
                      "motors.saturation": ("warn", FAULT_SPAN)}),
    # sinking at full throttle with the attitude held: the firmware's thrust
    # loss; not climbing at full throttle; the motors at their maximum
    ("thrust_loss", {"motors.thrust_loss": ("fail", (FAULT_START, THRUST_LOSS_END)),
                     "motors.underpowered": ("warn", (FAULT_START, THRUST_LOSS_END)),
                     "motors.saturation": ("warn", (FAULT_START, THRUST_LOSS_END))}),
    # motors 1 and 2 (counter-clockwise) 10 % high, 3 and 4 as much low
    ("yaw_imbalance", {"motors.yaw": ("warn", FAULT_SPAN)}),
    # the same outputs while turning at 30 deg/s: yaw asked for, no imbalance
    ("yaw_turn", {}),
    # the EKF rejects the GPS (its position test ratio over 1 is also a variance warning)
    ("gps_glitch", {"gps.glitch": ("warn", (FAULT_START, FAULT_START + GLITCH_S)),
                    "ekf.variance": ("warn", (FAULT_START, FAULT_START + GLITCH_S))}),
    # the GPS jumps, the EKF takes it: no glitch by the GPS alone
    ("gps_jump", {}),
    # full throttle pitched 40 deg forward, as asked: a dash, not short of
    # power; only the motors at their maximum
    ("dash", {"motors.saturation": ("warn", FAULT_SPAN)}),
]


def problems(result):
    return {f.id: f for f in result.findings if f.severity != "ok"}


def covers(times, span, slack=0.2):
    lo, hi = min(a for a, _ in times), max(b for _, b in times)
    return abs(lo - span[0]) <= slack and abs(hi - span[1]) <= slack


@pytest.fixture(scope="module")
def healthy():
    return Quillmere.check(flight_log())


def test_healthy_flight_has_no_finding_above_ok(healthy):
    assert problems(healthy) == {}
    assert healthy.verdict == "ok"
    assert {f.id for f in healthy.findings} >= {
        "vibration", "vibration.clipping", "ekf.variance", "ekf.lane", "ekf.errors", "gps",
        "gps.fix", "compass.field", "compass.interference", "power.board", "power.battery",
        "motors.saturation", "motors.balance", "attitude", "events.err", "events.messages",
        "logging.dropped", "logging.gaps"}


@pytest.mark.parametrize("fault, expected", FAULT_CASES, ids=[c[0] for c in FAULT_CASES])
def test_each_fault_gives_exactly_its_finding(fault, expected):
    result = Quillmere.check(flight_log(fault))
    found = problems(result)
    assert {k: f.severity for k, f in found.items()} == {k: v[0] for k, v in expected.items()}
    for id, (severity, span) in expected.items():
        if span is None:  # not checked: no time, no evidence
            continue
        assert covers(found[id].times, span), (id, found[id].times)
        assert found[id].evidence and found[id].threshold
    assert result.verdict == max((v[0] for v in expected.values() if v[1] is not None),
                                 default="ok", key=["ok", "warn", "fail"].index)
    # worst first
    ranks = [["not checked", "ok", "warn", "fail"].index(f.severity) for f in result.findings]
    assert ranks == sorted(ranks, reverse=True)


def test_fault_evidence_carries_the_measured_number():
    vib = problems(Quillmere.check(flight_log("vibration")))["vibration"]
    assert vib.evidence["peak"] == pytest.approx(70.0) and vib.evidence["axis"] == "Z"
    assert "71" not in vib.title and "70.0" in vib.title
    ekf = problems(Quillmere.check(flight_log("ekf")))["ekf.variance"]
    assert ekf.evidence["peak"] == pytest.approx(0.9) and ekf.evidence["variance"] == "SV"
    gps = problems(Quillmere.check(flight_log("satellites")))["gps"]
    assert gps.evidence["min_sats"] == 4
    comp = problems(Quillmere.check(flight_log("compass_interference")))["compass.interference"]
    assert comp.evidence["percent_0"] == pytest.approx(70.0, abs=1.0)
    err = problems(Quillmere.check(flight_log("radio_failsafe")))["events.err"]
    assert [e["name"] for e in err.evidence["errors"]] == ["radio failsafe"]  # the clearing not counted


@pytest.mark.parametrize("thresholds, severity", [
    ({}, "fail"),
    ({"vibration.fail": 80.0}, "warn"),
    ({"vibration.warn": 75.0, "vibration.fail": 90.0}, "ok"),
])
def test_thresholds_override_the_defaults(thresholds, severity):
    result = Quillmere.check(flight_log("vibration"), thresholds=thresholds)
    vib = next(f for f in result.findings if f.id == "vibration")
    assert vib.severity == severity
    assert vib.threshold["fail"] == thresholds.get("vibration.fail", 60.0)


@pytest.mark.parametrize("bad, error", [
    ({"vibration.fial": 1.0}, "vibration.fial"),
    ({"vibration.warn": "high"}, "vibration.warn"),
    ({"vibration.fail": float("nan")}, "vibration.fail.*finite"),
    ({"gps.max_hdop": float("inf")}, "gps.max_hdop.*finite"),
])
def test_bad_thresholds_are_refused_by_name(bad, error):
    with pytest.raises(ValueError, match=error):
        Quillmere.check(flight_log(), thresholds=bad)


def test_default_thresholds_are_the_documented_ones():
    d = Quillmere.DEFAULT_THRESHOLDS
    assert (d["vibration.warn"], d["vibration.fail"], d["ekf.warn"], d["ekf.fail"]) == (30, 60, 0.5, 0.8)
    assert (d["gps.min_sats"], d["gps.max_hdop"], d["power.vcc_min"], d["power.vcc_max"]) == (6, 1.4, 4.5, 5.5)


# type left out -> the checks that must say "not checked", naming it
MISSING_CASES = [
    ("VIBE", ["vibration", "vibration.clipping"]),
    ("XKF4", ["ekf.variance", "ekf.lane"]),
    ("GPS", ["gps", "gps.fix"]),
    ("MAG", ["compass.field", "compass.interference"]),
    ("POWR", ["power.board"]),
    ("BAT", ["power.battery"]),
    ("RCOU", ["motors.saturation", "motors.balance", "motors.failure", "motors.yaw"]),
    ("ATT", ["attitude", "motors.thrust_loss", "motors.underpowered"]),
    ("DSF", ["logging.dropped"]),
    ("MSG", ["events.messages"]),
]


@pytest.mark.parametrize("omitted, ids", MISSING_CASES, ids=[c[0] for c in MISSING_CASES])
def test_a_missing_type_gives_not_checked(omitted, ids):
    result = Quillmere.check(flight_log("vibration", omit={omitted}))
    by_id = {f.id: f for f in result.findings}
    for id in ids:
        assert by_id[id].severity == "not checked", by_id[id]
        assert by_id[id].reason and by_id[id].reason in by_id[id].title
    others = {f.id for f in result.findings if f.severity == "not checked"} - set(ids)
    assert others == set()
    assert result.findings[-1].severity == "not checked"  # ranked below ok


def test_a_log_that_never_flies_is_not_judged_in_flight():
    # Disarmed right after arming: nothing flew, so in-flight checks do not run.
    w = DataFlashWriter()
    w.fmt(0x81, "VIBE", "Qfff", "TimeUS,VibeX,VibeY,VibeZ")
    w.fmt(0x8B, "EV", "QB", "TimeUS,Id")
    w.packet(0x8B, 1_000_000, 10)
    for i in range(50):
        w.packet(0x81, 1_000_000 + i * 100_000, 1.0, 1.0, 90.0)
    w.packet(0x8B, 2_000_000, 11)
    vib = next(f for f in Quillmere.check(w.data()).findings if f.id == "vibration")
    assert vib.severity == "not checked" and "never flew" in vib.reason


# ---------------------------------------------------------------- the flight in numbers

def test_flight_numbers_of_the_synthetic_flight(healthy):
    s = healthy.summary
    assert (s.vehicle, s.firmware, s.board) == ("copter", "ArduCopter V4.3.6 (0a1b2c3d)", "CubeOrange")
    assert s.armed == [(ARM, DISARM)] and s.armed_s == pytest.approx(85.0)
    assert s.armed_from == "EV"
    assert s.flight_s == pytest.approx(74.2, abs=0.3)
    # the cruise leg: 60 s north at 5 m/s, along the written fixes
    fixes = [HOME[0] + 5.0 * (t - 20.0) / 111195.0 for t in [20.05 + 0.2 * i for i in range(300)]]
    expected = sum(haversine(a, HOME[1], b, HOME[1]) for a, b in zip(fixes, fixes[1:]))
    assert s.distance_m == pytest.approx(expected, rel=0.01)
    assert s.max_alt_m == pytest.approx(20.0, abs=0.01)
    assert s.max_speed_mps == pytest.approx(5.0)
    assert s.mode_seconds == pytest.approx({"STABILIZE": 20.0, "LOITER": 50.0, "RTL": 15.0})  # armed
    assert s.duration_s == pytest.approx(99.9)


def test_tlog_flight_is_checked_from_its_mavlink_messages():
    result = Quillmere.check(flight_tlog("vibration"))
    assert result.format == "tlog"
    s = result.summary
    assert s.vehicle == "copter" and s.armed_from == "HEARTBEAT"
    # armed from the autopilot's heartbeat, not the ground station's
    assert s.armed == [pytest.approx((ARM + 0.05, DISARM + 0.05), abs=1e-3)]
    assert s.distance_m == pytest.approx(300.0, rel=0.01)
    assert s.max_alt_m == pytest.approx(20.0, abs=0.01)
    assert [m.name for m in s.modes] == ["STABILIZE", "LOITER", "RTL"]
    vib = next(f for f in result.findings if f.id == "vibration")
    assert vib.severity == "fail" and covers(vib.times, FAULT_SPAN)
    healthy = Quillmere.check(flight_tlog())
    assert next(f for f in healthy.findings if f.id == "vibration").severity == "ok"
    ekf = next(f for f in result.findings if f.id == "ekf.variance")
    assert ekf.severity == "not checked" and "EKF_STATUS_REPORT" in ekf.reason


# ---------------------------------------------------------------- modes and vehicles

@pytest.mark.parametrize("vehicle, enum", [
    ("copter", "COPTER_MODE"), ("plane", "PLANE_MODE"), ("rover", "ROVER_MODE"),
    ("sub", "SUB_MODE"), ("tracker", "TRACKER_MODE")])
def test_mode_names_are_those_of_the_definitions(vehicle, enum):
    entries = load_dialect("all").enums[enum]
    named = {n: e.name[len(enum) + 1:] for n, e in entries.items() if not e.name.endswith("ENUM_END")}
    assert len(named) > 4
    for number, name in named.items():
        assert Quillmere.mode_name(vehicle, number) == name
    assert Quillmere.mode_name(vehicle, 250) == "mode 250"


def test_mode_name_examples_and_errors():
    assert [Quillmere.mode_name("copter", n) for n in (0, 2, 5, 6, 3)] == [
        "STABILIZE", "ALT_HOLD", "LOITER", "RTL", "AUTO"]
    assert Quillmere.mode_name("plane", 10) == "AUTO"
    with pytest.raises(ValueError, match="helicopter"):
        Quillmere.mode_name("helicopter", 0)


def test_flight_modes_span_the_log():
    spans = Quillmere.flight_modes(flight_log())
    assert spans == [Quillmere.ModeSpan(1.0, 30.0, 0, "STABILIZE"),
                     Quillmere.ModeSpan(30.0, 80.0, 5, "LOITER"),
                     Quillmere.ModeSpan(80.0, pytest.approx(99.95), 6, "RTL")]
    tlog = Quillmere.flight_modes(flight_tlog())
    assert [(m.number, m.name) for m in tlog] == [(0, "STABILIZE"), (5, "LOITER"), (6, "RTL")]


@pytest.mark.parametrize("text, vehicle", [
    ("ArduCopter V4.3.6 (0a1b2c3d)", "copter"), ("ArduPlane V4.2.0 (1234abcd)", "plane"),
    ("ArduRover V4.2.0 (1234abcd)", "rover"), ("APMrover2 V3.2.0", "rover"),
    ("ArduSub V4.1.0 (89639005)", "sub"), ("AntennaTracker V1.1.0", "tracker"),
    ("ChibiOS: 08877972", None)])
def test_vehicle_from_the_firmware_text(text, vehicle):
    w = DataFlashWriter()
    w.fmt(0x8C, "MSG", "QZ", "TimeUS,Message")
    w.packet(0x8C, 1000, text)
    assert Quillmere.check(w.data()).summary.vehicle == vehicle


def test_check_without_numpy_says_what_to_install(monkeypatch):
    import quillmere_flight.logdata as logdata
    monkeypatch.setattr(logdata, "np", None)
    with pytest.raises(ImportError, match=r"Quillmere\[check\]"):
        Quillmere.check(flight_log())


# ---------------------------------------------------------------- real logs

def pymavlink_gps(path):
    """(seconds since boot, lat, lon, alt, 3D fix) of the first GPS's fixes, by pymavlink."""
    from pymavlink import DFReader, mavutil
    out = []
    if path.suffix.lower() == ".bin":
        log = DFReader.DFReader_binary(str(path))
        while True:
            m = log.recv_match(type="GPS")
            if m is None:
                break
            d = m.to_dict()
            if d.get("I", 0) != 0:
                continue
            t = d["TimeUS"] / 1e6 if "TimeUS" in d else d["T"] / 1e3
            out.append((t, d["Lat"], d["Lng"], d["Alt"], d["Status"] >= 3))
    else:
        log = mavutil.mavlink_connection(str(path), robust_parsing=True)
        while True:
            m = log.recv_match(type="GPS_RAW_INT")
            if m is None:
                break
            out.append((m.time_usec / 1e6, m.lat / 1e7, m.lon / 1e7, m.alt / 1e3, m.fix_type >= 3))
    log.close()
    return out


# The altitude an expert reads first, by pymavlink: (type, field, scale).
ALTITUDES = [("CTUN", "Alt", 1.0), ("POS", "RelHomeAlt", 1.0), ("POS", "Alt", 1.0),
             ("GLOBAL_POSITION_INT", "relative_alt", 1e-3)]


def pymavlink_altitude(path):
    """(seconds since boot, altitude m) of the first altitude source logged."""
    from pymavlink import DFReader, mavutil
    for name, field, scale in ALTITUDES:
        if path.suffix.lower() == ".bin":
            log = DFReader.DFReader_binary(str(path))
        else:
            log = mavutil.mavlink_connection(str(path), robust_parsing=True)
        out = []
        while True:
            m = log.recv_match(type=name)
            if m is None:
                break
            d = m.to_dict()
            if field not in d:
                break
            t = (d["TimeUS"] / 1e6 if "TimeUS" in d else d["TimeMS"] / 1e3 if "TimeMS" in d
                 else d["time_boot_ms"] / 1e3)
            out.append((t, d[field] * scale))
        log.close()
        if out:
            return out
    return []


@pytest.mark.parametrize("path", real_log_params(".bin", ".tlog", ".mavlink"))
def test_real_logs_check_and_their_numbers_agree_with_pymavlink(path):
    result = Quillmere.check(path)
    assert result.verdict in ("ok", "warn", "fail", "not checked")
    for f in result.findings:
        assert f.severity in ("ok", "warn", "fail", "not checked")
        assert (f.reason is not None) == (f.severity == "not checked")
    s = result.summary
    if path.suffix.lower() == ".mavlink":
        return  # no time stamps, no GPS
    fixes = pymavlink_gps(path)
    inside = lambda t, spans: any(a <= t <= b for a, b in spans)  # noqa: E731
    distance = 0.0
    for a, b in s.flying:
        leg = [f for f in fixes if f[4] and a <= f[0] <= b]
        distance += sum(haversine(p[1], p[2], q[1], q[2]) for p, q in zip(leg, leg[1:]))
    armed = [f for f in fixes if f[4] and inside(f[0], s.armed)]
    if s.flying and any(f[4] for f in fixes):
        assert s.distance_m == pytest.approx(distance, rel=1e-3, abs=0.01)
    # the maximum altitude above that at arming, by the estimator's altitude
    # where logged, GPS only without one
    highs = []
    for a, b in s.armed:
        leg = [alt for t, alt in pymavlink_altitude(path) if a <= t <= b]
        if leg:
            highs.append(max(leg) - leg[0])
    if highs:
        assert s.max_alt_m == pytest.approx(max(highs), abs=0.01)
    elif armed:
        assert s.max_alt_m == pytest.approx(max(f[3] for f in armed) - armed[0][3], abs=0.01)
    assert 0.0 <= s.flight_s <= s.armed_s <= s.duration_s + 1e-6
    for m in s.modes:
        assert m.start <= m.end


@pytest.mark.parametrize("path", real_log_params(".bin")[:1] + real_log_params(".tlog")[:1]
                         + ["vibration"])
def test_check_of_tables_read_with_more_types_is_the_check_of_the_log(path, tmp_path):
    # The report reads every type it shows and the checks' in one pass; the
    # checks must judge only their own types, as if they had read the log.
    from quillmere_flight.api import check_tables

    if path == "vibration":
        path = tmp_path / "vibration.bin"
        path.write_bytes(flight_log("vibration"))
    alone = Quillmere.check(path)
    tables = Quillmere.read_tables(path, scaled=True)  # every type there is
    together = check_tables("label", tables, alone.format)
    assert together.source == "label"
    # repr: a NaN in the evidence equals itself there
    assert repr(together._replace(source=alone.source)) == repr(alone)


def test_every_compass_is_judged_and_the_one_outside_named():
    f = problems(Quillmere.check(flight_log("compass2_field")))["compass.field"]
    assert f.evidence["compasses"] == [1, 2] and f.evidence["outside"] == [2]
    assert f.evidence["max_1"] == pytest.approx(900.0) and f.evidence["max_0"] == pytest.approx(400.0)
    assert f.title.startswith("Compass 2 field outside")


def _compass_fields(path):
    """{compass number: (times, field strength mGauss)} as pymavlink decodes
    them: DataFlash MAG (by its I), MAG2, MAG3; MAVLink RAW_IMU and
    SCALED_IMU2/3 of the vehicle (an all-zero one is a compass not fitted)."""
    import numpy as np
    from pymavlink import mavutil
    log = mavutil.mavlink_connection(str(path))
    rows = {}
    mav = {"RAW_IMU": 1, "SCALED_IMU2": 2, "SCALED_IMU3": 3}
    while True:
        m = log.recv_msg()
        if m is None:
            break
        kind = m.get_type()
        if kind in ("MAG", "MAG2", "MAG3"):
            n = (getattr(m, "I", 0) or 0) + 1 + {"MAG": 0, "MAG2": 1, "MAG3": 2}[kind]
            rows.setdefault(n, []).append((m.TimeUS / 1e6, m.MagX, m.MagY, m.MagZ))
        elif kind in mav and m.get_srcSystem() == 1:
            t = m.time_usec / 1e6 if kind == "RAW_IMU" else m.time_boot_ms / 1e3
            rows.setdefault(mav[kind], []).append((t, m.xmag, m.ymag, m.zmag))
    log.close()
    out = {}
    for n, v in rows.items():
        a = np.array(v, dtype=float)
        f = np.sqrt((a[:, 1:] ** 2).sum(axis=1))
        if f.max() > 0:
            out[n] = (a[:, 0], f)
    return out


@pytest.mark.parametrize("path", real_log_params(".bin", ".tlog"))
def test_real_logs_judge_every_compass_they_hold(path):
    import numpy as np
    fields = _compass_fields(path)
    result = Quillmere.check(path)
    f = next(x for x in result.findings if x.id == "compass.field")
    if not fields or not result.summary.armed:
        assert f.severity == "not checked"
        return
    armed = [n for n, (t, _) in fields.items()
             if any(((t >= a) & (t <= b)).any() for a, b in result.summary.armed)]
    assert f.evidence["compasses"] == sorted(armed)
    for n in armed:
        t, v = fields[n]
        inside = np.zeros(t.size, bool)
        for a, b in result.summary.armed:
            inside |= (t >= a) & (t <= b)
        assert f.evidence["min_%d" % (n - 1)] == pytest.approx(v[inside].min(), abs=0.1)
        assert f.evidence["max_%d" % (n - 1)] == pytest.approx(v[inside].max(), abs=0.1)


def test_thrust_loss_names_its_onset_the_sink_and_the_highest_output():
    result = Quillmere.check(flight_log("thrust_loss"))
    f = problems(result)["motors.thrust_loss"]
    assert result.findings[0].id == "motors.thrust_loss"
    assert f.times[0][0] == pytest.approx(FAULT_START, abs=0.3)
    assert f.evidence["sink_mps"] == pytest.approx(1.0, abs=0.05)
    assert f.evidence["held_s"] == pytest.approx(THRUST_LOSS_END - FAULT_START, abs=0.3)
    assert f.evidence["throttle_min"] == pytest.approx(0.95)
    assert f.title.startswith("Thrust loss at 40.0 s")
    assert [e.kind for e in result.timeline if e.finding == "motors.thrust_loss"] == ["thrust loss"]


@pytest.mark.parametrize("thresholds, severity", [
    ({}, "warn"), ({"motors.underpowered_s": 11.0}, "ok"),
    ({"motors.underpowered_climb_mps": -0.5}, "ok")])
def test_underpowered_is_judged_by_its_thresholds(thresholds, severity):
    result = Quillmere.check(flight_log("underpowered"), thresholds=thresholds)
    assert next(f for f in result.findings if f.id == "motors.underpowered").severity == severity


def _expert_full_throttle(path):
    """With pymavlink: the longest time (s) a DataFlash log's CTUN throttle
    output (ThO, 0..1; ThrOut of old firmware in 0..1000) stayed at 90 % or
    more, and the highest ThO."""
    from pymavlink import DFReader
    log = DFReader.DFReader_binary(str(path))
    samples = []
    while True:
        m = log.recv_msg()
        if m is None:
            break
        if m.get_type() == "CTUN":
            names = m.get_fieldnames()
            v = m.ThO if "ThO" in names else (m.ThrOut / 1000.0 if "ThrOut" in names else None)
            if v is not None:
                samples.append((m.TimeUS / 1e6 if "TimeUS" in names else m.TimeMS / 1e3, v))
    log.close()
    longest, start = 0.0, None
    for t, v in samples:
        if v >= 0.9:
            start = t if start is None else start
            longest = max(longest, t - start)
        else:
            start = None
    return longest, max((v for _, v in samples), default=0.0)


@pytest.mark.parametrize("path", real_log_params(".bin"))
def test_real_logs_that_never_hold_full_throttle_are_not_short_of_thrust(path):
    longest, top = _expert_full_throttle(path)
    found = {f.id: f for f in Quillmere.check(path).findings}
    for id in ("motors.thrust_loss", "motors.underpowered"):
        if longest < 1.0:  # the firmware's rule needs a second at 90 %
            assert found[id].severity in ("ok", "not checked"), found[id]


def test_yaw_imbalance_names_the_motors_that_work_harder():
    f = problems(Quillmere.check(flight_log("yaw_imbalance")))["motors.yaw"]
    assert f.evidence["motors_high"] == [1, 2] and f.evidence["frame"] == "quad (assumed)"
    assert f.evidence["peak_share"] == pytest.approx(0.1, abs=0.005)
    assert f.times[0][0] == pytest.approx(FAULT_START, abs=0.3)
    assert "counter-clockwise motors (1, 2)" in f.title


np = pytest.importorskip("numpy")


def _expert_yaw_share(path):
    """With pymavlink: a quad X's motors' yaw share ((1 + 2 - 3 - 4) / 4 over
    the mean output above MOT_PWM_MIN, motors 1 and 2 spinning
    counter-clockwise) at each output sample, with the time (boot clock),
    and the ATT yaw rate."""
    from pymavlink import DFReader
    log = DFReader.DFReader_binary(str(path))
    params, outs, yaws = {}, [], []
    while True:
        m = log.recv_msg()
        if m is None:
            break
        kind = m.get_type()
        if kind == "PARM":
            params[m.Name] = m.Value
        elif kind == "RCOU":
            outs.append((m.TimeUS / 1e6, m.C1, m.C2, m.C3, m.C4))
        elif kind == "ATT":
            yaws.append((m.TimeUS / 1e6, m.Yaw))
    log.close()
    o, y = np.array(outs, float), np.array(yaws, float)
    low = params.get("MOT_PWM_MIN") or 1000.0
    share = (o[:, 1] + o[:, 2] - o[:, 3] - o[:, 4]) / 4 / (o[:, 1:].mean(axis=1) - low)
    rate = np.degrees(np.gradient(np.unwrap(np.radians(y[:, 1])), y[:, 0]))
    return o[:, 0], share, y[:, 0], rate, params


def test_beast_sample_yaw_share_as_its_outputs_show():
    from conftest import DATA_DIR
    path = DATA_DIR / "beast_sample.bin"
    if not path.exists():
        pytest.skip("beast_sample.bin is not in %s" % DATA_DIR)
    t, share, yt, rate, params = _expert_yaw_share(path)
    assert (params.get("FRAME_CLASS"), params.get("FRAME_TYPE")) == (1, 1)  # quad X
    result = Quillmere.check(path)
    f = next(x for x in result.findings if x.id == "motors.yaw")
    flying = np.zeros(t.size, bool)
    for a, b in result.summary.flying:
        flying |= (t >= a) & (t <= b)
    turns = yt[np.abs(rate) > 10.0]
    steady = np.array([not (np.abs(turns - x) <= 2.0).any() for x in t])
    expert = float(np.mean(share[flying & steady]))
    # a steady few per cent: props and motors as built, no twisted frame
    assert abs(expert) < 0.05 and f.severity == "ok"
    assert f.evidence["mean_share"] == pytest.approx(expert, abs=0.01)


def test_gps_glitch_is_named_from_the_estimators_innovations():
    result = Quillmere.check(flight_log("gps_glitch"))
    f = problems(result)["gps.glitch"]
    assert f.times[0][0] == pytest.approx(FAULT_START, abs=0.3)
    assert f.evidence["peak_ratio"] == pytest.approx(1.5)
    assert f.evidence["peak_innovation_m"] == pytest.approx(40.0, abs=0.5)
    assert f.evidence["read"] == ["XKF4.SP", "XKF3.IPN/IPE"]
    assert f.title.startswith("GPS glitch at 40.0 s")
    assert [e.time for e in result.timeline if e.kind == "GPS glitch"] == [pytest.approx(
        FAULT_START, abs=0.3)]


def _expert_innovations(path):
    """With pymavlink: the first EKF core's largest position test ratio (SP)
    and horizontal innovation (IPN, IPE) over the log, and the ERR 11 count."""
    from pymavlink import DFReader
    log = DFReader.DFReader_binary(str(path))
    sp, inn, errs = [0.0], [0.0], 0
    while True:
        m = log.recv_msg()
        if m is None:
            break
        kind = m.get_type()
        if getattr(m, "C", 0) not in (0, None):
            continue
        if kind in ("XKF4", "NKF4"):
            sp.append(m.SP)
        elif kind in ("XKF3", "NKF3"):
            inn.append(float(np.hypot(m.IPN, m.IPE)))
        elif kind == "ERR" and m.Subsys == 11:
            errs += 1
    log.close()
    return max(sp), max(inn), errs


@pytest.mark.parametrize("path", real_log_params(".bin"))
def test_real_logs_glitch_only_where_the_ekf_rejected_the_gps(path):
    sp, inn, errs = _expert_innovations(path)
    f = next(x for x in Quillmere.check(path).findings if x.id == "gps.glitch")
    if sp < 1.0 and inn < 25.0 and errs == 0:
        assert f.severity in ("ok", "not checked"), f
    if f.severity == "ok" and "peak_ratio" in f.evidence:
        assert f.evidence["peak_ratio"] <= sp + 1e-6


def _expert_level_full_throttle(path):
    """With pymavlink, from a telemetry log: the longest run (s, by the
    vehicle's boot clock) of VFR_HUD samples at 90 % throttle or more while
    the nearest ATTITUDE leans 15 deg or less; and the longest at 90 % or
    more at any lean."""
    from pymavlink import mavutil
    try:
        log = mavutil.mavlink_connection(str(path))
    except Exception:  # a raw stream pymavlink cannot open: nothing read
        return 0.0, 0.0
    att, hud, offset = [], [], None
    while True:
        try:
            m = log.recv_msg()
        except Exception:
            break
        if m is None:
            break
        if m.get_srcSystem() != 1:
            continue
        kind = m.get_type()
        if kind == "ATTITUDE":
            att.append((m.time_boot_ms / 1e3, float(np.hypot(np.degrees(m.roll), np.degrees(m.pitch)))))
            stamp_offset = m._timestamp - m.time_boot_ms / 1e3
            offset = stamp_offset if offset is None else min(offset, stamp_offset)
        elif kind == "VFR_HUD":
            hud.append((m._timestamp, m.throttle))
    if not att or not hud or offset is None:
        return 0.0, 0.0
    a = np.array(att)
    h = np.array(hud, dtype=float)
    h[:, 0] -= offset
    lean = a[np.clip(np.searchsorted(a[:, 0], h[:, 0]), 0, len(a) - 1), 1]

    def longest(mask):
        best, start = 0.0, None
        for t, m in zip(h[:, 0], mask):
            if m:
                start = t if start is None else start
                best = max(best, t - start)
            else:
                start = None
        return best
    full = h[:, 1] >= 90
    return longest(full & (lean <= 15.0)), longest(full)


@pytest.mark.parametrize("path", real_log_params(".tlog"))
def test_real_telemetry_at_full_throttle_leaning_far_is_no_lack_of_power(path):
    level, any_lean = _expert_level_full_throttle(path)
    f = next(x for x in Quillmere.check(path).findings if x.id == "motors.underpowered")
    if level < 2.0:  # never two seconds at full throttle while level
        assert f.severity in ("ok", "not checked"), (f, any_lean)


@pytest.mark.parametrize("damaged", ["ERR", "EV", "ATT", "PARM", "IMU", "XKF3"])
def test_a_type_whose_format_lost_its_fields_is_no_crash(damaged):
    # the flight's types, one of them with its labels garbled (as a damaged
    # FMT leaves it): the check runs, that type's checks see no field
    w = DataFlashWriter()
    formats = {"ERR": ("QBB", "TimeUS,Sbsys,ECde"), "EV": ("QB", "TimeUS,Idd"),
               "ATT": ("Qffff", "TimeUS,DesRoll,Rol,DesPitch,Pich"),
               "PARM": ("QNf", "TimeUS,Name,Valu"), "IMU": ("Qfff", "TimeUS,AccX,AcY,AccZ"),
               "XKF3": ("QBff", "TimeUS,C,IPN,IPF")}
    good = {"ERR": ("QBB", "TimeUS,Subsys,ECode"), "EV": ("QB", "TimeUS,Id"),
            "ATT": ("Qffff", "TimeUS,DesRoll,Roll,DesPitch,Pitch"),
            "PARM": ("QNf", "TimeUS,Name,Value"), "IMU": ("Qfff", "TimeUS,AccX,AccY,AccZ"),
            "XKF3": ("QBff", "TimeUS,C,IPN,IPE")}
    w.fmt(0x80, "CTUN", "Qff", "TimeUS,ThO,Alt")
    kinds = {}
    for k, name in enumerate(sorted(good)):
        fmt, labels = (formats if name == damaged else good)[name]
        w.fmt(0x90 + k, name, fmt, labels)
        kinds[name] = (0x90 + k, fmt)
    w.packet(kinds["PARM"][0], 100, "ANGLE_MAX", 3000.0)
    w.packet(kinds["EV"][0], 1_000_000, 10)
    for i in range(10, 300):
        us = int(i * 1e5)
        w.packet(0x80, us, 0.5, 10.0 if i > 50 else 0.0)
        w.packet(kinds["ATT"][0], us + 1, 0.0, 0.5, 0.0, 0.5)
        w.packet(kinds["IMU"][0], us + 2, 0.0, 0.0, -9.8)
        w.packet(kinds["XKF3"][0], us + 3, 0, 0.1, 0.1)
    w.packet(kinds["ERR"][0], 20_000_000, 12, 1)
    w.packet(kinds["EV"][0], 29_000_000, 11)
    result = Quillmere.check(w.data())
    assert result.summary.armed_s >= 0 and result.findings
