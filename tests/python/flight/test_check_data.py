"""A flight check as plain data (quillmere_flight.check_data): the values
JSON cannot hold, a written flight with one fault against its finding, and
the command's --json output against the library's data of the same log."""

import datetime
import json
import math

import pytest

from clihelpers import quillmere
from flightlog import facts_log
from quillmere_flight.check_data import check_log, plain

np = pytest.importorskip("numpy")


@pytest.mark.parametrize("value, expected", [
    (float("nan"), None),
    (float("inf"), None),
    (1.5, 1.5),
    ((1, (2.0, float("-inf"))), [1, [2.0, None]]),
    ({3: np.float32(0.5), "a": np.int64(7)}, {"3": 0.5, "a": 7}),
    (np.float64("nan"), None),
    (datetime.datetime(2020, 1, 2, 3, 4, 5, tzinfo=datetime.timezone.utc),
     "2020-01-02T03:04:05+00:00"),
    ("text", "text"),
])
def test_plain_values_are_what_json_holds(value, expected):
    got = plain(value)
    assert got == expected
    json.dumps(got, allow_nan=False)  # raises for anything JSON cannot hold


def test_a_flight_with_one_fault_is_told_and_the_command_shows_the_same(tmp_path):
    path = tmp_path / "sag.bin"
    path.write_bytes(facts_log("battery_failsafe"))
    data = check_log(str(path))
    assert data["path"] == str(path) and data["format"] == "dataflash"
    [battery] = [f for f in data["findings"] if f["id"] == "power.battery"]
    assert battery["severity"] in ("warn", "fail")
    clean = tmp_path / "clean.bin"
    clean.write_bytes(facts_log())
    [fine] = [f for f in check_log(str(clean))["findings"] if f["id"] == "power.battery"]
    assert fine["severity"] == "ok"
    assert all(not isinstance(v, float) or math.isfinite(v)
               for f in data["findings"] for v in f.values())
    proc = quillmere("check", "--json", str(path))
    assert proc.returncode in (0, 3), proc.stderr
    assert json.loads(proc.stdout) == [json.loads(json.dumps(data, allow_nan=False))]


def test_a_log_that_cannot_be_read_is_an_error_entry(tmp_path):
    text = tmp_path / "notes.txt"
    text.write_text("not a log\n" * 20)
    data = check_log(str(text))
    assert set(data) == {"path", "error"} and "unrecognised log format" in data["error"]
    assert "no such file" in check_log(str(tmp_path / "missing.bin"))["error"]
