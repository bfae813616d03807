"""The two reader classes: construction, push and pull, errors, subclasses."""
import array
import copy
import gc
import pathlib
import pickle

import pytest

import Quillmere
from conftest import as_tuples, chunked, small_df_log, small_mavlink_stream

READERS = [
    pytest.param(Quillmere.data_flash_reader, small_df_log(), "data_flash", 40,
                 id="data_flash_reader"),
    pytest.param(Quillmere.mavlink_reader, small_mavlink_stream(), "mavlink", 60,
                 id="mavlink_reader"),
]
CLASSES = [pytest.param(Quillmere.data_flash_reader, id="data_flash_reader"),
           pytest.param(Quillmere.mavlink_reader, id="mavlink_reader")]
NO_REDUCE = "no default __reduce__ due to non-trivial __cinit__"


def feed_source(data):
    return lambda: [data]


# ---------------------------------------------------------------- construction

@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("call,message", [
    (lambda c: c(), "__cinit__() takes exactly 1 positional argument (0 given)"),
    (lambda c: c(1, 2), "__cinit__() takes exactly 1 positional argument (2 given)"),
    (lambda c: c(1, src=2), "__cinit__() got multiple values for keyword argument 'src'"),
    (lambda c: c(source=2), "__cinit__() got an unexpected keyword argument 'source'"),
], ids=["none", "two", "twice", "stray-keyword"])
def test_construction_argument_errors(cls, call, message):
    with pytest.raises(TypeError) as err:
        call(cls)
    assert str(err.value) == message


@pytest.mark.parametrize("cls,data,proto,count", READERS)
def test_src_by_keyword_and_by_position(tmp_path, cls, data, proto, count):
    path = tmp_path / "log"
    path.write_bytes(data)
    by_pos = as_tuples(cls(str(path))())
    by_kw = as_tuples(cls(src=str(path))())
    assert by_pos == by_kw and len(by_pos) == count
    assert {p[2] for p in by_pos} == {proto}


@pytest.mark.parametrize("cls,data,proto,count", READERS)
@pytest.mark.parametrize("src", [b"file.bin", pathlib.Path("file.bin"), 42, None],
                         ids=["bytes", "path", "int", "none"])
def test_unusable_source_fails_only_when_iterating(cls, data, proto, count, src):
    r = cls(src)
    gen = r()
    with pytest.raises(TypeError, match="'NoneType' object is not callable"):
        next(gen)
    # Pushing still works on the same object.
    assert r.get_packet() is None
    r.parseByte(data[0])
    r.parseBuffer(data[1:])
    assert len(list(iter(r.get_packet, None))) == count


@pytest.mark.parametrize("cls", CLASSES)
def test_missing_file(tmp_path, cls):
    r = cls(str(tmp_path / "nothing.bin"))
    with pytest.raises(FileNotFoundError):
        next(r())


@pytest.mark.parametrize("cls", CLASSES)
def test_source_looked_up_in_module_at_each_construction(monkeypatch, cls):
    seen = []

    def replacement(thing):
        seen.append(thing)
        return lambda: [b""]

    monkeypatch.setattr(Quillmere, "thing_to_iterable", replacement)
    r = cls("anything")
    assert seen == ["anything"]
    with pytest.raises(IndexError):
        next(r())
    cls("again")
    assert seen == ["anything", "again"]


@pytest.mark.parametrize("cls", CLASSES)
def test_source_errors_propagate_from_construction(monkeypatch, cls):
    def broken(thing):
        raise KeyError(thing)

    monkeypatch.setattr(Quillmere, "thing_to_iterable", broken)
    with pytest.raises(KeyError):
        cls("x")


# ---------------------------------------------------------------- pull

@pytest.mark.parametrize("cls,data,proto,count", READERS)
def test_generator_names_and_laziness(cls, data, proto, count):
    calls = []

    def source():
        calls.append(1)
        return [data]

    gen = cls(source)()
    assert gen.__name__ == "__call__"
    assert gen.__qualname__ == f"{cls.__name__}.__call__"
    assert calls == []
    first = next(gen)
    assert calls == [1] and first.protocol == proto


