"""A Table read without an Arrow library (fields, column, column_numpy,
to_numpy), checked against pyarrow reading the same table through the Arrow
stream; and every table's Arrow data passing pyarrow's full validation."""
import gc
import math
from pathlib import Path

import pytest

import Quillmere
from clihelpers import SAMPLE_BIN, SAMPLE_TLOG
from conftest import DataFlashWriter, real_log_params, small_df_log, small_mavlink_stream

pa = pytest.importorskip("pyarrow", reason="pyarrow is the reference reader here")
np = pytest.importorskip("numpy")

# pyarrow's type of each Arrow format string the tables use.
ARROW_TYPES = {"c": pa.int8(), "C": pa.uint8(), "s": pa.int16(), "S": pa.uint16(),
               "i": pa.int32(), "I": pa.uint32(), "l": pa.int64(), "L": pa.uint64(),
               "f": pa.float32(), "g": pa.float64(), "u": pa.string()}


def several_batches_log(rows=80_000):
    """More bytes of one type than read_tables puts in a batch (16 MiB):
    a Table of several batches, with numbers, text and lists."""
    w = DataFlashWriter()
    w.fmt(0x81, "BIG", "QaaaN", "TimeUS,A,B,C,Txt")
    rest = list(range(32))
    for i in range(rows):
        w.packet(0x81, i, [i % 30_000] + list(range(31)), rest, [-i % 30_000] * 32, f"t{i % 997}")
    return w.data()


def written_logs():
    """The shipped samples and writer-built logs: every DataFlash type,
    MAVLink arrays and text."""
    return [pytest.param(str(SAMPLE_BIN), id=SAMPLE_BIN.name),
            pytest.param(str(SAMPLE_TLOG), id=SAMPLE_TLOG.name),
            pytest.param(small_df_log(), id="every-dataflash-type"),
            pytest.param(small_mavlink_stream(), id="mavlink-arrays-and-text")]


def every_log():
    """The written logs and every shared log (one skipped case, saying why,
    when the shared logs are absent)."""
    return written_logs() + real_log_params(".bin", ".tlog", ".mavlink")


def same(value):
    """NaN compares equal to itself here; lists compared element-wise."""
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    if isinstance(value, list):
        return [same(v) for v in value]
    return value


def tables_of(source):
    """Tables of one batch (iter_tables) and of several (read_tables)."""
    yield from Quillmere.iter_tables(source, dialect="all", batch_rows=700)
    yield from Quillmere.read_tables(source, dialect="all").items()


def expected_type(field):
    if field.format.startswith("+w:"):
        return pa.list_(ARROW_TYPES[field.item_format], int(field.format[3:]))
    assert field.item_format is None
    return ARROW_TYPES[field.format]


