"""Every real log decoded by us and by pymavlink gives the same packets.

For DataFlash logs pymavlink's raw unpacked values (before any scaling) are
the reference; for MAVLink streams, the frames its parser finds in the same
bytes, with dialect modules generated from the vendored definitions, for the
common and the ardupilotmega message sets.
"""
import math
import struct

import pytest

import Quillmere
from conftest import real_log_params
from logwriters import load_dialect

pytest.importorskip("pymavlink")
from pymavlink import DFReader  # noqa: E402


def text_value(raw):
    """The text rule for a fixed-width, NUL-padded byte field."""
    raw = bytes(raw)
    if not raw:
        return []
    cut = raw.split(b"\0", 1)[0]
    try:
        return cut.decode("utf-8")
    except UnicodeDecodeError:
        return chr(raw[0])


def same(a, b):
    """Equality that counts two NaNs of a field as the same value."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b and type(a) is type(b)


def assert_same_fields(ours, expected, where):
    assert list(ours) == list(expected), where
    for key, value in expected.items():
        assert same(ours[key], value), (where, key, ours[key], value)


# ---------------------------------------------------------------- DataFlash

def pymavlink_dataflash(path):
    """(name, type, fields) for each data packet, from pymavlink's raw values."""
    log = DFReader.DFReader_binary(str(path))
    while True:
        m = log.recv_msg()
        if m is None:
            break
        fmt = m.fmt
        if fmt.name == "FMT":
            continue  # format packets are learnt, not delivered
        fields = {}
        for i, (char, value) in enumerate(zip(fmt.format, m._elements)):
            name = fmt.columns[i] if i < len(fmt.columns) else "no name"
            if char in "nNZ":
                value = text_value(value)
            elif char == "a":
                value = list(value)
            elif char == "M":
                value &= 0xFF  # pymavlink reads mode bytes signed
            fields[name] = value
        yield fmt.name, fmt.type, fields


@pytest.mark.parametrize("path", real_log_params(".bin"))
def test_dataflash_logs_match_pymavlink(path):
    ours = Quillmere.data_flash_reader(str(path))()
    count = 0
    for count, (name, ptype, fields) in enumerate(pymavlink_dataflash(path), 1):
        p = next(ours, None)
        where = f"{path.name} packet {count} ({name})"
        assert p is not None, f"{where}: we ran out of packets"
        assert (p.name, p.packet_type, p.protocol) == (name, ptype, "data_flash"), where
        assert_same_fields(p, fields, where)
    assert next(ours, None) is None, f"{path.name}: packets beyond pymavlink's {count}"


# ---------------------------------------------------------------- MAVLink

def pymavlink_frames(path, dialect):
    """Every frame of a known message that pymavlink's log reader finds."""
    from pymavlink import mavutil
    log = mavutil.mavlogfile(str(path), robust_parsing=True,
                             notimestamps=path.suffix == ".mavlink")
    # Fix the parser to the dialect, MAVLink 1 and 2 alike: the log reader
    # would otherwise switch to its own MAVLink 1 module on a first 0xFE.
    log.mav = load_dialect(dialect).MAVLink(log, srcSystem=log.source_system,
                                            srcComponent=log.source_component)
    log.mav.robust_parsing = True
    log.first_byte = False
    out = []
    try:
        while True:
            m = log.recv_msg()
            if m is None:
                return out
            if m.get_type() == "BAD_DATA" or m.get_type().startswith("UNKNOWN"):
                continue
            out.append(m)
    finally:
        log.close()


def expected_fields(msg):
    """Field values straight from the payload, in wire order."""
    cls = type(msg)
    frame = bytes(msg.get_msgbuf())
    start = 10 if frame[0] == 0xFD else 6
    payload = frame[start:start + frame[1]][:cls.unpacker.size].ljust(cls.unpacker.size, b"\0")
    raw = list(cls.unpacker.unpack(payload))
    fields = {}
    for name, length in zip(cls.ordered_fieldnames, cls.array_lengths):
        typ = cls.fieldtypes[cls.fieldnames.index(name)]
        if typ == "char":
            fields[name] = text_value(raw.pop(0))
        elif length > 1:
            fields[name] = [raw.pop(0) for _ in range(length)]
        else:
            fields[name] = raw.pop(0)
    return fields


@pytest.mark.parametrize("dialect", ["common", "ardupilotmega"])
@pytest.mark.parametrize("path", real_log_params(".tlog", ".mavlink"))
def test_mavlink_logs_match_pymavlink(path, dialect):
    theirs = pymavlink_frames(path, dialect)
    ours = list(Quillmere.mavlink_reader(str(path), dialect=dialect)())
    assert theirs, f"{path.name}: pymavlink found no frame"
    assert [p.packet_type for p in ours] == [m.get_msgId() for m in theirs]
    for i, (p, m) in enumerate(zip(ours, theirs)):
        where = f"{path.name} frame {i} ({m.get_type()})"
        assert (p.name, p.protocol) == (m.get_type().lower(), "mavlink"), where
        assert_same_fields(p, expected_fields(m), where)


def test_text_rule_helper():
    # The reference rule used above, checked on its own.
    assert [text_value(b"ab\0c"), text_value(b"\xffa"), text_value(b"\0"), text_value(b"xy")] \
        == ["ab", "\xff", "", "xy"]
    assert same(float("nan"), float("nan")) and not same(1, 1.0)
    assert struct.calcsize("<f") == 4
