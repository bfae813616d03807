"""Writes the seed corpus of every fuzz target to fuzz/corpus/<target>/.

    python3 fuzz/make_corpus.py [--data DIR]

Seeds come from two places: small logs made with the test writers
(tests/python/logwriters.py), each aimed at one feature of the decoders, and
short slices of the real logs in ../shared/data (a few format packets with
their first data packets; the first kilobyte of a MAVLink stream). Slices are
left out when that folder is absent. Every seed carries the control bytes its
target reads first (see fuzz/fuzz_harness.h and fuzz/fuzz_python_readers.py).
The output is the same on every run; the folders are replaced whole.

Needs pymavlink (requirements-build.txt) for the MAVLink message layouts.
"""
import argparse
import hashlib
import math
import shutil
import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))

from logwriters import (DataFlashWriter, df_format_packet, mavlink_frame,  # noqa: E402
                        mavlink_message, small_df_log)

SLICE = 1024          # bytes of a real MAVLink stream per seed
DF_TYPES = 3          # data types taken from a real DataFlash log
DF_PACKETS = 4        # packets of each of those types


# ---------------------------------------------------------------- DataFlash

def df_every_format_character():
    """The writers' small log, which uses every format character: its format
    packets and the first packets of each type."""
    return df_slice(small_df_log())


def df_awkward_layouts():
    """Layouts the decoder must cut, skip or replace: a body wider than a
    packet can hold, unknown format characters, declared lengths that
    disagree with the format, fewer labels than members, a redefinition."""
    w = DataFlashWriter()
    w.raw(df_format_packet(0x90, "WIDE", "ZZZZQ", "a,b,c,d,e", length=255))  # 264 bytes described
    w.raw(b"\xa3\x95\x90" + bytes(range(252)))
    w.raw(df_format_packet(0x91, "ODD", "BxyzH", "first,,third"))     # unknown characters
    w.raw(b"\xa3\x95\x91" + bytes([7, 1, 2]))
    w.raw(df_format_packet(0x92, "SHRT", "QQ", "a,b", length=7))       # shorter than its format
    w.raw(b"\xa3\x95\x92" + bytes([1, 2, 3, 4]))
    w.raw(df_format_packet(0x93, "LONG", "B", "only", length=40))      # longer than its format
    w.raw(b"\xa3\x95\x93" + bytes(range(37)))
    w.fmt(0x94, "RDEF", "If", "a,b")
    w.packet(0x94, 5, 0.5)
    w.fmt(0x94, "RDEF", "hhZ", "x,y,text")                             # same type, new layout
    w.packet(0x94, -1, 2, "redefined")
    w.raw(df_format_packet(0x95, "ZERO", "", "", length=3))            # no members
    w.raw(b"\xa3\x95\x95")
    return w.data()


def df_awkward_values():
    """Values and names whose text needs care: quotes, backslashes, control
    and non-UTF-8 bytes, text without a NUL, NaN and infinities."""
    w = DataFlashWriter()
    w.fmt(0x81, b'Q"\\\x01', "fdNn", b'nan,"q",back\\slash,\xff\xfe')
    w.packet(0x81, math.nan, math.inf, "x" * 16, b"\xc3\xa9\x00\x01")
    w.packet(0x81, -math.inf, -1e300, b'"\\\n\t\x7f\xe2\x82', b"\xf0\x9f\x98\x80")
    w.fmt(0x82, "SAME", "BBBB", "a,a,a")                               # repeated and missing labels
    w.packet(0x82, 0, 255, 128, 1)
    w.fmt(0x83, "EXTR", "qQbB", "min,max,neg,pos")
    w.packet(0x83, -(2 ** 63), 2 ** 64 - 1, -128, 255)
    return w.data()


def df_noise():
    """Header bytes among garbage, a packet of an undescribed type, a cut packet."""
    w = DataFlashWriter()
    w.raw(b"\x00\xa3\xa3\x95\xff\x95\xa3")
    w.fmt(0x81, "ATT", "Qff", "TimeUS,Roll,Pitch")
    w.raw(b"\xa3\x95\x85" + bytes(20))
    w.packet(0x81, 1000, 0.25, -0.5)
    w.raw(b"\xa3\x95\x81\x01\x02")
    w.packet(0x81, 2000, 0.5, -1.0)
    return w.data()


def df_packets(data):
    """(type, bytes) of each packet of a DataFlash log, resynchronising on
    the header after bytes it cannot place."""
    lengths = {0x80: 89}
    out = []
    i = 0
    while i + 3 <= len(data):
        if data[i] != 0xA3 or data[i + 1] != 0x95 or data[i + 2] not in lengths:
            i += 1
            continue
        t = data[i + 2]
        n = lengths[t]
        if i + n > len(data):
            break
        packet = data[i:i + n]
        if t == 0x80:
            lengths[packet[3]] = packet[4]
        out.append((t, packet))
        i += n
    return out


