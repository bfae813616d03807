"""Values no file can hold are data, not failures: each hostile log (one bad
value in a good flight) goes through every writer and every command, which
exits 0 or says what it left out, and writes the rest of the log."""
import json
import math
import os

import pytest

import Quillmere
from clihelpers import quillmere
from hostile_logs import HOSTILE

from quillmere_flight.bad_values import (TIME_MAX_S, LeftOut, Positions, distinct_names,
                                         usable_time)

np = pytest.importorskip("numpy")

TRACKS = ("gpx", "kml", "geojson")

# What each writer leaves out of each log, as its note says it: (kind, count).
LEFT_OUT = {
    "timeus-max": {"track": ("time", 1), "mcap": ("time", 1)},
    "gps-week-65535": {},
    "gps-week-65535-always": {"track": ("times", 300)},
    "position-91-181": {"track": ("position", 1), "mcap": ("position", 1)},
    "position-jump": {"track": ("position", 1), "mcap": ("position", 1)},
    "infinite-angles": {"mcap": ("angles", 5)},
    "doubled-label": {},
    "no-labels": {},
    "tlog-year-3000": {"track": ("time", 1), "mcap": ("times", 3)},
    "tlog-infinite-attitude": {"mcap": ("angles", 5)},
    "tlog-all-stamps-max": {"track": ("times", 300), "mcap": ("times", 900)},
}


@pytest.fixture(scope="module")
def logs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("hostile")
    out = {}
    for case, (name, data) in HOSTILE.items():
        (folder / name).write_bytes(data)
        out[case] = folder / name
    return out


def good_fixes(log):
    """The 3D fixes a writer must keep: those in range and not a jump, as an
    expert reads them from the raw packets."""
    tables = Quillmere.read_tables(str(log), scaled=True)
    if "GPS" in tables:
        t = tables["GPS"].to_arrow()
        lat, lon = (np.asarray(t[c].to_numpy(), dtype=float) for c in ("Lat", "Lng"))
    else:
        t = tables["gps_raw_int"].to_arrow()
        lat, lon = (np.asarray(t[c].to_numpy(), dtype=float) for c in ("lat", "lon"))
    near_home = (np.abs(lat - 47.3977) < 0.01) & (np.abs(lon - 8.5456) < 0.01)
    return int(near_home.sum())


def track_points(path, output):
    text = path.read_text()
    if output == "gpx":
        return text.count("<trkpt ")
    if output == "kml":
        coords = text.split("<coordinates>")[1:]
        return sum(len(c.split("</coordinates>")[0].split()) for c in coords)
    return sum(len(s) for s in json.loads(text)["features"][0]["geometry"]["coordinates"])


def assert_note(stderr, log, case, writer):
    want = LEFT_OUT[case].get(writer)
    notes = [line for line in stderr.splitlines() if "left out" in line]
    if want is None:
        assert notes == [], stderr
        return
    kind, count = want
    assert len(notes) == 1, stderr  # once per log
    assert f"{log.name}: left out {count} {kind} " in notes[0], stderr


@pytest.mark.parametrize("output", TRACKS + ("mcap", "parquet", "csv", "arrow"))
@pytest.mark.parametrize("case", list(HOSTILE))
def test_every_writer_writes_a_hostile_log(case, output, logs, tmp_path):
    if output == "mcap":
        pytest.importorskip("foxglove")
    log = logs[case]
    root = tmp_path / "set"
    proc = quillmere("export", log, "--to", root, "--output", output)
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr and "unexpected" not in proc.stderr
    writer = "track" if output in TRACKS else output
    assert_note(proc.stderr, log, case, writer)
    [row] = [json.loads(line) for line in (root / "_manifest.jsonl").read_text().splitlines()]
    if output in TRACKS:
        [path] = row["files"]
        assert track_points(root / path, output) == good_fixes(log)
    elif output == "mcap":
        check_mcap(root / row["files"][0], log)


def check_mcap(path, log):
    from mcap.reader import make_reader

    tables = Quillmere.read_tables(str(log))
    with open(path, "rb") as f:
        reader = make_reader(f)
        summary = reader.get_summary()
        counts = {summary.channels[c].topic: n
                  for c, n in summary.statistics.channel_message_counts.items()}
        schemas = {summary.channels[c].topic: json.loads(summary.schemas[
            summary.channels[c].schema_id].data) for c in summary.channels}
    # Every packet is a message; the location channel has every good fix.
    for name, table in tables.items():
        assert counts["/" + name] == table.num_rows, name
        columns = list(schemas["/" + name]["properties"])
        assert columns == distinct_names(table.column_names), name
    assert counts.get("/foxglove/location", 0) == good_fixes(log)


@pytest.mark.parametrize("command", ["info", "check", "report", "dump", "cut", "plot",
                                     "params", "sql"])
