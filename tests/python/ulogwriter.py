"""A small writer of PX4 ULog logs, for fixtures that say what they contain.

Messages are written in the order they are asked for, so a test can put a
definition after its use, cut a log inside a message, or write bytes that are
no message at all. Topics are given as format text (``"name:type field;..."``);
data as the packed bytes of that format, built with ``pack``.
"""
import struct

MAGIC = b"ULog\x01\x12\x35"

# Basic ULog types -> struct codes.
ULOG_TYPES = {
    "int8_t": "b", "uint8_t": "B", "int16_t": "h", "uint16_t": "H", "int32_t": "i",
    "uint32_t": "I", "int64_t": "q", "uint64_t": "Q", "float": "f", "double": "d",
    "bool": "?", "char": "c",
}

# Log levels as written: ASCII digits, as in the Linux kernel.
EMERGENCY, ALERT, CRITICAL, ERROR, WARNING, NOTICE, INFO, DEBUG = (ord(c) for c in "01234567")


class ULogWriter:
    def __init__(self, start_us=0, version=1):
        self.out = bytearray(MAGIC + bytes([version]) + struct.pack("<Q", start_us))
        self.formats = {}  # name -> [(type, count, name)]

    def message(self, kind, body):
        self.out += struct.pack("<HB", len(body), ord(kind)) + body
        return self

    def flags(self, compat=0, incompat=0, appended=(0, 0, 0)):
        body = bytes([compat]) + bytes(7) + bytes([incompat]) + bytes(7)
        return self.message("B", body + struct.pack("<3Q", *appended))

    def format(self, text):
        """A format message; its fields are kept to pack data of it."""
        name, _, fields = text.partition(":")
        parsed = []
        for field in filter(None, fields.split(";")):
            ftype, fname = field.split(" ")
            count = 0
            if ftype.endswith("]"):
                ftype, _, n = ftype[:-1].partition("[")
                count = int(n)
            parsed.append((ftype, count, fname))
        self.formats[name] = parsed
        return self.message("F", text.encode())

    def struct_code(self, name):
        """The struct code of a format (nested formats inlined, padding included)."""
        code = ""
        for ftype, count, _ in self.formats[name]:
            inner = ULOG_TYPES[ftype] if ftype in ULOG_TYPES else self.struct_code(ftype)
            code += inner * max(count, 1)
        return code

    def pack(self, name, *values, drop_tail=0):
        """A data body of format `name` from its flattened values in order
        (padding fields included), less `drop_tail` trailing bytes."""
        body = struct.pack("<" + self.struct_code(name), *values)
        return body[:len(body) - drop_tail] if drop_tail else body

    def info(self, key_type, key, value):
        key_text = f"{key_type} {key}".encode()
        return self.message("I", bytes([len(key_text)]) + key_text + value)

    def parameter(self, key_type, key, value):
        key_text = f"{key_type} {key}".encode()
        code = {"int32_t": "<i", "float": "<f"}[key_type]
        return self.message("P", bytes([len(key_text)]) + key_text + struct.pack(code, value))

    def subscribe(self, msg_id, name, multi_id=0):
        return self.message("A", struct.pack("<BH", multi_id, msg_id) + name.encode())

    def data(self, msg_id, body):
        return self.message("D", struct.pack("<H", msg_id) + body)

    def logged(self, level, timestamp, text):
        return self.message("L", struct.pack("<BQ", level, timestamp) + text.encode())

    def tagged(self, level, tag, timestamp, text):
        return self.message("C", struct.pack("<BHQ", level, tag, timestamp) + text.encode())

    def dropout(self, ms):
        return self.message("O", struct.pack("<H", ms))

    def sync(self):
        return self.message("S", bytes([0x2F, 0x73, 0x13, 0x20, 0x25, 0x0C, 0xBB, 0x12]))

    def raw(self, data):
        self.out += data
        return self

    def bytes(self):
        return bytes(self.out)


def two_instance_log():
    """A log of two topics, one of them (`sensor`) in two instances, with a
    nested array type defined after the topic that uses it, trailing padding
    left out of the data, logged and tagged strings between the data.

    Returns the log and the rows each (topic, multi_id) must read, as dicts.
    """
    w = ULogWriter(start_us=1000)
    w.flags()
    w.info("char[6]", "sys_name", b"PX4sim")
    w.format("sensor:uint64_t timestamp;float value;int16_t[2] raw;uint8_t[3] _padding0")
    w.format("esc_report:int32_t rpm;uint8_t temp")
    w.format("esc:uint64_t timestamp;esc_report[2] esc;uint8_t count")
    w.parameter("int32_t", "SYS_ID", 7)
    w.subscribe(0, "sensor", 0)
    w.subscribe(1, "sensor", 1)
    w.subscribe(2, "esc", 0)
    rows = {("sensor", 0): [], ("sensor", 1): [], ("esc", 0): []}
    strings = []
    for i in range(5):
        t = 10_000 * (i + 1)
        for instance in (0, 1):
            values = (t + instance, 0.5 * i + instance, -i, i * 100 + instance)
            w.data(instance, w.pack("sensor", *values, 0, 0, 0, drop_tail=3))
            rows[("sensor", instance)].append(
                {"timestamp": values[0], "value": values[1], "raw[0]": values[2], "raw[1]": values[3]})
        esc = (t + 5, 1000 + i, 40 + i, 2000 + i, 50 + i, 2)
        w.data(2, w.pack("esc", *esc))
        rows[("esc", 0)].append({"timestamp": esc[0], "esc[0].rpm": esc[1], "esc[0].temp": esc[2],
                                 "esc[1].rpm": esc[3], "esc[1].temp": esc[4], "count": esc[5]})
        if i == 2:
            w.logged(WARNING, t + 7, "battery low")
            strings.append({"timestamp": t + 7, "level": WARNING, "tag": 0, "message": "battery low"})
            w.tagged(ERROR, 42, t + 8, "motor 2 stalled")
            strings.append({"timestamp": t + 8, "level": ERROR, "tag": 42, "message": "motor 2 stalled"})
    return w.bytes(), rows, strings
