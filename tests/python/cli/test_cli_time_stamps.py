"""quillmere info on .tlog time stamps that cannot be right: a clock not yet
set, a damaged stamp, one far from the rest. The span is that of the
plausible stamps, and the others are counted, not shown as decades.
"""
import datetime
import json
import struct

import pytest

from clihelpers import quillmere
from logwriters import mavlink_message

START = 1_600_000_000  # 2020-09-13 12:26:40 UTC
DAY = 86400
NOW = int(datetime.datetime.now(datetime.timezone.utc).timestamp())
BEAT = mavlink_message("HEARTBEAT", type=2, autopilot=3, base_mode=81, system_status=4,
                       mavlink_version=3)
TEXT = mavlink_message("STATUSTEXT", severity=6, text="hello")


def tlog(stamps):
    """Heartbeats, or status texts where the stamp is given as ("text", seconds),
    each after its stamp in microseconds."""
    out = []
    for stamp in stamps:
        frame = BEAT
        if isinstance(stamp, tuple):
            frame, stamp = TEXT, stamp[1]
        out.append(struct.pack(">Q", int(round(stamp * 1e6)) % 2**64) + frame)
    return b"".join(out)


def utc(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc) \
        .isoformat(timespec="milliseconds").replace("+00:00", "Z")


ordinary = [START + i for i in range(5)]


@pytest.mark.parametrize("stamps,span,left_out", [
    (ordinary, (START, START + 4), 0),
    ([0] + ordinary, (START, START + 4), 1),                             # clock not set
    (ordinary + [2**64 - 1], (START, START + 4), 1),                     # all ones
    (ordinary + [2**63 / 1e6], (START, START + 4), 1),                   # past year 9999
    ([946684799] + ordinary + [NOW + 2 * DAY], (START, START + 4), 2),   # 1999, ahead
    ([START - 15 * 365 * DAY] + ordinary, (START, START + 4), 1),        # alone in 2005
    (ordinary + [START + 3 * DAY], (START, START + 4), 1),               # alone, days on
    (ordinary[:3] + [0, 2**64 - 1] + ordinary[3:], (START, START + 4), 2),
    # A gap of days between runs of stamps near each other is no damage.
    (ordinary + [START + 2 * DAY + i for i in range(3)], (START, START + 2 * DAY + 2), 0),
    # Types are taken each on its own: a text alone days before the
    # heartbeats is kept (no stamp of its type has a neighbour near it).
    ([("text", START - 2 * DAY)] + ordinary, (START - 2 * DAY, START + 4), 0),
    ([START], (START, START), 0),
    ([START, START + 5 * DAY], (START, START + 5 * DAY), 0),
])
def test_the_span_is_that_of_the_plausible_stamps(stamps, span, left_out, tmp_path):
    path = tmp_path / "stamps.tlog"
    path.write_bytes(tlog(stamps))
    proc = quillmere("info", "--json", path)
    assert (proc.returncode, proc.stderr) == (0, "")
    [info] = json.loads(proc.stdout)
    time = info["time"]
    assert (time["first"], time["last"]) == pytest.approx(span, abs=1e-6)
    assert time["duration"] == pytest.approx(span[1] - span[0], abs=1e-6)
    assert (time["first_utc"], time["last_utc"]) == (utc(span[0]), utc(span[1]))
    assert time["stamps_left_out"] == left_out

    proc = quillmere("info", path)
    assert (proc.returncode, proc.stderr) == (0, "")
    note = f"; {left_out} implausible left out" if left_out else ""
    assert f"  time:       {utc(span[0])} to {utc(span[1])} (tlog time stamps{note})\n" \
        in proc.stdout
    assert "None" not in proc.stdout


def test_a_tlog_with_no_plausible_stamp_says_so(tmp_path):
    path = tmp_path / "unset.tlog"
    path.write_bytes(tlog([0, 1, 2, 2**64 - 1]))
    proc = quillmere("info", "--json", path)
    assert (proc.returncode, proc.stderr) == (0, "")
    [info] = json.loads(proc.stdout)
    assert info["time"] == {"source": "_timestamp_us", "first": None, "last": None,
                            "duration": None, "first_utc": None, "last_utc": None,
                            "stamps_left_out": 4}
    proc = quillmere("info", path)
    assert "  time:       no plausible time stamps (tlog time stamps; 4 implausible " \
           "left out)\n" in proc.stdout
    assert "duration" not in proc.stdout and "None" not in proc.stdout