def df_slice(data):
    """The format packets of the first few data types of a real log, each
    followed by the first packets of its type, in log order."""
    packets = df_packets(data)
    formats = {p[3]: p for t, p in packets if t == 0x80}
    chosen, out, taken = [], [], {}
    for t, p in packets:
        if t == 0x80:
            continue
        if t not in chosen:
            if len(chosen) == DF_TYPES or t not in formats:
                continue
            chosen.append(t)
            out.append(formats[t])
        if taken.get(t, 0) < DF_PACKETS:
            taken[t] = taken.get(t, 0) + 1
            out.append(p)
    return b"".join(out)


# ---------------------------------------------------------------- MAVLink

def mav_features():
    """MAVLink 1 and 2 heartbeats, a signed frame, a payload cut to its last
    non-zero byte, a bad checksum, a frame of a message outside the common
    set, a frame with unknown incompatibility flags, and false start bytes."""
    from pymavlink.dialects.v20 import ardupilotmega
    ahrs2 = ardupilotmega.MAVLink_ahrs2_message
    hb = dict(type=2, autopilot=3, base_mode=81, custom_mode=7, system_status=4,
              mavlink_version=3)
    parts = [
        mavlink_message("HEARTBEAT", v2=True, seq=1, **hb),
        mavlink_message("HEARTBEAT", v2=False, seq=2, **hb),
        b"\xfd\xfe\x03",                                                   # false starts
        mavlink_message("STATUSTEXT", seq=3, signed=True, severity=6, text="signed"),
        mavlink_message("SYS_STATUS", seq=4, voltage_battery=12000),       # cut payload
        mavlink_message("HEARTBEAT", seq=5, bad_crc=True, **hb),
        mavlink_frame(ahrs2.id, bytes(ahrs2.unpacker.size), ahrs2.crc_extra, seq=6),
        b"\xfd\x01\x04\x00\x07\x01\x01\x00\x00\x00\x00\x11\x22",          # flags 0x04
        mavlink_message("PARAM_VALUE", seq=8, param_id="NAN_PARAM", param_value=math.nan,
                        param_type=9, param_count=1, param_index=0),
        mavlink_message("HEARTBEAT", seq=9, **hb),
    ]
    return b"".join(parts)


def mav_telemetry():
    """Frames of a few kinds (numbers, text, arrays), MAVLink 1 and 2, each
    after an 8-byte big-endian timestamp as a .tlog has them."""
    frames = []
    for i in range(3):
        frames.append(mavlink_message("HEARTBEAT", v2=i % 2 == 0, seq=4 * i, type=2, autopilot=3,
                                      base_mode=81, system_status=4, mavlink_version=3))
        frames.append(mavlink_message("ATTITUDE", seq=4 * i + 1, time_boot_ms=1000 * i,
                                      roll=0.01 * i, pitch=-0.02, yaw=1.5))
        frames.append(mavlink_message("GPS_RAW_INT", seq=4 * i + 2, time_usec=10 ** 6 * i, fix_type=3,
                                      lat=-353632610, lon=1491652300, alt=584000, satellites_visible=12))
        frames.append(mavlink_message("STATUSTEXT", seq=4 * i + 3, severity=6, text=f"text {i}"))
    frames.append(mavlink_message("DEBUG_FLOAT_ARRAY", seq=12, time_usec=5, array_id=1, name="dbg",
                                  data=[0.5 * k for k in range(58)]))
    start = 1_700_000_000_000_000
    return b"".join(struct.pack(">Q", start + 100_000 * i) + f for i, f in enumerate(frames))


# ---------------------------------------------------------------- ULog

def ulog_message(kind, body):
    return struct.pack("<HB", len(body), ord(kind)) + body


def ulog_keyed(type_and_name, value):
    key = type_and_name.encode()
    return bytes([len(key)]) + key + value


