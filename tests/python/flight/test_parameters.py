"""quillmere_flight.parameters: a log's last values and defaults against
pymavlink's reading of the same log, parameter files as ground stations write
them, and the differences between two sets."""
import math
import struct

import pytest

import Quillmere
from conftest import DataFlashWriter, mavlink_message, real_logs
from quillmere_flight import parameters as P

mavutil = pytest.importorskip("pymavlink.mavutil")

NAN = float("nan")


def float32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def pymavlink_parameters(path):
    """The last value (and default, where the PARM format has one) of each
    parameter, as pymavlink reads the log."""
    log = mavutil.mavlink_connection(str(path))
    values, defaults, has_default = {}, {}, False
    while True:
        m = log.recv_match(type=["PARM", "PARAM_VALUE"])
        if m is None:
            break
        if m.get_type() == "PARM":
            values[m.Name] = m.Value
            if "Default" in m.get_fieldnames():
                has_default = True
                defaults[m.Name] = m.Default
        else:
            values[m.param_id] = m.param_value
    defaults = {n: d for n, d in defaults.items() if not math.isnan(d)}
    return values, (defaults if has_default else None)


def as_float32(mapping):
    return {n: float32(v) for n, v in mapping.items()}


def log_format(path):
    return "dataflash" if path.suffix.lower() == ".bin" else "tlog"


@pytest.mark.parametrize("path", real_logs(".bin", ".tlog") or [pytest.param(
    None, marks=pytest.mark.skip(reason="no shared logs"))], ids=lambda p: getattr(p, "name", p))
def test_real_logs_give_pymavlinks_final_values_and_no_defaults(path):
    values, defaults = pymavlink_parameters(path)
    fmt = log_format(path)
    from_packets = P.from_packets(Quillmere.packets(str(path)), fmt)
    assert list(from_packets.values) == sorted(values)
    assert as_float32(from_packets.values) == as_float32(values)
    # None of the shared logs is new enough to log PARM.Default.
    assert defaults is None and from_packets.defaults is None
    with pytest.raises(ValueError, match="holds no defaults"):
        P.changed(from_packets)
    kind = P.SOURCES[fmt][0]
    from_tables = P.from_tables(Quillmere.read_tables(str(path)), fmt)
    assert as_float32(from_tables.values) == as_float32(from_packets.values), kind


def log_with_defaults():
    """A newer ArduPilot PARM layout with Default: the last of each name
    counts, NaN is a default the firmware did not know."""
    w = DataFlashWriter().fmt(0x81, "PARM", "QNff", "TimeUS,Name,Value,Default")
    rows = [
        ("ATC_RAT_RLL_P", 0.135, 0.135),  # at its default
        ("ATC_RAT_PIT_P", 0.2, 0.135),    # changed
        ("WPNAV_SPEED", 500.0, 1000.0),   # changed, then set back to its default
        ("SCR_USER1", 3.0, NAN),          # no default known
        ("WPNAV_SPEED", 1000.0, 1000.0),
        ("FRAME_CLASS", 1.0, 0.0),        # changed
    ]
    for t, (name, value, default) in enumerate(rows):
        w.packet(0x81, 1000 * t, name, value, default)
    return w.data()


def test_written_log_with_defaults_matches_pymavlink_and_lists_the_changed(tmp_path):
    path = tmp_path / "defaults.bin"
    path.write_bytes(log_with_defaults())
    values, defaults = pymavlink_parameters(path)
    found = P.from_packets(Quillmere.packets(str(path)), "dataflash")
    assert as_float32(found.values) == as_float32(values)
    assert found.defaults is not None and as_float32(found.defaults) == as_float32(defaults)
    assert "SCR_USER1" not in found.defaults
    expected = sorted((n, float32(v), float32(defaults[n])) for n, v in values.items()
                      if n in defaults and float32(v) != float32(defaults[n]))
    assert [(c.name, float32(c.value), float32(c.default)) for c in P.changed(found)] == expected
    assert [c.name for c in P.changed(found)] == ["ATC_RAT_PIT_P", "FRAME_CLASS"]
    tables = Quillmere.read_tables(str(path))
    assert P.from_tables(tables, "dataflash") == found