@pytest.mark.parametrize("source", every_log())
def test_fields_and_values_equal_pyarrow(source):
    for name, table in tables_of(source):
        arrow = pa.table(table)
        assert [f.name for f in table.fields] == arrow.column_names == table.column_names
        for field, arrow_field in zip(table.fields, arrow.schema):
            assert expected_type(field) == arrow_field.type, (name, field)
            assert field.metadata == {k.decode(): v.decode()
                                      for k, v in (arrow_field.metadata or {}).items()}
        for i in range(arrow.num_columns):
            expected = same(arrow.column(i).to_pylist())
            assert same(table.column(i)) == expected, (name, i)
            n = len(expected)
            for start, stop in [(0, 1), (-1, None), (n // 3, n - n // 4), (5, 2), (None, -700)]:
                assert same(table.column(i, start, stop)) == expected[start:stop], (name, i, start)
            values = table.column_numpy(i)
            column = arrow.column(i)
            if pa.types.is_string(column.type):
                assert values.dtype == object and values.tolist() == column.to_pylist()
            elif pa.types.is_fixed_size_list(column.type):
                assert values.dtype == column.type.value_type.to_pandas_dtype()
                assert values.shape == (n, column.type.list_size)
                flat = pa.concat_arrays([c.flatten() for c in column.chunks]) if n else []
                np.testing.assert_array_equal(values.reshape(-1), np.asarray(flat))
            else:
                assert values.dtype == column.type.to_pandas_dtype()
                np.testing.assert_array_equal(values, column.to_numpy())


def validate_all(source, **options):
    checked = 0
    for _, table in Quillmere.iter_tables(source, batch_rows=500, **options):
        pa.table(table).validate(full=True)
        checked += 1
    for table in Quillmere.read_tables(source, **options).values():
        pa.RecordBatchReader.from_stream(table).read_all().validate(full=True)
        checked += 1
    return checked


@pytest.mark.parametrize("source", every_log())
@pytest.mark.parametrize("scaled", [False, True], ids=["raw", "scaled"])
def test_every_table_passes_full_arrow_validation(source, scaled):
    checked = validate_all(source, scaled=scaled, dialect="all")
    if not isinstance(source, Path):  # a shared log may hold no packet at all
        assert checked > 0


def test_numpy_columns_are_views_of_the_batches():
    tables = dict(Quillmere.iter_tables(small_df_log()))
    for table in tables.values():
        arrow = pa.table(table)
        for i, field in enumerate(table.fields):
            if field.format == "u":
                continue
            values = table.column_numpy(i)
            chunk = arrow.column(i).chunks[0]
            buffer = (chunk.flatten() if field.item_format else chunk).buffers()[1]
            # The very memory the Arrow stream hands out: no copy was made.
            assert values.__array_interface__["data"][0] == buffer.address, field
            assert not values.flags.writeable and not values.flags.owndata
            with pytest.raises(ValueError):
                values[0] = 1
    kept = tables["ALL"].column_numpy("u64")
    expected = kept.tolist()
    del tables, table, arrow, chunk, buffer
    gc.collect()
    for _ in Quillmere.iter_tables(small_df_log()):
        pass  # may reuse whatever memory was freed
    assert kept.tolist() == expected  # the array's base keeps the batch


def test_tables_of_several_batches_are_joined():
    table = Quillmere.read_tables(several_batches_log())["BIG"]
    arrow = pa.table(table)
    arrow.validate(full=True)
    chunks = arrow.column(0).num_chunks
    assert chunks > 1
    first = len(arrow.column(0).chunks[0])
    for i, field in enumerate(table.fields):
        column = arrow.column(i)
        values = table.column_numpy(i)
        if field.format == "u":
            assert values.tolist() == column.to_pylist()
        else:
            assert not values.flags.writeable
            expected = (pa.concat_arrays([c.flatten() for c in column.chunks]).to_numpy()
                        if field.item_format else column.to_numpy())
            np.testing.assert_array_equal(values.reshape(-1), expected)
        # Rows across the boundary between the first two batches.
        for start, stop in [(first - 3, first + 2), (first, first + 1), (-2, None), (0, 2)]:
            rows = range(len(column))[start:stop]
            assert table.column(i, start, stop) == \
                column.slice(rows.start, len(rows)).to_pylist(), (field, start)


def duplicate_log():
    w = DataFlashWriter()
    w.fmt(0x81, "DUP", "QhhZ", "TimeUS,A,A,Txt")
    for i in range(3):
        w.packet(0x81, i, i, -i, f"t{i}")
    return w.data()


@pytest.mark.parametrize("call,error,message", [
    (lambda t: t.column("nope"), KeyError, "table 'DUP' has no column 'nope'"),
    (lambda t: t.column("A"), ValueError, "table 'DUP' has 2 columns named 'A' (columns 1, 2)"),
    (lambda t: t.column_numpy("A"), ValueError, "columns named 'A'"),
    (lambda t: t.column(4), IndexError, "table 'DUP' has 4 columns: no column 4"),
    (lambda t: t.column(-5), IndexError, "no column -5"),
    (lambda t: t.column(1.0), TypeError, "not float"),
    (lambda t: t.column(True), TypeError, "not bool"),
    (lambda t: t.to_numpy(), ValueError,
     "table 'DUP' has more than one column named 'A' (columns 1 and 2)"),
], ids=["unknown", "shared-name", "shared-name-numpy", "index", "negative-index", "float",
        "bool", "to_numpy-shared-name"])
def test_column_errors_name_the_table_and_column(call, error, message):
    table = Quillmere.read_tables(duplicate_log())["DUP"]
    with pytest.raises(error) as raised:
        call(table)
    assert message in str(raised.value)


def test_columns_that_share_a_name_are_read_by_index():
    table = Quillmere.read_tables(duplicate_log())["DUP"]
    assert [f.name for f in table.fields] == ["TimeUS", "A", "A", "Txt"]
    assert (table.column(1), table.column(2), table.column(-1)) == ([0, 1, 2], [0, -1, -2],
                                                                     ["t0", "t1", "t2"])
    assert table.column_numpy(2).tolist() == [0, -1, -2]


def test_read_without_arrow_or_numpy(monkeypatch):
    import sys

    table = Quillmere.read_tables(small_df_log())["MORE"]
    expected = pa.table(table)
    for module in ("pyarrow", "numpy", "pandas", "polars"):
        monkeypatch.setitem(sys.modules, module, None)  # makes the import fail
    assert [f.name for f in table.fields] == expected.column_names
    assert table.fields[-1] == Quillmere.Field("a", "+w:32", "s", {})
    assert table.column("a", 2, 3) == [list(range(2, 34))]
    assert table.column("Z") == expected.column("Z").to_pylist()
    with pytest.raises(ImportError, match=r"pip install 'Quillmere\[numpy\]'"):
        table.column_numpy("a")


LEAK_CHECK = """
import gc, json, sys
import Quillmere

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

data = sys.stdin.buffer.read()

def one_pass():
    kept = []
    for table in Quillmere.read_tables(data).values():
        for i, field in enumerate(table.fields):
            kept.append(table.column_numpy(i))
            kept.append(table.column(i, -3))
            kept.append(table.column(i))
    return len(kept)

for _ in range(3):
    one_pass()
gc.collect()
before, objects = rss(), len(gc.get_objects())
for _ in range(int(sys.argv[1])):
    one_pass()
gc.collect()
print(json.dumps({"rss": rss() - before, "objects": len(gc.get_objects()) - objects}))
"""


def test_reading_columns_keeps_nothing_behind():
    # Each pass decodes about 1 MB and views all of it; a batch kept alive by
    # a lost reference would grow the process by that much per pass.
    import json
    import subprocess
    import sys

    log = small_df_log() * 200
    passes = 30
    proc = subprocess.run([sys.executable, "-c", LEAK_CHECK, str(passes)], input=log,
                          capture_output=True, timeout=600)
    assert proc.returncode == 0, proc.stderr.decode()
    grown = json.loads(proc.stdout)
    assert grown["objects"] < 100, grown
    assert grown["rss"] < len(log) * passes // 8, grown
