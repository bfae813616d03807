"""quillmere modes, run as a separate process: the library's mode spans,
presented; on the shared logs the same mode changes as pymavlink's
mavflightmodes.py finds."""
import json
import re
import shutil
import subprocess
import sys

import pytest

import Quillmere
from clihelpers import quillmere
from conftest import real_log_params
from flightlog import facts_log, flight_log, flight_tlog

pytest.importorskip("numpy")


@pytest.fixture
def logs(tmp_path):
    paths = {}
    for name, data in (("flight.bin", flight_log()), ("flight.tlog", flight_tlog()),
                       ("untimed.bin", facts_log("untimed_modes"))):
        paths[name] = tmp_path / name
        paths[name].write_bytes(data)
    return paths


def test_json_is_the_library_s_flight_modes(logs):
    proc = quillmere("modes", "--json", *logs.values())
    assert proc.returncode == 0, proc.stderr
    out = json.loads(proc.stdout)
    assert [o["path"] for o in out] == [str(p) for p in logs.values()]
    for o, path in zip(out, logs.values()):
        assert o["modes"] == [m._asdict() for m in Quillmere.flight_modes(path)]
    assert [m["name"] for m in out[0]["modes"]] == ["STABILIZE", "LOITER", "RTL"]
    assert [m["name"] for m in out[2]["modes"]] == ["STABILIZE", "LOITER", "RTL"]


def test_text_lists_each_span_with_its_times(logs):
    proc = quillmere("modes", logs["flight.bin"])
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0] == f"{logs['flight.bin']}: 3 mode span(s)"
    rows = [re.split(r"\s+s?\s*", line.strip()) for line in lines[2:]]
    assert [(float(r[0]), float(r[1]), r[3]) for r in rows] == \
        [(1.0, 30.0, "STABILIZE"), (30.0, 80.0, "LOITER"), (80.0, 99.95, "RTL")]


def test_an_unreadable_log_among_good_ones(logs, tmp_path):
    missing = tmp_path / "missing.bin"
    proc = quillmere("modes", logs["flight.bin"], missing)
    assert proc.returncode == 1
    assert proc.stderr.strip() == f"quillmere modes: {missing}: no such file"
    assert "3 mode span(s)" in proc.stdout


def mavflightmodes(path):
    """(mode, UTC second) of each mode change pymavlink's mavflightmodes.py prints."""
    tool = shutil.which("mavflightmodes.py")
    if tool is None:
        pytest.skip("pymavlink's mavflightmodes.py is not installed")
    out = subprocess.run([sys.executable, tool, str(path)], capture_output=True, text=True,
                         timeout=600).stdout
    return [(m[1], int(m[2])) for m in
            re.finditer(r"MAV\.flightmode=(\S+)\s+\(MAV\.timestamp=(\d+)", out)]


@pytest.mark.parametrize("path", real_log_params(".bin", ".tlog"))
def test_mode_changes_are_those_of_mavflightmodes(path):
    theirs = mavflightmodes(path)
    ours = Quillmere.flight_modes(path)
    if len(theirs) < 2:
        pytest.skip("mavflightmodes finds fewer than two mode changes")
    names = [m.name for m in ours]
    # mavflightmodes prints a DataFlash log's first mode only once it changes
    k = next((k for k in (0, 1) if names[k:k + len(theirs)] == [n for n, _ in theirs]), None)
    assert k is not None, (names, theirs)
    held = [b.start - a.start for a, b in zip(ours[k:], ours[k + 1:k + len(theirs)])]
    # its times are printed in whole seconds
    assert held == pytest.approx([b - a for (_, a), (_, b) in zip(theirs, theirs[1:])], abs=1.0)
