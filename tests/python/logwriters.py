"""Small writers of DataFlash logs and MAVLink frames.

The tests build every fixture log with these, so each one says what it
contains; examples/write_samples.py uses them for the sample logs that ship
with the repository. MAVLink message layouts come from pymavlink modules
generated from the vendored definitions (tools/pymavlink_dialect.py).
"""
import struct
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from pymavlink_dialect import load_dialect  # noqa: E402


# ---------------------------------------------------------------- DataFlash

HEAD = b"\xa3\x95"
FMT_TYPE = 0x80

# Format character -> (struct code, element count) as the decoder lays it out.
DF_LAYOUT = {
    "B": ("B", 1), "C": ("H", 1), "E": ("I", 1), "H": ("H", 1), "I": ("I", 1),
    "L": ("i", 1), "M": ("B", 1), "N": ("16s", 1), "Q": ("Q", 1), "Z": ("64s", 1),
    "a": ("32h", 32), "b": ("b", 1), "c": ("h", 1), "d": ("d", 1), "e": ("i", 1),
    "f": ("f", 1), "h": ("h", 1), "i": ("i", 1), "n": ("4s", 1), "q": ("q", 1),
}


def df_struct(fmt):
    # A character the decoder does not know takes no bytes.
    return struct.Struct("<" + "".join(DF_LAYOUT.get(c, ("",))[0] for c in fmt))


def df_format_packet(ptype, name, fmt, labels, length=None):
    """One 89-byte format packet. name, fmt and labels are bytes or str."""
    name, fmt, labels = (x.encode() if isinstance(x, str) else x for x in (name, fmt, labels))
    if length is None:
        length = 3 + df_struct(fmt.decode("latin-1")).size
    return (HEAD + bytes([FMT_TYPE, ptype, length]) + name.ljust(4, b"\0")[:4]
            + fmt.ljust(16, b"\0")[:16] + labels.ljust(64, b"\0")[:64])


class DataFlashWriter:
    """Builds a DataFlash log in memory: declare formats, then add packets."""

    def __init__(self):
        self.chunks = []
        self.formats = {}

    def fmt(self, ptype, name, fmt, labels, length=None):
        self.formats[ptype] = fmt.decode("latin-1") if isinstance(fmt, bytes) else fmt
        self.chunks.append(df_format_packet(ptype, name, fmt, labels, length))
        return self

    def packet(self, ptype, *values):
        flat = []
        for v in values:
            if isinstance(v, (list, tuple)):
                flat.extend(v)
            elif isinstance(v, str):
                flat.append(v.encode())
            else:
                flat.append(v)
        self.chunks.append(HEAD + bytes([ptype]) + df_struct(self.formats[ptype]).pack(*flat))
        return self

    def raw(self, data):
        self.chunks.append(bytes(data))
        return self

    def data(self):
        return b"".join(self.chunks)


def small_df_log():
    """A log with every format character, arrays and text, a few packets each."""
    w = DataFlashWriter()
    w.fmt(0x81, "ALL", "BbHhIiQqfdn", "u8,i8,u16,i16,u32,i32,u64,i64,f32,f64,txt")
    w.fmt(0x82, "MORE", "CEcLeMNZa", "C,E,c,L,e,M,N,Z,a")
    for i in range(20):
        w.packet(0x81, i, -i, 1000 + i, -1000 - i, 70000 + i, -70000 - i, 2**40 + i,
                 -(2**40) - i, i / 4, i / 3, "ab")
        w.packet(0x82, i, 2 * i, -i, -5 * i, 7 * i, i % 256, f"name{i}", "z" * (i + 1),
                 list(range(i, i + 32)))
    return w.data()


def redefined_type_log(count, columns=8):
    """A log that redefines one packet type `count` times, each time with
    column names of its own, and writes one packet of each layout."""
    w = DataFlashWriter()
    fmt = "I" * columns
    for k in range(count):
        w.fmt(0x81, "RDEF", fmt, ",".join(f"c{k}_{j}" for j in range(columns)))
        w.packet(0x81, *range(k, k + columns))
    return w.data()


# ---------------------------------------------------------------- MAVLink

def x25_crc(data, crc=0xFFFF):
    for b in data:
        tmp = b ^ (crc & 0xFF)
        tmp = (tmp ^ (tmp << 4)) & 0xFF
        crc = ((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4)) & 0xFFFF
    return crc


