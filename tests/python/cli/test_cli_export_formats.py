"""export --output mcap|gpx|kml|geojson: the files read back by independent
readers (the mcap library, gpxpy, ElementTree, json) against the log's
packets as read_tables decodes them."""
import datetime
import json
import math
import sys
import warnings
import xml.etree.ElementTree as ET
from collections import Counter, defaultdict

import numpy as np
import pytest

import Quillmere
from clihelpers import quillmere
from conftest import real_logs
from logwriters import DataFlashWriter

GPS_EPOCH_UNIX = 315964800  # 1980-01-06
LEAP_2017 = 18
WEEK = 2190

# Status of each GPS packet of the synthetic flight: 3D fixes, a loss, fixes.
STATUS = [3, 3, 3, 4, 3, 1, 0, 3, 2, 3, 3, 6, 3, 3]


def flight_log():
    """A DataFlash log with GPS (a fix loss in the middle), ATT and MSG."""
    w = DataFlashWriter()
    w.fmt(0x81, "GPS", "QBIHLLf", "TimeUS,Status,GMS,GWk,Lat,Lng,Alt")
    w.fmt(0x82, "ATT", "Qccc", "TimeUS,Roll,Pitch,Yaw")
    w.fmt(0x83, "MSG", "QZ", "TimeUS,Message")
    w.packet(0x83, 5_000_000, "ArduCopter V4.1.1")
    for i, status in enumerate(STATUS):
        boot_us = 10_000_000 + 200_000 * i
        w.packet(0x82, boot_us - 50_000, 1000 - 150 * i, -500 + 40 * i, 17000 + 900 * i)
        w.packet(0x81, boot_us, status, 300_000_000 + 200 * i, WEEK,
                 -158_401_148 + 37 * i, -479_265_755 - 11 * i, 1050.5 + i / 4)
    w.packet(0x83, 13_000_000, "Disarming motors")
    return w.data()


def expected_fixes():
    """[(lat, lon, alt, utc)] per segment of the synthetic flight, from its
    own numbers: GPS week and milliseconds less the leap seconds."""
    segments, current = [], None
    for i, status in enumerate(STATUS):
        if status < 3:
            current = None
            continue
        if current is None:
            current = []
            segments.append(current)
        gps_s = WEEK * 604800 + (300_000_000 + 200 * i) / 1000
        current.append(((-158_401_148 + 37 * i) / 1e7, (-479_265_755 - 11 * i) / 1e7,
                        1050.5 + i / 4, GPS_EPOCH_UNIX + gps_s - LEAP_2017))
    return segments


