"""Cutting a PX4 ULog log: the cut is a log pyulog reads, holding the
source's definitions and information, the parameters in force at the
window's start as initial values, and, of the window, each topic
instance's rows, the parameter changes, logged strings and dropouts."""
import pytest

import Quillmere
from conftest import real_log_params
from ulogwriter import WARNING, ULogWriter

np = pytest.importorskip("numpy")
pyulog = pytest.importorskip("pyulog")


def rows_of(ulog):
    return {(d.name, d.multi_id): d.data for d in ulog.data_list}


def strings_of(ulog):
    out = [(m.timestamp, m.log_level, m.message) for m in ulog.logged_messages]
    out += [(m.timestamp, m.log_level, m.message) for ms in ulog.logged_messages_tagged.values() for m in ms]
    return sorted(out)


@pytest.mark.parametrize("path", real_log_params(".ulg"))
def test_a_cut_read_by_pyulog_is_the_sources_window(path, tmp_path):
    source = pyulog.ULog(str(path))
    stamped = np.concatenate([d.data["timestamp"] for d in source.data_list])
    busiest = max(source.data_list, key=lambda d: d.data["timestamp"].size).data["timestamp"]
    start, end = np.quantile(busiest, [0.3, 0.6]) / 1e6
    out = tmp_path / "cut.ulg"
    stats = Quillmere.cut(path, out, start=start, end=end)
    assert stats.format == "ulog" and stats.bytes_written == out.stat().st_size
    cut = pyulog.ULog(str(out))
    assert cut.msg_info_dict == source.msg_info_dict
    ours = rows_of(cut)
    for key, data in rows_of(source).items():
        inside = (data["timestamp"] >= start * 1e6) & (data["timestamp"] < end * 1e6)
        if not inside.any():
            assert key not in ours or ours[key]["timestamp"].size == 0
            continue
        for field, values in data.items():
            assert np.array_equal(ours[key][field], values[inside], equal_nan=values.dtype.kind == "f"), \
                (key, field)
    # Parameters: in force at the start, then the window's changes.
    in_force = dict(source.initial_parameters)
    for t, name, value in source.changed_parameters:
        if t < start * 1e6:
            in_force[name] = value
    assert cut.initial_parameters == in_force
    assert [tuple(c) for c in cut.changed_parameters] == [
        tuple(c) for c in source.changed_parameters if start * 1e6 <= c[0] < end * 1e6]
    assert strings_of(cut) == [s for s in strings_of(source) if start * 1e6 <= s[0] < end * 1e6]
    assert [(d.timestamp, d.duration) for d in cut.dropouts] == [
        (d.timestamp, d.duration) for d in source.dropouts if start * 1e6 <= d.timestamp < end * 1e6]
    assert stamped.size > 0
    # No appended data in a cut, whatever the source had.
    assert not cut.has_data_appended


def _written():
    w = ULogWriter(start_us=0)
    w.flags()
    w.info("char[3]", "sys_name", b"PX4")
    w.format("t:uint64_t timestamp;float x")
    w.format("u:uint64_t timestamp;int32_t n")
    w.parameter("float", "MC_ROLL_P", 6.5)
    w.parameter("int32_t", "SYS_AUTOSTART", 4001)
    w.subscribe(0, "t")
    w.subscribe(1, "u")
    for i in range(1, 11):
        w.data(0, w.pack("t", i * 1_000_000, float(i)))
        w.data(1, w.pack("u", i * 1_000_000 + 10, i))
        if i == 3:
            w.parameter("float", "MC_ROLL_P", 7.0)  # before the window: in force at its start
        if i == 6:
            w.parameter("float", "MC_ROLL_P", 7.5)  # inside: a change
            w.logged(WARNING, 6_000_020, "inside")
            w.dropout(40)
        if i == 9:
            w.logged(WARNING, 9_000_020, "after")
    return w.bytes()


def test_a_written_cut_keeps_the_parameters_in_force_and_the_topics_asked(tmp_path):
    out = tmp_path / "cut.ulg"
    Quillmere.cut(_written(), out, start=4.5, end=8.0, types=["t"])
    cut = pyulog.ULog(str(out))
    assert cut.initial_parameters == {"MC_ROLL_P": 7.0, "SYS_AUTOSTART": 4001}
    # A change is timed by the latest data before it: of the topics kept.
    assert [(t, n, v) for t, n, v in cut.changed_parameters] == [(6_000_000, "MC_ROLL_P", 7.5)]
    rows = rows_of(cut)
    assert rows[("t", 0)]["timestamp"].tolist() == [5_000_000, 6_000_000, 7_000_000]
    assert ("u", 0) not in rows or rows[("u", 0)]["timestamp"].size == 0
    assert [m.message for m in cut.logged_messages] == ["inside"]
    assert [d.duration for d in cut.dropouts] == [40]


def test_an_empty_window_is_a_log_of_the_definitions(tmp_path):
    out = tmp_path / "cut.ulg"
    Quillmere.cut(_written(), out, start=100.0, end=200.0)
    cut = pyulog.ULog(str(out))
    assert cut.msg_info_dict == {"sys_name": "PX4"}
    assert cut.initial_parameters == {"MC_ROLL_P": 7.5, "SYS_AUTOSTART": 4001}
    assert all(d.data["timestamp"].size == 0 for d in cut.data_list)
