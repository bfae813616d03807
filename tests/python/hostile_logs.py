"""Logs that each hold one kind of value no file format can hold as it is,
within an otherwise good flight: what every writer must get through."""
import math
import struct

from logwriters import DataFlashWriter, mavlink_message

US = 1_000_000
HOME = (47.3977, 8.5456)


def _df_flight(bad=None, week=2200):
    """A DataFlash flight of 60 s: ATT at 10 Hz, GPS at 5 Hz (week 2200),
    MSG; ``bad(w)`` adds the hostile packets."""
    w = DataFlashWriter()
    w.fmt(0x81, "ATT", "Qfff", "TimeUS,Roll,Pitch,Yaw")
    w.fmt(0x82, "GPS", "QBIHBBLLf", "TimeUS,Status,GMS,GWk,NSats,HDop,Lat,Lng,Alt")
    w.fmt(0x83, "MSG", "QZ", "TimeUS,Message")
    w.packet(0x83, US // 10, "ArduCopter V4.3.6 (0123abcd)")
    for i in range(600):
        t = US + i * US // 10
        w.packet(0x81, t, math.sin(i / 10), math.cos(i / 10), (i * 3) % 360)
        if i % 2 == 0:
            w.packet(0x82, t, 3, 390_000_000 + i * 100, week, 12, 80,
                     int((HOME[0] + i * 1e-6) * 1e7), int(HOME[1] * 1e7), 500.0)
        if i == 300 and bad is not None:
            bad(w, t)
    return w.data()


def _tlog(stamp_of=lambda i, t: t, attitude=lambda i: (0.1, 0.2, 0.3), extra=()):
    out = []
    base = 1_640_000_000 * US  # 2021-12-20
    for i in range(300):
        t = base + i * 100_000
        frames = [mavlink_message("HEARTBEAT", seq=i, type=2, autopilot=3, base_mode=81,
                                  custom_mode=5, system_status=4, mavlink_version=3)]
        roll, pitch, yaw = attitude(i)
        frames.append(mavlink_message("ATTITUDE", seq=i, time_boot_ms=i * 100, roll=roll,
                                      pitch=pitch, yaw=yaw))
        frames.append(mavlink_message("GPS_RAW_INT", seq=i, time_usec=i * 100_000, fix_type=3,
                                      lat=int((HOME[0] + i * 1e-6) * 1e7),
                                      lon=int(HOME[1] * 1e7), alt=500_000, satellites_visible=12))
        for frame in frames:
            out.append(struct.pack(">Q", stamp_of(i, t)) + frame)
    for stamp, frame in extra:
        out.append(struct.pack(">Q", stamp) + frame)
    return b"".join(out)


def _gps(**change):
    def bad(w, t):
        values = dict(TimeUS=t, Status=3, GMS=390_000_000, GWk=2200, NSats=12, HDop=80,
                      Lat=int(HOME[0] * 1e7), Lng=int(HOME[1] * 1e7), Alt=500.0)
        values.update(change)
        w.packet(0x82, *values.values())
    return bad


def _doubled_label(w, t):
    w.fmt(0x84, "DUP", "Qff", "TimeUS,V,V")
    w.packet(0x84, t, 1.5, 2.5)


def _no_labels(w, t):
    w.fmt(0x85, "NOLB", "Qff", "")
    w.packet(0x85, t, 1.5, 2.5)


def _infinite_angles(w, t):
    for k in range(5):
        w.packet(0x81, t + k, math.inf, -math.inf, math.nan)


HOSTILE = {
    # name: (file name, bytes)
    "timeus-max": ("timeus.bin", _df_flight(_gps(TimeUS=2**64 - 1))),
    "gps-week-65535": ("week.bin", _df_flight(_gps(GWk=65535))),
    "gps-week-65535-always": ("weeks.bin", _df_flight(week=65535)),
    "position-91-181": ("far.bin", _df_flight(_gps(Lat=91 * 10**7, Lng=181 * 10**7))),
    "position-jump": ("jump.bin", _df_flight(_gps(Lat=int(-33.9 * 1e7), Lng=int(151.2 * 1e7)))),
    "infinite-angles": ("angles.bin", _df_flight(_infinite_angles)),
    "doubled-label": ("doubled.bin", _df_flight(_doubled_label)),
    "no-labels": ("nolabels.bin", _df_flight(_no_labels)),
    "tlog-year-3000": ("year3000.tlog", _tlog(
        lambda i, t: 32_503_680_000 * US if i == 150 else t)),
    "tlog-infinite-attitude": ("attitude.tlog", _tlog(
        attitude=lambda i: (math.inf,) * 3 if 100 <= i < 105 else (0.1, 0.2, 0.3))),
    "tlog-all-stamps-max": ("stamps.tlog", _tlog(lambda i, t: 2**64 - 1)),
}
