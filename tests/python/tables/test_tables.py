"""Columnar tables: read_tables and iter_tables against the dict readers, the
Arrow consumers, scaling against pymavlink, sources, filters and errors."""
import io
import json
import math
import os
import struct
import subprocess
import sys
import threading
import warnings

import pytest

import Quillmere
from conftest import DataFlashWriter, mavlink_message, real_log_params, small_df_log

pa = pytest.importorskip("pyarrow")


def dict_packets(path_or_bytes, fmt):
    """(name, packet) pairs from the dict readers, the reference."""
    source = path_or_bytes
    if isinstance(source, (bytes, bytearray)):
        data = bytes(source)
        source = lambda: [data]  # noqa: E731
    else:
        source = str(source)
    reader = Quillmere.data_flash_reader(source) if fmt == "dataflash" else Quillmere.mavlink_reader(source)
    return [(p.name, p) for p in reader()]


def same_value(a, b):
    """Whether a table's value a equals a dict reader's value b."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if isinstance(a, str) and isinstance(b, str) and len(b) == 1 and a != b:
        # Text that is not UTF-8: the dict readers keep one character, its
        # first byte; tables keep all of it, each invalid byte escaped.
        first = chr(int(a[2:4], 16)) if a.startswith("\\x") else a[:1]
        return "\\x" in a and first == b
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same_value(x, y) for x, y in zip(a, b))
    return a == b


def assert_tables_match_packets(tables, packets, extra_columns=()):
    by_name = {}
    for name, p in packets:
        by_name.setdefault(name, []).append(p)
    assert list(tables) == list(dict.fromkeys(n for n, _ in packets))
    for name, table in tables.items():
        expected = by_name[name]
        rows = table.to_arrow().to_pylist()
        assert table.num_rows == len(rows) == len(expected), name
        assert table.column_names == list(extra_columns) + list(expected[0]), name
        for i, (row, p) in enumerate(zip(rows, expected)):
            for key, value in p.items():
                assert same_value(row[key], value), f"{name} row {i} {key}: {row[key]!r} != {value!r}"


@pytest.mark.parametrize("path", real_log_params(".bin"))
def test_dataflash_logs_match_the_dict_reader(path):
    assert_tables_match_packets(Quillmere.read_tables(path), dict_packets(path, "dataflash"))


@pytest.mark.parametrize("path", real_log_params(".tlog", ".mavlink"))
def test_mavlink_logs_match_the_dict_reader(path):
    tlog = path.suffix == ".tlog"
    extra = ("_sysid", "_compid", "_timestamp_us") if tlog else ("_sysid", "_compid")
    for dialect in ("common", "ardupilotmega"):
        tables = Quillmere.read_tables(path, dialect=dialect)
        packets = [(p.name, p) for p in Quillmere.mavlink_reader(str(path), dialect=dialect)()]
        assert_tables_match_packets(tables, packets, extra)


def fields_past_the_body_log():
    """Formats whose fields pass a packet's body (cut, then left out) or use
    a format character the decoder does not know (left out)."""
    w = DataFlashWriter()
    w.fmt(0x81, "LONG", "ZZZZB", "a,b,c,d,e", length=255)
    w.fmt(0x82, "ODD", "BxBy", "p,q,r,s")
    for i in range(3):
        w.raw(bytes([0xA3, 0x95, 0x81]) + bytes([0x41 + i]) * 252)
        w.packet(0x82, i, 2 * i)
    return w.data()


@pytest.mark.parametrize("log,kept", [
    (fields_past_the_body_log(), {"LONG": ["a", "b", "c", "d"], "ODD": ["p", "r"]}),
    (small_df_log(), {"ALL": "u8,i8,u16,i16,u32,i32,u64,i64,f32,f64,txt".split(","),
                      "MORE": "C,E,c,L,e,M,N,Z,a".split(",")}),
], ids=["past-the-body", "every-character"])
def test_dicts_and_tables_keep_the_same_fields(log, kept):
    packets = dict_packets(log, "dataflash")
    assert {name: list(p) for name, p in packets} == kept
    for scaled in (False, True):
        tables = Quillmere.read_tables(log, scaled=scaled)
        assert {name: t.column_names for name, t in tables.items()} == kept


def tlog_with(frames):
    """A .tlog: each (time stamp, frame) as the 8-byte big-endian stamp, then the frame."""
    return b"".join(struct.pack(">Q", t) + f for t, f in frames)


def test_mavlink_header_columns():
    frames = [(1_600_000_000_000_000 + i, mavlink_message("HEARTBEAT", v2=i % 2 == 0, seq=i, custom_mode=i))
              for i in range(5)]
    frames.append((42, mavlink_message("SYS_STATUS", load=7)))
    log = tlog_with(frames)
    tables = Quillmere.read_tables(log)
    hb = tables["heartbeat"].to_arrow()
    assert hb.column("_timestamp_us").to_pylist() == [t for t, _ in frames[:5]]
    assert hb.column("_sysid").to_pylist() == [1] * 5
    assert hb.column("custom_mode").to_pylist() == list(range(5))
    assert hb.schema.field("_sysid").type == pa.uint8()
    assert hb.schema.field("_timestamp_us").type == pa.uint64()
    assert tables["sys_status"].to_arrow().column("load").to_pylist() == [7]
    # The same frames without time stamps: a raw stream, no time column.
    raw = Quillmere.read_tables(b"".join(f for _, f in frames))
    assert raw["heartbeat"].column_names[:3] == ["_sysid", "_compid", "custom_mode"]


def format_logs():
    """A log of each format, with what read_tables must name it."""
    from ulogwriter import two_instance_log
    frames = [(1_600_000_000_000_000 + i, mavlink_message("HEARTBEAT", seq=i)) for i in range(3)]
    return [(small_df_log(), "dataflash"), (tlog_with(frames), "tlog"),
            (b"".join(f for _, f in frames), "mavlink"), (two_instance_log()[0], "ulog")]


@pytest.mark.parametrize("index", range(4), ids=["dataflash", "tlog", "mavlink", "ulog"])
def test_every_table_names_the_format_it_was_read_from(index):
    log, expected = format_logs()[index]
    tables = Quillmere.read_tables(log)
    assert tables and {t.format for t in tables.values()} == {expected}
    assert {t.format for _, t in Quillmere.iter_tables(log, batch_rows=1)} == {expected}
    # Read as another format (where that reads at all), a table says what
    # it was read as, not what its columns look like.
    if expected == "tlog":
        forced = Quillmere.read_tables(log, format="mavlink")
        assert forced and {t.format for t in forced.values()} == {"mavlink"}


def test_column_types_follow_the_fields():
    table = Quillmere.read_tables(small_df_log())["ALL"]
    schema = table.to_arrow().schema
    expected = {"u8": pa.uint8(), "i8": pa.int8(), "u16": pa.uint16(), "i16": pa.int16(),
                "u32": pa.uint32(), "i32": pa.int32(), "u64": pa.uint64(), "i64": pa.int64(),
                "f32": pa.float32(), "f64": pa.float64(), "txt": pa.string()}
    assert {f.name: f.type for f in schema} == expected
    more = Quillmere.read_tables(small_df_log())["MORE"].to_arrow().schema
    assert more.field("a").type == pa.list_(pa.int16(), 32)


@pytest.mark.parametrize("path", real_log_params(".bin"))
def test_scaled_values_equal_pymavlink(path):
    DFReader = pytest.importorskip("pymavlink.DFReader")
    log = DFReader.DFReader_binary(str(path), zero_time_base=True)
    theirs = {}
    while True:
        m = log.recv_msg()
        if m is None:
            break
        if m.get_type() in ("FMT", "BAD_DATA"):
            continue
        theirs.setdefault(m.get_type(), []).append(m)
    tables = Quillmere.read_tables(path, scaled=True)
    pairs = [(name, col) for name, msgs in theirs.items() if name in tables
             for col, f in zip(msgs[0].fmt.columns, msgs[0].fmt.format) if f in "cCeEL"]
    if not pairs:
        pytest.skip(f"{path.name} has no field stored in centi-units or 1e-7 degrees")
    for name, col in pairs:
        arrow = tables[name].to_arrow()
        msgs = theirs[name]
        assert arrow.num_rows == len(msgs), name
        assert arrow.schema.field(col).type == pa.float64(), f"{name}.{col}"
        assert arrow.column(col).to_pylist() == [getattr(m, col) for m in msgs], f"{name}.{col}"
    # Unscaled, the same fields keep their stored integers.
    name, col = pairs[0]
    assert pa.types.is_integer(Quillmere.read_tables(path, types=[name])[name].to_arrow().schema.field(col).type)


def test_units_and_multipliers_become_field_metadata():
    w = DataFlashWriter()
    w.fmt(0x81, "UNIT", "QbZ", "TimeUS,Id,Label")
    w.fmt(0x82, "MULT", "Qbd", "TimeUS,Id,Mult")
    w.fmt(0x83, "FMTU", "QBNN", "TimeUS,FmtType,UnitIds,MultIds")
    w.fmt(0x84, "BARO", "QfL", "TimeUS,Alt,Lat")
    w.packet(0x81, 0, ord("s"), "s").packet(0x81, 0, ord("m"), "m").packet(0x81, 0, ord("D"), "deglatitude")
    w.packet(0x82, 0, ord("F"), 1e-6).packet(0x82, 0, ord("G"), 1e-7).packet(0x82, 0, ord("-"), 0)
    w.packet(0x83, 0, 0x84, "smD", "F-G")
    for i in range(3):
        w.packet(0x84, i, 10.5 + i, 123456789 + i)
    baro = Quillmere.read_tables(w.data())["BARO"].to_arrow()
    meta = {f.name: dict(f.metadata or {}) for f in baro.schema}
    assert meta["TimeUS"] == {b"unit": b"s", b"multiplier": b"1e-06"}
    assert meta["Alt"] == {b"unit": b"m"}
    assert meta["Lat"] == {b"unit": b"deglatitude", b"multiplier": b"1e-07"}


def test_iter_tables_gives_bounded_batches_that_add_up():
    data = small_df_log()
    whole = Quillmere.read_tables(data)
    batches = list(Quillmere.iter_tables(data, batch_rows=7))
    assert all(t.num_rows <= 7 for _, t in batches)
    joined = {}
    for name, t in batches:
        joined.setdefault(name, []).append(t.to_arrow())
    assert list(joined) == list(whole)
    for name, parts in joined.items():
        assert pa.concat_tables(parts).equals(whole[name].to_arrow()), name


STREAMING_CHILD = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import Quillmere
from logwriters import DataFlashWriter

# About 47 MB of log, whose table takes about 44 MB.
w = DataFlashWriter()
w.fmt(0x81, "WIDE", "QffffffffI", "TimeUS,a,b,c,d,e,f,g,h,n")
block = DataFlashWriter()
block.formats = dict(w.formats)
for i in range(1000):
    block.packet(0x81, i, *(float(i + k) for k in range(8)), i)
data = w.data() + block.data() * 1000
how = sys.argv[2]
if how == "path":
    path = sys.argv[3]
    with open(path, "wb") as f:
        f.write(data)
    source = path
else:
    source = {"bytes": bytes, "bytearray": bytearray, "memoryview": memoryview}[how](data)
del data, block

def resident(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))

# The peak from here on: making the log above took more than its size.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = resident("VmRSS")
rows = 0
if sys.argv[4] == "iter_tables":
    for name, t in Quillmere.iter_tables(source, threads=1):
        rows += t.num_rows
else:
    for packet in Quillmere.packets(source):
        rows += 1
print(json.dumps({"rows": rows, "grown_kb": resident("VmHWM") - before}))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads VmRSS and VmHWM of Linux")
@pytest.mark.parametrize("api,how", [("iter_tables", "bytes"), ("iter_tables", "bytearray"),
                                     ("iter_tables", "memoryview"), ("iter_tables", "path"),
                                     ("packets", "bytes"), ("packets", "path")])
def test_a_log_held_whole_streams_on_one_thread(api, how, tmp_path):
    # Batches or packets dropped as they come: the memory held grows by a
    # few batches and a slice of the log, not by the whole log's tables (44
    # MB) or packets, whether the log is a file or a buffer in memory.
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))  # the tests' helpers
    out = subprocess.run([sys.executable, "-c", STREAMING_CHILD, here, how, str(tmp_path / "wide.bin"), api],
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    r = json.loads(out.stdout)
    assert r["rows"] == 1000 * 1000
    assert r["grown_kb"] < 20 * 1024, r


def test_types_filter_and_missing_type_warning():
    stream = (mavlink_message("HEARTBEAT", custom_mode=1) + mavlink_message("SYS_STATUS", load=3)
              + mavlink_message("GPS_RAW_INT", lat=5))
    assert list(Quillmere.read_tables(stream, types=["GPS_RAW_INT", "heartbeat"])) == ["heartbeat", "gps_raw_int"]
    with pytest.warns(UserWarning, match="no packet of type 'attitude'"):
        assert list(Quillmere.read_tables(stream, types=["attitude", "Sys_Status"])) == ["sys_status"]
    data = small_df_log()
    assert list(Quillmere.read_tables(data, types=("MORE",))) == ["MORE"]
    with pytest.warns(UserWarning, match="no packet of type 'more'"):
        assert Quillmere.read_tables(data, types=["more"]) == {}


def test_sources(tmp_path):
    data = small_df_log()
    path = tmp_path / "log.bin"
    path.write_bytes(data)
    reference = {n: t.to_arrow() for n, t in Quillmere.read_tables(data).items()}
    for source in (str(path), path, bytearray(data), memoryview(data), io.BytesIO(data), open(path, "rb")):
        got = Quillmere.read_tables(source)
        assert {n: t.to_arrow() for n, t in got.items()} == reference, type(source).__name__


@pytest.mark.parametrize("call,error,message", [
    (lambda p: Quillmere.read_tables(p / "missing.bin"), FileNotFoundError, "missing.bin"),
    (lambda p: Quillmere.read_tables(p), IsADirectoryError, ""),
    (lambda p: Quillmere.read_tables(b""), ValueError, "the log is empty"),
    (lambda p: Quillmere.read_tables(b"hello world, not a log"), ValueError,
     "unrecognised log format (it begins 68 65 6c"),
    (lambda p: Quillmere.read_tables(small_df_log(), types="ALL"), TypeError, "not a single str"),
    (lambda p: Quillmere.read_tables(small_df_log(), types=5), TypeError, "iterable of packet type names"),
    (lambda p: Quillmere.read_tables(small_df_log(), types=[b"ALL"]), TypeError, "hold str names"),
    (lambda p: Quillmere.read_tables(small_df_log(), format="bin"), ValueError, "unknown log format 'bin'"),
    (lambda p: Quillmere.read_tables(small_df_log(), dialect="nope"), ValueError, "unknown MAVLink dialect"),
    (lambda p: Quillmere.iter_tables(small_df_log(), batch_rows=0), ValueError, "at least 1"),
    (lambda p: Quillmere.read_tables(12), TypeError, "source must be a path"),
    (lambda p: Quillmere.read_tables(io.StringIO("x")), TypeError, "binary mode"),
], ids=["missing", "directory", "empty", "unrecognised", "str-types", "int-types", "bytes-names",
        "format", "dialect", "batch-rows", "int-source", "text-file"])
def test_errors(tmp_path, call, error, message):
    with pytest.raises(error) as err:
        call(tmp_path)
    assert message in str(err.value)


@pytest.mark.parametrize("path", real_log_params(".bin", ".tlog"))
def test_damaged_logs_give_what_can_be_decoded(path, rng):
    data = bytearray(path.read_bytes())
    for _ in range(20):
        at = rng.randrange(len(data))
        data[at:at + rng.randrange(1, 64)] = bytes(rng.randrange(256) for _ in range(rng.randrange(64)))
    data = bytes(data[: rng.randrange(len(data) // 2, len(data))])
    fmt = "dataflash" if path.suffix.lower() == ".bin" else "tlog"
    tables = Quillmere.read_tables(data, format=fmt)
    counts = {}
    reader = Quillmere.data_flash_reader(lambda: [data]) if fmt == "dataflash" \
        else Quillmere.mavlink_reader(lambda: [data], dialect="all")
    for p in reader():
        counts[p.name] = counts.get(p.name, 0) + 1
    assert {n: t.num_rows for n, t in tables.items()} == counts


def test_consumers_read_without_copying():
    table = Quillmere.read_tables(small_df_log())["ALL"]
    arrow = pa.table(table)
    assert arrow.num_rows == 20 and arrow.schema.field("f32").type == pa.float32()
    polars = pytest.importorskip("polars")
    frame = polars.DataFrame(table)
    assert frame["u64"].to_list() == [2**40 + i for i in range(20)]
    assert table.to_polars()["txt"].to_list() == ["ab"] * 20
    duckdb = pytest.importorskip("duckdb")
    all_table = table  # noqa: F841  (DuckDB finds it by its name)
    assert duckdb.sql("select sum(i32) from all_table").fetchall()[0][0] == sum(-70000 - i for i in range(20))
    pandas = pytest.importorskip("pandas")
    assert list(table.to_pandas()["i16"]) == [-1000 - i for i in range(20)]
    numpy = pytest.importorskip("numpy")
    arrays = Quillmere.read_tables(small_df_log())["MORE"].to_numpy()
    assert arrays["a"].shape == (20, 32) and arrays["a"].dtype == numpy.int16
    assert arrays["a"][3].tolist() == list(range(3, 35))
    assert arrays["N"][2] == "name2"


def test_tables_outlive_their_decoding_and_threads_agree(tmp_path):
    logs = [small_df_log(), tlog_with([(i, mavlink_message("HEARTBEAT", custom_mode=i)) for i in range(50)])]
    expected = [{n: t.to_arrow() for n, t in Quillmere.read_tables(d).items()} for d in logs]
    results = [None] * 8

    def work(k):
        results[k] = {n: t.to_arrow() for n, t in Quillmere.read_tables(logs[k % 2]).items()}

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [expected[k % 2] for k in range(8)]


@pytest.mark.parametrize("module,method,extra", [
    ("polars", "to_polars", "polars"), ("pyarrow", "to_arrow", "arrow"),
    ("pandas", "to_pandas", "pandas"), ("numpy", "to_numpy", "numpy"),
])
def test_missing_optional_library_names_the_extra(monkeypatch, module, method, extra):
    import sys
    table = Quillmere.read_tables(small_df_log())["ALL"]
    monkeypatch.setitem(sys.modules, module, None)  # makes the import fail
    with pytest.raises(ImportError, match=rf"pip install 'Quillmere\[{extra}\]'"):
        getattr(table, method)()


def test_tables_written_into_kept_memory_hold_their_own_values():
    # Released tables leave their large columns' pages for the next tables:
    # the next log's values must be wholly its own, never the last log's.
    def log(scale):
        w = DataFlashWriter()
        w.fmt(0x81, "BIG", "Qdn", "a,b,c")
        for i in range(40000):
            w.packet(0x81, scale * i, scale * i / 7, f"t{scale * i}"[:4])
        return w.data()

    def values(data):
        return {name: pa.table(t).to_pylist() for name, t in Quillmere.read_tables(data, threads=1).items()}

    Quillmere.release_memory()
    assert Quillmere.kept_memory() == 0
    first = values(log(3))
    assert Quillmere.kept_memory() >= 128 * 1024  # the 320 KB columns' pages
    second = values(log(5))
    assert second != first
    released = Quillmere.release_memory()
    assert released > 0 and Quillmere.kept_memory() == 0
    assert values(log(5)) == second  # read into fresh pages
    assert second["BIG"][-1] == {"a": 5 * 39999, "b": 5 * 39999 / 7, "c": "t199"}