@pytest.mark.parametrize("cls,data,proto,count", READERS)
def test_push_pull_and_chunkings_agree(rng, cls, data, proto, count):
    one_by_one = cls(None)
    for b in data:
        one_by_one.parseByte(b)
    by_byte = as_tuples(iter(one_by_one.get_packet, None))

    whole = cls(None)
    whole.parseBuffer(data)
    by_buffer = as_tuples(iter(whole.get_packet, None))

    sizes = [rng.randrange(1, 700) for _ in range(20)]
    by_chunks = as_tuples(cls(chunked(data, sizes))())

    assert len(by_byte) == count
    assert by_byte == by_buffer == by_chunks


@pytest.mark.parametrize("cls,data,proto,count", READERS)
@pytest.mark.parametrize("chunk,error,message", [
    (b"", IndexError, "^Out of bounds on buffer access \\(axis 0\\)$"),
    ("text", TypeError, None),
    (None, IndexError, "^Out of bounds on buffer access \\(axis 0\\)$"),
], ids=["empty", "str", "none"])
def test_bad_chunk_ends_iteration(cls, data, proto, count, chunk, error, message):
    r = cls(lambda: [data[:100], chunk, data[100:]])
    gen = r()
    fed = []
    with pytest.raises(error, match=message):
        for p in gen:
            fed.append(p)
    with pytest.raises(StopIteration):
        next(gen)
    # The object stays usable and goes on where the stream stopped.
    fed = as_tuples(fed) + as_tuples(iter(r.get_packet, None))
    r.parseBuffer(data[100:])
    fed += as_tuples(iter(r.get_packet, None))
    assert fed == as_tuples(cls(feed_source(data))())


@pytest.mark.parametrize("cls,data,proto,count", READERS)
def test_closing_generator_leaves_packets_queued(cls, data, proto, count):
    r = cls(feed_source(data))
    gen = r()
    first = next(gen)
    gen.close()
    rest = list(iter(r.get_packet, None))
    assert len(rest) == count - 1
    assert as_tuples([first] + rest) == as_tuples(cls(feed_source(data))())


@pytest.mark.parametrize("cls,data,proto,count", READERS)
def test_queued_packets_come_after_first_chunk(cls, data, proto, count):
    # A source that yields nothing drains nothing.
    r_empty_source = cls(lambda: [])
    r_empty_source.parseBuffer(data)
    assert list(r_empty_source()) == []
    assert r_empty_source.get_packet() is not None

    r2 = cls(feed_source(data))
    r2.parseBuffer(data)
    out = list(r2())
    assert len(out) == 2 * count
    assert as_tuples(out[:count]) == as_tuples(out[count:])


@pytest.mark.parametrize("cls,data,proto,count", READERS)
def test_packets_pushed_during_iteration_are_yielded(cls, data, proto, count):
    r = cls(feed_source(data))
    out = []
    for i, p in enumerate(r()):
        out.append(p)
        if i == 0:
            r.parseBuffer(data)  # the queue grows while the generator is suspended
    assert len(out) == 2 * count


@pytest.mark.parametrize("cls,data,proto,count", READERS)
def test_two_generators_share_one_queue(cls, data, proto, count):
    expected = as_tuples(cls(feed_source(data))())
    r = cls(feed_source(data))
    a, b = r(), r()
    first = next(a)
    second = next(b)  # feeds the data again, but the older packets come first
    assert as_tuples([first, second]) == expected[:2]
    assert as_tuples(a) == expected[2:] + expected
    assert list(b) == []


@pytest.mark.parametrize("cls,data,proto,count", READERS)
def test_every_iteration_rereads_file(tmp_path, cls, data, proto, count):
    path = tmp_path / "log"
    path.write_bytes(data)
    r = cls(str(path))
    assert len(list(r())) == count
    assert len(list(r())) == count


@pytest.mark.parametrize("cls,data,proto,count", READERS)
def test_subclass_parse_buffer_sees_every_chunk(cls, data, proto, count):
    seen = []

    class Spy(cls):
        def parseBuffer(self, chunk):
            seen.append(bytes(chunk))
            super().parseBuffer(chunk)

    chunks = [data[i:i + 300] for i in range(0, len(data), 300)]
    out = list(Spy(lambda: iter(chunks))())
    assert seen == chunks
    assert len(out) == count


@pytest.mark.parametrize("cls,data,proto,count", READERS)
def test_subclass_can_filter_bytes(cls, data, proto, count):
    class Nothing(cls):
        def parseBuffer(self, chunk):
            pass

    assert list(Nothing(feed_source(data))()) == []