@pytest.mark.parametrize("case", list(HOSTILE))
def test_every_command_reads_a_hostile_log(case, command, logs, tmp_path):
    log = logs[case]
    extra = {"report": ["-o", tmp_path / "page.html"], "cut": ["-o", tmp_path / f"cut{log.suffix}"],
             "plot": ["ATT.Roll" if log.suffix == ".bin" else "attitude.roll",
                      "-o", tmp_path / "plot.png"],
             "dump": ["--output", "csv", "--types",
                      "GPS" if log.suffix == ".bin" else "gps_raw_int"],
             "sql": ["SELECT * FROM " + ("GPS" if log.suffix == ".bin" else "gps_raw_int"),
                     "--output", "csv"]}.get(command, [])
    if command == "plot":
        pytest.importorskip("matplotlib")
    if command == "sql":
        pytest.importorskip("duckdb")
    proc = quillmere(command, log, *extra)
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr and "unexpected" not in proc.stderr


# ---------------------------------------------------------------- the rules themselves

@pytest.mark.parametrize("seconds, usable", [
    (0.0, True), (1.7e9, True), (TIME_MAX_S - 1, True), (TIME_MAX_S, False),
    ((2**64 - 1) / 1e6, False), (32_503_680_000.0, False), (-1.0, False),
    (math.nan, False), (math.inf, False), (None, False)])
def test_the_time_rule(seconds, usable):
    assert usable_time(seconds) is usable


def test_the_position_rule_drops_impossible_fixes_and_keeps_a_real_track():
    rule = Positions()
    track = [(47.0 + i * 1e-5, 8.0, float(i)) for i in range(10)]
    bad = {3: (91.0, 181.0, 3.5), 6: (0.0, 0.0, 6.5), 8: (math.nan, 8.0, 8.5)}
    kept = []
    for i, fix in enumerate(track):
        if i in bad:
            assert not rule.keep(*bad[i])
        assert rule.keep(*fix)
        kept.append(fix)
    # A track that starts with the wrong fix goes on from the fixes that agree.
    rule = Positions()
    assert rule.keep(-33.9, 151.2, 0.0)
    assert [rule.keep(47.0, 8.0, 1.0 + i) for i in range(4)] == [False, False, True, True]


def test_the_position_rule_keeps_every_fix_of_real_logs():
    from conftest import real_logs

    logs = [p for p in real_logs(".bin", ".tlog") if p.stat().st_size < 50_000_000]
    if not logs:
        pytest.skip("no shared logs")
    for path in logs:
        tables = Quillmere.read_tables(str(path), types=["GPS", "gps_raw_int"], scaled=True)
        for name, table in tables.items():
            t = table.to_arrow()
            if "Lat" in t.column_names:
                fix = np.asarray(t["Status"].to_numpy()) >= 3
                lat, lon = (np.asarray(t[c].to_numpy(), dtype=float) for c in ("Lat", "Lng"))
                if "I" in t.column_names:
                    fix &= np.asarray(t["I"].to_numpy()) == 0
            else:
                fix = np.asarray(t["fix_type"].to_numpy()) >= 3
                lat, lon = (np.asarray(t[c].to_numpy(), dtype=float) for c in ("lat", "lon"))
            seconds = np.asarray(table.times())
            kept = Positions().mask(lat[fix], lon[fix], seconds[fix])
            assert kept.all(), f"{path.name} {name}: {int((~kept).sum())} fixes dropped"


@pytest.mark.parametrize("names, distinct", [
    (["TimeUS", "V", "V"], ["TimeUS", "V", "V_2"]),
    (["", "no name", "no name"], ["field_1", "no name", "no name_2"]),
    (["A", "A", "A_2"], ["A", "A_3", "A_2"]),
    (["a", "b"], ["a", "b"])])
def test_the_name_rule(names, distinct):
    assert distinct_names(names) == distinct
    assert len(set(distinct_names(names))) == len(names)


def test_left_out_says_each_kind_once():
    left = LeftOut()
    assert left.notes("x.bin") == []
    left.add("time")
    left.add("position", 3)
    left.add("time")
    [note] = left.notes("x.bin")
    assert note.startswith("x.bin: left out 3 positions outside ±90/±180")
    assert "2 times outside 1970 to 2100" in note


def test_one_impossible_fix_adds_no_distance():
    import struct

    import flightlog
    from logwriters import HEAD, df_struct

    data = bytearray(flightlog.flight_log())
    ptype = flightlog.TYPE_OF["GPS"]
    name, fmt, labels = flightlog.FORMATS[ptype]
    layout = df_struct(fmt)
    columns = labels.split(",")
    # The fix at 50.05 s, mid-cruise, moved to (91, 181) degrees.
    at = data.index(HEAD + bytes([ptype]) + struct.pack("<Q", 50_050_000))
    values = list(layout.unpack_from(data, at + 3))
    values[columns.index("Lat")], values[columns.index("Lng")] = 91 * 10**7, 181 * 10**7
    layout.pack_into(data, at + 3, *values)
    clean = Quillmere.check(flightlog.flight_log()).summary.distance_m
    found = Quillmere.check(bytes(data)).summary.distance_m
    assert clean == pytest.approx(flightlog.expected_distance(), rel=0.02)
    # One fix fewer of a straight leg: the same distance, not thousands of km.
    assert found == pytest.approx(clean, abs=1.0)