def mavlink_frame(msgid, payload, crc_extra, *, v2=True, seq=0, sysid=1, compid=1,
                  signed=False, truncate=True, bad_crc=False):
    """One MAVLink 1 or 2 frame around a ready payload."""
    payload = bytes(payload)
    if v2:
        if truncate:
            payload = payload.rstrip(b"\0") or payload[:1]
        header = bytes([len(payload), 1 if signed else 0, 0, seq & 0xFF, sysid, compid,
                        msgid & 0xFF, (msgid >> 8) & 0xFF, (msgid >> 16) & 0xFF])
        stx = b"\xfd"
    else:
        assert msgid < 256
        header = bytes([len(payload), seq & 0xFF, sysid, compid, msgid])
        stx = b"\xfe"
    crc = x25_crc(header + payload + bytes([crc_extra]))
    if bad_crc:
        crc ^= 0x5A5A
    frame = stx + header + payload + struct.pack("<H", crc)
    if signed:
        # link id, 48-bit timestamp, 48-bit signature: nobody checks it here
        frame += bytes([7]) + (123456).to_bytes(6, "little") + bytes(range(6))
    return frame


def mavlink_message_class(name):
    """pymavlink's class of a message, as the vendored definitions give it."""
    return getattr(load_dialect("all"), f"MAVLink_{name.lower()}_message")


def mavlink_payload(msg, /, **fields):
    """Payload of a common message in wire order; missing fields are zero."""
    cls = mavlink_message_class(msg)
    values = []
    for field, length in zip(cls.ordered_fieldnames, cls.array_lengths):
        typ = cls.fieldtypes[cls.fieldnames.index(field)]
        v = fields.pop(field, None)
        if typ == "char":
            v = v or b""
            values.append(v.encode() if isinstance(v, str) else v)
        elif length:
            v = list(v) if v is not None else []
            values.extend(v + [0] * (length - len(v)))
        else:
            values.append(v or 0)
    assert not fields, f"unknown fields {fields}"
    return cls.unpacker.pack(*values)


def mavlink_message(msg, /, *, v2=True, seq=0, sysid=1, compid=1, signed=False, truncate=True,
                    bad_crc=False, **fields):
    cls = mavlink_message_class(msg)
    return mavlink_frame(cls.id, mavlink_payload(msg, **fields), cls.crc_extra, v2=v2,
                         seq=seq, sysid=sysid, compid=compid, signed=signed, truncate=truncate,
                         bad_crc=bad_crc)


def small_mavlink_stream():
    """Heartbeats, texts and arrays in MAVLink 1 and 2, with noise between frames."""
    out = []
    for i in range(20):
        out.append(mavlink_message("HEARTBEAT", v2=i % 2 == 0, seq=i, custom_mode=i,
                                   type=2, autopilot=3, base_mode=81, system_status=4,
                                   mavlink_version=3))
        out.append(b"\x00\x01noise")
        out.append(mavlink_message("STATUSTEXT", seq=i, severity=6, text=f"message {i}",
                                   id=i, chunk_seq=0))
        out.append(mavlink_message("DEBUG_FLOAT_ARRAY", seq=i, time_usec=i, array_id=i,
                                   name="dbg", data=[i + 0.5] * 58))
    return b"".join(out)


# ---------------------------------------------------------------- .tlog

def stamped_tlog(stamped_frames):
    """A .tlog: each frame behind its big-endian microsecond stamp."""
    return b"".join(struct.pack(">Q", stamp) + frame for stamp, frame in stamped_frames)


class ClockedTlog:
    """A .tlog of senders with boot clocks of their own, as a ground station
    whose clock is `ground_ahead` seconds off GPS time records them: a frame
    sent at UTC u reaches the ground `latency(k)` seconds later and is
    stamped u + ground_ahead + that. `truth` keeps, per frame in log order,
    (message name, (sysid, compid), boot seconds when sent, boot segment)."""

    def __init__(self, ground_ahead=0.0, latency=lambda k: 0.005 + 0.045 * ((k * 7919) % 97) / 96):
        self.ground_ahead = ground_ahead
        self.latency = latency
        self.sent = []  # (stamp us, frame, truth)

    def send(self, utc, name, sysid=1, compid=1, boot=None, segment=0, **fields):
        """A message sent at UTC `utc` (s) by a sender at `boot` s since boot;
        `boot` also fills time_boot_ms (or time_usec) where given as a field
        name in `fields` as True."""
        for field, value in list(fields.items()):
            if value is True:
                fields[field] = round(boot * (1000 if field == "time_boot_ms" else 1_000_000))
        k = len(self.sent)
        stamp = round((utc + self.ground_ahead + self.latency(k)) * 1e6)
        frame = mavlink_message(name.upper(), seq=k % 256, sysid=sysid, compid=compid, **fields)
        self.sent.append((stamp, frame, (name.lower(), (sysid, compid), boot, segment)))

    def data(self):
        ordered = sorted(self.sent, key=lambda s: s[0])  # as they reached the ground
        self.truth = [t for _, _, t in ordered]
        return stamped_tlog((s, f) for s, f, _ in ordered)