@pytest.mark.parametrize("cls", CLASSES)
def test_exception_in_source_propagates(cls):
    def source():
        yield b"\x00"
        raise OSError("link lost")

    r = cls(source)
    with pytest.raises(OSError, match="link lost"):
        list(r())


# ---------------------------------------------------------------- push

@pytest.mark.parametrize("cls,data,proto,count", READERS)
def test_get_packet(cls, data, proto, count):
    r = cls(None)
    assert r.get_packet() is None
    r.parseBuffer(data)
    p = r.get_packet()
    assert isinstance(p, Quillmere.packet) and p.protocol == proto
    assert len(list(iter(r.get_packet, None))) == count - 1
    assert r.get_packet() is None
    assert cls.get_packet.__annotations__ == {"return": "packet"}


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("value,error,message", [
    (256, OverflowError, "value too large to convert to uint8_t"),
    (2**70, OverflowError, "value too large to convert to uint8_t"),
    (-1, OverflowError, "can't convert negative value to uint8_t"),
    (-2**70, OverflowError, "can't convert negative value to uint8_t"),
    (-0.5 - 1, OverflowError, "can't convert negative value to uint8_t"),
    ("a", TypeError, "an integer is required"),
    (None, TypeError, "an integer is required"),
    (b"\x01", TypeError, "an integer is required"),
], ids=["256", "huge", "-1", "very-negative", "float-negative", "str", "None", "bytes"])
def test_parse_byte_errors(cls, value, error, message):
    with pytest.raises(error) as err:
        cls(None).parseByte(value)
    assert str(err.value) == message


class HasInt:
    def __int__(self):
        return 0xA3


class IndexOnly:
    def __index__(self):
        return 1


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("value,accepted", [
    (0, True), (255, True), (True, True), (65.9, True), (-0.5, True),
    (HasInt(), True), (IndexOnly(), False),
], ids=["0", "255", "bool", "float-truncated", "minus-half", "__int__", "__index__-only"])
def test_parse_byte_conversion(cls, value, accepted):
    r = cls(None)
    if accepted:
        assert r.parseByte(value) is None
    else:
        with pytest.raises(TypeError, match="^an integer is required$"):
            r.parseByte(value)


def test_parse_byte_truncates_float():
    # Feeding 0xA3 0x95 as floats must start a DataFlash packet just like ints.
    log = small_df_log()
    r = Quillmere.data_flash_reader(None)
    for b in log:
        r.parseByte(b + 0.9)
    assert len(list(iter(r.get_packet, None))) == 40


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("call,message", [
    (lambda r: r.parseByte(), "parseByte() takes exactly 1 positional argument (0 given)"),
    (lambda r: r.parseByte(1, 2), "parseByte() takes exactly 1 positional argument (2 given)"),
    (lambda r: r.parseByte(1, byte=2), "parseByte() got multiple values for keyword argument 'byte'"),
    (lambda r: r.parseByte(b=2), "parseByte() got an unexpected keyword argument 'b'"),
    (lambda r: r.parseBuffer(), "parseBuffer() takes exactly 1 positional argument (0 given)"),
    (lambda r: r.parseBuffer(b"", b""), "parseBuffer() takes exactly 1 positional argument (2 given)"),
    (lambda r: r.parseBuffer(b"", bytes=b""), "parseBuffer() got multiple values for keyword argument 'bytes'"),
    (lambda r: r.parseBuffer(data=b""), "parseBuffer() got an unexpected keyword argument 'data'"),
    (lambda r: r.get_packet(1), "get_packet() takes exactly 0 positional arguments (1 given)"),
    (lambda r: r.get_packet(x=1), "get_packet() got an unexpected keyword argument 'x'"),
    (lambda r: r(1), "__call__() takes exactly 0 positional arguments (1 given)"),
    (lambda r: r(x=1), "__call__() got an unexpected keyword argument 'x'"),
], ids=["byte-none", "byte-two", "byte-twice", "byte-stray", "buffer-none", "buffer-two",
        "buffer-twice", "buffer-stray", "get-one", "get-keyword", "call-one", "call-keyword"])
