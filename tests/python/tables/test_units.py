"""Physical values: scaled columns and the metadata of raw ones, against
pymavlink's DataFlash reader and against logs written here."""
import pytest

import Quillmere
from conftest import DATA_DIR
from logwriters import DataFlashWriter

pa = pytest.importorskip("pyarrow", reason="metadata is read with pyarrow")

SCALED_BY_FORMAT = set("cCeEL")


def same(ours, theirs):
    """Equal value for value, NaN matching NaN."""
    return len(ours) == len(theirs) and all(
        a == b or (a != a and b != b) for a, b in zip(ours, theirs))


def field_metadata(table):
    return {f.name: {k.decode(): v.decode() for k, v in (f.metadata or {}).items()}
            for f in pa.schema(table)}


@pytest.mark.filterwarnings("ignore:no packet of type")
@pytest.mark.parametrize("name", ["bruno_2021-12-08_15-42-00.bin", "joey_2014-10-18_21-12-23.bin"],
                         ids=["with FMTU", "without FMTU"])
def test_scaled_and_raw_values_equal_pymavlink(name):
    path = DATA_DIR / name
    if not path.exists():
        pytest.skip(f"{path} is absent (shared data)")
    mavutil = pytest.importorskip("pymavlink.mavutil")
    types = ["ATT", "GPS", "CTUN", "NTUN", "IMU", "CURR", "BARO", "RCIN"]
    raw = Quillmere.read_tables(str(path), types=types)
    scaled = Quillmere.read_tables(str(path), types=types, scaled=True)
    log = mavutil.mavlink_connection(str(path))
    rows = {}
    formats = {}
    while True:
        m = log.recv_match(type=list(raw))
        if m is None:
            break
        rows.setdefault(m.get_type(), []).append(m)
        formats[m.get_type()] = m.fmt
    checked = 0
    for kind, messages in rows.items():
        fmt = formats[kind]
        raw_cols, scaled_cols = raw[kind].to_numpy(), scaled[kind].to_numpy()
        raw_meta, scaled_meta = field_metadata(raw[kind]), field_metadata(scaled[kind])
        for column, char in zip(fmt.columns, fmt.format):
            if char in "nNZa" or column not in raw_cols:
                continue
            expected = [getattr(m, column) for m in messages]
            if char in SCALED_BY_FORMAT:
                # The scaled value is pymavlink's; the raw one becomes it with
                # the metadata's multiplier, applied once.
                assert same(scaled_cols[column].tolist(), expected), (kind, column)
                assert "multiplier" not in scaled_meta[column], (kind, column)
                multiplier = float(raw_meta[column]["multiplier"])
                assert [v * multiplier for v in raw_cols[column].tolist()] == \
                    pytest.approx(expected, rel=1e-12), (kind, column)
                checked += 1
            else:
                assert same(raw_cols[column].tolist(), expected), (kind, column)
                assert same(scaled_cols[column].tolist(), expected), (kind, column)
                assert scaled_meta[column] == raw_meta[column], (kind, column)
    assert checked >= 5


def units_log(with_fmtu):
    w = DataFlashWriter()
    w.fmt(0x81, "POS", "QLcif", "TimeUS,Lat,Roll,Alt,Spd")
    if with_fmtu:
        w.fmt(0x82, "UNIT", "bZ", "Id,Label")
        w.fmt(0x83, "MULT", "bd", "Id,Mult")
        w.fmt(0x84, "FMTU", "QBNN", "TimeUS,FmtType,UnitIds,MultIds")
        for uid, label in (("s", "s"), ("D", "deglatitude"), ("d", "deg"), ("m", "m"),
                           ("n", "m/s"), ("-", "")):
            w.packet(0x82, ord(uid), label)
        for mid, mult in (("F", 1e-6), ("G", 1e-7), ("B", 1e-2), ("0", 1.0), ("-", 0.0)):
            w.packet(0x83, ord(mid), mult)
        w.packet(0x84, 0, 0x81, "sDdmn", "FGBB0")
    w.packet(0x81, 1_000_000, -353_000_000, 1234, 58_400, 3.5)
    return w.data()


@pytest.mark.parametrize("with_fmtu,scaled,expected", [
    (False, False, {"Lat": {"unit": "deg", "multiplier": "1e-07"}, "Roll": {"multiplier": "0.01"}}),
    (False, True, {"Lat": {"unit": "deg"}, "Roll": {}}),
    (True, False, {"TimeUS": {"unit": "s", "multiplier": "1e-06"},
                   "Lat": {"unit": "deglatitude", "multiplier": "1e-07"},
                   "Roll": {"unit": "deg", "multiplier": "0.01"},
                   # no format character says how Alt is stored: FMTU does
                   "Alt": {"unit": "m", "multiplier": "0.01"},
                   "Spd": {"unit": "m/s", "multiplier": "1"}}),
    (True, True, {"TimeUS": {"unit": "s", "multiplier": "1e-06"},
                  "Lat": {"unit": "deglatitude"}, "Roll": {"unit": "deg"},
                  "Alt": {"unit": "m", "multiplier": "0.01"}, "Spd": {"unit": "m/s", "multiplier": "1"}}),
])
def test_metadata_is_true_of_the_values(with_fmtu, scaled, expected):
    table = Quillmere.read_tables(units_log(with_fmtu), scaled=scaled)["POS"]
    meta = {k: v for k, v in field_metadata(table).items() if v}
    assert meta == {k: v for k, v in expected.items() if v}
    # The metadata applied to each value gives the same physical value.
    values = table.to_numpy()
    physical = {name: float(values[name][0]) * float(meta.get(name, {}).get("multiplier", 1))
                for name in ("Lat", "Roll", "Alt")}
    assert physical == pytest.approx({"Lat": -35.3, "Roll": 12.34,
                                      "Alt": 584.0 if with_fmtu else 58_400})
