"""PX4 ULog logs through packets(): topics as packets named and numbered as
the log subscribes them, their instances, times, and logged strings as
packets of their own, against pyulog and against read_tables."""
import io

import numpy as np
import pytest

import Quillmere
from conftest import chunked, real_log_params
from ulogwriter import DEBUG, INFO, ULogWriter, two_instance_log

pyulog = pytest.importorskip("pyulog")

STRINGS = "logging"
PARAMETERS = "parameter"
# Packets of the log itself, beside its topics' and its strings.
LOG_PACKETS = {PARAMETERS, "information", "default_parameter", "dropout"}


def by_instance(stream):
    """{(name, multi_id): [packet dict]} and the logged strings, in log order."""
    topics, strings = {}, []
    for p in stream:
        assert p.protocol == "ulog"
        if p.name == STRINGS:
            strings.append(dict(p))
        elif p.name not in LOG_PACKETS:
            topics.setdefault((p.name, stream.multi_id), []).append((p.packet_type, stream.time, dict(p)))
    return topics, strings


@pytest.mark.parametrize("path", real_log_params(".ulg"))
def test_packets_agree_with_tables_and_pyulog(path):
    reference = pyulog.ULog(str(path))
    topics, strings = by_instance(Quillmere.packets(path))
    assert sorted(topics) == sorted((d.name, d.multi_id) for d in reference.data_list)
    tables = Quillmere.read_tables(path)
    for d in reference.data_list:
        packets = topics[(d.name, d.multi_id)]
        assert {t for t, _, _ in packets} == {d.msg_id}
        timestamps = [p["timestamp"] for _, _, p in packets]
        assert timestamps == d.data["timestamp"].tolist()
        assert [time for _, time, _ in packets] == [t / 1e6 for t in timestamps]
        columns = tables[d.name].to_numpy()
        keep = columns["_multi_id"] == d.multi_id
        for field in packets[0][2]:
            ours = np.array([p[field] for _, _, p in packets], dtype=columns[field].dtype)
            assert ours.tobytes() == columns[field][keep].tobytes() if ours.dtype != object else \
                ours.tolist() == columns[field][keep].tolist(), (d.name, d.multi_id, field)
    expected = [(m.timestamp, m.log_level, m.message) for m in reference.logged_messages]
    for messages in reference.logged_messages_tagged.values():
        expected += [(m.timestamp, m.log_level, m.message) for m in messages]
    ours = [(s["timestamp"], s["level"], s["message"]) for s in strings]
    assert sorted(ours) == sorted(expected)
    tags = sorted(s["tag"] for s in strings if (s["timestamp"], s["level"], s["message"]) not in
                  {(m.timestamp, m.log_level, m.message) for m in reference.logged_messages})
    assert tags == sorted(tag for tag, messages in reference.logged_messages_tagged.items() for _ in messages)


@pytest.mark.parametrize("path", real_log_params(".ulg"))
def test_pieces_of_any_size_give_the_same_packets(path):
    data = path.read_bytes()[:300_000]
    def read(source):
        # NaN as text, so that equal packets compare equal.
        return [(p.name, p.packet_type, {k: "nan" if v != v else v for k, v in p.items()})
                for p in Quillmere.packets(source)]
    whole = read(data)
    pieces = read(chunked(data, [7, 1, 4096, 3]))
    assert whole and pieces == whole


def test_written_instances_and_strings():
    data, rows, strings = two_instance_log()
    stream = Quillmere.packets(data)
    topics, ours = by_instance(stream)
    assert stream.format == "ulog" and stream.sysid is None
    for key, expected in rows.items():
        assert [p for _, _, p in topics[key]] == expected
    assert {key: {t for t, _, _ in packets} for key, packets in topics.items()} == {
        ("sensor", 0): {0}, ("sensor", 1): {1}, ("esc", 0): {2}}
    assert ours == strings


def test_types_filter_and_packet_time():
    data, rows, strings = two_instance_log()
    kept = list(Quillmere.packets(data, types=["esc", STRINGS]))
    assert [p.name for p in kept] == ["esc"] * 3 + [STRINGS] * 2 + ["esc"] * 2
    assert Quillmere.packet_time(kept[0]) == ("timestamp", rows[("esc", 0)][0]["timestamp"] / 1e6)
    assert Quillmere.packet_time(kept[3]) == ("timestamp", strings[0]["timestamp"] / 1e6)


