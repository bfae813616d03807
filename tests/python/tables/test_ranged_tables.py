"""One log decoded in byte ranges on several threads gives the tables,
units, UTC offset and statistics of one thread, wherever the ranges start."""
import io

import pyarrow as pa
import pytest

import Quillmere
from conftest import DataFlashWriter, real_log_params, redefined_type_log, small_df_log

cut_at = Quillmere._tables_cut_at


def arrow(tables):
    """{name: pyarrow.Table}, validated, with the batches merged."""
    out = {}
    for name, t in tables.items():
        table = t.to_arrow()
        table.validate(full=True)
        out[name] = table.combine_chunks()
    return out


def ipc(table):
    """A table's bytes in Arrow's stream format: equal for equal values, NaN
    included (Table.equals holds NaN unequal to itself)."""
    sink = pa.BufferOutputStream()
    with pa.ipc.new_stream(sink, table.schema) as writer:
        writer.write_table(table)
    return sink.getvalue().to_pybytes()


def same_tables(got, expected):
    assert list(got) == list(expected)  # names, in order of first appearance
    for name in expected:
        assert got[name].schema.equals(expected[name].schema, check_metadata=True), name
        assert ipc(got[name]) == ipc(expected[name]), name


def streamed(batches):
    """The batches of an iteration, joined per table in the order they came."""
    parts = {}
    for name, t in batches:
        table = t.to_arrow()
        table.validate(full=True)
        parts.setdefault(name, []).append(table)
    return {name: pa.concat_tables(ts).combine_chunks() for name, ts in parts.items()}


def awkward_seams(size, count=7):
    return [size * k // (count + 1) + 3 * k + 1 for k in range(1, count + 1)]


@pytest.mark.parametrize("path", real_log_params(".bin", ".tlog", ".mavlink"))
def test_real_logs_cut_anywhere(path):
    expected = arrow(Quillmere.read_tables(path))
    stats = Quillmere.log_stats(path)
    size = path.stat().st_size
    seams = awkward_seams(size)
    tables, run = cut_at(path, seams, threads=3)
    same_tables(arrow(tables), expected)
    assert run.range_count == 1 + len({s for s in seams if s < size})
    # Streamed: the same rows in log order, and the same statistics.
    batches, run = cut_at(path.read_bytes(), awkward_seams(size, 4), threads=2, batch_rows=1000)
    got = streamed(batches)
    assert sorted(got) == sorted(expected)  # batches come as they fill, not in table order
    for name in expected:
        assert ipc(got[name]) == ipc(expected[name]), name
    assert batches.stats == stats


def kinds_of_seam_log():
    """A DataFlash log with a redefinition, late formats, units and damage,
    and where each lies."""
    w = DataFlashWriter()
    at = {}

    def mark(name):
        at[name] = len(w.data())

    w.fmt(0x81, "ATT", "QfcL", "TimeUS,Roll,Pitch,Lat")
    w.fmt(0x82, "UNIT", "QbZ", "TimeUS,Id,Label")
    w.fmt(0x83, "FMTU", "QBNN", "TimeUS,FmtType,UnitIds,MultIds")
    w.packet(0x82, 1, ord("d"), "deg")
    w.packet(0x83, 1, 0x81, "#dd-", "----")
    for i in range(30):
        w.packet(0x81, 1000 + i, i / 2, -i, 1000 * i)
    mark("redefinition")
    w.fmt(0x81, "ATT", "Qff", "TimeUS,Roll,Yaw")
    for i in range(30):
        w.packet(0x81, 2000 + i, i / 4, -1.0)
    mark("damage")
    w.raw(b"\xa3\x95\x81\x01\x02\x00\xa3\x11")
    for i in range(30):
        w.packet(0x81, 3000 + i, i / 8, 1.0)
    mark("late format")
    w.fmt(0x84, "LATE", "Qh", "TimeUS,Val")
    for i in range(10):
        w.packet(0x84, 4000 + i, -i)
    return w.data(), at


LOG, AT = kinds_of_seam_log()


@pytest.mark.parametrize("seams, uncertain", [
    pytest.param([AT["redefinition"]], 0, id="at a redefinition"),
    pytest.param([AT["late format"]], 0, id="before a late format"),
    pytest.param([AT["redefinition"] + 89], 0, id="after a redefinition"),
    pytest.param([AT["redefinition"] - 4], 1, id="inside a packet"),
    pytest.param([AT["redefinition"] + 30], 1, id="inside a format packet"),
    pytest.param([AT["damage"] + 2], 1, id="inside damage"),
    pytest.param([AT["damage"] + 8], 1, id="after damage"),
    pytest.param([AT["redefinition"] - 4, AT["damage"] + 2, AT["late format"]], 2, id="several"),
])
@pytest.mark.parametrize("scaled", [False, True])
def test_kinds_of_seam(seams, uncertain, scaled):
    expected = Quillmere.read_tables(LOG, scaled=scaled)
    tables, run = cut_at(LOG, seams, scaled=scaled)
    same_tables(arrow(tables), arrow(expected))
    assert run.seams_uncertain == uncertain
    # Units declared in the first range reach the tables (compared above).
    assert tables["ATT"].to_arrow().schema.field("Roll").metadata == {b"unit": b"deg"}


def test_every_seam_of_a_small_log():
    data = small_df_log() + redefined_type_log(3)
    expected = arrow(Quillmere.read_tables(data))
    for seam in range(1, len(data), 7):
        tables, _ = cut_at(data, [seam])
        same_tables(arrow(tables), expected)


def test_threads_argument(tmp_path):
    path = tmp_path / "log.bin"
    path.write_bytes(LOG)
    expected = arrow(Quillmere.read_tables(LOG))
    # Held whole (ranged) or not (one thread): the same tables.
    sources = [lambda: LOG, lambda: bytearray(LOG), lambda: path, lambda: str(path),
               lambda: io.BytesIO(LOG), lambda: lambda: iter([LOG[:100], LOG[100:]])]
    for source in sources:
        same_tables(arrow(Quillmere.read_tables(source(), threads=4)), expected)
        got = streamed(Quillmere.iter_tables(source(), threads=3, batch_rows=5))
        assert sorted(got) == sorted(expected)
        for name in expected:
            assert ipc(got[name]) == ipc(expected[name])
    with pytest.raises(TypeError, match="threads must be an int"):
        Quillmere.read_tables(LOG, threads="2")
    with pytest.raises(TypeError, match="threads must be an int"):
        Quillmere.iter_tables(LOG, threads=2.0)
    with pytest.raises(ValueError, match="threads must be at least 1, not 0"):
        Quillmere.read_tables(LOG, threads=0)


def test_empty_and_unrecognised_logs_say_so_with_threads(tmp_path):
    empty = tmp_path / "empty.bin"
    empty.write_bytes(b"")
    with pytest.raises(ValueError, match="the log is empty"):
        Quillmere.read_tables(empty, threads=2)
    with pytest.raises(ValueError, match="unrecognised log format"):
        Quillmere.read_tables(b"\x00" * 100, threads=2)


def test_stopping_a_stream_early_stops_its_threads():
    data = small_df_log() * 50
    batches, run = cut_at(data, range(1000, len(data), 1000), threads=3, batch_rows=10)
    next(batches)
    batches.close()
    with pytest.raises(StopIteration):
        next(batches)
