"""How each element type of a record becomes a Python value.

DataFlash format characters reach the integer, float, double, text and array
element types; MAVLink frames add the message-side shapes (arrays of every
width, texts, truncated MAVLink 2 payloads).
"""
import math

import pytest

import Quillmere
from conftest import DataFlashWriter, mavlink_message


def decode_df(data):
    return list(Quillmere.data_flash_reader(lambda: [data])())


def one_value(fmt, value):
    w = DataFlashWriter().fmt(0x81, "VAL", fmt, "v").packet(0x81, value)
    (p,) = decode_df(w.data())
    return p["v"]


DF_VALUE_CASES = [
    ("B", 7, 7), ("B", 255, 255), ("M", 200, 200),
    ("b", -1, -1), ("b", -128, -128), ("b", 127, 127),
    ("H", 65535, 65535), ("C", 65535, 65535), ("h", -32768, -32768), ("c", -1, -1),
    ("I", 2**32 - 1, 2**32 - 1), ("E", 2**32 - 1, 2**32 - 1),
    ("i", -2**31, -2**31), ("e", -5, -5), ("L", 2**31 - 1, 2**31 - 1),
    ("Q", 2**64 - 1, 2**64 - 1), ("q", -2**63, -2**63),
    ("f", 0.1, 0.10000000149011612), ("f", -math.inf, -math.inf), ("d", 0.1, 0.1),
    ("n", b"ABC\0", "ABC"), ("n", b"ABCD", "ABCD"), ("n", b"\0BCD", ""),
    ("N", b"ABC" + b"\0" * 13, "ABC"), ("N", b"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"),
    ("Z", b"x" * 64, "x" * 64), ("Z", b"", ""),
    ("n", b"\xc3\xa9\0\0", "\u00e9"),
    # not UTF-8: the first byte alone, read unsigned
    ("n", b"A\xffB\0", "A"), ("n", b"\xffAB\0", "\xff"), ("N", b"\xe9t\xe9", "\xe9"),
    ("a", list(range(-16, 16)), list(range(-16, 16))),
    ("a", [-32768] * 31 + [32767], [-32768] * 31 + [32767]),
]


@pytest.mark.parametrize("fmt,written,expected", DF_VALUE_CASES,
                         ids=[f"{c[0]}-{i}" for i, c in enumerate(DF_VALUE_CASES)])
def test_dataflash_element_values(fmt, written, expected):
    value = one_value(fmt, written)
    assert value == expected
    assert type(value) is type(expected)


def test_nan_survives():
    assert math.isnan(one_value("f", math.nan)) and math.isnan(one_value("d", math.nan))


def test_float_widened_exactly():
    assert one_value("f", 16777217.0) == 16777216.0


LAYOUT_CASES = [
    ("unknown-char-left-out", "BXB", "a,x,b", (1, 2), {"a": 1, "b": 2}),
    ("duplicate-name-keeps-first-place", "BBB", "v,w,v", (1, 2, 3), {"v": 3, "w": 2}),
    ("labels-run-out", "BBB", "a", (1, 2, 3), {"a": 1, "no name": 3}),
    ("empty-labels", "BB", "", (1, 2), {"": 1, "no name": 2}),
]


@pytest.mark.parametrize("fmt,labels,values,expected",
                         [c[1:] for c in LAYOUT_CASES], ids=[c[0] for c in LAYOUT_CASES])
def test_dataflash_layouts(fmt, labels, values, expected):
    w = DataFlashWriter().fmt(0x81, "LAY", fmt, labels).packet(0x81, *values)
    (p,) = decode_df(w.data())
    assert dict(p) == expected
    assert list(p) == list(expected)
    assert (p.name, p.packet_type) == ("LAY", 0x81)


def test_dataflash_packet_without_members():
    # The shortest packet that completes: header, type and one body byte.
    w = DataFlashWriter().fmt(0x81, "NIL", "", "", length=4).raw(b"\xa3\x95\x81\x00")
    (p,) = decode_df(w.data())
    assert (p.name, p.packet_type, dict(p)) == ("NIL", 0x81, {})


def test_type_number_of_dataflash_packet():
    w = DataFlashWriter().fmt(0xFF, "LAST", "B", "v").packet(0xFF, 1)
    assert decode_df(w.data())[0].packet_type == 255


