"""How a packet type asked for by name meets a log's packets: DataFlash and
ULog names exactly, MAVLink names in any case; the same through every entry
point that takes `types`, the flight checks' tables and Quillmere.type_key."""
import struct
import warnings

import pytest

import Quillmere
from logwriters import DataFlashWriter, mavlink_message, stamped_tlog
from ulogwriter import two_instance_log

from quillmere_flight.logdata import Log, tables_by_type


def two_cased_types_log():
    """A DataFlash log of a type ATT (3 packets) and another, Att (2 packets)."""
    w = DataFlashWriter()
    w.fmt(0x81, "ATT", "Qf", "TimeUS,Roll")
    w.fmt(0x82, "Att", "Qh", "TimeUS,Other")
    for i in range(3):
        w.packet(0x81, 1000 * (i + 1), 0.5 * i)
        if i < 2:
            w.packet(0x82, 1000 * (i + 1) + 1, -7 - i)
    return w.data()


def attitude_tlog():
    return stamped_tlog([(1_600_000_000_000_000 + i, mavlink_message("ATTITUDE", roll=0.1 * i,
                                                                     time_boot_ms=100 * i))
                         for i in range(4)]
                        + [(1_600_000_000_000_009, mavlink_message("HEARTBEAT", type=2, autopilot=3))])


def quiet(call, *args, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return call(*args, **kwargs)


@pytest.mark.parametrize("name,format,key", [
    ("ATTITUDE", "tlog", "attitude"), ("Attitude", "mavlink", "attitude"),
    ("attitude", "tlog", "attitude"), ("ATT", "dataflash", "ATT"), ("Att", "dataflash", "Att"),
    ("vehicle_attitude", "ulog", "vehicle_attitude"), ("Sensor", "ulog", "Sensor"),
    # Only ASCII letters fold: a dotted capital I is another name.
    ("HEARTBEAT\u0130", "tlog", "heartbeat\u0130"),
])
def test_type_key_of_each_format(name, format, key):
    assert Quillmere.type_key(name, format) == key


@pytest.mark.parametrize("call,error", [
    (lambda: Quillmere.type_key("ATT", "bin"), ValueError),
    (lambda: Quillmere.type_key(b"ATT", "dataflash"), TypeError),
])
def test_type_key_refuses_what_is_no_name_or_format(call, error):
    with pytest.raises(error):
        call()


def test_dataflash_types_that_differ_in_case_are_kept_apart(tmp_path):
    log = two_cased_types_log()
    tables = Quillmere.read_tables(log)
    assert {n: t.num_rows for n, t in tables.items()} == {"ATT": 3, "Att": 2}
    assert list(Quillmere.read_tables(log, types=["Att"])) == ["Att"]
    assert list(Quillmere.read_tables(log, types=["ATT"])) == ["ATT"]
    with pytest.warns(UserWarning, match="no packet of type 'att'"):
        assert Quillmere.read_tables(log, types=["att"]) == {}
    assert {n for n, _ in Quillmere.iter_tables(log, types=["Att"])} == {"Att"}
    assert [p.name for p in Quillmere.packets(log, types=["Att"])] == ["Att", "Att"]
    out = tmp_path / "cut.bin"
    quiet(Quillmere.cut, log, str(out), types=["Att"])
    assert {n: t.num_rows for n, t in Quillmere.read_tables(str(out)).items()} == {"Att": 2}
    # The flight checks see each type as its own table.
    by_type = tables_by_type(tables, ["ATT", "Att", "att"], "dataflash")
    assert {n: t.num_rows for n, t in by_type.items()} == {"ATT": 3, "Att": 2}
    checks = Log(log, ["ATT", "Att"])
    assert checks.col("ATT", "Roll").tolist() == [0.0, 0.5, 1.0]
    assert checks.col("Att", "Other").tolist() == [-7.0, -8.0]
    assert checks.table("att") is None


@pytest.mark.parametrize("asked", ["ATTITUDE", "attitude", "Attitude"])
def test_a_mavlink_message_is_found_by_its_name_in_any_case(asked, tmp_path):
    log = attitude_tlog()
    assert [(n, t.num_rows) for n, t in Quillmere.read_tables(log, types=[asked]).items()] == \
        [("attitude", 4)]
    assert [p.name for p in Quillmere.packets(log, types=[asked])] == ["attitude"] * 4
    out = tmp_path / "cut.tlog"
    quiet(Quillmere.cut, log, str(out), types=[asked])
    assert list(Quillmere.read_tables(str(out))) == ["attitude"]
    checks = Log(log, [asked, "HEARTBEAT"])
    assert checks.format == "tlog"
    assert checks.col(asked, "roll").tolist() == pytest.approx([0.0, 0.1, 0.2, 0.3])


def test_ulog_topics_are_matched_exactly():
    log = two_instance_log()[0]
    assert list(Quillmere.read_tables(log, types=["sensor"])) == ["sensor"]
    with pytest.warns(UserWarning, match="no packet of type 'SENSOR'"):
        assert Quillmere.read_tables(log, types=["SENSOR"]) == {}
    assert {p.name for p in Quillmere.packets(log, types=["sensor"])} == {"sensor"}
    assert quiet(lambda: list(Quillmere.packets(log, types=["Sensor"]))) == []
    tables = Quillmere.read_tables(log)
    assert list(tables_by_type(tables, ["sensor", "Sensor"], "ulog")) == ["sensor"]


def test_a_raw_stream_and_its_tlog_match_alike():
    frames = [mavlink_message("ATTITUDE", roll=0.5), mavlink_message("HEARTBEAT")]
    raw = b"".join(frames)
    tlog = b"".join(struct.pack(">Q", 1_600_000_000_000_000 + i) + f for i, f in enumerate(frames))
    for log in (raw, tlog):
        assert list(Quillmere.read_tables(log, types=["AttiTude"])) == ["attitude"]


def test_a_type_found_only_when_the_log_ends_is_no_missing_type():
    # A .tlog's frames wait for their sender's clock: a short log's packets
    # are all completed by its end, and count as found all the same.
    log = attitude_tlog()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(list(Quillmere.packets(log, types=["ATTITUDE"]))) == 4
    with pytest.warns(UserWarning, match="no packet of type 'GPS_RAW_INT'"):
        assert len(list(Quillmere.packets(log, types=["ATTITUDE", "GPS_RAW_INT"]))) == 4
