"""The GPS track of a MAVLink log is the vehicle's, by the flight model's
sender rule, even where another sender's GPS_RAW_INT comes first."""
import struct

import pytest

from clihelpers import quillmere
from logwriters import mavlink_message

GCS, VEHICLE = (255, 190), (1, 1)


def tlog_with_a_ground_station_gps():
    """A ground station (no autopilot) reports its own position first; the
    vehicle flies 10 fixes north of it."""
    out, seq = [], 0

    def put(t, msg, sender, **fields):
        nonlocal seq
        out.append(struct.pack(">Q", int(1_600_000_000e6 + t * 1e6)))
        out.append(mavlink_message(msg, seq=seq % 256, sysid=sender[0], compid=sender[1],
                                   **fields))
        seq += 1

    for i in range(10):
        t = float(i)
        put(t, "GPS_RAW_INT", GCS, time_usec=int(t * 1e6), fix_type=3, lat=-350000000,
            lon=1490000000, alt=500000, satellites_visible=10)
        put(t + 0.1, "HEARTBEAT", GCS, type=6, autopilot=8, mavlink_version=3)
        put(t + 0.2, "HEARTBEAT", VEHICLE, type=2, autopilot=3, base_mode=81,
            mavlink_version=3)
        put(t + 0.3, "GPS_RAW_INT", VEHICLE, time_usec=int(t * 1e6), fix_type=3,
            lat=-350000000 + 1000 * i, lon=1490000000, alt=510000, satellites_visible=12)
    return b"".join(out)


def test_gpx_track_follows_the_vehicle_not_the_first_sender(tmp_path):
    gpxpy = pytest.importorskip("gpxpy")
    log = tmp_path / "two_gps.tlog"
    log.write_bytes(tlog_with_a_ground_station_gps())
    out = tmp_path / "gpx"
    proc = quillmere("export", log, "--to", out, "--output", "gpx")
    assert proc.returncode == 0, proc.stderr
    [path] = [p for p in out.iterdir() if p.suffix == ".gpx"]
    with open(path) as f:
        points = [p for s in gpxpy.parse(f).tracks[0].segments for p in s.points]
    assert [round(p.latitude, 7) for p in points] == [-35.0 + 1e-4 * i for i in range(10)]
    assert {p.elevation for p in points} == {510.0}