def test_method_argument_errors(cls, call, message):
    with pytest.raises(TypeError) as err:
        call(cls(None))
    assert str(err.value) == message


@pytest.mark.parametrize("cls", CLASSES)
def test_keyword_arguments_accepted(cls):
    r = cls(None)
    assert r.parseByte(byte=1) is None
    assert r.parseBuffer(bytes=b"\x01") is None


@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("value,error,message", [
    (b"", IndexError, "Out of bounds on buffer access (axis 0)"),
    (None, IndexError, "Out of bounds on buffer access (axis 0)"),
    (bytearray(), IndexError, "Out of bounds on buffer access (axis 0)"),
    ("abc", TypeError, None),
    (12, TypeError, None),
    (array.array("h", [1, 2]), ValueError,
     "Buffer dtype mismatch, expected 'const uint8_t' but got 'short'"),
    (array.array("d", [1.0]), ValueError,
     "Buffer dtype mismatch, expected 'const uint8_t' but got 'double'"),
    (memoryview(bytes(4)).cast("B", (2, 2)), ValueError,
     "Buffer has wrong number of dimensions (expected 1, got 2)"),
], ids=["empty", "None", "empty-bytearray", "str", "int", "int16-array", "double-array",
        "two-dimensional"])
def test_parse_buffer_errors(cls, value, error, message):
    with pytest.raises(error) as err:
        cls(None).parseBuffer(value)
    if message is not None:
        assert str(err.value) == message


BUFFER_KINDS = [
    ("bytes", bytes),
    ("bytearray", bytearray),
    ("memoryview", lambda d: memoryview(d)),
    ("readonly-memoryview", lambda d: memoryview(bytes(d)).toreadonly()),
    ("array-B", lambda d: array.array("B", d)),
    ("format-c", lambda d: memoryview(d).cast("c")),
    ("format-bool", lambda d: memoryview(d).cast("?")),
    # Views whose items are not adjacent must be read item by item.
    ("every-second-byte", lambda d: memoryview(bytes(b for x in d for b in (x, 0x55)))[::2]),
    ("reversed", lambda d: memoryview(d[::-1])[::-1]),
    ("sliced", lambda d: memoryview(b"\xff" * 7 + d + b"\xff")[7:-1]),
]


@pytest.mark.parametrize("cls,data,proto,count", READERS)
@pytest.mark.parametrize("make", [k[1] for k in BUFFER_KINDS], ids=[k[0] for k in BUFFER_KINDS])
def test_parse_buffer_kinds(cls, data, proto, count, make):
    expected = as_tuples(cls(feed_source(data))())
    r = cls(None)
    assert r.parseBuffer(make(data)) is None
    assert as_tuples(iter(r.get_packet, None)) == expected


# ---------------------------------------------------------------- the rest

@pytest.mark.parametrize("cls", CLASSES)
@pytest.mark.parametrize("action", [
    pickle.dumps, copy.copy, copy.deepcopy, lambda r: r.__reduce__(),
    lambda r: r.__setstate__(None),
], ids=["pickle", "copy", "deepcopy", "reduce", "setstate"])
def test_pickling_refused(cls, action):
    with pytest.raises(TypeError) as err:
        action(cls(None))
    assert str(err.value) == NO_REDUCE


@pytest.mark.parametrize("cls,title,example", [
    (Quillmere.data_flash_reader, "Parser for DataFlash .bin files.", '"file.bin"'),
    (Quillmere.mavlink_reader, "MAVLink", '"file.tlog"'),
], ids=["data_flash_reader", "mavlink_reader"])
def test_docstrings(cls, title, example):
    doc = cls.__doc__
    lines = doc.splitlines()
    assert title in lines[1]
    assert "```python" in doc and f"import {cls.__name__} as" in doc
    assert example in doc and "for packet in reader():" in doc and "# done!" in doc
    assert doc.index("# done!") < doc.index(
        ":param src: Source of bytes to parse; generator function or filename")
    for method in ("parseByte", "parseBuffer", "get_packet"):
        assert getattr(cls, method).__doc__ is None
    assert [a for a in vars(cls) if not a.startswith("__")] == [
        "parseByte", "parseBuffer", "get_packet"]