@pytest.mark.parametrize("name,labels,expect_name,expect_keys", [
    (b"\xffAB", "a,b", "\\xffAB", ["a", "b"]),
    (b"OK", "a\xfe,b", "OK", ["a\\xfe", "b"]),
    (b"\xc3\xa9", "a,b", "\u00e9", ["a", "b"]),
], ids=["bad-name-byte", "bad-label-byte", "valid-utf8-unchanged"])
def test_names_not_utf8_are_escaped_and_decoding_goes_on(name, labels, expect_name,
                                                         expect_keys):
    w = DataFlashWriter().fmt(0x81, name, "BB", labels.encode("latin-1"))
    w.fmt(0x82, "GOOD", "B", "g")
    for i in range(5):
        w.packet(0x81, i, i + 1).packet(0x82, i)
    packets = decode_df(w.data())
    assert len(packets) == 10
    bad = [p for p in packets if p.packet_type == 0x81]
    assert [p.name for p in bad] == [expect_name] * 5
    assert [list(p) for p in bad] == [expect_keys] * 5
    assert [p["g"] for p in packets if p.packet_type == 0x82] == list(range(5))


# ---------------------------------------------------------------- MAVLink

def decode_mav(data):
    return list(Quillmere.mavlink_reader(lambda: [data])())


MAV_CASES = [
    ("heartbeat-v1", dict(name="HEARTBEAT", v2=False, custom_mode=2**32 - 1, type=2,
                          autopilot=3, base_mode=0x51, system_status=4, mavlink_version=3),
     "heartbeat", 0,
     {"custom_mode": 2**32 - 1, "type": 2, "autopilot": 3, "base_mode": 0x51,
      "system_status": 4, "mavlink_version": 3}),
    ("int8-and-uint16", dict(name="SYS_STATUS", battery_remaining=-1, voltage_battery=65535,
                             current_battery=-2),
     "sys_status", 1, {"battery_remaining": -1, "voltage_battery": 65535,
                       "current_battery": -2, "load": 0}),
    ("text-50", dict(name="STATUSTEXT", severity=2, text="x" * 50),
     "statustext", 253, {"severity": 2, "text": "x" * 50, "id": 0, "chunk_seq": 0}),
    ("text-not-utf8", dict(name="STATUSTEXT", text=b"\xfftext"),
     "statustext", 253, {"text": "\xff"}),
    ("text-signed-frame", dict(name="STATUSTEXT", signed=True, text="signed"),
     "statustext", 253, {"text": "signed"}),
    ("float-array", dict(name="DEBUG_FLOAT_ARRAY", time_usec=2**64 - 1, name_="dbg",
                         data=[0.5] * 58),
     "debug_float_array", 350, {"time_usec": 2**64 - 1, "name": "dbg", "data": [0.5] * 58}),
    ("int16-array", dict(name="TERRAIN_DATA", lat=-1, lon=2, grid_spacing=3, gridbit=4,
                         data=list(range(-8, 8))),
     "terrain_data", 134, {"lat": -1, "lon": 2, "grid_spacing": 3, "gridbit": 4,
                           "data": list(range(-8, 8))}),
    ("uint8-array", dict(name="LOG_DATA", id=1, ofs=2, count=3, data=[255] * 90),
     "log_data", 120, {"id": 1, "ofs": 2, "count": 3, "data": [255] * 90}),
    ("uint16-array", dict(name="OBSTACLE_DISTANCE", time_usec=5, distances=[65535] * 72,
                          increment=3, min_distance=1, max_distance=2),
     "obstacle_distance", 330, {"time_usec": 5, "distances": [65535] * 72, "increment": 3,
                                "min_distance": 1, "max_distance": 2}),
    ("truncated-v2-zero-filled", dict(name="HEARTBEAT", custom_mode=5),
     "heartbeat", 0, {"custom_mode": 5, "type": 0, "mavlink_version": 0}),
    ("untruncated-v2", dict(name="GPS_RAW_INT", truncate=False, lat=-123456789,
                            time_usec=1, yaw=36000),
     "gps_raw_int", 24, {"lat": -123456789, "time_usec": 1, "yaw": 36000}),
    ("id-above-255", dict(name="WIFI_CONFIG_AP", ssid="net", password="pw"),
     "wifi_config_ap", 299, {"ssid": "net", "password": "pw"}),
]


@pytest.mark.parametrize("frame,name,msgid,fields", [c[1:] for c in MAV_CASES],
                         ids=[c[0] for c in MAV_CASES])
def test_mavlink_values(frame, name, msgid, fields):
    args = {k.rstrip("_"): v for k, v in frame.items() if k != "name"}
    data = mavlink_message(frame["name"], **args)
    (p,) = decode_mav(b"\x00" * 3 + data + b"\x55")
    assert (p.name, p.packet_type, p.protocol) == (name, msgid, "mavlink")
    for key, value in fields.items():
        assert p[key] == value, key
        assert type(p[key]) is type(value), key


def test_mavlink_bad_crc_dropped():
    good = mavlink_message("HEARTBEAT", custom_mode=1)
    bad = mavlink_message("HEARTBEAT", custom_mode=2, bad_crc=True)
    assert [p["custom_mode"] for p in decode_mav(bad + good + bad)] == [1]
