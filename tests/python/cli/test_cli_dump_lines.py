"""The lines PacketStream.lines makes natively are the lines dump's own
per-field writers make of the same packets, byte for byte: on every shared
log, text and JSON, with and without UTC and scaling, and on written logs of
hostile values (every float32 and float64 bit pattern class, integers at
their limits, text with controls, invalid UTF-8, characters past ASCII and
past U+FFFF, names that need escaping, keys met twice)."""
import io
import random
import struct

import pytest

import Quillmere
from conftest import real_log_params
from logwriters import DataFlashWriter
from quillmere_cli.commands import dump

OUTPUTS = [("text", False), ("text", True), ("jsonl", False), ("jsonl", True)]


def per_field_lines(source, output, utc, **options):
    """Every packet's line as dump's Python writers make it."""
    stream = Quillmere.packets(source, **options)
    out = io.StringIO()
    clock = dump._Clock(stream, utc)
    write = (dump._jsonl_writer if output == "jsonl" else dump._text_writer)(out, stream, clock)
    for p in stream:
        write(p)
    return out.getvalue()


def native_lines(source, output, utc, most=97, **options):
    """The same through lines(), in batches of `most`; the packets it leaves
    written by the Python writers, as the command does. Also how many were
    left."""
    stream = Quillmere.packets(source, **options)
    out = io.StringIO()
    clock = dump._Clock(stream, utc)
    write = (dump._jsonl_writer if output == "jsonl" else dump._text_writer)(out, stream, clock)
    left = 0
    while True:
        text, more = stream.lines(output, utc=utc, most=most)
        assert text.count("\n") <= most
        out.write(text)
        if more:
            left += 1
            write(next(stream))
        elif not text:
            return out.getvalue(), left


def same_lines(source, output, utc, **options):
    expected = per_field_lines(source, output, utc, **options)
    got, left = native_lines(source, output, utc, **options)
    assert got.splitlines() == expected.splitlines()
    assert got == expected
    return expected, left


@pytest.mark.parametrize("output,utc", OUTPUTS, ids=["text", "text-utc", "jsonl", "jsonl-utc"])
@pytest.mark.parametrize("path", real_log_params(".bin", ".tlog", ".mavlink", ".ulg"))
def test_real_logs_line_for_line(path, output, utc):
    expected, left = same_lines(str(path), output, utc)
    assert left == 0, "a real log's packets are all written natively"


@pytest.mark.parametrize("path", real_log_params(".bin"))
def test_real_logs_scaled(path):
    same_lines(str(path), "text", False, scaled=True)
    same_lines(str(path), "jsonl", False, scaled=True)