@pytest.mark.parametrize("cls", CLASSES)
def test_source_referring_back_is_collected(cls):
    holder = {}
    r = cls(lambda: [holder["r"]])
    holder["r"] = r
    rid = id(r)
    del r, holder
    gc.collect()
    assert not any(id(o) == rid and type(o) is cls for o in gc.get_objects())


def test_mavlink_readers_take_separate_channels():
    # Interleaved feeding of two readers: each keeps its own frame in progress.
    stream = small_mavlink_stream()
    a, b = Quillmere.mavlink_reader(None), Quillmere.mavlink_reader(None)
    for i in range(0, len(stream), 7):
        a.parseBuffer(stream[i:i + 7])
        b.parseBuffer(stream[i:i + 7])
    pa, pb = as_tuples(iter(a.get_packet, None)), as_tuples(iter(b.get_packet, None))
    assert len(pa) == 60 and pa == pb


# ---------------------------------------------------------------- native exceptions
#
# The core hardly ever throws through the readers, so the translator that every
# native call goes through is exercised on its own: each case throws from a
# small C++ function compiled against the binding's own header.

ALLOCATION_TEXT = "no room for the record"  # what() of the allocation failure below


NATIVE_THROWS = [
    ("bare-message", 'throw "Not ready to provide data!";', RuntimeError, "Unknown exception"),
    ("bare-message-other", 'throw "unknown packet type";', RuntimeError, "Unknown exception"),
    ("not-an-exception", "throw 42;", RuntimeError, "Unknown exception"),
    ("allocation", "throw Exhausted();", MemoryError, ALLOCATION_TEXT),
    ("array-length", "throw WrongLength();", MemoryError, "length out of range"),
    ("length-error", 'throw std::length_error("vector too long");', RuntimeError,
     "vector too long"),
    ("logic-error", 'throw std::logic_error("text from a null pointer");', RuntimeError,
     "text from a null pointer"),
    ("invalid-argument", 'throw std::invalid_argument("not a ULog log");', ValueError,
     "not a ULog log"),
    ("pending-python-error", 'PyErr_SetString(PyExc_KeyError, "first"); throw "later";',
     KeyError, "'first'"),
    ("pending-python-error-std", 'PyErr_SetString(PyExc_ValueError, "first"); '
     "throw Exhausted();", ValueError, "first"),
]


@pytest.fixture(scope="module")
def native_thrower(tmp_path_factory):
    import ctypes
    import shutil
    import subprocess
    import sysconfig

    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the exception cases")
    src_dir = pathlib.Path(__file__).resolve().parents[3] / "src" / "binding"
    header = src_dir / "pyinterop_errors.h"
    if not header.is_file():
        pytest.skip(f"binding sources not found at {src_dir}")
    lines = ['#include "pyinterop_errors.h"', "#include <stdexcept>",
             "struct Exhausted : std::bad_alloc {",
             f'  const char* what() const noexcept override {{ return "{ALLOCATION_TEXT}"; }}',
             "};",
             "struct WrongLength : std::bad_array_new_length {",
             '  const char* what() const noexcept override { return "length out of range"; }',
             "};"]
    for i, (_, body, _, _) in enumerate(NATIVE_THROWS):
        lines += [f'extern "C" PyObject* case_{i}() {{',
                  f"  try {{ {body} }} catch (...) {{ quillmere_translate_exception(); }}",
                  "  return nullptr;", "}"]
    work = tmp_path_factory.mktemp("thrower")
    (work / "thrower.cpp").write_text("\n".join(lines) + "\n")
    lib = work / "thrower.so"
    subprocess.run([compiler, "-std=c++17", "-shared", "-fPIC", "-o", str(lib),
                    f"-I{sysconfig.get_paths()['include']}", f"-I{src_dir}",
                    str(work / "thrower.cpp")], check=True)
    dll = ctypes.PyDLL(str(lib))
    cases = []
    for i in range(len(NATIVE_THROWS)):
        fn = getattr(dll, f"case_{i}")
        fn.restype = ctypes.py_object
        fn.argtypes = []
        cases.append(fn)
    return cases


@pytest.mark.parametrize("index", range(len(NATIVE_THROWS)),
                         ids=[c[0] for c in NATIVE_THROWS])
def test_native_exceptions_become_python_errors(native_thrower, index):
    _, _, error, message = NATIVE_THROWS[index]
    with pytest.raises(Exception) as err:
        native_thrower[index]()
    assert type(err.value) is error
    assert str(err.value) == message


