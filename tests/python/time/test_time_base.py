"""The time base of a log: each type's time since boot, the log's UTC, and the
breaks in a type's time; checked against pymavlink's readers on real logs and
against dates worked out here on logs written here."""
import bisect
import calendar
import math
import struct

import pytest

import Quillmere
from conftest import DATA_DIR
from logwriters import DataFlashWriter, mavlink_message

OLD_BIN = DATA_DIR / "joey_2014-10-18_21-12-23.bin"  # TimeMS era, no FMTU
NEW_BIN = DATA_DIR / "bruno_2021-12-08_15-42-00.bin"  # TimeUS, FMTU
TLOG = DATA_DIR / "bruno_2021-12-08-14-59-44.tlog"
GPS_EPOCH = calendar.timegm((1980, 1, 6, 0, 0, 0))


def need(path):
    if not path.exists():
        pytest.skip(f"{path} is absent (shared data)")
    return str(path)


def leap_seconds(unix):
    """GPS time minus UTC, for dates from 2012-07-01 on."""
    for date, leap in (((2017, 1, 1), 18), ((2015, 7, 1), 17), ((2012, 7, 1), 16)):
        if unix >= calendar.timegm(date + (0, 0, 0)):
            return leap
    raise ValueError("date before 2012-07-01")


def pymavlink_messages(path):
    mavutil = pytest.importorskip("pymavlink.mavutil")
    log = mavutil.mavlink_connection(path)
    out = []
    while True:
        m = log.recv_match()
        if m is None:
            return log, out
        out.append(m)


def finite(values):
    return [v for v in values if not math.isnan(v)]


# ---------------------------------------------------------------- real logs

@pytest.mark.parametrize("log", [OLD_BIN, NEW_BIN], ids=["TimeMS era", "TimeUS"])
def test_dataflash_times_agree_with_pymavlink(log):
    path = need(log)
    reader, messages = pymavlink_messages(path)
    tables = Quillmere.read_tables(path)
    # pymavlink stamps each message with GPS-derived UTC: its own time since
    # boot is that less the time base. It subtracts 18 leap seconds whatever
    # the date; the log's date says how many were in force.
    base = reader.clock.timebase
    boot = [m._timestamp - base for m in messages if m.get_type() != "FMT"]
    low, high = min(boot), max(boot)
    spans = {name: t.time_span() for name, t in tables.items()}
    timed = {name: s for name, s in spans.items() if s is not None}
    assert {"ATT", "GPS", "IMU"} <= set(timed)
    for name, (first, last) in timed.items():
        assert low - 1e-6 <= first <= last <= high + 1e-6, name
    assert min(s[0] for s in timed.values()) == pytest.approx(low, abs=1e-6)
    assert max(s[1] for s in timed.values()) == pytest.approx(high, abs=1e-6)

    # GPS and ATT are logged side by side: their boot times interleave.
    att = sorted(finite(tables["ATT"].times()))
    for t in finite(tables["GPS"].times()):
        i = bisect.bisect_left(att, t)
        assert min(abs(t - att[j]) for j in (i - 1, i) if 0 <= j < len(att)) < 1.0, t

    # UTC: every ATT packet's time as pymavlink gives it, corrected to the
    # leap seconds in force.
    offset = tables["ATT"].utc_offset
    assert offset is not None and offset == tables["PARM"].utc_offset
    correction = 18 - leap_seconds(base)
    expected = [m._timestamp + correction for m in messages if m.get_type() == "ATT"]
    ours = list(tables["ATT"].utc_times())
    assert len(ours) == len(expected)
    assert ours == pytest.approx(expected, abs=1e-3)
    assert [t + offset for t in tables["ATT"].times()] == pytest.approx(ours, abs=1e-6)


def test_tlog_utc_is_its_stamps():
    path = need(TLOG)
    _, messages = pymavlink_messages(path)
    tables = Quillmere.read_tables(path, dialect="ardupilotmega")
    for name, table in tables.items():
        stamps = [int(s) / 1e6 for s in table.to_numpy()["_timestamp_us"]]
        assert list(table.utc_times()) == stamps, name
    beats = [m._timestamp for m in messages if m.get_type() == "HEARTBEAT"]
    assert list(tables["heartbeat"].utc_times()) == pytest.approx(beats, abs=1e-6)


