"""Writes the two small sample logs that ship in examples/.

    python3 examples/write_samples.py

sample.bin is a DataFlash log with a parameter table, an IMU-like and a GPS-like
stream and text messages; sample.tlog is a telemetry log: every MAVLink frame
(1 and 2, one of them signed) follows an 8-byte big-endian timestamp, as ground
stations write them. Both are written with the same writers the tests use.
"""
import math
import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

from logwriters import DataFlashWriter, mavlink_message  # noqa: E402


def sample_bin():
    w = DataFlashWriter()
    w.fmt(0x81, "PARM", "QNf", "TimeUS,Name,Value")
    w.fmt(0x82, "IMU", "QIffffff", "TimeUS,Count,GyrX,GyrY,GyrZ,AccX,AccY,AccZ")
    w.fmt(0x83, "GPS", "QBBLLeC", "TimeUS,Status,NSats,Lat,Lng,Alt,Spd")
    w.fmt(0x84, "MSG", "QZ", "TimeUS,Message")
    for i, (name, value) in enumerate([("FRAME_CLASS", 1.0), ("INS_ACCEL_FILTER", 20.0),
                                        ("BATT_CAPACITY", 5200.0)]):
        w.packet(0x81, 1000 + i, name, value)
    w.packet(0x84, 2000, "ArduCopter sample log")
    for i in range(50):
        t = 10_000 + 2_500 * i
        w.packet(0x82, t, i, 0.01 * math.sin(i / 5), 0.02, -0.01, 0.1, -0.05, -9.81)
        if i % 10 == 0:
            w.packet(0x83, t, 3, 12, -353632610 + i, 1491652300 - i, 58400 + i, 120 + i)
    w.packet(0x84, 200_000, "Disarmed")
    return w.data()


def sample_tlog():
    frames = []
    for i in range(10):
        frames.append(mavlink_message("HEARTBEAT", v2=i % 2 == 0, seq=3 * i, type=2, autopilot=3,
                                      base_mode=81, custom_mode=0, system_status=4,
                                      mavlink_version=3))
        frames.append(mavlink_message("ATTITUDE", seq=3 * i + 1, time_boot_ms=1000 * i,
                                      roll=0.01 * i, pitch=-0.02 * i, yaw=1.5,
                                      rollspeed=0.0, pitchspeed=0.0, yawspeed=0.001))
        frames.append(mavlink_message("GPS_RAW_INT", seq=3 * i + 2, time_usec=1_000_000 * i,
                                      fix_type=3, lat=-353632610, lon=1491652300, alt=584000,
                                      eph=121, epv=200, vel=35, cog=9000, satellites_visible=12))
    frames.append(mavlink_message("STATUSTEXT", seq=30, signed=True, severity=6,
                                  text="Sample log complete"))
    start_us = 1_700_000_000_000_000
    return b"".join(struct.pack(">Q", start_us + 100_000 * i) + f for i, f in enumerate(frames))


def main():
    (HERE / "sample.bin").write_bytes(sample_bin())
    (HERE / "sample.tlog").write_bytes(sample_tlog())


if __name__ == "__main__":
    main()
