"""quillmere check, run as a separate process: its verdicts, JSON, exit
statuses and escaping, against Quillmere.check on the synthetic flights."""
import json

import pytest

import Quillmere
from clihelpers import quillmere
from flightlog import flight_log, flight_tlog
from logwriters import DataFlashWriter

pytest.importorskip("numpy")


@pytest.fixture
def logs(tmp_path):
    paths = {}
    for name, data in (("healthy.bin", flight_log()), ("vibration.bin", flight_log("vibration")),
                       ("clipping.bin", flight_log("clipping")),
                       ("vibration.tlog", flight_tlog("vibration"))):
        paths[name] = tmp_path / name
        paths[name].write_bytes(data)
    return paths


def run_json(*args):
    proc = quillmere("check", "--json", *args)
    return proc, json.loads(proc.stdout) if proc.stdout else None


def test_json_is_the_library_s_check(logs):
    proc, out = run_json(logs["vibration.bin"], logs["vibration.tlog"])
    assert proc.returncode == 0, proc.stderr
    assert [o["path"] for o in out] == [str(logs["vibration.bin"]), str(logs["vibration.tlog"])]
    for o in out:
        lib = Quillmere.check(o["path"])
        assert o["verdict"] == lib.verdict == "fail"
        assert o["format"] == lib.format
        assert [(f["id"], f["severity"], f["title"]) for f in o["findings"]] == [
            (f.id, f.severity, f.title) for f in lib.findings]
        assert o["summary"]["distance_m"] == pytest.approx(lib.summary.distance_m)
        assert [m["name"] for m in o["summary"]["modes"]] == [m.name for m in lib.summary.modes]
    assert out[0]["findings"][0]["times"] == [[40.05, 49.95]]


@pytest.mark.parametrize("names, fail_on, status", [
    (["healthy.bin"], None, 0),
    (["vibration.bin"], None, 0),          # findings alone never fail the command
    (["healthy.bin"], "warn", 0),
    (["clipping.bin"], "warn", 3),         # a warning
    (["clipping.bin"], "fail", 0),
    (["healthy.bin", "vibration.bin"], "fail", 3),
    (["vibration.tlog"], "fail", 3),
])
def test_fail_on_sets_the_exit_status(logs, names, fail_on, status):
    args = [logs[n] for n in names] + (["--fail-on", fail_on] if fail_on else [])
    proc = quillmere("check", *args)
    assert proc.returncode == status, proc.stderr
    assert proc.stderr == ""


def test_text_gives_a_verdict_line_the_timeline_then_findings_worst_first(logs):
    proc = quillmere("check", logs["vibration.bin"], logs["healthy.bin"])
    assert proc.returncode == 0
    blocks = proc.stdout.split("\n\n")
    first = blocks[0].splitlines()
    assert first[0].startswith(f"{logs['vibration.bin']}: FAIL  copter (ArduCopter V4.3.6")
    assert "distance 300 m" in first[0] and "max 20.0 m above home" in first[0]
    assert first[1] == "  timeline:"
    at = first.index("  findings:")
    assert [line.split()[2] for line in first[2:at]] == [
        "mode", "armed", "takeoff", "mode", "mode", "landed", "disarmed"]
    findings = first[at + 1:]
    assert findings[0].split()[:3] == ["fail", "vibration", "40.0-50.0"]
    assert all(line.split()[0] == "ok" for line in findings[1:])
    assert blocks[1].splitlines()[0].startswith(f"{logs['healthy.bin']}: OK")


@pytest.mark.parametrize("args, status, message", [
    (["missing.bin"], 1, "missing.bin: no such file"),
    (["--fail-on", "maybe", "x.bin"], 2, "invalid choice"),
    (["--jobs", "0", "x.bin"], 2, "at least 1"),
])
def test_errors_and_usage(tmp_path, args, status, message):
    proc = quillmere("check", *args, cwd=tmp_path)
    assert proc.returncode == status
    assert message in proc.stderr and "Traceback" not in proc.stderr


