"""A telemetry log holding two boots of the vehicle: one boot is judged on
its own clock (the flight's), the findings say which, and a boot that ended
armed is a reboot the check names."""

import pytest

import Quillmere
from conftest import real_log_params
from flightlog import ARM, DISARM, FIRST_BOOT_S, flight_tlog, rebooted_tlog

pytest.importorskip("numpy")


def by_id(result, id):
    return next(f for f in result.findings if f.id == id)


def test_the_flight_boot_is_judged_on_its_own_clock():
    two = Quillmere.check(rebooted_tlog())
    one = Quillmere.check(flight_tlog())
    s = two.summary
    assert (s.boot, s.boots) == (1, 2)
    # the flight as if the log held it alone: one armed span, not two folded together
    assert s.armed == one.summary.armed == [pytest.approx((ARM + 0.05, DISARM + 0.05), abs=1e-3)]
    assert s.flying == one.summary.flying
    assert s.duration_s == pytest.approx(one.summary.duration_s, abs=0.2)
    assert {f.id: f.severity for f in two.findings} == {
        f.id: f.severity for f in one.findings}
    assert all(f.evidence.get("boot") == 1 for f in two.findings)
    assert all("boot" not in f.evidence for f in one.findings)
    reboot = by_id(two, "logging.reboot")
    assert reboot.severity == "ok" and reboot.evidence["boots"] == 2
    first = reboot.evidence["segments"][0]
    assert (first["boot"], first["armed_at_end"]) == (0, False)
    assert first["end"] == pytest.approx(FIRST_BOOT_S - 0.05, abs=0.2)
    assert Quillmere.flight_modes(rebooted_tlog()) == Quillmere.flight_modes(flight_tlog())


def test_a_boot_that_ended_armed_is_a_reboot_while_armed():
    result = Quillmere.check(rebooted_tlog("armed"))
    f = by_id(result, "logging.reboot")
    assert f.severity == "fail" and result.verdict == "fail"
    assert f.title.startswith("The vehicle rebooted while armed: boot 0 ended armed at 29.")
    assert [x for x in result.findings if x.severity == "fail"] == [f]
    # the flight after it is still the boot judged
    assert result.summary.boot == 1 and result.summary.armed == [
        pytest.approx((ARM + 0.05, DISARM + 0.05), abs=1e-3)]


def test_packets_and_tables_place_the_new_boots_heartbeats_alike():
    import warnings
    data = rebooted_tlog()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        tables = Quillmere.read_tables(data, types=["HEARTBEAT"], scaled=True)
        beats = tables["heartbeat"]
        streamed = []
        stream = Quillmere.packets(data)
        try:
            for packet in stream:
                if packet.name.upper() == "HEARTBEAT" and stream.sysid == 1:
                    streamed.append(stream.time)
        finally:
            stream.close()
    table_times = [t for t, s in zip(beats.times(), beats.column("_sysid")) if s == 1]
    assert streamed == pytest.approx(table_times, abs=1e-9)
    segments = [g for g, s in zip(beats.boot_segments(), beats.column("_sysid")) if s == 1]
    # the first boot's 30 heartbeats, then the flight's 100 on the new clock
    assert segments == [0] * 30 + [1] * 100
    assert table_times[30] == pytest.approx(0.05, abs=1e-3)


def _expert_boots(path):
    """With pymavlink: how many boots of the vehicle (system 1, component 1)
    a telemetry log holds, counting each step back of its time_boot_ms by
    more than a second."""
    from pymavlink import mavutil
    try:
        log = mavutil.mavlink_connection(str(path))
    except Exception:  # a raw stream pymavlink cannot open: nothing read
        return None
    boots, last = 0, None
    while True:
        try:
            m = log.recv_msg()
        except Exception:
            break
        if m is None:
            break
        if m.get_srcSystem() != 1 or m.get_srcComponent() != 1:
            continue
        ms = getattr(m, "time_boot_ms", None)
        if ms is None:
            continue
        if last is None or ms < last - 1000:
            boots += 1
        last = ms
    return boots


@pytest.mark.parametrize("path", real_log_params(".tlog"))
def test_real_telemetry_logs_hold_the_boots_their_clocks_show(path):
    boots = _expert_boots(path)
    result = Quillmere.check(path)
    if not boots:
        assert result.summary.boots == 1
        return
    assert result.summary.boots == boots
    reboot = by_id(result, "logging.reboot")
    assert reboot.evidence["boots"] == boots


def test_one_boot_never_armed_leaves_the_verdict_not_checked():
    import struct

    from logwriters import mavlink_message
    out = []
    for i in range(30):
        out += [struct.pack(">Q", int(1_600_000_000e6 + i * 1e6)), mavlink_message(
            "HEARTBEAT", type=1, autopilot=3, base_mode=81, custom_mode=0, system_status=3,
            mavlink_version=3)]
    result = Quillmere.check(b"".join(out))
    assert by_id(result, "logging.reboot").severity == "not checked"
    assert result.verdict == "not checked"
