"""Time gaps judged per type against its own rate: a type logged as events
happen (parameters in bursts, messages) has no gaps; a periodic type's pause
is one; info lists the longest first."""
import json

import numpy as np
import pytest

import Quillmere
from clihelpers import quillmere
from conftest import real_log_params
from logwriters import DataFlashWriter


def gappy_log():
    """ATT at 10 Hz for 60 s with a 2 s pause at 10 s and a 6 s pause at
    40 s; PARM in three bursts 10 us apart (at 1, 20 and 50 s); MSG at odd
    moments."""
    w = DataFlashWriter()
    w.fmt(0x81, "ATT", "Qcc", "TimeUS,Roll,Pitch")
    w.fmt(0x82, "PARM", "QNf", "TimeUS,Name,Value")
    w.fmt(0x83, "MSG", "QZ", "TimeUS,Message")
    t, atts = 1.0, []
    while t < 61:
        atts.append(t)
        t += 2.1 if abs(t - 10) < 0.05 else 6.1 if abs(t - 40) < 0.05 else 0.1
    events = [(s, 0x82) for burst in (1, 20, 50) for s in [burst + k * 1e-5 for k in range(30)]]
    events += [(s, 0x83) for s in (1.5, 1.6, 9, 33, 34.5, 58)]
    events += [(s, 0x81) for s in atts]
    for s, kind in sorted(events):
        us = round(s * 1e6)
        if kind == 0x81:
            w.packet(0x81, us, 0, 0)
        elif kind == 0x82:
            w.packet(0x82, us, f"P{us % 1000}", 1.0)
        else:
            w.packet(0x83, us, f"event at {s}")
    return w.data()


def test_events_have_no_gaps_and_a_periodic_types_pauses_are_gaps():
    tables = Quillmere.read_tables(gappy_log())
    assert tables["PARM"].time_breaks() == [] and tables["MSG"].time_breaks() == []
    gaps = [(round(a, 3), round(b, 3)) for _, a, b, back in tables["ATT"].time_breaks() if not back]
    assert gaps == [(10.0, 12.1), (40.0, 46.1)]


def test_info_lists_the_longest_gaps_first(tmp_path):
    path = tmp_path / "gaps.bin"
    path.write_bytes(gappy_log())
    proc = quillmere("info", str(path), "--json")
    assert proc.returncode == 0, proc.stderr
    time = json.loads(proc.stdout)[0]["time"]
    assert time["gaps"] == 2
    assert [(b["type"], round(b["from"], 3), round(b["to"], 3)) for b in time["breaks"]] == [
        ("ATT", 40.0, 46.1), ("ATT", 10.0, 12.1)]
    text = quillmere("info", str(path)).stdout
    assert "time gaps:  2: ATT 40.000 s to 46.100 s, ATT 10.000 s to 12.100 s" in text


EVENT_TYPES = {"PARM", "MSG", "FMTU", "EV", "MODE", "CMD", "ERR", "UNIT", "MULT", "FMT", "VER"}


@pytest.mark.parametrize("path", real_log_params(".bin"))
def test_real_logs_gaps_are_pauses_of_periodic_types_as_pymavlink_reads_them(path):
    # pymavlink's reading: each gap info lists lies between two rows of its
    # type with none between, the type logged steadily (most steps between
    # its moments within a factor of two of their median, far shorter than
    # the gap); event types never have one.
    from pymavlink import DFReader
    proc = quillmere("info", str(path), "--json")
    assert proc.returncode == 0, proc.stderr
    time = json.loads(proc.stdout)[0]["time"] or {"breaks": []}
    gaps = [b for b in time["breaks"] if b["to"] > b["from"]]
    assert all(b["type"] not in EVENT_TYPES for b in gaps), gaps
    if not gaps:
        return
    log = DFReader.DFReader_binary(str(path))
    times = {}
    while True:
        m = log.recv_msg()
        if m is None:
            break
        us = getattr(m, "TimeUS", None)
        if us is not None:
            times.setdefault(m.get_type(), []).append(us / 1e6)
    for b in gaps:
        t = np.asarray(times[b["type"]])
        # Rows a few ms apart (instances written together) are one moment.
        moments = t[np.concatenate([[True], np.diff(t) >= 5e-3])]
        steps = np.diff(moments)
        usual = np.median(steps)
        assert np.mean((steps >= usual / 2) & (steps <= usual * 2)) >= 0.5, b
        inside = t[(t > b["from"] + 1e-7) & (t < b["to"] - 1e-7)]
        assert inside.size == 0 and b["to"] - b["from"] > max(1.0, 5 * usual), b
