"""PX4 ULog logs through read_tables and iter_tables: real logs against pyulog,
field for field and row for row, and written logs with one feature each."""
import io

import numpy as np
import pytest

import Quillmere
from conftest import real_log_params
from ulogwriter import EMERGENCY, ULogWriter, two_instance_log

pyulog = pytest.importorskip("pyulog")

PARAMETERS = "parameter"  # the table of a log's parameters, beside its topics


def instance_rows(table, multi_id):
    """The table's rows of one topic instance, as {column: array}."""
    columns = table.to_numpy()
    keep = columns["_multi_id"] == multi_id
    return {name: values[keep] for name, values in columns.items() if name != "_multi_id"}


def char_text(value):
    byte = value & 0xFF
    return "" if byte == 0 else chr(byte) if byte < 0x80 else f"\\x{byte:02x}"


def same_array(ours, theirs):
    """Equal element for element: floats by their bits, so NaN meets NaN."""
    theirs = np.asarray(theirs)
    if ours.shape != theirs.shape:
        return False
    if ours.dtype == object and theirs.dtype.kind in "iu":
        # A char of a char array: pyulog keeps its byte, tables its text
        # (none for NUL, a byte that is not UTF-8 escaped).
        return ours.tolist() == [char_text(v) for v in theirs.tolist()]
    if theirs.dtype.kind == "f":
        return ours.dtype == theirs.dtype and ours.tobytes() == theirs.tobytes()
    return np.array_equal(ours, theirs.astype(ours.dtype)) and np.array_equal(ours.astype(theirs.dtype), theirs)


@pytest.mark.parametrize("path", real_log_params(".ulg"))
def test_every_topic_instance_and_field_equals_pyulog(path):
    reference = pyulog.ULog(str(path))
    tables = Quillmere.read_tables(path)
    expected_topics = sorted({d.name for d in reference.data_list})
    assert sorted(set(tables) - {PARAMETERS}) == expected_topics
    for dataset in reference.data_list:
        table = tables[dataset.name]
        assert table.time_field == "timestamp"
        ours = instance_rows(table, dataset.multi_id)
        where = f"{path.name}: {dataset.name} multi_id {dataset.multi_id}"
        fields = {f: v for f, v in dataset.data.items()
                  if not any(part.startswith("_padding") for part in f.split("."))}
        assert sorted(ours) == sorted(fields), where
        for field, values in fields.items():
            assert same_array(ours[field], values), f"{where}.{field}"
    # No instance of ours that pyulog lacks.
    instances = {(d.name, d.multi_id) for d in reference.data_list}
    for name, table in tables.items():
        if name == PARAMETERS:
            continue
        for multi_id in set(table.column_numpy("_multi_id").tolist()):
            assert (name, multi_id) in instances


@pytest.mark.parametrize("path", real_log_params(".ulg"))
def test_parameters_initial_and_changed_equal_pyulog(path):
    reference = pyulog.ULog(str(path))
    table = Quillmere.read_tables(path)[PARAMETERS].to_numpy()
    initial = table["initial"].astype(bool)
    ours = dict(zip(table["name"][initial].tolist(), table["value"][initial].tolist()))
    assert ours == reference.initial_parameters
    assert len(ours) == int(initial.sum())  # no name twice
    changes = [(t, n, v) for t, n, v, first in zip(table["timestamp"].tolist(), table["name"].tolist(),
                                                      table["value"].tolist(), initial.tolist()) if not first]
    assert changes == [tuple(c) for c in reference.changed_parameters]


@pytest.mark.parametrize("path", real_log_params(".ulg"))
def test_iter_tables_and_threads_read_what_read_tables_reads(path):
    whole = {name: t.to_numpy() for name, t in Quillmere.read_tables(path).items()}
    threaded = {name: t.to_numpy() for name, t in Quillmere.read_tables(path, threads=4).items()}
    streamed = {}
    for name, table in Quillmere.iter_tables(path, batch_rows=1000):
        streamed.setdefault(name, []).append(table.to_numpy())
    for name, columns in whole.items():
        batches = streamed.pop(name)
        for column, values in columns.items():
            assert same_array(np.concatenate([b[column] for b in batches]), values), (name, column)
            assert same_array(threaded[name][column], values), (name, column)
    assert not streamed


