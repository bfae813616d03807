"""The log survey (quillmere_flight.survey): the shared real logs against
pymavlink's own reading of their raw bytes, written logs with one fault
each against what was written, and the command's output against the
library's survey of the same log."""

import collections
import json
import struct
import subprocess
import sys

import pytest

import Quillmere
from conftest import DATA_DIR
from logwriters import DataFlashWriter, mavlink_message
from quillmere_flight.errors import LogError
from quillmere_flight.survey import LogSurvey, Surveyor, survey

mavutil = pytest.importorskip("pymavlink.mavutil")


def shared(name):
    path = DATA_DIR / name
    if not path.is_file():
        pytest.skip(f"no {name} in {DATA_DIR}")
    return path


def pymavlink_counts(path):
    """Messages per type as pymavlink reads the log (BAD_DATA left out)."""
    conn = mavutil.mavlink_connection(str(path), dialect="ardupilotmega")
    counts = collections.Counter()
    while True:
        msg = conn.recv_match()
        if msg is None:
            return counts
        if msg.get_type() != "BAD_DATA":
            counts[msg.get_type()] += 1


def test_survey_of_a_real_tlog_counts_what_pymavlink_reads():
    path = shared("ardusub_small.tlog")
    found = survey(str(path), dialect="ardupilotmega")
    theirs = pymavlink_counts(path)
    assert {name.upper(): n for name, n in found.types.items()} == dict(theirs)
    assert found.packets == sum(theirs.values())
    assert found.size == path.stat().st_size
    # The vehicle is the sender whose heartbeats name a vehicle and an autopilot.
    conn = mavutil.mavlink_connection(str(path), dialect="ardupilotmega")
    beat = conn.recv_match(type="HEARTBEAT",
                           condition="HEARTBEAT.autopilot != 8 and HEARTBEAT.type != 6")
    assert beat is not None
    enums = mavutil.mavlink.enums
    assert found.vehicle["type"] == enums["MAV_TYPE"][beat.type].name
    assert found.vehicle["autopilot"] == enums["MAV_AUTOPILOT"][beat.autopilot].name
    assert (found.vehicle["system"], found.vehicle["component"]) == \
        (beat.get_srcSystem(), beat.get_srcComponent())
    # A .tlog's span is that of its own stamps, which pymavlink reads as _timestamp.
    conn = mavutil.mavlink_connection(str(path), dialect="ardupilotmega")
    stamps = []
    while (msg := conn.recv_match()) is not None:
        if msg.get_type() != "BAD_DATA":
            stamps.append(msg._timestamp)
    assert (found.time["first"], found.time["last"]) == \
        pytest.approx((min(stamps), max(stamps)), abs=1e-5)


def test_survey_of_a_real_dataflash_log_counts_what_pymavlink_reads():
    path = shared("ardusub_small.BIN")
    found = survey(str(path))
    theirs = pymavlink_counts(path)
    theirs.pop("FMT", None)  # format packets define the others; not packets of a type
    ours = dict(found.types)
    ours.pop("FMT", None)
    assert ours == dict(theirs)
    assert found.format == "dataflash" and found.undecoded is None and found.links is None
    names = {m.Name for m in _messages(path, "PARM")}
    assert found.parameters == len(names)
    first_version = next(iter(_messages(path, "VER")), None)
    if first_version is not None and getattr(first_version, "FWS", ""):
        assert found.vehicle["firmware"] == first_version.FWS


def _messages(path, kind):
    conn = mavutil.mavlink_connection(str(path))
    while (msg := conn.recv_match(type=kind)) is not None:
        yield msg


def att_log(pause_after=None, step_back_after=None, rows=400):
    """ATT at 50 Hz from 200 s on, with one 5 s pause or one 100 s step back
    after the given row; its breaks as (before, after)."""
    w = DataFlashWriter()
    w.fmt(0x81, "ATT", "Qcc", "TimeUS,Roll,Pitch")
    t, breaks = 200.0, []
    for i in range(rows):
        if i:
            step = 5.0 if i - 1 == pause_after else -100.0 if i - 1 == step_back_after else 0.02
            if step != 0.02:
                breaks.append((t, t + step))
            t += step
        w.packet(0x81, round(t * 1e6), i % 50, 0)
    return w.data(), breaks


