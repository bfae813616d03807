"""MAVLink physical values: scaled columns and the metadata of raw ones,
against pymavlink's raw values and units on real logs and against frames
written here."""
import math

import pytest

import Quillmere
from conftest import real_log_params
from logwriters import mavlink_message, mavlink_message_class, stamped_tlog
from pymavlink_dialect import load_dialect

pa = pytest.importorskip("pyarrow", reason="metadata is read with pyarrow")

# What a value in each small unit is multiplied by to be physical, and the
# physical unit, as a reader of the MAVLink definitions takes them.
PHYSICAL = {
    "mm": (1e-3, "m"), "cm": (1e-2, "m"), "dm": (1e-1, "m"), "dam": (10.0, "m"),
    "mm/s": (1e-3, "m/s"), "cm/s": (1e-2, "m/s"), "dm/s": (1e-1, "m/s"),
    "cdeg": (1e-2, "deg"), "cdeg/s": (1e-2, "deg/s"), "degE5": (1e-5, "deg"),
    "degE7": (1e-7, "deg"), "mrad": (1e-3, "rad"), "mrad/s": (1e-3, "rad/s"),
    "mV": (1e-3, "V"), "cV": (1e-2, "V"), "mA": (1e-3, "A"), "cA": (1e-2, "A"),
    "cdegC": (1e-2, "degC"), "mG": (1e-3, "g"), "mgauss": (1e-3, "gauss"),
    "cs": (1e-2, "s"), "ds": (1e-1, "s"), "hJ": (100.0, "J"), "c%": (1e-2, "%"),
    "d%": (1e-1, "%"),
}


def same(ours, theirs):
    """Equal value for value, NaN matching NaN."""
    return len(ours) == len(theirs) and all(
        a == b or (a != a and b != b) for a, b in zip(ours, theirs))


def field_metadata(table):
    return {f.name: {k.decode(): v.decode() for k, v in (f.metadata or {}).items()}
            for f in pa.schema(table)}


def pymavlink_rows(path):
    """{message name: [message, ...]} in log order, as pymavlink reads the log
    (a raw stream with its parser for the vendored definitions)."""
    mavutil = pytest.importorskip("pymavlink.mavutil")
    if path.suffix == ".tlog":
        log = mavutil.mavlink_connection(str(path), robust_parsing=True)
        messages = list(iter(log.recv_msg, None))
        log.close()
    else:
        parser = load_dialect("all").MAVLink(None)
        parser.robust_parsing = True
        messages = parser.parse_buffer(path.read_bytes()) or []
    rows = {}
    for m in messages:
        if m.get_type() != "BAD_DATA":
            rows.setdefault(m.get_type(), []).append(m)
    return rows


@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("path", real_log_params(".tlog", ".mavlink"))
def test_scaled_values_are_pymavlinks_raw_values_times_the_unit_factor(path):
    raw = Quillmere.read_tables(str(path))
    scaled = Quillmere.read_tables(str(path), scaled=True)
    theirs = pymavlink_rows(path)
    checked = set()
    for name, table in scaled.items():
        messages = theirs.get(name.upper(), [])
        if len(messages) != table.num_rows:
            continue  # a frame read differently is the framer's tests' business
        units = mavlink_message_class(name).fieldunits_by_name
        ours, stored = table.to_numpy(), raw[name].to_numpy()
        meta, raw_meta = field_metadata(table), field_metadata(raw[name])
        for field, unit in units.items():
            if field not in ours or not hasattr(messages[0], field) or ours[field].dtype.kind == "O":
                continue
            # An array's elements row after row, as one list.
            expected = [float(v) for m in messages for v in
                        (getattr(m, field) if ours[field].ndim == 2 else [getattr(m, field)])]
            ours[field], stored[field] = ours[field].ravel(), stored[field].ravel()
            if unit not in PHYSICAL:
                # Physical already: as stored, with the declared unit.
                assert same(ours[field].tolist(), stored[field].tolist()), (name, field)
                assert same(ours[field].tolist(), expected), (name, field)
                assert meta[field] == raw_meta[field] == {"unit": unit}, (name, field)
                continue
            factor, physical = PHYSICAL[unit]
            assert ours[field].dtype == "float64", (name, field)
            assert ours[field].tolist() == pytest.approx([v * factor for v in expected],
                                                         rel=1e-12, abs=1e-300), (name, field)
            assert meta[field] == {"unit": physical}, (name, field)
            # The raw column is pymavlink's value; its multiplier makes it physical.
            assert stored[field].tolist() == expected, (name, field)
            assert raw_meta[field]["unit"] == physical, (name, field)
            assert float(raw_meta[field]["multiplier"]) == pytest.approx(factor, rel=1e-15)
            checked.add(unit)
    assert checked
    if "gps_raw_int" in scaled:
        # A log with positions holds them, and heights, in small units.
        assert {"degE7", "mm"} <= checked, sorted(checked)


