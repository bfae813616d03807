"""quillmere info, run as a separate process, against the module's own tables.

Counts, time spans and parameter names are worked out here from
read_tables with pyarrow; enumeration names come from pymavlink's dialect
modules; vehicles and damage from logs written here with known contents.
"""
import datetime
import json
import struct
import subprocess
import sys

import pytest

import Quillmere
from clihelpers import SAMPLE_BIN, SAMPLE_TLOG, damaged, log_cases, log_format, quillmere
from conftest import DATA_DIR, real_logs
from logwriters import DataFlashWriter, load_dialect, mavlink_message

pa = pytest.importorskip("pyarrow", reason="the checks read the tables with pyarrow")


def info_json(*args):
    proc = quillmere("info", "--json", *args)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    return json.loads(proc.stdout)


def resolve(log, tmp_path):
    if isinstance(log, tuple):
        source = log[1]
        path = tmp_path / f"damaged_{source.name}"
        path.write_bytes(damaged(source.read_bytes(), seed=source.name))
        return path
    return log


def expected_span(tables, fmt):
    """The earliest first and the latest last time stamp of the tables, in
    seconds (each table's stamps in log order; .tlog stamps before 2000 or
    after tomorrow left out)."""
    columns = {"dataflash": [("TimeUS", 1e-6), ("TimeMS", 1e-3)],
               "tlog": [("_timestamp_us", 1e-6)],
               "mavlink": [("time_boot_ms", 1e-3)]}[fmt]
    tomorrow = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=1)
    plausible = range(946684800 * 10**6, int(tomorrow.timestamp()) * 10**6)
    firsts, lasts = [], []
    for table in tables.values():
        arrow = table.to_arrow()
        for name, scale in columns:
            # Old DataFlash GPS packets stamp TimeMS with GPS time of week.
            if name in arrow.column_names and "Week" not in arrow.column_names:
                values = arrow.column(name).to_pylist()
                if fmt == "tlog":
                    values = [v for v in values if v in plausible]
                if not values:
                    break
                firsts.append(values[0] * scale)
                lasts.append(values[-1] * scale)
                break
    return (min(firsts), max(lasts)) if firsts else None


def expected_boot_span(tables, fmt):
    """The earliest and the latest time since boot of the tables' rows, in
    seconds (DataFlash and MAVLink streams)."""
    lows, highs, stamps = [], [], []
    for table in tables.values():
        arrow = table.to_arrow()
        names = arrow.column_names
        values = None
        if fmt == "dataflash":
            if "TimeUS" in names:
                values = [v * 1e-6 for v in arrow.column("TimeUS").to_pylist()]
            elif "TimeMS" in names and "Week" in names:
                # Old GPS packets stamp TimeMS with GPS time of week; T is boot time.
                values = [v * 1e-3 for v in arrow.column("T").to_pylist()] if "T" in names else None
            elif "TimeMS" in names:
                values = [v * 1e-3 for v in arrow.column("TimeMS").to_pylist()]
        else:
            offset = table.utc_offset
            if "time_boot_ms" in names:
                values = [v * 1e-3 for v in arrow.column("time_boot_ms").to_pylist()]
            elif "time_usec" in names:
                # From 1e15 us on, time_usec is UNIX time.
                values = [v * 1e-6 if v < 1e15 else (v * 1e-6 - offset if offset else None)
                          for v in arrow.column("time_usec").to_pylist()]
            elif fmt == "tlog" and offset is not None:
                values = [v * 1e-6 - offset for v in arrow.column("_timestamp_us").to_pylist()]
            if fmt == "tlog":
                stamps += [v * 1e-6 for v in arrow.column("_timestamp_us").to_pylist()]
        values = [v for v in values or [] if v is not None]
        if values:
            lows.append(min(values))
            highs.append(max(values))
    span = (min(lows), max(highs)) if lows else None
    return span, ((min(stamps), max(stamps)) if stamps else None)


def parameter_names(tables):
    names = set()
    for kind, column in (("PARM", "Name"), ("param_value", "param_id")):
        if kind in tables:
            names.update(tables[kind].to_arrow().column(column).to_pylist())
    return names


@pytest.mark.parametrize("log,dialect", log_cases(lambda p: ("damaged", p)))
def test_info_counts_span_and_parameters_equal_the_tables(log, dialect, tmp_path):
    path = resolve(log, tmp_path)
    fmt = log_format(path)
    tables = Quillmere.read_tables(str(path), dialect=dialect, format=fmt)
    [info] = info_json(path, "--dialect", dialect)

    assert info["format"] == fmt and info["size"] == path.stat().st_size
    counts = {name: t.num_rows for name, t in tables.items()}
    assert info["types"] == counts
    assert list(info["types"].values()) == sorted(counts.values(), reverse=True)
    assert info["packets"] == sum(counts.values())
    assert info["parameters"] == len(parameter_names(tables))
    if fmt == "tlog":
        span = expected_span(tables, fmt)
    else:
        span, _ = expected_boot_span(tables, fmt)
    if span is None:  # no stamps, or (a tlog) none plausible
        assert info["time"] is None or (fmt == "tlog" and info["time"]["first"] is None)
    else:
        assert (info["time"]["first"], info["time"]["last"]) == pytest.approx(span, abs=1e-6)
        assert info["time"]["duration"] == pytest.approx(span[1] - span[0], abs=1e-6)