def test_unreadable_log_among_good_ones(logs, tmp_path):
    bad = tmp_path / "junk.bin"
    bad.write_bytes(b"not a log at all")
    proc, out = run_json(logs["healthy.bin"], bad, "--fail-on", "warn")
    assert proc.returncode == 1
    assert out[0]["verdict"] == "ok" and "error" in out[1]
    assert "1 of 2 logs failed" in proc.stderr


def test_jobs_keep_the_order_given(logs):
    names = ["vibration.tlog", "healthy.bin", "clipping.bin", "vibration.bin"]
    proc, out = run_json(*(logs[n] for n in names), "--jobs", "2")
    assert proc.returncode == 0, proc.stderr
    assert [o["path"] for o in out] == [str(logs[n]) for n in names]
    assert [o["verdict"] for o in out] == ["fail", "ok", "warn", "fail"]


def test_log_text_is_escaped(tmp_path):
    w = DataFlashWriter()
    w.fmt(0x8C, "MSG", "QZ", "TimeUS,Message")
    w.packet(0x8C, 1000, "ArduCopter V4\x1b[2J\nfake line")
    w.packet(0x8C, 2000, "PreArm: bad\x1b]0;title\x07")
    path = tmp_path / "escape.bin"
    path.write_bytes(w.data())
    proc = quillmere("check", path)
    assert proc.returncode == 0, proc.stderr
    assert "\x1b" not in proc.stdout and "\x07" not in proc.stdout
    assert "(ArduCopter V4\\x1b[2J)" in proc.stdout
    assert "first: PreArm: bad\\x1b]0;title\\x07" in proc.stdout


# ---------------------------------------------------------------- export's manifest

def test_export_manifest_answers_which_flights_failed_on_vibration(logs, tmp_path):
    pytest.importorskip("pyarrow")
    duckdb = pytest.importorskip("duckdb")
    root = tmp_path / "out"
    names = ["healthy.bin", "vibration.bin", "clipping.bin", "vibration.tlog"]
    proc = quillmere("export", *(logs[n] for n in names), "--to", root)
    assert proc.returncode == 0, proc.stderr
    manifest = f"{root}/_manifest.jsonl"
    got = duckdb.sql(f"""
        select source from read_json('{manifest}') m, unnest(m.findings) as u(f)
        where f.id = 'vibration' and f.severity = 'fail' order by source""").fetchall()
    assert [g[0] for g in got] == sorted(str(logs[n]) for n in ("vibration.bin", "vibration.tlog"))
    rows = duckdb.sql(f"select source, verdict, flight_s, distance_m, max_alt_m, max_speed_mps "
                      f"from read_json('{manifest}')").fetchall()
    for source, verdict, flight_s, distance, alt, speed in rows:
        lib = Quillmere.check(source)
        assert verdict == lib.verdict
        assert (flight_s, distance, alt, speed) == pytest.approx(
            (lib.summary.flight_s, lib.summary.distance_m, lib.summary.max_alt_m,
             lib.summary.max_speed_mps))
    clipping, = [json.loads(line) for line in open(manifest)
                 if json.loads(line)["source"] == str(logs["clipping.bin"])]
    assert clipping["findings"] == [{"id": "vibration.clipping", "severity": "warn",
                                     "title": problems_title(logs["clipping.bin"])}]


def problems_title(path):
    f, = [f for f in Quillmere.check(path).findings if f.severity != "ok"]
    return f.title


def test_manifest_flight_columns_are_null_without_numpy(monkeypatch):
    import sys

    from quillmere_flight.log_facts import FLIGHT_KEYS, flight_facts
    monkeypatch.setitem(sys.modules, "numpy", None)  # import numpy now fails
    facts, note = flight_facts("any.bin", "dataflash")
    assert facts == {k: None for k in FLIGHT_KEYS} and note is None


def test_export_from_a_pipe_skips_the_checks_that_would_read_it_again(tmp_path):
    # The pipe's bytes go to the export once; the flight columns stay null
    # and the user is told why, rather than the export waiting on the pipe.
    import os
    import threading

    pytest.importorskip("pyarrow")
    pipe = tmp_path / "flight.bin"
    os.mkfifo(pipe)
    data = flight_log("vibration")
    writer = threading.Thread(target=lambda: pipe.write_bytes(data), daemon=True)
    writer.start()
    proc = quillmere("export", pipe, "--to", tmp_path / "out")
    writer.join(5)
    assert proc.returncode == 0, proc.stderr
    assert f"{pipe}: flight checks skipped: not a regular file" in proc.stderr
    row, = [json.loads(line) for line in open(tmp_path / "out" / "_manifest.jsonl")]
    assert row["packets"] > 0 and row["sha256"]
    assert [row[k] for k in ("flight_s", "distance_m", "verdict", "findings")] == [None] * 4