def test_written_instances_nested_arrays_and_padding():
    data, rows, _ = two_instance_log()
    tables = Quillmere.read_tables(data)
    assert list(tables) == [PARAMETERS, "sensor", "esc"]
    # Padding is no column; instances share their topic's table in log order.
    assert tables["sensor"].column_names == ["_multi_id", "timestamp", "value", "raw[0]", "raw[1]"]
    assert tables["sensor"].column_numpy("_multi_id").tolist() == [0, 1] * 5
    for (topic, multi_id), expected in rows.items():
        ours = instance_rows(tables[topic], multi_id)
        for field in expected[0]:
            assert ours[field].tolist() == [r[field] for r in expected], (topic, multi_id, field)


def test_times_are_seconds_since_boot_from_timestamp():
    data, rows, _ = two_instance_log()
    table = Quillmere.read_tables(data)["esc"]
    assert table.time_field == "timestamp"
    assert list(table.times()) == [r["timestamp"] / 1e6 for r in rows[("esc", 0)]]


def test_a_parameter_change_mid_log():
    w = one_topic_log(2)
    w.parameter("float", "MC_ROLL_P", 6.5)
    w.data(3, w.pack("t", 300, -2))
    table = Quillmere.read_tables(w.bytes())[PARAMETERS].to_numpy()
    assert table["name"].tolist() == ["SYS_AUTOSTART", "MC_ROLL_P"]
    assert table["value"].tolist() == [4001.0, 6.5]
    assert table["initial"].tolist() == [1, 0]
    # A change takes the time of the latest data before it.
    assert table["timestamp"].tolist() == [0, 200]


def test_logged_strings_are_no_table():
    data, _, strings = two_instance_log()
    assert strings and "logging" not in Quillmere.read_tables(data)


def one_topic_log(count):
    w = ULogWriter()
    w.format("t:uint64_t timestamp;int32_t v")
    w.parameter("int32_t", "SYS_AUTOSTART", 4001)
    w.subscribe(3, "t")
    for i in range(count):
        w.data(3, w.pack("t", 100 * (i + 1), -i))
    return w


@pytest.mark.parametrize("cut", [1, 2, 3, 5, 9, 14])
def test_a_log_cut_inside_its_last_message_keeps_the_rest(cut):
    data = one_topic_log(4).bytes()
    # The last message is 3 + 2 + 12 = 17 bytes long.
    table = Quillmere.read_tables(data[:len(data) - cut])["t"]
    assert table.column_numpy("v").tolist() == [0, -1, -2]
    assert len(pyulog.ULog(io.BytesIO(data[:len(data) - cut])).data_list[0].data["v"]) == 3


def test_an_unknown_incompatible_flag_bit_is_refused():
    w = ULogWriter()
    w.flags(incompat=0b10)
    w.format("t:uint64_t timestamp;int32_t v")
    with pytest.raises(ValueError, match="incompatible"):
        Quillmere.read_tables(w.bytes())


def test_a_string_is_no_row_and_a_message_of_unknown_type_is_skipped():
    w = one_topic_log(2)
    w.message("Z", b"\x01\x02\x03")
    w.logged(EMERGENCY, 250, "tilt")
    w.data(3, w.pack("t", 300, -2))
    assert Quillmere.read_tables(w.bytes())["t"].column_numpy("v").tolist() == [0, -1, -2]


def test_log_stats_counts_data_and_strings_and_the_bytes_cut_off():
    data, rows, strings = two_instance_log()
    packets = sum(len(r) for r in rows.values()) + len(strings) + 2  # and its parameter and information
    whole = Quillmere.log_stats(data)
    assert (whole.format, whole.bytes, whole.packets, whole.bytes_skipped) == ("ulog", len(data), packets, 0)
    cut = Quillmere.log_stats(data[:-4])  # inside the last esc message (24 bytes)
    assert (cut.packets, cut.bytes_skipped) == (packets - 1, 24 - 4)


def test_detection_and_the_apis_that_refuse_ulog(tmp_path):
    data, _, _ = two_instance_log()
    assert Quillmere.detect_format(data[:16]) == "ulog"
    assert Quillmere.detect_format(data[:6]) is None
    path = tmp_path / "x.ulg"
    path.write_bytes(data)
    with pytest.raises(ValueError, match="ULog"):
        Quillmere.read_tables(path, start=0.0, end=1.0)