def test_info_text_lists_the_same_counts():
    tables = Quillmere.read_tables(str(SAMPLE_TLOG))
    proc = quillmere("info", SAMPLE_TLOG)
    assert (proc.returncode, proc.stderr) == (0, "")
    lines = proc.stdout.splitlines()
    assert lines[0] == str(SAMPLE_TLOG)
    at = next(i for i, line in enumerate(lines) if line.strip().startswith("packets:"))
    assert lines[at].split() == ["packets:", str(sum(t.num_rows for t in tables.values())),
                                 "in", str(len(tables)), "types"]
    listed = {name: int(count) for name, count in (line.split() for line in lines[at + 1:])}
    assert listed == {name: t.num_rows for name, t in tables.items()}


# ---------------------------------------------------------------- damage

def dataflash_with_junk():
    w = DataFlashWriter().fmt(0x81, "ABC", "Qf", "TimeUS,V")
    # (A header begun right before a packet would cost that packet too.)
    junk = [b"\x01\x02\x03", b"\xa3\x00", b"\x00" * 17]
    for i in range(30):
        w.packet(0x81, i * 1000, i / 2)
        if i % 10 == 5:
            w.raw(junk[i // 10])
    return w.data(), sum(map(len, junk))


def stamped(frames, start=10**15):
    return b"".join(struct.pack(">Q", start + 1000 * i) + f for i, f in enumerate(frames))


def tlog_with_damage():
    beat = dict(type=2, autopilot=3, base_mode=81, system_status=4, mavlink_version=3)
    good = mavlink_message("HEARTBEAT", **beat)
    bad = mavlink_message("HEARTBEAT", bad_crc=True, **beat)
    # AHRS2 belongs to ardupilotmega, not common: intact, but not decoded by common.
    other = mavlink_message("AHRS2", roll=0.5, altitude=10.0)
    data = stamped([good, good, bad, good, other, good]) + b"junk!"
    return data, len(bad) + 8 + 5


def test_info_counts_damaged_bytes(tmp_path):
    dataflash, junk = dataflash_with_junk()
    path = tmp_path / "junk.bin"
    path.write_bytes(dataflash)
    [info] = info_json(path)
    assert (info["types"], info["bytes_skipped"]) == ({"ABC": 30}, junk)

    tlog, skipped = tlog_with_damage()
    path = tmp_path / "damaged.tlog"
    path.write_bytes(tlog)
    [common] = info_json(path, "--dialect", "common")
    assert common["types"] == {"heartbeat": 4}
    assert common["bytes_skipped"] == skipped
    ahrs2 = load_dialect("ardupilotmega").MAVLink_ahrs2_message.id
    assert common["undecoded"] == {"frames": 1, "message_ids": {str(ahrs2): 1}}
    # Every frame was numbered 0: each after the first looks like 255 lost.
    assert common["links"] == [{"system": 1, "component": 1, "frames": 5, "gaps": 4,
                                "lost": 4 * 255, "first_timestamp_us": 10**15,
                                "last_timestamp_us": 10**15 + 5000}]
    for dialect in ("ardupilotmega", None):  # None: the default, all
        [apm] = info_json(path, *(("--dialect", dialect) if dialect else ()))
        assert apm["types"] == {"heartbeat": 4, "ahrs2": 1}
        assert (apm["bytes_skipped"], apm["undecoded"]["frames"]) == (skipped, 0)


# ---------------------------------------------------------------- vehicle

def enum_name(enum, value):
    return load_dialect("all").enums[enum][value].name


def test_info_names_the_vehicle_of_a_tlog(tmp_path):
    version = (4 << 24) | (5 << 16) | (6 << 8) | 255
    frames = [
        mavlink_message("HEARTBEAT", type=6, autopilot=8, mavlink_version=3),
        mavlink_message("HEARTBEAT", type=13, autopilot=12, mavlink_version=3),
        mavlink_message("HEARTBEAT", type=13, autopilot=12, mavlink_version=3),
        mavlink_message("AUTOPILOT_VERSION", flight_sw_version=version,
                        flight_custom_version=list(b"1a2b3c4d")),
        mavlink_message("STATUSTEXT", severity=6, text="ArduCopter V4.5.6 (1a2b3c4d)"),
        mavlink_message("PARAM_VALUE", param_id="A", param_value=1.0, param_type=9),
        mavlink_message("PARAM_VALUE", param_id="B", param_value=2.0, param_type=9),
        mavlink_message("PARAM_VALUE", param_id="A", param_value=3.0, param_type=9),
    ]
    path = tmp_path / "vehicle.tlog"
    path.write_bytes(stamped(frames))
    [info] = info_json(path)
    vehicle = info["vehicle"]
    assert (vehicle["type"], vehicle["autopilot"]) == \
        (enum_name("MAV_TYPE", 13), enum_name("MAV_AUTOPILOT", 12))
    assert [(b["type"], b["count"]) for b in vehicle["heartbeats"]] == \
        [(enum_name("MAV_TYPE", 13), 2), (enum_name("MAV_TYPE", 6), 1)]
    assert (vehicle["version"], vehicle["release"], vehicle["git_hash"]) == \
        ("4.5.6", enum_name("FIRMWARE_VERSION_TYPE", 255), "1a2b3c4d")
    assert vehicle["firmware"] == "ArduCopter V4.5.6 (1a2b3c4d)"
    assert info["parameters"] == 2


def test_info_reads_the_vehicle_from_dataflash_text_and_version(tmp_path):
    w = DataFlashWriter()
    w.fmt(0x81, "MSG", "QZ", "TimeUS,Message")
    w.fmt(0x82, "VER", "QBHBBBBIZH", "TimeUS,BT,BST,Maj,Min,Pat,FWT,GH,FWS,APJ")
    for t, text in enumerate(["ArduPlane V4.3.2 (0badcafe)", "ChibiOS: 12345678",
                              "CubeOrange 00200030 34385112 38393735", "Frame: PLANE",
                              "GPS 1: detected as u-blox at 230400 baud"]):
        w.packet(0x81, t, text)
    w.packet(0x82, 9, 3, 0, 4, 3, 2, 255, 0x0BADCAFE, "ArduPlane V4.3.2 (0badcafe)", 140)
    path = tmp_path / "plane.bin"
    path.write_bytes(w.data())
    [info] = info_json(path)
    assert info["vehicle"] == {"firmware": "ArduPlane V4.3.2 (0badcafe)", "type": "Plane",
                               "version": "4.3.2", "git_hash": "0badcafe",
                               "os": "ChibiOS: 12345678", "board": "CubeOrange",
                               "frame": "PLANE"}
    assert info["time"]["first"] == 0 and info["time"]["last"] == pytest.approx(9e-6)


def test_info_of_shared_logs_names_their_vehicles():
    # The firmware a DataFlash log announces is its first MSG that names one.
    logs = real_logs(".bin")
    if not logs:
        pytest.skip(f"no shared .bin logs in {DATA_DIR}")
    for log in logs:
        tables = Quillmere.read_tables(str(log))
        messages = tables["MSG"].to_arrow().column("Message").to_pylist() \
            if "MSG" in tables else []
        announced = [m for m in messages if m.startswith("Ardu") and " V" in m]
        [info] = info_json(log)
        if announced:
            assert info["vehicle"]["firmware"] == announced[0], log
            assert announced[0].startswith("Ardu" + info["vehicle"]["type"]), log
        else:
            assert info["vehicle"] is None or "firmware" not in info["vehicle"], log


def test_info_of_a_batch_reports_each_failure_and_goes_on(tmp_path):
    text = tmp_path / "notes.txt"
    text.write_text("not a log\n" * 20)
    missing = tmp_path / "missing.bin"
    proc = quillmere("info", "--json", SAMPLE_BIN, missing, text, SAMPLE_TLOG)
    assert proc.returncode == 1
    results = json.loads(proc.stdout)
    assert [r["path"] for r in results] == [str(p) for p in (SAMPLE_BIN, missing, text,
                                                              SAMPLE_TLOG)]
    assert "error" not in results[0] and "error" not in results[3]
    assert results[1]["error"] == f"{missing}: no such file"
    assert results[2]["error"].startswith(f"{text}: unrecognised log format")
    assert proc.stderr.splitlines() == [
        f"quillmere info: {missing}: no such file",
        f"quillmere info: {results[2]['error']}",
        "quillmere info: 2 of 4 logs failed"]


def test_info_of_a_pipe_counts_packets_and_damage(tmp_path):
    path = tmp_path / "damaged.tlog"
    path.write_bytes(damaged(SAMPLE_TLOG.read_bytes(), seed=3))
    proc = subprocess.run(f'cat "{path}" | "{sys.executable}" -m quillmere_cli info '
                          f'--json /dev/stdin', shell=True, capture_output=True, text=True,
                          timeout=600)
    assert (proc.returncode, proc.stderr) == (0, "")
    [info] = json.loads(proc.stdout)
    [from_file] = info_json(path)
    tables = Quillmere.read_tables(str(path))
    assert info["types"] == {name: t.num_rows for name, t in tables.items()}
    assert info["bytes_skipped"] == from_file["bytes_skipped"] > 0
    assert info["links"] == from_file["links"]


def breaking_log():
    """ATT at 50 Hz over 40,000 rows (several runs of BREAK_RUN_ROWS), with
    5 s pauses after rows 100, 20,000 and 35,000 and a step back (a reboot)
    after row 30,000; MODE, a sparse type, stepping back with it; PARM
    without time; XKQ, whose 3 s step is no gap beside its usual 1 s steps,
    but would be one in a batch of its first dozen rows alone, where steps of
    0.1 s are usual. Returns the log and its ATT breaks as (before, after)."""
    w = DataFlashWriter()
    w.fmt(0x81, "ATT", "Qcc", "TimeUS,Roll,Pitch")
    w.fmt(0x82, "MODE", "QB", "TimeUS,Mode")
    w.fmt(0x83, "PARM", "Nf", "Name,Value")
    w.fmt(0x84, "XKQ", "QB", "TimeUS,Lane")
    xkq = [2000.0]
    for step in [0.1] * 10 + [3.0] + [1.0] * 30:
        xkq.append(xkq[-1] + step)
    t, breaks = 1.0, []
    for i in range(40000):
        step = 5.0 if i in (101, 20001, 35001) else -300.0 if i == 30001 else 0.02
        if i:
            breaks += [(t, t + step)] if step != 0.02 else []
            t += step
        w.packet(0x81, round(t * 1e6), i % 50, 0)
        if i % 5000 == 0:
            w.packet(0x82, round(t * 1e6), i // 5000)
        if i % 9000 == 0:
            w.packet(0x83, f"P{i}", float(i))
        if i % 500 == 0 and i // 500 < len(xkq):
            w.packet(0x84, round(xkq[i // 500] * 1e6), 0)
    return w.data(), breaks


def expected_breaks(data):
    """Counts and the ten longest breaks of each kind (then the earliest),
    as each whole table of read_tables judges its own time."""
    found = {"backwards": [], "gaps": []}
    for name, table in Quillmere.read_tables(data).items():
        for _, before, after, back in table.time_breaks():
            found["backwards" if back else "gaps"].append(
                (-round(abs(after - before), 6), round(before, 6), name, round(after, 6)))
    listed = [{"type": n, "from": a, "to": b} for kind in ("backwards", "gaps")
              for _, a, n, b in sorted(found[kind])[:10]]
    return len(found["backwards"]), len(found["gaps"]), listed


@pytest.mark.parametrize("cut", ["one decoder", "three threads", "small batches"])
def test_info_finds_the_same_time_breaks_however_the_log_is_cut(cut, tmp_path, monkeypatch):
    # Breaks are judged in runs of a type's own rows: neither the decoder's
    # batches nor the ranges of several threads change what info reports.
    from quillmere_flight.survey import survey
    from quillmere_flight.log_file import open_log

    data, breaks = breaking_log()
    path = tmp_path / "breaks.bin"
    path.write_bytes(data)
    decode = Quillmere.iter_tables
    if cut == "three threads":
        monkeypatch.setattr(Quillmere, "iter_tables", lambda s, **kw: decode(s, threads=3, **kw))
    elif cut == "small batches":
        monkeypatch.setattr(Quillmere, "iter_tables",
                            lambda s, **kw: decode(s, **{**kw, "batch_rows": 12}))
    with open_log(str(path)) as log:
        if cut == "one decoder":
            log.size = 0  # read as a pipe is: one stream of chunks
        time = survey(log).time
    att = Quillmere.read_tables(data)["ATT"].time_breaks()
    assert [x for _, a, b, _ in att for x in (a, b)] == \
        pytest.approx([x for pair in breaks for x in pair], abs=1e-6)  # the oracle sees the writer's
    backwards, gaps, listed = expected_breaks(data)
    assert (time["backwards"], time["gaps"]) == (backwards, gaps) == (2, 3)  # MODE steps back too
    assert time["breaks"] == listed


def test_time_breaks_of_any_times_equal_a_tables():
    data, _ = breaking_log()
    att = Quillmere.read_tables(data)["ATT"]
    times = att.times()
    assert Quillmere.time_breaks(times) == att.time_breaks()
    assert Quillmere.time_breaks(list(times)) == att.time_breaks()
    head, tail = times[:20050], times[20050:]
    assert Quillmere.time_breaks(tail, head[-1]) == [
        (r - 20050, a, b, back) for r, a, b, back in att.time_breaks() if r >= 20050]
    assert Quillmere.time_breaks([]) == []
    with pytest.raises(TypeError):
        Quillmere.time_breaks("1 2 3")