@pytest.mark.parametrize("fault", ["none", "pause", "step back"])
def test_survey_finds_the_one_break_written(fault, tmp_path):
    data, breaks = att_log(pause_after=150 if fault == "pause" else None,
                           step_back_after=300 if fault == "step back" else None)
    path = tmp_path / "att.bin"
    path.write_bytes(data)
    time = survey(str(path)).time
    assert (time["gaps"], time["backwards"]) == \
        {"none": (0, 0), "pause": (1, 0), "step back": (0, 1)}[fault]
    assert [b["type"] for b in time["breaks"]] == ["ATT"] * len(breaks)
    assert [(b["from"], b["to"]) for b in time["breaks"]] == \
        [pytest.approx(pair, abs=1e-6) for pair in breaks]
    assert time["first"] == pytest.approx(min([200.0] + [after for _, after in breaks]))


def test_a_surveyor_fed_batches_in_any_order_tells_the_same(tmp_path):
    data, _ = att_log(pause_after=150)
    w = DataFlashWriter()
    w.fmt(0x82, "PARM", "Nf", "Name,Value")
    for name in ("A", "B", "A"):
        w.packet(0x82, name, 1.0)
    path = tmp_path / "att.bin"
    path.write_bytes(data + w.data())
    whole = survey(str(path))
    batches = list(Quillmere.iter_tables(str(path), batch_rows=37))
    # PARM's batches first, then ATT's: each type's own batches in log order.
    batches.sort(key=lambda item: item[0] != "PARM")
    assert len([1 for name, _ in batches if name == "ATT"]) > 1
    surveyor = Surveyor("dataflash")
    for name, table in batches:
        surveyor.add(name, table)
    assert surveyor.time() == whole.time
    assert dict(surveyor.counts) == whole.types == {"ATT": 400, "PARM": 3}
    assert whole.parameters == 2


def test_a_tlog_stamp_far_from_the_others_is_left_out(tmp_path):
    beat = mavlink_message("HEARTBEAT", type=2, autopilot=3, mavlink_version=3)
    start = 1_700_000_000 * 10**6
    stamps = [start + 10**6 * i for i in range(5)] + [start + 10 * 86400 * 10**6]
    path = tmp_path / "stamps.tlog"
    path.write_bytes(b"".join(struct.pack(">Q", s) + beat for s in stamps))
    time = survey(str(path)).time
    assert time["stamps_left_out"] == 1
    assert (time["first"], time["last"]) == pytest.approx((start / 1e6, start / 1e6 + 4))


def test_bad_input_is_a_clear_error(tmp_path):
    text = tmp_path / "notes.txt"
    text.write_text("not a log\n" * 20)
    with pytest.raises(LogError, match="unrecognised log format"):
        survey(str(text))
    with pytest.raises(LogError, match="no such file"):
        survey(str(tmp_path / "missing.bin"))
    with pytest.raises(ValueError, match="'nope'"):
        Surveyor("nope")


def test_a_ulog_log_is_surveyed_with_what_it_says_of_itself(tmp_path):
    from ulogwriter import two_instance_log

    data, rows, strings = two_instance_log()
    path = tmp_path / "w.ulg"
    path.write_bytes(data)
    found = survey(str(path)).as_dict()
    assert found["format"] == "ulog" and "undecoded" not in found
    assert found["types"] == {"sensor": 10, "esc": 5}  # the parameters are no topic
    assert found["packets"] == sum(len(r) for r in rows.values())
    assert found["parameters"] == 1
    assert found["ulog"]["information"] == {"sys_name": "PX4sim"}
    assert found["ulog"]["messages"]["by_level"] == {"WARNING": 1, "ERROR": 1}
    # From the start the header states (its initial parameters are stamped there).
    assert found["time"]["first"] == 0.001 and found["time"]["backwards"] == 0


def test_the_command_shows_the_librarys_survey(tmp_path):
    data, _ = att_log(step_back_after=100)
    path = tmp_path / "att.bin"
    path.write_bytes(data)
    proc = subprocess.run([sys.executable, "-m", "quillmere_cli", "info", "--json", str(path)],
                          capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    found = survey(str(path))
    assert isinstance(found, LogSurvey)
    assert json.loads(proc.stdout) == [json.loads(json.dumps(found.as_dict()))]
