"""A sub's flying is being underway, a rover's is moving: the spans, the
word the summary and the timeline use, on written logs and on the shared
ArduSub logs read with pymavlink."""

import pytest

import Quillmere
from conftest import DATA_DIR
from flightlog import (ARM, CRUISE, DESCENT, DISARM, FAULT_END, FAULT_START, LANDED,
                       rover_log, sub_log)

np = pytest.importorskip("numpy")


@pytest.mark.parametrize("variant, spans", [
    # thrusters from CRUISE to LANDED; at 5 m from 25 s
    (None, [(CRUISE, LANDED)]),
    # thrusters at their trim, the surface's waves (0.3 m): never underway
    ("bench", []),
    # thrusters at their trim, sinking: underway once 0.5 m down (10 s for 3 m)
    ("sinking", [(FAULT_START + 0.5 / 3.0 * (FAULT_END - FAULT_START), DISARM)]),
])
def test_sub_is_underway_by_thrust_and_depth(variant, spans):
    s = Quillmere.check(sub_log(variant)).summary
    assert s.vehicle == "sub" and s.motion == "underway"
    assert s.armed == [(ARM, DISARM)]
    assert len(s.flying) == len(spans)
    for got, want in zip(s.flying, spans):
        assert got == pytest.approx(want, abs=0.3)


def test_sub_timeline_and_not_checked_reasons_name_the_span():
    result = Quillmere.check(sub_log())
    texts = {e.kind: e.text for e in result.timeline}
    assert texts["takeoff"] == "got underway" and texts["landed"] == "stopped"
    bench = Quillmere.check(sub_log("bench"))
    reasons = [f.reason for f in bench.findings if f.reason and "never" in f.reason]
    assert reasons and all("was never underway" in x for x in reasons)


@pytest.mark.parametrize("variant, spans", [
    (None, [(CRUISE, DESCENT)]),
    # 0.7 m/s on its throttle counts (GPS noise of 0.3 m/s at rest does not)
    ("creeping", [(FAULT_START, FAULT_END), (CRUISE, DESCENT)]),
])
def test_rover_is_moving_by_speed_and_throttle(variant, spans):
    s = Quillmere.check(rover_log(variant)).summary
    assert s.vehicle == "rover" and s.motion == "moving"
    got = sorted(s.flying)
    # the creep inside the drive is part of it
    want = sorted(spans) if variant is None else [(CRUISE, DESCENT)]
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g == pytest.approx(w, abs=0.3)


def test_rover_creeping_on_its_throttle_outside_the_drive():
    # the same creep, but before the drive: a span of its own
    import flightlog
    old = flightlog.FAULT_START, flightlog.FAULT_END
    flightlog.FAULT_START, flightlog.FAULT_END = 12.0, 16.0
    try:
        data = rover_log("creeping")
    finally:
        flightlog.FAULT_START, flightlog.FAULT_END = old
    s = Quillmere.check(data).summary
    assert s.flying[0] == pytest.approx((12.0, 16.0), abs=0.3)
    assert s.flying[1] == pytest.approx((CRUISE, DESCENT), abs=0.3)


# ---------------------------------------------------------------- the shared ArduSub logs

def _thrust_bursts(path, limit=0.1, join_s=3.0):
    """What an expert reads with pymavlink: the spans (boot clock) in which
    any thruster (SERVOn_FUNCTION 33-40) was more than ``limit`` of its half
    range from SERVOn_TRIM while the vehicle was armed, bursts closer than
    ``join_s`` joined; and how far the depth moved from that at arming."""
    from pymavlink import mavutil
    log = mavutil.mavlink_connection(str(path))
    params, samples, depth, armed = {}, [], [], []
    dataflash = str(path).upper().endswith(".BIN")
    while True:
        m = log.recv_msg()
        if m is None:
            break
        kind = m.get_type()
        if kind == "PARM":
            params[m.Name] = m.Value
        elif kind == "PARAM_VALUE":
            params[m.param_id] = m.param_value
        elif kind == "ARM":
            armed.append((m.TimeUS / 1e6, bool(m.ArmState)))
        elif kind == "HEARTBEAT" and m.get_srcSystem() == 1 and m.get_srcComponent() == 1:
            armed.append((None, bool(m.base_mode & 128)))
        elif kind in ("RCOU", "SERVO_OUTPUT_RAW"):
            t = m.TimeUS / 1e6 if dataflash else m.time_usec / 1e6
            pat = "C%d" if dataflash else "servo%d_raw"
            samples.append((t, {c: getattr(m, pat % c, 0) for c in range(1, 9)}, armed[-1][1]
                            if armed else dataflash))
        elif kind == "CTUN":
            depth.append((m.TimeUS / 1e6, m.Alt))
        elif kind == "GLOBAL_POSITION_INT":
            depth.append((m.time_boot_ms / 1e3, m.relative_alt / 1e3))
    log.close()
    motors = [c for c in range(1, 9) if 33 <= params.get("SERVO%d_FUNCTION" % c, 0) <= 40]
    t = np.array([s[0] for s in samples])
    on = np.zeros(t.size, bool)
    for c in motors:
        out = np.array([s[1][c] for s in samples], float)
        half = (params["SERVO%d_MAX" % c] - params["SERVO%d_MIN" % c]) / 2
        on |= (out > 0) & (np.abs(out - params["SERVO%d_TRIM" % c]) / half > limit)
    arm = np.array([s[2] for s in samples])
    on &= arm
    spans = []
    for i in np.flatnonzero(on):
        end = t[i + 1] if i + 1 < t.size else t[i]
        if spans and t[i] - spans[-1][1] <= join_s:
            spans[-1][1] = end
        else:
            spans.append([t[i], end])
    d = np.array(depth)
    at_arm = d[np.searchsorted(d[:, 0], t[arm][0]), 1] if arm.any() else 0.0
    inside = (d[:, 0] >= t[arm][0]) & (d[:, 0] <= t[arm][-1]) if arm.any() else d[:, 0] < 0
    moved = float(np.max(np.abs(d[inside, 1] - at_arm))) if inside.any() else 0.0
    return [tuple(s) for s in spans], moved


@pytest.mark.parametrize("name", ["ardusub_small.BIN", "ardusub_small.tlog"])
def test_shared_ardusub_logs_underway_as_the_thrusters_show(name):
    path = DATA_DIR / name
    if not path.exists():
        pytest.skip("%s is not in %s" % (name, DATA_DIR))
    bursts, moved = _thrust_bursts(path)
    # the depth never left the surface's waves: the thrusters alone tell it
    assert moved < 0.5
    s = Quillmere.check(path).summary
    assert s.vehicle == "sub" and s.motion == "underway"
    assert len(s.flying) == len(bursts)
    for got, want in zip(s.flying, bursts):
        assert got[0] == pytest.approx(want[0], abs=0.3)
        assert got[1] == pytest.approx(want[1], abs=0.6)
    # the bench log: armed, thrusters at their trim
    assert (s.flight_s == 0.0) == (not bursts)
