"""Every .tlog frame on its sender's boot clock, by one rule in tables,
packets(), windows and cutting: written logs whose ground clock is far off
GPS time, with senders of their own clocks and a reboot, and the shared real
logs read by pymavlink."""
import collections
import math
import statistics
import warnings

import pytest

import Quillmere
from clockoracle import HOLD_US, place
from conftest import real_log_params
from logwriters import ClockedTlog

UTC_AT_BOOT = 1_700_000_000.0
TWENTY_MINUTES = 1200.0
MAX_LATENCY = 0.05


def quiet(f, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return f(*args, **kwargs)


def flight(*, reboot_at=None, second_sender=False, ground_ahead=TWENTY_MINUTES, seconds=40):
    """A vehicle (1, 1) at 10 Hz ATTITUDE, 1 Hz HEARTBEAT, VFR_HUD, STATUSTEXT and
    SYSTEM_TIME (GPS time), a heartbeat before its first timed frame; a
    ground station (255, 190) sending heartbeats only; optionally a second
    sender (2, 1) booted 500 s earlier, and a reboot of the vehicle at
    `reboot_at` s (its boot time restarting at 0.5 s)."""
    log = ClockedTlog(ground_ahead=ground_ahead)

    def vehicle_boot(t):
        if reboot_at is not None and t >= reboot_at:
            return t - reboot_at + 0.5, 1
        return t, 0

    log.send(UTC_AT_BOOT + 0.05, "HEARTBEAT", boot=0.05, type=2, autopilot=3)
    for tick in range(1, seconds * 10):
        t = tick / 10
        boot, segment = vehicle_boot(t)
        log.send(UTC_AT_BOOT + t, "ATTITUDE", boot=boot, segment=segment, time_boot_ms=True, roll=0.01 * tick)
        if tick % 10 == 5:
            for name, fields in (("HEARTBEAT", {"type": 2, "autopilot": 3}),
                                 ("VFR_HUD", {"alt": 1.5, "groundspeed": 2.0}),
                                 ("STATUSTEXT", {"severity": 6, "text": f"tick {tick}"})):
                log.send(UTC_AT_BOOT + t + 0.01, name, boot=boot + 0.01, segment=segment, **fields)
            log.send(UTC_AT_BOOT + t + 0.02, "SYSTEM_TIME", boot=boot + 0.02, segment=segment,
                     time_boot_ms=True, time_unix_usec=round((UTC_AT_BOOT + t + 0.02) * 1e6))
            log.send(UTC_AT_BOOT + t + 0.03, "HEARTBEAT", 255, 190, type=6, autopilot=8)
        if second_sender and tick % 5 == 0:
            log.send(UTC_AT_BOOT + t + 0.04, "SCALED_PRESSURE", 2, 1, boot=500 + t + 0.04,
                     time_boot_ms=True, press_abs=1013.0)
            if tick % 10 == 0:
                log.send(UTC_AT_BOOT + t + 0.045, "HEARTBEAT", 2, 1, boot=500 + t + 0.045, type=18)
    return log.data(), log.truth


def rows_by_sender(tables):
    """(name, sender) -> (times, segments) of every table's rows."""
    out = {}
    for name, table in tables.items():
        senders = list(zip(table.column("_sysid"), table.column("_compid")))
        times, segments = list(table.times()), list(table.boot_segments())
        for s, t, g in zip(senders, times, segments):
            got = out.setdefault((name, s), ([], []))
            got[0].append(t)
            got[1].append(g)
    return out


def truth_by_sender(truth):
    out = {}
    for name, sender, boot, segment in truth:
        got = out.setdefault((name, sender), ([], []))
        got[0].append(boot)
        got[1].append(segment)
    return out


@pytest.mark.parametrize("case", [
    {},
    {"second_sender": True},
    {"reboot_at": 25.0},
    {"reboot_at": 25.0, "second_sender": True, "ground_ahead": -TWENTY_MINUTES},
], ids=["ground-20-min-ahead", "two-senders", "reboot", "all-ground-behind"])
def test_every_type_on_its_senders_clock(case):
    data, truth = flight(**case)
    tables = quiet(Quillmere.read_tables, data, format="tlog")
    got, expected = rows_by_sender(tables), truth_by_sender(truth)
    assert set(got) == set(expected) | {("heartbeat", (255, 190))}
    for key, (boots, segments) in expected.items():
        times, found = got[key]
        assert len(times) == len(boots), key
        if boots[0] is None:  # the ground station: no timed frame, no clock
            assert all(math.isnan(t) for t in times), key
            continue
        # Each time within the link's spread of latencies of the truth.
        worst = max(abs(t - b) for t, b in zip(times, boots))
        assert worst <= MAX_LATENCY, (key, worst)
        assert found == segments, key
    # The messages without time_boot_ms lie among the vehicle's telemetry.
    attitude = tables["attitude"].time_span()
    for name in ("heartbeat", "vfr_hud", "statustext"):
        vehicle = [t for t, s in zip(tables[name].times(), tables[name].column("_sysid")) if s == 1]
        assert attitude[0] - 0.1 <= min(vehicle) and max(vehicle) <= attitude[1] + 0.1, name
    # UTC stays a mapping of its own: system_time's, not the ground's stamps.
    assert tables["attitude"].utc_offset == pytest.approx(UTC_AT_BOOT, abs=1e-3)


def packet_times(source, **window):
    stream = quiet(Quillmere.packets, source, **window)
    return [(p.name.lower(), stream.sysid, stream.compid, stream.timestamp_us, stream.time) for p in stream]


def table_times(tables):
    """(name, sysid, compid, stamp, time) of every row, in the log's order."""
    rows = []
    for name, table in tables.items():
        for s, c, stamp, t in zip(table.column("_sysid"), table.column("_compid"),
                                  table.column("_timestamp_us"), table.times()):
            rows.append((stamp, name, s, c, None if math.isnan(t) else t))
    rows.sort(key=lambda r: r[0])  # stable: a table's rows keep their order
    return collections.Counter((n, s, c, st, t) for st, n, s, c, t in rows)


def cut_times(source, out, **window):
    quiet(Quillmere.cut, source, str(out), **window)
    data = out.read_bytes()
    return packet_times(data) if data else []


def check_one_time_everywhere(source, windows, out):
    whole = packet_times(source)
    assert collections.Counter(whole) == table_times(quiet(Quillmere.read_tables, source, format="tlog"))
    for start, end in windows:
        def inside(t):
            return (t is None and start is None) or (
                t is not None and (start is None or t >= start) and (end is None or t < end))
        expected = [w for w in whole if inside(w[4])]
        assert packet_times(source, start=start, end=end) == expected, (start, end)
        cut = quiet(Quillmere.read_tables, source, format="tlog", start=start, end=end)
        assert table_times(cut) == collections.Counter(expected), (start, end)
        # A cut log read again: its frames' stamps are those of the window
        # (placed anew on the clock the cut kept).
        stamps = collections.Counter(w[:4] for w in expected)
        assert collections.Counter(w[:4] for w in cut_times(source, out, start=start, end=end)) == stamps


@pytest.mark.parametrize("case", [{"reboot_at": 25.0, "second_sender": True}, {}], ids=["reboot", "plain"])
def test_packets_tables_windows_and_cut_give_one_time(case, tmp_path):
    data, _ = flight(**case)
    check_one_time_everywhere(data, [(None, 10.0), (0.0, 0.3), (12.0, 30.0), (0.1, None)], tmp_path / "cut.tlog")


TLOGS = real_log_params(".tlog")


def pymavlink_frames(path):
    from pymavlink import mavutil
    log = mavutil.mavlink_connection(str(path), dialect="all", robust_parsing=True)
    out = []
    while True:
        m = log.recv_msg()
        if m is None:
            return out
        if m.get_type() == "BAD_DATA" or m.get_type().startswith("UNKNOWN"):
            continue
        names = m.get_fieldnames()
        boot = m.time_boot_ms * 1000 if "time_boot_ms" in names else (
            m.time_usec if "time_usec" in names and m.time_usec < 1e15 else None)
        out.append((m.get_type().lower(), (m.get_srcSystem(), m.get_srcComponent()),
                    round(m._timestamp * 1e6), boot, "time_boot_ms" in names))


@pytest.mark.parametrize("path", TLOGS)
def test_real_tlogs_place_every_frame_as_pymavlink_reads_them(path):
    frames = pymavlink_frames(path)
    tables = quiet(Quillmere.read_tables, str(path), format="tlog")
    ours = table_times(tables)
    # The rule, from pymavlink's reading, gives every frame the same time.
    placed = place([(s, st, b, c) for _, s, st, b, c in frames])
    oracle = collections.Counter((n, s[0], s[1], st, t) for (n, s, st, _, _), (t, _) in zip(frames, placed))
    assert ours == oracle
    # An expert's reading: each sender's median offset, stamp less
    # time_boot_ms; its frames without one lie within a second of their
    # stamps less that offset, and within the span of its timed frames.
    offsets, first = collections.defaultdict(list), {}
    for _, s, st, b, clock in frames:
        if clock:
            offsets[s].append(st - b)
            first.setdefault(s, st)
    checked = 0
    for (n, s, st, b, _), (t, _) in zip(frames, placed):
        if b is not None or s not in offsets:
            continue
        if st < first[s] - HOLD_US:  # long before its sender's clock: no time
            assert t is None, (n, s, st, t)
            continue
        median = statistics.median(offsets[s])
        assert t is not None and abs(t - (st - median) / 1e6) < 1.0, (n, s, st, t)
        checked += 1
    assert checked > 0 or not offsets


@pytest.mark.parametrize("path", TLOGS)
def test_real_tlogs_give_one_time_in_packets_tables_windows_and_cut(path, tmp_path):
    times = sorted(t for *_, t in packet_times(str(path)) if t is not None)
    if not times:
        pytest.skip(f"{path.name}: no frame has a time")
    at = lambda f: times[int(f * (len(times) - 1))]  # noqa: E731
    check_one_time_everywhere(str(path), [(at(0.3), at(0.6)), (None, at(0.05)), (at(0.0), at(0.02))],
                              tmp_path / "cut.tlog")


def test_info_judges_each_senders_clock_apart(tmp_path):
    # The ground station's heartbeats, the second sender's and the vehicle's
    # interleave in one table on three clocks: none is a break of another.
    import json
    from clihelpers import quillmere
    data, _ = flight(second_sender=True)
    path = tmp_path / "senders.tlog"
    path.write_bytes(data)
    proc = quillmere("info", str(path), "--json")
    assert proc.returncode == 0, proc.stderr
    time = json.loads(proc.stdout)[0]["time"]
    assert (time["backwards"], time["gaps"], time["breaks"]) == (0, 0, [])


def test_a_stream_holds_a_frame_no_longer_than_the_hold(tmp_path):
    # A ground station heartbeat first, its sender never timed: packets()
    # gives it (without a time) once the stamps are 60 s past it, long
    # before the log ends, so what waits is bounded by the log's own rate.
    data, _ = flight(seconds=160)
    stamps = []
    at = 0
    while at < len(data):  # the stamps at each frame's start, in log order
        stamps.append(int.from_bytes(data[at:at + 8], "big"))
        length = data[at + 9] + (12 if data[at + 8] == 0xFD else 8)
        at += 8 + length
    fed = [0]

    class Chunks:  # a file read 512 bytes at a time, telling how far
        def read(self, size=-1):
            piece = data[fed[-1]:fed[-1] + 512]
            fed.append(fed[-1] + len(piece))
            return piece

    stream = quiet(Quillmere.packets, Chunks(), format="tlog")
    first_ground = None
    for p in stream:
        if stream.sysid == 255:
            first_ground = (stream.timestamp_us, stream.time, fed[-1])
            break
    stamp, time, bytes_read = first_ground
    assert time is None
    # It came out before 62 s of stamps after it had been read.
    offsets, at = [], 0
    while at < len(data):
        offsets.append(at)
        at += 8 + data[at + 9] + (12 if data[at + 8] == 0xFD else 8)
    read_to = max(s for s, o in zip(stamps, offsets) if o < bytes_read)
    assert read_to - stamp < 62_000_000 and bytes_read < len(data) // 2