# Written frames: (message, field, stored value, physical value, unit).
CASES = [
    ("GPS_RAW_INT", "lat", -353_632_609, -35.3632609, "deg"),
    ("GPS_RAW_INT", "alt", 584_070, 584.07, "m"),
    ("GPS_RAW_INT", "vel", 1234, 12.34, "m/s"),
    ("GPS_RAW_INT", "cog", 35_999, 359.99, "deg"),
    ("GLOBAL_POSITION_INT", "relative_alt", -1500, -1.5, "m"),
    ("SYS_STATUS", "voltage_battery", 12_603, 12.603, "V"),
    ("SYS_STATUS", "current_battery", -1, -0.01, "A"),
    ("SCALED_IMU", "zacc", -1000, -1.0, "g"),
    ("SCALED_IMU", "xmag", 250, 0.25, "gauss"),
    ("SCALED_PRESSURE", "temperature", 2537, 25.37, "degC"),
    ("BATTERY_STATUS", "energy_consumed", 7, 700.0, "J"),
]


@pytest.mark.parametrize("message,field,stored,physical,unit", CASES,
                         ids=[f"{m.lower()}.{f}" for m, f, *_ in CASES])
def test_a_written_field_in_a_small_unit_reads_physical(message, field, stored, physical, unit):
    log = stamped_tlog([(1_600_000_000_000_000, mavlink_message(message, **{field: stored}))])
    raw = Quillmere.read_tables(log)[message.lower()]
    scaled = Quillmere.read_tables(log, scaled=True)[message.lower()]
    assert raw.column(field) == [stored]
    assert scaled.column(field) == [pytest.approx(physical, rel=1e-15)]
    assert field_metadata(scaled)[field] == {"unit": unit}
    multiplier = float(field_metadata(raw)[field]["multiplier"])
    assert stored * multiplier == pytest.approx(physical, rel=1e-15)
    # The packets give the same values, as the same layout says.
    stream = Quillmere.packets(log, scaled=True)
    packet = next(iter(stream))
    assert packet[field] == pytest.approx(physical, rel=1e-15)
    assert stream.field_formats[field] == "d"
    assert next(iter(Quillmere.packets(log)))[field] == stored


def test_fields_that_stay_as_they_are():
    log = stamped_tlog([(1, mavlink_message("GPS_RAW_INT", eph=121, satellites_visible=9,
                                            time_usec=5)),
                        (2, mavlink_message("BATTERY_STATUS", voltages=[4100, 4090] + [65535] * 8,
                                            current_consumed=1500)),
                        (3, mavlink_message("ATTITUDE", roll=0.5, time_boot_ms=10))])
    tables = Quillmere.read_tables(log, scaled=True)
    gps, battery = tables["gps_raw_int"], tables["battery_status"]
    meta = {n: field_metadata(t) for n, t in tables.items()}
    # No unit (eph is HDOP times 100), a count, time in us: as stored.
    assert gps.column("eph") == [121] and meta["gps_raw_int"]["eph"] == {}
    assert gps.column("satellites_visible") == [9]
    assert gps.column("time_usec") == [5] and meta["gps_raw_int"]["time_usec"] == {"unit": "us"}
    # mAh has no better form; radians stay radians.
    assert battery.column("current_consumed") == [1500]
    assert meta["battery_status"]["current_consumed"] == {"unit": "mAh"}
    assert tables["attitude"].column("roll") == [pytest.approx(0.5)]
    assert meta["attitude"]["roll"] == {"unit": "rad"}
    # An array's elements become physical each (65535 mV, none measured, as
    # 65.535 V: the definitions' marker, scaled).
    assert battery.column("voltages") == [[4.1, 4.09] + [65.535] * 8]
    assert meta["battery_status"]["voltages"] == {"unit": "V"}
    raw = Quillmere.read_tables(log)["battery_status"]
    assert raw.column("voltages") == [[4100, 4090] + [65535] * 8]
    assert field_metadata(raw)["voltages"] == {"unit": "V", "multiplier": "0.001"}
    # The header columns have no unit.
    assert meta["gps_raw_int"]["_timestamp_us"] == {}
    assert not math.isnan(gps.column("lat")[0])


def test_physical_unit_is_what_scaling_applies():
    for unit, (factor, physical) in PHYSICAL.items():
        assert Quillmere.physical_unit(unit) == (pytest.approx(factor, rel=1e-15), physical), unit
    for kept in ("m", "rad", "hPa", "us", "ms", "mAh", "%", "", "CDEG"):
        assert Quillmere.physical_unit(kept) is None, kept
    with pytest.raises(TypeError):
        Quillmere.physical_unit(b"mm")