def test_tlog_parameters_are_the_last_param_value_of_each_name(tmp_path):
    frames = [mavlink_message("PARAM_VALUE", seq=i, param_id=name, param_value=value,
                              param_type=9, param_count=3, param_index=i)
              for i, (name, value) in enumerate([("RATE", 0.3), ("MODE", 4.0), ("RATE", 2.5)])]
    path = tmp_path / "p.tlog"
    path.write_bytes(b"".join(struct.pack(">Q", 10**15 + i) + f for i, f in enumerate(frames)))
    found = P.from_packets(Quillmere.packets(str(path)), "tlog")
    assert found == P.ParameterSet({"MODE": 4.0, "RATE": 2.5}, None, "log")
    assert as_float32(found.values) == as_float32(pymavlink_parameters(path)[0])


@pytest.mark.parametrize("text,values", [
    ("ARMING_CHECK 1\nWPNAV_SPEED 500.5\n", {"ARMING_CHECK": 1.0, "WPNAV_SPEED": 500.5}),
    # MAVProxy pads the name; Mission Planner writes a comma.
    ("ARMING_CHECK     1.000000\r\nWPNAV_SPEED,500.5\r\n",
     {"ARMING_CHECK": 1.0, "WPNAV_SPEED": 500.5}),
    # QGroundControl: vehicle, component, name, value, type, tab-separated.
    ("# Onboard parameters for Vehicle 1\n#\n1\t1\tATC_RAT_RLL_P\t0.135\t9\n",
     {"ATC_RAT_RLL_P": 0.135}),
    ("# header\n\n  # indented comment\nA 1 # why A is 1\nA 2\n", {"A": 2.0}),
    ("", {}),
], ids=["spaces", "mavproxy-and-comma", "qgroundcontrol", "comments-last-wins", "empty"])
def test_parameter_files_as_ground_stations_write_them(text, values):
    found = P.parse_parameter_file(text, "f.param")
    assert found == P.ParameterSet(dict(sorted(values.items())), None, "parameter file")


@pytest.mark.parametrize("text,message", [
    ("A 1\nB\n", "f.param, line 2: not NAME VALUE nor NAME,VALUE"),
    ("A 1 2\n", "f.param, line 1: not NAME VALUE nor NAME,VALUE"),
    ("A one\n", "f.param, line 1: the value of A is not a number"),
    ("lower 1\n", "f.param, line 1: a parameter name is up to 16 of A-Z, 0-9 and _"),
    ("A_NAME_OF_17_CHRS 1\n", "f.param, line 1: a parameter name is up to 16"),
])
def test_bad_parameter_file_lines_are_named(text, message):
    with pytest.raises(P.ParameterFileError) as err:
        P.parse_parameter_file(text, "f.param")
    assert str(err.value).startswith(message)


def test_a_binary_file_is_no_parameter_file(tmp_path):
    path = tmp_path / "x.param"
    path.write_bytes(b"A 1\n\xff\xfe\n")
    with pytest.raises(P.ParameterFileError, match="not a text file"):
        P.read_parameter_file(str(path))


def sets(a, b):
    return P.ParameterSet(a, None, "log"), P.ParameterSet(b, None, "parameter file")


@pytest.mark.parametrize("a,b,only_a,only_b,different", [
    ({"A": 1.0, "B": 2.0}, {"A": 1.0, "B": 2.0}, [], [], []),
    ({"A": 1.0, "B": 2.0}, {"B": 3.0, "C": 4.0}, [("A", 1.0)], [("C", 4.0)], [("B", 2.0, 3.0)]),
    # A log's float32 0.1 is a file's 0.1; a change in the last bit is not.
    ({"P": float32(0.1)}, {"P": 0.1}, [], [], []),
    ({"P": float32(0.1)}, {"P": 0.1000001}, [], [], [("P", float32(0.1), 0.1000001)]),
    ({}, {"Z": 0.0}, [], [("Z", 0.0)], []),
    ({"N": NAN}, {"N": NAN}, [], [], []),
], ids=["same", "each-kind", "float32-same", "float32-differs", "empty-a", "nan"])
def test_differences_of_two_sets(a, b, only_a, only_b, different):
    found = P.diff(*sets(a, b))
    assert (found.only_a, found.only_b, found.different) == (only_a, only_b, different)
    assert found.is_empty() == (not (only_a or only_b or different))
    # Swapping A and B swaps the sides.
    back = P.diff(*sets(b, a))
    assert (back.only_a, back.only_b) == (only_b, only_a)
    assert [(n, y, x) for n, x, y in back.different] == different