@pytest.mark.parametrize("args", [
    ("check", "--json"),
    ("sql", "select count(*) as n, max(VibeZ) as z from VIBE", "--output", "jsonl"),
], ids=["check", "sql"])
def test_a_log_read_from_a_pipe_reports_what_its_file_does(tmp_path, args):
    # A file is read by its path (mapped, on threads when large); a pipe as
    # it comes, once. Both must give the same answer.
    import os
    import threading

    if args[0] == "sql":
        pytest.importorskip("duckdb")
    data = flight_log("vibration")
    file = tmp_path / "flight.bin"
    file.write_bytes(data)
    pipe = tmp_path / "pipe.bin"
    os.mkfifo(pipe)
    writer = threading.Thread(target=lambda: pipe.write_bytes(data), daemon=True)
    writer.start()
    from_pipe = quillmere(args[0], pipe, *args[1:])
    writer.join(5)
    from_file = quillmere(args[0], file, *args[1:])
    assert from_file.returncode == from_pipe.returncode, (from_file.stderr, from_pipe.stderr)
    assert from_file.stdout and from_file.stdout.replace(str(file), "LOG") == from_pipe.stdout.replace(str(pipe), "LOG")


def test_a_regular_file_is_read_by_its_path_and_a_pipe_as_it_comes(tmp_path):
    import os
    import threading

    from quillmere_flight.log_file import ChunkFile, open_log

    file = tmp_path / "flight.bin"
    file.write_bytes(flight_log())
    with open_log(str(file)) as log:
        assert log.table_source() == str(file)
    pipe = tmp_path / "pipe.bin"
    os.mkfifo(pipe)
    writer = threading.Thread(target=lambda: pipe.write_bytes(flight_log()), daemon=True)
    writer.start()
    with open_log(str(pipe)) as log:
        source = log.table_source()
        assert isinstance(source, ChunkFile)
        assert len(Quillmere.read_tables(source)) > 5
    writer.join(5)


def test_json_adds_the_timeline_beside_todays_keys(tmp_path):
    from flightlog import failure_log

    path = tmp_path / "pinned.bin"
    path.write_bytes(failure_log("motor_pinned"))
    proc, out = run_json(path)
    assert proc.returncode == 0, proc.stderr
    assert set(out[0]) == {"path", "format", "verdict", "summary", "findings", "timeline"}
    lib = Quillmere.check(path)
    assert out[0]["timeline"] == [
        {"time": e.time, "kind": e.kind, "text": e.text, "finding": e.finding} for e in lib.timeline]
    text = quillmere("check", path).stdout.splitlines()
    at = text.index("  findings:")
    assert text[at + 1].split()[:3] == ["fail", "motors.failure", "40.0-43.8"]
    assert any(line.split()[2:4] == ["failure", "Motor"] for line in text[2:at])


@pytest.mark.parametrize("writer, word", [("sub", "underway"), ("rover", "moving"),
                                          ("copter", "flying")])
def test_the_verdict_line_names_the_vehicles_span(tmp_path, writer, word):
    from flightlog import rover_log, sub_log
    data = {"sub": sub_log, "rover": rover_log, "copter": flight_log}[writer]()
    path = tmp_path / ("%s.bin" % writer)
    path.write_bytes(data)
    proc = quillmere("check", path)
    head = proc.stdout.splitlines()[0]
    seconds = Quillmere.check(str(path)).summary.flight_s
    assert ("%s %.0f s" % (word, seconds)) in head, head
    others = {"underway", "moving", "flying"} - {word}
    assert not any(" %s " % w in head for w in others), head
    _, out = run_json(path)
    assert out[0]["summary"]["motion"] == word