def fixes_from_tables(path):
    """[(lat, lon, alt, utc or None)] per segment, from read_tables' GPS."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a log has one of the two
        tables = Quillmere.read_tables(str(path), scaled=True, types=["GPS", "gps_raw_int"])
    if "GPS" in tables:
        t = tables["GPS"].to_arrow()
        lat = np.asarray(t.column("Lat").to_numpy(zero_copy_only=False), float)
        lon = np.asarray(t.column("Lng").to_numpy(zero_copy_only=False), float)
        alt = np.asarray(t.column("Alt").to_numpy(zero_copy_only=False), float)
        status = t.column("Status").to_numpy(zero_copy_only=False)
        keep = (t.column("I").to_numpy(zero_copy_only=False) == 0 if "I" in t.column_names
                else np.ones(len(lat), bool))
        source = tables["GPS"]
    elif "gps_raw_int" in tables:
        t = tables["gps_raw_int"].to_arrow()
        lat = t.column("lat").to_numpy()
        lon = t.column("lon").to_numpy()
        alt = t.column("alt").to_numpy()
        status = t.column("fix_type").to_numpy()
        sysid, compid = t.column("_sysid").to_numpy(), t.column("_compid").to_numpy()
        keep = (sysid == sysid[0]) & (compid == compid[0])
        source = tables["gps_raw_int"]
    else:
        return []
    utc = np.asarray(source.utc_times())
    segments, current = [], None
    for i in np.flatnonzero(keep):
        good = status[i] >= 3 and all(math.isfinite(v) for v in (lat[i], lon[i], alt[i]))
        if not good:
            current = None
            continue
        if current is None:
            current = []
            segments.append(current)
        current.append((lat[i], lon[i], alt[i], utc[i] if math.isfinite(utc[i]) else None))
    return segments


def export(tmp_path, log, output):
    if output == "mcap":
        pytest.importorskip("foxglove", reason="MCAP is written with foxglove-sdk")
    out = tmp_path / output
    result = quillmere("export", log, "--to", out, "--output", output)
    assert result.returncode == 0, result.stderr
    files = [p for p in out.iterdir() if not p.name.startswith("_")]
    assert len(files) == 1
    return files[0]


def iso(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)


# ---------------------------------------------------------------- readers

def read_gpx(path):
    gpxpy = pytest.importorskip("gpxpy")
    with open(path, encoding="utf-8") as f:
        gpx = gpxpy.parse(f)
    assert len(gpx.tracks) == 1
    return [[(p.latitude, p.longitude, p.elevation,
              p.time.timestamp() if p.time else None) for p in s.points]
            for s in gpx.tracks[0].segments]


KML = "{http://www.opengis.net/kml/2.2}"
GX = "{http://www.google.com/kml/ext/2.2}"


def read_kml(path):
    root = ET.parse(path).getroot()
    lines = root.findall(f".//{KML}LineString/{KML}coordinates")
    segments = []
    for line in lines:
        points = [tuple(float(v) for v in c.split(",")) for c in line.text.split()]
        segments.append([[lat, lon, alt] for lon, lat, alt in points])
    tracks = root.findall(f".//{GX}Track")
    if tracks:
        assert len(tracks) == len(segments)
        for track, segment in zip(tracks, segments):
            whens = [e.text for e in track.findall(f"{KML}when")]
            coords = [tuple(float(v) for v in e.text.split())
                      for e in track.findall(f"{GX}coord")]
            assert [(lat, lon, alt) for lon, lat, alt in coords] == \
                [tuple(p) for p in segment]
            for p, when in zip(segment, whens):
                p.append(datetime.datetime.fromisoformat(when.replace("Z", "+00:00"))
                         .timestamp())
    return [[tuple(p) + ((None,) if len(p) == 3 else ()) for p in s] for s in segments]


def read_geojson(path):
    data = json.loads(path.read_text(encoding="utf-8"))
    assert data["type"] == "FeatureCollection" and len(data["features"]) == 1
    feature = data["features"][0]
    assert feature["geometry"]["type"] == "MultiLineString"
    times = feature["properties"]["times"]
    out = []
    for line, when in zip(feature["geometry"]["coordinates"], times, strict=True):
        out.append([(lat, lon, alt, None if t is None else datetime.datetime.fromisoformat(
            t.replace("Z", "+00:00")).timestamp()) for (lon, lat, alt), t in zip(line, when,
                                                                                 strict=True)])
    return out


READERS = {"gpx": read_gpx, "kml": read_kml, "geojson": read_geojson}


def assert_same_track(got, expected):
    assert [len(s) for s in got] == [len(s) for s in expected]
    for segment, want in zip(got, expected):
        for (lat, lon, alt, utc), (wlat, wlon, walt, wutc) in zip(segment, want):
            assert lat == pytest.approx(wlat, abs=1e-9)
            assert lon == pytest.approx(wlon, abs=1e-9)
            assert alt == pytest.approx(walt, abs=1e-4)
            if wutc is None:
                assert utc is None
            else:
                assert utc == pytest.approx(wutc, abs=0.0011)  # written to the millisecond


@pytest.mark.parametrize("output", sorted(READERS))
def test_track_splits_at_fix_loss(tmp_path, output):
    log = tmp_path / "flight.bin"
    log.write_bytes(flight_log())
    path = export(tmp_path, log, output)
    assert path.name == "flight.bin." + output
    got = READERS[output](path)
    expected = expected_fixes()
    assert len(expected) == 3  # 5 fixes, a loss, 1 fix, a 2D fix, 5 fixes
    assert_same_track(got, expected)


@pytest.mark.parametrize("output", sorted(READERS))
@pytest.mark.parametrize("log", real_logs(".bin", ".tlog") or [None],
                         ids=lambda p: p.name if p else "absent")
def test_track_of_real_logs(tmp_path, log, output):
    if log is None:
        pytest.skip("no shared logs")
    path = export(tmp_path, log, output)
    assert_same_track(READERS[output](path), fixes_from_tables(log))


def test_track_formats_validate_as_xml_and_json(tmp_path):
    log = tmp_path / "flight.bin"
    log.write_bytes(flight_log())
    gpx = ET.parse(export(tmp_path, log, "gpx")).getroot()
    assert gpx.tag == "{http://www.topografix.com/GPX/1/1}gpx" and gpx.get("version") == "1.1"
    # GeoJSON positions are lon, lat, alt (RFC 7946), no crs member.
    data = json.loads(export(tmp_path, log, "geojson").read_text())
    first = data["features"][0]["geometry"]["coordinates"][0][0]
    assert first[0] == pytest.approx(-47.9265755) and first[1] == pytest.approx(-15.8401148)
    assert "crs" not in data


# ---------------------------------------------------------------- MCAP

def read_mcap(path):
    reader_module = pytest.importorskip("mcap.reader")
    with open(path, "rb") as f:
        reader = reader_module.make_reader(f)
        summary = reader.get_summary()
        messages = defaultdict(list)
        for schema, channel, message in reader.iter_messages(log_time_order=False):
            assert schema.encoding == "jsonschema" and channel.message_encoding == "json"
            json.loads(schema.data)
            messages[channel.topic].append((message.log_time, json.loads(message.data)))
    return summary, messages


def check_mcap(path, log):
    summary, messages = read_mcap(path)
    tables = Quillmere.read_tables(str(log), scaled=True)
    counts = {"/" + n: t.num_rows for n, t in tables.items()}
    plain = {t: len(m) for t, m in messages.items() if not t.startswith("/foxglove/")}
    assert plain == counts
    assert summary.statistics.message_count == sum(len(m) for m in messages.values())
    assert len(summary.channels) == len(messages)
    for topic, found in messages.items():
        times = [t for t, _ in found]
        assert times == sorted(times), topic
    # Times in UTC where the log tells it: the earliest is the earliest UTC
    # the library gives any packet, or boot for a packet without a time.
    utc = [u for t in tables.values() for u in t.utc_times() if math.isfinite(u)]
    utc += [t.utc_offset for t in tables.values() if t.utc_offset is not None
            and not any(math.isfinite(u) for u in t.utc_times())]
    if utc:
        first = min(t for m in messages.values() for t, _ in m)
        assert first == pytest.approx(min(utc) * 1e9, abs=1000)
    fixes = [p for s in fixes_from_tables(log) for p in s]
    located = messages.get("/foxglove/location", [])
    # (Flat lists: pytest.approx takes no nested tuples.)
    assert [v for _, m in located for v in (m["latitude"], m["longitude"], m["altitude"])] == \
        pytest.approx([float(v) for lat, lon, alt, _ in fixes for v in (lat, lon, alt)])
    for time, m in located:
        assert m["timestamp"]["sec"] * 10**9 + m["timestamp"]["nsec"] == time
    return messages, tables


def euler(q):
    """Roll, pitch, yaw (radians) of a quaternion, by the usual inverse."""
    x, y, z, w = q["x"], q["y"], q["z"], q["w"]
    roll = math.atan2(2 * (w * x + y * z), 1 - 2 * (x * x + y * y))
    pitch = math.asin(max(-1.0, min(1.0, 2 * (w * y - z * x))))
    yaw = math.atan2(2 * (w * z + x * y), 1 - 2 * (y * y + z * z))
    return roll, pitch, yaw


def test_mcap_of_synthetic_flight(tmp_path):
    log = tmp_path / "flight.bin"
    log.write_bytes(flight_log())
    path = export(tmp_path, log, "mcap")
    assert path.name == "flight.bin.mcap"
    messages, tables = check_mcap(path, log)
    assert len(messages["/foxglove/location"]) == sum(len(s) for s in expected_fixes())
    # The GPS packets' own time in UTC nanoseconds.
    gps = tables["GPS"]
    want = [round(u * 1e9) for u in gps.utc_times()]
    assert [t for t, _ in messages["/GPS"]] == pytest.approx(want, abs=1000)
    assert [m["Lat"] for _, m in messages["/GPS"]] == gps.column("Lat")
    att = tables["ATT"]
    transforms = messages["/foxglove/attitude"]
    assert len(transforms) == att.num_rows
    for (_, m), roll, pitch, yaw in zip(transforms, att.column("Roll"), att.column("Pitch"),
                                        att.column("Yaw")):
        got = euler(m["rotation"])
        assert got[0] == pytest.approx(math.radians(roll), abs=1e-9)
        assert got[1] == pytest.approx(math.radians(pitch), abs=1e-9)
        assert math.cos(got[2] - math.radians(yaw)) == pytest.approx(1.0, abs=1e-12)
        assert (m["parent_frame_id"], m["child_frame_id"]) == ("world", "base_link")
    logs = messages["/foxglove/log"]
    assert [m["message"] for _, m in logs] == ["ArduCopter V4.1.1", "Disarming motors"]
    assert [m["level"] for _, m in logs] == [2, 2]


@pytest.mark.parametrize("log", real_logs(".bin", ".tlog", ".mavlink") or [None],
                         ids=lambda p: p.name if p else "absent")
def test_mcap_of_real_logs(tmp_path, log):
    if log is None:
        pytest.skip("no shared logs")
    messages, tables = check_mcap(export(tmp_path, log, "mcap"), log)
    texts = [n for n in ("MSG", "statustext") if n in tables]
    if texts:
        got = [m["message"] for _, m in messages["/foxglove/log"]]
        assert Counter(got) == Counter(v.decode("utf-8", "backslashreplace")
                                       if isinstance(v, bytes) else v
                                       for n in texts for v in tables[n].column(
                                           "Message" if n == "MSG" else "text"))


def test_mcap_manifest_lists_the_log(tmp_path):
    log = tmp_path / "flight.bin"
    log.write_bytes(flight_log())
    path = export(tmp_path, log, "mcap")
    manifest = [json.loads(line) for line in
                (path.parent / "_manifest.jsonl").read_text().splitlines()]
    assert [(m["log"], m["output"], m["files"]) for m in manifest] == \
        [("flight.bin", "mcap", ["flight.bin.mcap"])]


def test_mcap_messages_same_with_and_without_polars(tmp_path, monkeypatch):
    pytest.importorskip("polars")
    from quillmere_export.mcap_log import _messages
    from logwriters import small_df_log

    w = DataFlashWriter()
    w.fmt(0x84, "NANS", "Qfd", "TimeUS,F,D")
    for i, v in enumerate([float("nan"), 0.5, float("inf"), -2.25]):
        w.packet(0x84, i, v, v)
    tables = {**Quillmere.read_tables(small_df_log(), scaled=True),
              **Quillmere.read_tables(w.data())}
    fast = {n: [json.loads(m) for m in _messages(t, t.to_arrow())] for n, t in tables.items()}
    monkeypatch.setitem(sys.modules, "polars", None)  # import polars fails
    slow = {n: [json.loads(m) for m in _messages(t, t.to_arrow())] for n, t in tables.items()}
    assert fast == slow
    assert [r["F"] for r in fast["NANS"]] == [None, 0.5, None, -2.25]
    assert all(len(fast[n]) == t.num_rows for n, t in tables.items())