# ---------------------------------------------------------------- dialects

AHRS2 = dict(roll=0.5, pitch=-0.25, yaw=1.0, altitude=12.5, lat=-353632610, lng=1491652370)


def ahrs2_stream():
    from conftest import mavlink_message
    return (mavlink_message("AHRS2", **AHRS2)
            + mavlink_message("AHRS2", v2=False, **AHRS2)
            + mavlink_message("HEARTBEAT", type=2, autopilot=3, mavlink_version=3))


@pytest.mark.parametrize("kwargs,names", [
    ({}, ["heartbeat"]),
    ({"dialect": "common"}, ["heartbeat"]),
    ({"dialect": "minimal"}, ["heartbeat"]),
    ({"dialect": "ardupilotmega"}, ["ahrs2", "ahrs2", "heartbeat"]),
    ({"dialect": "all"}, ["ahrs2", "ahrs2", "heartbeat"]),
    ({"dialect": "test"}, []),
], ids=["default", "common", "minimal", "ardupilotmega", "all", "test"])
def test_dialect_decides_what_is_framed(kwargs, names):
    data = ahrs2_stream()
    packets = list(Quillmere.mavlink_reader(feed_source(data), **kwargs)())
    assert [p.name for p in packets] == names
    for p in packets:
        if p.name == "ahrs2":
            assert p.packet_type == 178 and p.protocol == "mavlink"
            assert {k: p[k] for k in AHRS2} == AHRS2
    pushed = Quillmere.mavlink_reader(None, **kwargs)
    pushed.parseBuffer(data)
    assert [pushed.get_packet().name for _ in names] == names


@pytest.mark.parametrize("dialect,error,message", [
    ("Common", ValueError, "unknown MAVLink dialect 'Common'; the dialects are: ASLUAV, "),
    ("", ValueError, "unknown MAVLink dialect ''"),
    ("common\0x", ValueError, "unknown MAVLink dialect"),
    (b"common", TypeError, "dialect must be a str, not bytes"),
    (None, TypeError, "dialect must be a str, not NoneType"),
])
def test_dialect_errors(dialect, error, message):
    with pytest.raises(error) as err:
        Quillmere.mavlink_reader(None, dialect=dialect)
    assert str(err.value).startswith(message)
    if error is ValueError:
        for name in ("common", "ardupilotmega", "all", "minimal", "development"):
            assert name in str(err.value)


def test_dialects_are_the_definition_files_and_each_makes_a_reader():
    # The vendored definitions, one file per dialect, are the oracle.
    definitions = pathlib.Path(__file__).resolve().parents[3] / "third_party" / "mavlink" \
        / "message_definitions" / "v1.0"
    names = Quillmere.dialects()
    assert isinstance(names, tuple) and all(type(n) is str for n in names)
    assert sorted(names) == sorted(p.stem for p in definitions.glob("*.xml"))
    assert names == Quillmere.dialects()  # a fixed order
    for name in names:
        assert Quillmere.mavlink_reader(None, dialect=name) is not None
    with pytest.raises(ValueError) as err:
        Quillmere.mavlink_reader(None, dialect="nope")
    assert str(err.value).endswith("the dialects are: " + ", ".join(names))


def test_dialect_is_keyword_only():
    with pytest.raises(TypeError, match=r"takes exactly 1 positional argument \(2 given\)"):
        Quillmere.mavlink_reader(None, "common")


# ---------------------------------------------------------------- end of source

def test_frame_behind_a_false_start_at_the_end_comes_out_when_the_source_ends():
    from conftest import mavlink_message
    hb = mavlink_message("HEARTBEAT", custom_mode=5, type=2, mavlink_version=3)
    # A time stamp whose 0xFD starts a 251-byte false frame that the source
    # never completes, hiding the heartbeat behind it.
    data = b"\x00\x05\xfd\xf0\x00\x01\x56\x78" + hb
    packets = list(Quillmere.mavlink_reader(chunked(data, [5, 3]))())
    assert [(p.name, p["custom_mode"]) for p in packets] == [("heartbeat", 5)]
    # Pushed bytes have no end: the frame stays hidden.
    pushed = Quillmere.mavlink_reader(None)
    pushed.parseBuffer(data)
    assert pushed.get_packet() is None