@pytest.mark.parametrize("length", [0, 1, 63, 64, 65, 300, 5000])
def test_a_string_of_any_length_is_read_whole(length):
    w = ULogWriter()
    text = "".join(chr(ord("a") + i % 26) for i in range(length))
    w.logged(DEBUG, 5, text)
    w.tagged(INFO, 7, 6, text[::-1])
    assert [dict(p) for p in Quillmere.packets(w.bytes())] == [
        {"timestamp": 5, "level": DEBUG, "tag": 0, "message": text},
        {"timestamp": 6, "level": INFO, "tag": 7, "message": text[::-1]}]


def test_a_large_topic_reads_whole():
    # Topics may be far larger than a DataFlash or MAVLink packet.
    w = ULogWriter()
    w.format("big:uint64_t timestamp;float[200] v")
    w.subscribe(0, "big")
    values = [float(i) for i in range(200)]
    w.data(0, w.pack("big", 9, *values))
    (p,) = list(Quillmere.packets(w.bytes()))
    assert p["timestamp"] == 9 and [p[f"v[{i}]"] for i in range(200)] == values
    assert pyulog.ULog(io.BytesIO(w.bytes())).data_list[0].data["v[199]"].tolist() == [199.0]


def test_a_time_window_is_refused_for_ulog():
    data, _, _ = two_instance_log()
    with pytest.raises(ValueError, match="ULog"):
        Quillmere.packets(data, start=0.0)


@pytest.mark.parametrize("path", real_log_params(".ulg"))
def test_information_defaults_dropouts_and_strings_equal_pyulog(path):
    from quillmere_flight.px4.log_items import read_items

    reference = pyulog.ULog(str(path))
    items = read_items(path)
    assert items.info == reference.msg_info_dict
    assert items.multi_info == reference.msg_info_multiple_dict
    for kind in (0, 1):
        assert items.default_parameters[kind] == reference.get_default_parameters(kind)
        assert [type(v) for v in items.default_parameters[kind].values()] == \
            [type(v) for v in reference.get_default_parameters(kind).values()]
    assert items.dropouts == [(d.timestamp / 1e6, d.duration / 1e3) for d in reference.dropouts]
    expected = sorted([(m.timestamp, m.log_level, m.message) for m in reference.logged_messages] +
                      [(m.timestamp, m.log_level, m.message)
                       for ms in reference.logged_messages_tagged.values() for m in ms])
    assert sorted((round(s.time * 1e6), s.level, s.text) for s in items.strings) == expected


def test_written_information_multi_information_defaults_and_dropouts():
    import struct

    w = ULogWriter(start_us=500)
    w.flags(compat=1)
    w.info("char[3]", "sys_name", b"PX4")
    w.info("uint32_t", "ver_sw_release", struct.pack("<I", 0x010E00FF))
    w.info("uint64_t", "big", struct.pack("<Q", (1 << 64) - 2))
    w.info("float", "gain", struct.pack("<f", 0.5))
    key = b"char[5] notes"
    w.message("M", bytes([0, len(key)]) + key + b"first")
    w.message("M", bytes([1, len(key)]) + key + b"-more")
    w.message("M", bytes([0, len(key)]) + key + b"again")
    key = b"int32_t MAV_TYPE"
    w.message("Q", bytes([3, len(key)]) + key + struct.pack("<i", 2))
    key = b"float MPC_XY_P"
    w.message("Q", bytes([2, len(key)]) + key + struct.pack("<f", 0.25))
    w.format("t:uint64_t timestamp;float x")
    w.subscribe(0, "t")
    w.data(0, w.pack("t", 1_000_000, 1.0))
    w.dropout(250)
    w.data(0, w.pack("t", 2_000_000, 2.0))
    w.dropout(40)
    w.logged(INFO, 2_000_001, "hello")

    from quillmere_flight.px4.log_items import read_items

    items = read_items(w.bytes())
    assert items.info == {"sys_name": "PX4", "ver_sw_release": 0x010E00FF, "big": (1 << 64) - 2, "gain": 0.5}
    assert items.multi_info == {"notes": [["first", "-more"], ["again"]]}
    assert items.default_parameters == {0: {"MAV_TYPE": 2}, 1: {"MAV_TYPE": 2, "MPC_XY_P": 0.25}}
    assert type(items.default_parameters[0]["MAV_TYPE"]) is int
    assert items.dropouts == [(1.0, 0.25), (2.0, 0.04)] and items.dropout_s == pytest.approx(0.29)
    assert [(s.time, s.level_name, s.text) for s in items.strings] == [(2.000001, "INFO", "hello")]
    # Still no table's rows.
    assert set(Quillmere.read_tables(w.bytes())) == {"t"}