# ---------------------------------------------------------------- written logs

def gps_week_ms(unix):
    gps = unix + leap_seconds(unix) - GPS_EPOCH
    return int(gps // 604800), int(round(gps % 604800 * 1000))


def dataflash_gps_log(layout, unix, boot_ms):
    """A log with ATT at 10 Hz from boot 1 s, and GPS packets, the first
    without a week, the second dated `unix` at boot time `boot_ms`."""
    week, ms = gps_week_ms(unix)
    w = DataFlashWriter()
    if layout == "TimeUS":
        w.fmt(0x81, "ATT", "Qcc", "TimeUS,Roll,Pitch")
        w.fmt(0x82, "GPS", "QBIH", "TimeUS,Status,GMS,GWk")
        att = lambda t: w.packet(0x81, t * 1000, 100, -100)  # noqa: E731
        w.packet(0x82, 500_000, 1, 0, 0)
        w.packet(0x82, boot_ms * 1000, 3, ms, week)
    else:
        w.fmt(0x81, "ATT", "Icc", "TimeMS,Roll,Pitch")
        w.fmt(0x82, "GPS", "BIHI", "Status,TimeMS,Week,T")
        att = lambda t: w.packet(0x81, t, 100, -100)  # noqa: E731
        w.packet(0x82, 1, 0, 0, 500)
        w.packet(0x82, 3, ms, week, boot_ms)
    for t in range(1000, 3000, 100):
        att(t)
    return w.data()


@pytest.mark.parametrize("layout,date", [
    ("TimeMS", (2014, 10, 18, 21, 12, 23)),  # 16 leap seconds
    ("TimeUS", (2016, 3, 1, 12, 0, 0)),  # 17
    ("TimeUS", (2017, 1, 1, 0, 0, 30)),  # 18, just after the last one
    ("TimeMS", (2021, 12, 8, 15, 42, 0)),
])
def test_dataflash_utc_from_gps_week_and_time(layout, date):
    unix = calendar.timegm(date)
    tables = Quillmere.read_tables(dataflash_gps_log(layout, unix, boot_ms=1234))
    gps, att = tables["GPS"], tables["ATT"]
    assert (gps.time_field, gps.time_unit) == (("TimeUS", "us") if layout == "TimeUS"
                                               else ("T", "ms"))
    assert att.time_field == layout
    assert gps.utc_offset == att.utc_offset == pytest.approx(unix - 1.234, abs=1e-6)
    assert list(gps.times()) == pytest.approx([0.5, 1.234])
    assert list(att.utc_times()) == pytest.approx([unix - 1.234 + t / 10 for t in range(10, 30)],
                                                  abs=1e-6)
    # Known to every table, however few are decoded.
    only = Quillmere.read_tables(dataflash_gps_log(layout, unix, 1234), types=["ATT"])
    assert only["ATT"].utc_offset == att.utc_offset


def test_dataflash_without_a_dated_gps_packet_has_no_utc():
    w = DataFlashWriter()
    w.fmt(0x81, "ATT", "Qcc", "TimeUS,Roll,Pitch")
    w.fmt(0x82, "GPS", "QBIH", "TimeUS,Status,GMS,GWk")
    w.fmt(0x83, "PARM", "Nf", "Name,Value")
    w.packet(0x81, 1000, 1, 2).packet(0x82, 2000, 1, 0, 0).packet(0x83, "X", 1.0)
    tables = Quillmere.read_tables(w.data())
    assert tables["ATT"].utc_offset is None
    assert list(tables["ATT"].times()) == [1000e-6]
    assert all(math.isnan(t) for t in tables["ATT"].utc_times())
    assert tables["PARM"].time_field is None and tables["PARM"].time_span() is None
    assert all(math.isnan(t) for t in tables["PARM"].times())


UNIX_US = calendar.timegm((2023, 5, 4, 17, 0, 0)) * 1_000_000


def mavlink_log(system_time=True):
    frames = []
    if system_time:
        frames.append(mavlink_message("SYSTEM_TIME", time_unix_usec=UNIX_US + 500_000,
                                      time_boot_ms=20_500))
    frames.append(mavlink_message("ATTITUDE", time_boot_ms=21_000, roll=0.5))
    # time_usec as time since boot, then as UNIX time.
    frames.append(mavlink_message("GPS_RAW_INT", time_usec=21_100_000, fix_type=3))
    frames.append(mavlink_message("GPS_RAW_INT", time_usec=UNIX_US + 1_200_000, fix_type=3))
    frames.append(mavlink_message("HEARTBEAT", type=2, autopilot=3, mavlink_version=3))
    return frames


def test_mavlink_time_usec_is_judged_by_magnitude():
    tables = Quillmere.read_tables(b"".join(mavlink_log()), format="mavlink")
    offset = UNIX_US / 1e6 - 20.0
    gps = tables["gps_raw_int"]
    assert gps.time_field == "time_usec" and gps.utc_offset == pytest.approx(offset)
    assert list(gps.times()) == pytest.approx([21.1, 21.2])
    assert list(gps.utc_times()) == pytest.approx([offset + 21.1, offset + 21.2])
    assert tables["attitude"].time_field == "time_boot_ms"
    assert list(tables["attitude"].times()) == [21.0]
    assert tables["heartbeat"].time_field is None  # a raw stream has no stamps
    # system_time is read even when its table is not wanted.
    only = Quillmere.read_tables(b"".join(mavlink_log()), format="mavlink", types=["attitude"])
    assert only["attitude"].utc_offset == pytest.approx(offset)

    bare = Quillmere.read_tables(b"".join(mavlink_log(system_time=False)), format="mavlink")
    gps = bare["gps_raw_int"]
    assert gps.utc_offset is None
    t = list(gps.times())
    assert t[0] == pytest.approx(21.1) and math.isnan(t[1])
    u = list(gps.utc_times())
    assert math.isnan(u[0]) and u[1] == pytest.approx(UNIX_US / 1e6 + 1.2)


@pytest.mark.parametrize("system_time", [True, False])
def test_tlog_stamps_give_utc_and_boot_time(system_time):
    # Each frame reached the ground 50 ms after its boot time says.
    stamp0 = UNIX_US - 20_000_000 + 50_000
    frames = mavlink_log(system_time)
    boots = [20_500, 21_000, 21_100, 21_200, 21_300][-len(frames):]
    stamps = [stamp0 + b * 1000 for b in boots]
    data = b"".join(struct.pack(">Q", s) + f for s, f in zip(stamps, frames))
    tables = Quillmere.read_tables(data, format="tlog")
    for name, table in tables.items():
        assert list(table.utc_times()) == [int(s) / 1e6 for s in table.to_numpy()["_timestamp_us"]]
    # system_time says UTC at boot exactly; without it, the first message
    # with a time_boot_ms tells it 50 ms late.
    expected = UNIX_US / 1e6 - 20.0 + (0 if system_time else 0.05)
    beat = tables["heartbeat"]
    assert beat.time_field == "_timestamp_us" and beat.utc_offset == pytest.approx(expected)
    # The heartbeat's stamp on the vehicle's clock: less the 50 ms its timed
    # frames show, whatever UTC at boot is.
    assert list(beat.times()) == pytest.approx([boots[-1] / 1e3])


def stepped_log():
    """ATT at 10 Hz with a 5 s pause after row 20 and a 2 s step back after
    row 40; a type without time beside it."""
    w = DataFlashWriter()
    w.fmt(0x81, "ATT", "Qcc", "TimeUS,Roll,Pitch")
    w.fmt(0x82, "PARM", "Nf", "Name,Value")
    times = [1.0 + 0.1 * i for i in range(20)]
    times += [times[-1] + 5.0 + 0.1 * i for i in range(20)]
    times += [times[-1] - 2.0 + 0.1 * i for i in range(20)]
    for i, t in enumerate(times):
        w.packet(0x81, round(t * 1e6), 100 * (i % 7) - 300, 0)
        if i % 15 == 0:
            w.packet(0x82, f"P{i}", float(i))
    return w.data(), times


def test_time_breaks_find_gaps_and_steps_back():
    data, times = stepped_log()
    att = Quillmere.read_tables(data)["ATT"]
    assert list(att.times()) == pytest.approx(times)
    breaks = att.time_breaks()
    assert [(r, b) for r, _, _, b in breaks] == [(20, False), (40, True)]
    assert [x for _, before, after, _ in breaks for x in (before, after)] == pytest.approx(
        [times[19], times[20], times[39], times[40]])
    # Decoded in batches, with each batch given the last time before it.
    found, previous, start = [], None, 0
    for name, batch in Quillmere.iter_tables(data, batch_rows=7):
        if name != "ATT":
            continue
        found += [(start + r, b) for r, _, _, b in batch.time_breaks(previous)]
        previous = list(batch.times())[-1]
        start += batch.num_rows
    assert found == [(20, False), (40, True)]


def test_steady_jitter_is_no_gap():
    w = DataFlashWriter()
    w.fmt(0x81, "BAT", "Qf", "TimeUS,Volt")
    # 0.5 s apart, one of them 0.95 s: under a second, no gap.
    for t in [0, 500, 1000, 1950, 2450, 2950, 6000]:
        w.packet(0x81, t * 1000, 12.0)
    breaks = Quillmere.read_tables(w.data())["BAT"].time_breaks()
    assert [(r, b) for r, _, _, b in breaks] == [(6, False)]


def test_packet_time_follows_the_tables():
    data = dataflash_gps_log("TimeMS", calendar.timegm((2014, 10, 18, 21, 12, 23)), 1234)
    tables = Quillmere.read_tables(data)
    seen = {}
    for p in Quillmere.data_flash_reader(lambda: iter([data]))():
        seen.setdefault(p.name, []).append(Quillmere.packet_time(p))
    for name in ("ATT", "GPS"):
        fields = {f for f, _ in seen[name]}
        assert fields == {tables[name].time_field}
        assert [t for _, t in seen[name]] == pytest.approx(list(tables[name].times()))
    mav = list(Quillmere.mavlink_reader(lambda: iter([b"".join(mavlink_log())]))())
    assert [(p.name, Quillmere.packet_time(p)) for p in mav] == [
        ("system_time", ("time_boot_ms", 20.5)), ("attitude", ("time_boot_ms", 21.0)),
        ("gps_raw_int", ("time_usec", pytest.approx(21.1))), ("gps_raw_int", ("time_usec", None)),
        ("heartbeat", (None, None))]


@pytest.mark.parametrize("layout", ["TimeUS", "TimeMS"])
def test_packets_have_utc_once_the_log_tells_it_anywhere(layout, tmp_path):
    # The dated GPS packet comes before any ATT here; in the second log it
    # comes after them all: every ATT has its UTC in both, by path or bytes.
    unix = calendar.timegm((2021, 12, 8, 15, 42, 0))
    early = dataflash_gps_log(layout, unix, boot_ms=1234)
    late = DataFlashWriter()
    week, ms = gps_week_ms(unix)
    if layout == "TimeUS":
        late.fmt(0x81, "ATT", "Qcc", "TimeUS,Roll,Pitch")
        late.fmt(0x82, "GPS", "QBIH", "TimeUS,Status,GMS,GWk")
        for t in range(1000, 3000, 100):
            late.packet(0x81, t * 1000, 100, -100)
        late.packet(0x82, 1_234_000, 3, ms, week)
    else:
        late.fmt(0x81, "ATT", "Icc", "TimeMS,Roll,Pitch")
        late.fmt(0x82, "GPS", "BIHI", "Status,TimeMS,Week,T")
        for t in range(1000, 3000, 100):
            late.packet(0x81, t, 100, -100)
        late.packet(0x82, 3, ms, week, 1234)
    path = tmp_path / "late.bin"
    path.write_bytes(late.data())
    expected = [unix - 1.234 + t / 10 for t in range(10, 30)]
    for source in (early, late.data(), str(path)):
        stream = Quillmere.packets(source, types=["ATT"])
        utc = [stream.utc for _ in stream]
        assert utc == pytest.approx(expected, abs=1e-6)
    # A log that never tells it: none.
    w = DataFlashWriter()
    w.fmt(0x81, "ATT", "Qcc", "TimeUS,Roll,Pitch")
    w.packet(0x81, 1000, 1, 2)
    stream = Quillmere.packets(w.data())
    assert [stream.utc for _ in stream] == [None]