def ulog_features():
    """A small log with one of each message: flag bits, a nested format
    defined after its use, two instances, padding left out of the data,
    information, parameters, defaults, strings, a dropout, a sync, an unknown
    type, and a stretch of damage."""
    out = b"ULog\x01\x12\x35\x01" + struct.pack("<Q", 500)
    out += ulog_message("B", bytes([1] + [0] * 7 + [0] * 8) + b"\0" * 24)
    out += ulog_message("I", ulog_keyed("char[3] sys_name", b"PX4"))
    out += ulog_message("M", b"\0" + ulog_keyed("char[2] perf", b"ab"))
    out += ulog_message("M", b"\1" + ulog_keyed("char[2] perf", b"cd"))
    out += ulog_message("F", b"outer:uint64_t timestamp;float[2] q;inner[2] esc;uint8_t[3] _padding0")
    out += ulog_message("F", b"inner:int16_t rpm;uint8_t _padding0;bool ok")
    out += ulog_message("P", ulog_keyed("float MC_ROLL_P", struct.pack("<f", 6.5)))
    out += ulog_message("Q", b"\3" + ulog_keyed("int32_t SYS_AUTOSTART", struct.pack("<i", 4001)))
    out += ulog_message("A", b"\0" + struct.pack("<H", 1) + b"outer")
    out += ulog_message("A", b"\1" + struct.pack("<H", 2) + b"outer")
    for i in range(4):
        body = struct.pack("<Qff", 1000 + i, i, -i) + struct.pack("<hBBhBB", i, 0, 1, -i, 0, 0)
        out += ulog_message("D", struct.pack("<H", 1 + i % 2) + body)
    out += ulog_message("L", b"6" + struct.pack("<Q", 1001) + b"armed")
    out += ulog_message("C", b"4" + struct.pack("<HQ", 7, 1002) + b"tagged")
    out += ulog_message("O", struct.pack("<H", 40))
    out += ulog_message("X", b"newer")
    out += b"\0\0\0\xff\xffD\1\0"
    out += ulog_message("S", bytes([0x2F, 0x73, 0x13, 0x20, 0x25, 0x0C, 0xBB, 0x12]))
    out += ulog_message("P", ulog_keyed("float MC_ROLL_P", struct.pack("<f", 7.0)))
    out += ulog_message("D", struct.pack("<HQff", 1, 2000, 1, 2) + b"\0" * 8)[:9]
    return out


def ulog_streams():
    # No slices of real .ulg files: not every one may be copied (see the data
    # folder's SOURCES.md); CTest mutates a shared one in place instead.
    return {"ulog_features": ulog_features()}


# ---------------------------------------------------------------- seeds

def real_logs(data_dir):
    if data_dir is None or not data_dir.is_dir():
        return []
    return sorted(p for p in data_dir.iterdir() if p.suffix.lower() in (".bin", ".tlog", ".mavlink"))


def streams(data_dir):
    """(kind, name, stream) of every seed stream; kind 0 DataFlash, 1 MAVLink."""
    out = [
        (0, "df_every_format_character", df_every_format_character()),
        (0, "df_awkward_layouts", df_awkward_layouts()),
        (0, "df_awkward_values", df_awkward_values()),
        (0, "df_noise", df_noise()),
        (1, "mav_features", mav_features()),
        (1, "mav_telemetry", mav_telemetry()),
    ]
    for path in real_logs(data_dir):
        data = path.read_bytes()
        if path.suffix.lower() == ".bin":
            # A log of format packets alone gives no slice: its start instead.
            out.append((0, "slice_" + path.stem, df_slice(data) or data[:SLICE]))
        else:
            out.append((1, "slice_" + path.stem, data[:SLICE]))
    return out


def plan_byte(name):
    """A fixed plan byte per seed, so seeds start with varied feeding."""
    return hashlib.sha256(name.encode()).digest()[0]


def ops_bytes(name, n=96):
    """Fixed operation bytes for the Python target."""
    return hashlib.sha256(("ops " + name).encode()).digest() * (n // 32)


def seeds(data_dir):
    """{target: {file name: bytes}}."""
    out = {"dataflash_reader": {}, "mavlink_reader": {}, "mavlink_framer": {}, "record_json": {},
           "table_decoder": {}, "python_readers": {}, "ulog_parser": {}}
    for kind, name, stream in streams(data_dir):
        plan = bytes([plan_byte(name)])
        reader_input = plan + stream if kind == 0 else b"\x00" + plan + stream
        out["dataflash_reader" if kind == 0 else "mavlink_reader"][name] = reader_input
        out["record_json"][name] = bytes([kind]) + reader_input
        if kind == 1:  # options: every catalogued message, the stream as it is
            out["mavlink_framer"][name] = b"\x00" + plan + stream
            # And a .tlog recipe (options bit 2), with the message table of
            # the seed's plan byte.
            out["mavlink_framer"]["recipe_" + name] = bytes([4 | plan[0] & 3]) + plan + ops_bytes(name, 1024)
        # Options: the format found from the bytes, batches of 64 rows.
        out["table_decoder"][name] = bytes([3 | (2 << 3)]) + plan + stream
        out["python_readers"][name] = (bytes([kind]) + struct.pack("<H", len(stream)) + stream
                                       + ops_bytes(name))
    # Whole logs: the ULog target takes its plan from the length.
    out["ulog_parser"].update(ulog_streams())
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--data", type=Path, default=ROOT.parent / "shared" / "data",
                        help="folder of real logs to slice (default: ../shared/data)")
    parser.add_argument("--out", type=Path, default=HERE / "corpus")
    args = parser.parse_args()
    for target, files in seeds(args.data).items():
        folder = args.out / target
        shutil.rmtree(folder, ignore_errors=True)
        folder.mkdir(parents=True)
        for name, data in files.items():
            (folder / name).write_bytes(data)
        print(f"{folder}: {len(files)} seeds, {sum(map(len, files.values()))} bytes")


if __name__ == "__main__":
    main()