def f32(bits):
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def f64(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def hostile_log(seed):
    rng = random.Random(seed)
    w = DataFlashWriter()
    w.fmt(0x81, "FLT", "Qfffd", "TimeUS,A,B,C,D")
    w.fmt(0x82, "INT", "QbBhHiIqQ", "TimeUS,i8,u8,i16,u16,i32,u32,i64,u64")
    w.fmt(0x83, "TXT", "QZNn", "TimeUS,Z,N,n")
    w.fmt(0x84, b"N\x1b\xff", "Qa", b"TimeUS,a\nb")
    w.fmt(0x85, "DUP", "QffB", "TimeUS,X,X,Y")
    w.fmt(0x86, "SCL", "QcCeEL", "TimeUS,c,C,e,E,L")
    specials32 = [0, 0x80000000, 1, 0x007FFFFF, 0x00800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x7F800000,
                  0xFF800000, 0x7FC00000, 0x3F800000, 0x3DCCCCCD, 0x4B000000, 0x4B800000, 0x5A0E1BCA]
    specials64 = [0, 1 << 63, 1, 0x7FEFFFFFFFFFFFFF, 0x7FF0000000000000, 0x7FF8000000000000,
                  0x3FF0000000000000, 0x4341C37937E08000, 0x3EE4F8B588E368F1, 0x3F1A36E2EB1C432D]
    texts = [b"", b"plain", b"a\x1b[2Jb", b"q\"uo\\te", b"tab\there\nline", b"\x7f\x01",
             "caf\u00e9 \u00ad\u00a0".encode(), "\u2028\u202e\u200b".encode(),
             "\U0001F600 astral".encode(), b"\xff\xfebad", b"ok\xc3", b"\xc3\xa9\x00hidden",
             "\u4e2d\u6587".encode()]
    t = 1000
    for k in range(300):
        t += rng.randrange(1, 50_000)
        bits = [rng.choice(specials32) if rng.random() < 0.3 else rng.getrandbits(32) for _ in range(3)]
        d = rng.choice(specials64) if rng.random() < 0.3 else rng.getrandbits(64)
        w.packet(0x81, t, *(f32(b) for b in bits), f64(d))
        w.packet(0x82, t, rng.choice([-128, 127, 0]), rng.choice([0, 255]), -32768, 65535,
                 rng.choice([-2**31, 2**31 - 1]), 2**32 - 1, rng.choice([-2**63, 2**63 - 1]),
                 rng.choice([0, 2**64 - 1, 2**53 + 1]))
        z, n, s = (rng.choice(texts) for _ in range(3))
        w.packet(0x83, t, z[:64], n[:16], s[:4])
        w.packet(0x84, t, [rng.randrange(-32768, 32768) for _ in range(32)])
        w.packet(0x85, t, f32(rng.getrandbits(32)), 0.5, k % 256)
        w.packet(0x86, t, rng.randrange(-32768, 32768), rng.randrange(65536),
                 rng.randrange(-2**31, 2**31), rng.randrange(2**32), rng.randrange(-2**31, 2**31))
        if k == 150:  # a time field past what a boot time says
            w.packet(0x81, 2**63 + 5, 1.5, 2.5, 3.5, 4.5)
    return w.data()


@pytest.mark.parametrize("output,utc", OUTPUTS, ids=["text", "text-utc", "jsonl", "jsonl-utc"])
@pytest.mark.parametrize("seed", [1, 2, 3])
def test_hostile_values_line_for_line(seed, output, utc):
    data = hostile_log(seed)
    expected, left = same_lines(data, output, utc)
    assert expected.count("\n") > 1500
    if output == "text":
        # Only packets with a character past U+FFFF (or a time past 2^53) are
        # left to the writers.
        assert 0 < left < 400


@pytest.mark.parametrize("scaled", [False, True])
def test_hostile_values_scaled(scaled):
    same_lines(hostile_log(4), "text", False, scaled=scaled)
    same_lines(hostile_log(4), "jsonl", False, scaled=scaled)


def test_every_float32_class_is_written_as_python_writes_it():
    # A float32 field per bit pattern class, next to its Python text.
    rng = random.Random(7)
    values = [f32(rng.getrandbits(32)) for _ in range(30000)]
    values += [f32(b) for b in range(0, 40)] + [f32(0x7F7FFFFF - b) for b in range(40)]
    values += [f32(e << 23) for e in range(1, 255)]  # every power of two
    values += [f32(b) for b in (0x80000000, 0x7F800000, 0xFF800000, 0x7FC00001)]
    w = DataFlashWriter()
    w.fmt(0x81, "F", "Qf", "TimeUS,V")
    for k, v in enumerate(values):
        w.packet(0x81, k, v)
    text, left = native_lines(w.data(), "text", False, most=40000)
    assert left == 0
    got = [line.split(" V=")[1] for line in text.splitlines()]
    want = [repr(dump.shortest_float32(v)) for v in values]
    assert got == want
    assert {"nan", "inf", "-inf", "0.0", "-0.0", "1e-45", "3.4028235e+38"} <= set(got)


def test_lines_arguments_are_checked():
    stream = Quillmere.packets(hostile_log(5))
    with pytest.raises(ValueError, match="unknown line output"):
        stream.lines("csv")
    with pytest.raises(ValueError, match="most must be at least 1"):
        stream.lines("text", most=0)
    text, left = stream.lines("text", most=3)
    assert text.count("\n") == 3 and not left
