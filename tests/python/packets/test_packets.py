"""Quillmere.packets(): the readers' packets from every kind of source, with
each packet's sender and time; the dialect "all" by default and the warning
for frames a narrower dialect leaves undecoded; one refusal for bytes of no
known format across every decoding entry point and the command."""
import datetime
import io
import math
import random
import struct
import warnings

import pytest

import Quillmere
from clihelpers import quillmere
from conftest import real_log_params
from logwriters import (DataFlashWriter, load_dialect, mavlink_frame, mavlink_message_class,
                        mavlink_payload, small_df_log, small_mavlink_stream)


def frame(msg, sysid=1, compid=1, **fields):
    cls = mavlink_message_class(msg)
    return mavlink_frame(cls.id, mavlink_payload(msg, **fields), cls.crc_extra,
                         sysid=sysid, compid=compid)


def tlog(stamped_frames):
    return b"".join(struct.pack(">Q", t) + f for t, f in stamped_frames)


def ardupilot_tlog():
    """Common and ArduPilot messages from two senders, 100 ms apart."""
    frames = []
    for i in range(6):
        frames.append(frame("HEARTBEAT", sysid=1, compid=1, custom_mode=i, type=2))
        frames.append(frame("ATTITUDE", sysid=1, compid=1, time_boot_ms=5000 + 100 * i,
                            roll=0.023 * i))
        frames.append(frame("AHRS2", sysid=1, compid=1, roll=0.5, altitude=1.5 * i))
        frames.append(frame("HEARTBEAT", sysid=255, compid=190, custom_mode=i, type=6))
        if i % 2:
            frames.append(frame("WIND", sysid=1, compid=1, speed=3.25))
    return tlog((1_700_000_000_000_000 + 25_000 * k, f) for k, f in enumerate(frames))


def reader_packets(data, fmt, dialect="common"):
    source = lambda: [data]  # noqa: E731
    reader = (Quillmere.data_flash_reader(source) if fmt == "dataflash"
              else Quillmere.mavlink_reader(source, dialect=dialect))
    return [as_tuple(p) for p in reader()]


class _NaN(float):
    """A NaN equal to another NaN: packets compare value for value."""

    def __eq__(self, other):
        return isinstance(other, float) and math.isnan(other)

    def __hash__(self):
        return 0


def _comparable(value):
    if isinstance(value, float) and math.isnan(value):
        return _NaN("nan")
    if isinstance(value, list):
        return [_comparable(v) for v in value]
    return value


def as_tuple(p):
    assert type(p) is Quillmere.packet
    return (p.name, p.packet_type, p.protocol, {k: _comparable(v) for k, v in p.items()})


def no_warnings(call):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        return call()


# ---------------------------------------------------------------- sources

def chunk_function(data, size):
    def source():
        yield b""
        for at in range(0, len(data), size):
            yield data[at:at + size]
            yield b""  # empty chunks are no error
    return source


SOURCES = {
    "str path": lambda data, path: str(path),
    "pathlib.Path": lambda data, path: path,
    "bytes": lambda data, path: data,
    "bytearray": lambda data, path: bytearray(data),
    "memoryview": lambda data, path: memoryview(data),
    "BytesIO": lambda data, path: io.BytesIO(data),
    "open file": lambda data, path: open(path, "rb"),
    "chunk function": lambda data, path: chunk_function(data, 37),
}


@pytest.mark.parametrize("kind", SOURCES)
@pytest.mark.parametrize("log,fmt", [
    (small_df_log, "dataflash"),
    (small_mavlink_stream, "mavlink"),
    (ardupilot_tlog, "tlog"),
], ids=["dataflash", "mavlink", "tlog"])
def test_packets_from_every_source_are_the_readers_packets(tmp_path, kind, log, fmt):
    data = log()
    path = tmp_path / "log"
    path.write_bytes(data)
    stream = Quillmere.packets(SOURCES[kind](data, path))
    assert isinstance(stream, Quillmere.PacketStream) and stream.format == fmt
    got = no_warnings(lambda: [as_tuple(p) for p in stream])
    assert got == reader_packets(data, fmt, dialect="all")
    assert got  # the fixture holds packets


@pytest.mark.parametrize("path", real_log_params(".bin", ".tlog", ".mavlink"))
def test_packets_of_real_logs_are_the_readers_packets(path):
    fmt = "dataflash" if path.suffix.lower() == ".bin" else "mavlink"
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", Quillmere.UndecodedFramesWarning)
        for dialect in (("all",) if fmt == "dataflash" else ("all", "common")):
            got = [as_tuple(p) for p in Quillmere.packets(path, dialect=dialect)]
            assert got == reader_packets(path.read_bytes(), fmt, dialect), dialect


@pytest.mark.parametrize("log,types,fold", [
    (small_df_log, ["MORE"], False),
    (small_df_log, ["more", "ALL"], False),
    (ardupilot_tlog, ["Ahrs2", "HEARTBEAT"], True),
], ids=["dataflash", "dataflash-case", "tlog"])
def test_types_keep_the_packets_named(log, types, fold):
    data = log()
    fmt = "dataflash" if not fold else "tlog"
    wanted = {t.lower() if fold else t for t in types}
    expected = [p for p in reader_packets(data, fmt, "all")
                if (p[0].lower() if fold else p[0]) in wanted]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = [as_tuple(p) for p in Quillmere.packets(data, types=types)]
    assert got == expected and got
    missing = [t for t in types if (t.lower() if fold else t) not in {p[0] for p in got}]
    assert [str(w.message) for w in caught] == \
        [f"no packet of type {t!r} in the log" for t in missing]


def test_scaled_values_are_those_of_read_tables():
    w = DataFlashWriter()
    w.fmt(0x81, "POS", "QLLeCcf", "TimeUS,Lat,Lng,Alt,Hdg,Roll,Spd")
    for i in range(30):
        w.packet(0x81, 1000 * i, -353632610 + i, 1491652300 - 7 * i, 58400 + i, 35999 - i,
                 -4500 + 3 * i, i * 0.1)
    data = w.data()
    table = Quillmere.read_tables(data, scaled=True)["POS"].to_arrow().to_pylist()
    stream = Quillmere.packets(data, scaled=True)
    got = [dict(p) for p in stream]
    assert got == table
    # The physical values, and their storage as the stream reports it.
    assert got[1]["Lat"] == -353632609 / 1e7 and got[1]["Roll"] == -4497 / 100
    assert dict(stream.field_formats) == {"TimeUS": "Q", "Lat": "d", "Lng": "d", "Alt": "d",
                                          "Hdg": "d", "Roll": "d", "Spd": "f"}
    raw = Quillmere.packets(data)
    assert [p["Lat"] for p in raw][1] == -353632609 and raw.field_formats["Lat"] == "i"


# ---------------------------------------------------------------- headers and time

def test_mavlink_packets_tell_their_sender_and_time():
    data = ardupilot_tlog()
    stream = Quillmere.packets(data)
    seen = []
    for p in stream:
        seen.append((p.name, stream.sysid, stream.compid, stream.timestamp_us, stream.utc,
                     stream.time))
    # Each sender's own clock: its stamps less the smallest offset (stamp
    # less boot time) its timed frames showed; before its first timed frame,
    # that frame's offset; the ground station (no timed frame) has none.
    frames = []
    k = 0
    for i in range(6):
        names = [("heartbeat", 1, 1), ("attitude", 1, 1), ("ahrs2", 1, 1), ("heartbeat", 255, 190)]
        if i % 2:
            names.append(("wind", 1, 1))
        for name, sysid, compid in names:
            stamp = 1_700_000_000_000_000 + 25_000 * k
            k += 1
            boot = (5000 + 100 * i) * 1000 if name == "attitude" else None
            frames.append((name, sysid, compid, stamp, boot))
    offsets = [(s, s - b) for _, _, _, s, b in frames if b is not None]
    expected = []
    for name, sysid, compid, stamp, boot in frames:
        if boot is None and sysid == 1:
            before = [o for s, o in offsets if s < stamp] or [offsets[0][1]]
            boot = stamp - min(before)
        expected.append((name, sysid, compid, stamp, stamp / 1e6, None if boot is None else boot / 1e6))
    assert seen == expected
    # A type asked for alone keeps the boot clock its sender's other packets set.
    alone = Quillmere.packets(data, types=["heartbeat"])
    assert [(p.name, alone.sysid, alone.time) for p in alone] == \
        [(e[0], e[1], e[5]) for e in expected if e[0] == "heartbeat"]


def test_dataflash_packets_tell_their_boot_time():
    w = DataFlashWriter()
    w.fmt(0x81, "ATT", "Qf", "TimeUS,Roll")
    w.fmt(0x82, "GPS", "BIHI", "Status,TimeMS,Week,T")   # old layout: T is boot time
    w.fmt(0x83, "CTUN", "Ih", "TimeMS,ThrIn")
    w.fmt(0x84, "MSG", "Z", "Message")
    w.packet(0x81, 1234567, 0.5)
    w.packet(0x82, 3, 390000000, 1800, 61000)
    w.packet(0x83, 62500, 10)
    w.packet(0x84, "no time")
    stream = Quillmere.packets(w.data())
    got = [(p.name, stream.time, stream.utc, stream.sysid) for p in stream]
    # The GPS packet dates the log: week 1800 (July 2014, 16 leap seconds)
    # and 390000 s into it, at 61 s since boot.
    gps_epoch = datetime.datetime(1980, 1, 6, tzinfo=datetime.timezone.utc)
    at_boot = (gps_epoch + datetime.timedelta(weeks=1800, seconds=390000 - 16)).timestamp() - 61
    assert [g[:2] + g[3:] for g in got] == [("ATT", 1.234567, None), ("GPS", 61.0, None),
                                            ("CTUN", 62.5, None), ("MSG", None, None)]
    assert [g[2] for g in got[:3]] == pytest.approx([at_boot + g[1] for g in got[:3]], abs=1e-6)
    assert got[3][2] is None


# ---------------------------------------------------------------- dialects

def pymavlink_ids(path, dialect):
    """Message ids of the frames pymavlink reads from a log with a dialect module."""
    pytest.importorskip("pymavlink")
    from test_differential import pymavlink_frames
    return [m.get_msgId() for m in pymavlink_frames(path, dialect)]


@pytest.mark.parametrize("path", real_log_params(".tlog"))
def test_the_default_dialect_gives_every_frame_pymavlink_gives(path):
    expected = pymavlink_ids(path, "ardupilotmega")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ids = [p.packet_type for p in Quillmere.packets(path)]
        counts = {t.name: t.num_rows for t in Quillmere.read_tables(path).values()}
    assert ids == expected
    by_name = {}
    for p in Quillmere.packets(path):
        by_name[p.name] = by_name.get(p.name, 0) + 1
    assert counts == by_name


@pytest.mark.parametrize("path", real_log_params(".tlog"))
def test_a_narrower_dialect_warns_once_naming_count_and_dialect(path):
    everything = pymavlink_ids(path, "ardupilotmega")
    common = load_dialect("common")
    outside = [i for i in everything if i not in common.mavlink_map]
    calls = {
        "packets": lambda: list(Quillmere.packets(path, dialect="common")),
        "read_tables": lambda: Quillmere.read_tables(path, dialect="common"),
        "iter_tables": lambda: list(Quillmere.iter_tables(path, dialect="common")),
    }
    for name, call in calls.items():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            call()
        undecoded = [w for w in caught if w.category is Quillmere.UndecodedFramesWarning]
        if not outside:
            assert undecoded == [], name
            continue
        assert len(undecoded) == 1, name
        text = str(undecoded[0].message)
        assert f": {len(outside)} intact MAVLink frames of messages outside the dialect " \
               "'common' were not decoded" in text, name
        assert text.endswith("the dialect 'ardupilotmega' decodes them"), name
    stream = Quillmere.packets(path, dialect="common")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        list(stream)
    assert sum(stream.undecoded.values()) == len(outside)
    assert set(stream.undecoded) == set(outside)


def test_a_type_held_only_as_undecoded_frames_says_so():
    data = ardupilot_tlog()
    for call in (lambda: list(Quillmere.packets(data, dialect="common", types=["AHRS2", "nope"])),
                 lambda: Quillmere.read_tables(data, dialect="common", types=["AHRS2", "nope"])):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            call()
        assert [(w.category, str(w.message)) for w in caught] == [
            (Quillmere.UndecodedFramesWarning,
             "the log: no packet of type 'AHRS2' decoded, but 6 intact frames of it are outside "
             "the dialect 'common'; the dialect 'ardupilotmega' decodes them"),
            (UserWarning, "no packet of type 'nope' in the log")]


# ---------------------------------------------------------------- refusals

def random_bytes():
    rng = random.Random(14)
    return bytes(rng.randrange(256) for _ in range(8192))


UNRECOGNISED = {
    "text": b"Hello, this is a text file and no log at all.\n" * 40,
    "random": random_bytes(),
    "zeros": bytes(5000),
    "frames with bad checksums": b"".join(
        mavlink_frame(0, bytes([k, 0, 0, 0, 2, 3, 81, 4, 3]), 50, seq=k, bad_crc=True)
        for k in range(200)),
}
# The command judges a log by its first frames' lengths alone, so it takes
# frames with bad checksums for a damaged MAVLink stream.
COMMAND_REFUSES = {"text", "random", "zeros"}

ENTRY_POINTS = {
    "read_tables": lambda src: Quillmere.read_tables(src),
    "iter_tables": lambda src: Quillmere.iter_tables(src),
    "packets": lambda src: Quillmere.packets(src),
}


@pytest.mark.parametrize("kind", UNRECOGNISED)
def test_bytes_of_no_format_are_refused_alike_everywhere(tmp_path, kind):
    data = UNRECOGNISED[kind]
    path = tmp_path / f"{kind}.bin"
    path.write_bytes(data)
    shown = " ".join(f"{b:02x}" for b in data[:8])
    expected = (f"{path}: unrecognised log format (it begins {shown}): no DataFlash header "
                "(a3 95), no MAVLink frames (fe/fd), with or without tlog time stamps")
    for name, call in ENTRY_POINTS.items():
        for source in (path, data):
            with pytest.raises(ValueError) as err:
                call(source)
            label = str(path) if source is path else "the log"
            assert str(err.value) == expected.replace(str(path), label, 1), name
    if kind not in COMMAND_REFUSES:
        return
    proc = quillmere("info", path)
    assert proc.returncode == 1
    assert proc.stderr.startswith(f"quillmere info: {expected}"), proc.stderr


@pytest.mark.parametrize("name", ENTRY_POINTS)
def test_empty_logs(name):
    call = ENTRY_POINTS[name]
    for source in (b"", chunk_function(b"", 1), io.BytesIO()):
        with pytest.raises(ValueError, match="^the log: the log is empty$"):
            call(source)
    # With its format given, an empty log is one without packets.
    empty = {"read_tables": {}, "iter_tables": [], "packets": []}[name]
    given = {"read_tables": lambda: Quillmere.read_tables(b"", format="tlog"),
             "iter_tables": lambda: list(Quillmere.iter_tables(b"", format="dataflash")),
             "packets": lambda: list(Quillmere.packets(b"", format="mavlink"))}[name]
    assert no_warnings(given) == empty


@pytest.mark.parametrize("call,error,message", [
    (lambda: Quillmere.packets(b"x", format="bin"), ValueError, "unknown log format 'bin'"),
    (lambda: Quillmere.packets(small_df_log(), dialect="nope"), ValueError, "unknown MAVLink dialect 'nope'"),
    (lambda: Quillmere.packets(small_df_log(), types="ALL"), TypeError, "not a single str"),
    (lambda: Quillmere.packets(12), TypeError, "source must be a path"),
    (lambda: list(Quillmere.packets(lambda: ["text"], format="tlog")), TypeError, "yielded str"),
    (lambda: Quillmere.PacketStream(None, b"", None, "all", None, False), TypeError,
     "made by Quillmere.packets()"),
], ids=["format", "dialect", "str-types", "int-source", "str-chunk", "by-hand"])
def test_packets_refuses_bad_arguments(call, error, message):
    with pytest.raises(error) as err:
        call()
    assert message in str(err.value)


def test_the_readers_keep_their_specified_refusals():
    # The dict readers are left as they are: an empty chunk is an IndexError.
    for reader in (Quillmere.data_flash_reader, Quillmere.mavlink_reader):
        r = reader(lambda: [b""])
        with pytest.raises(IndexError):
            next(r())
        for bad in (b"", None):
            with pytest.raises(IndexError):
                reader(None).parseBuffer(bad)


@pytest.mark.parametrize("use", [
    lambda s: s.close(),
    lambda s: s.undecoded,
    lambda s: next(s),
], ids=["close", "undecoded", "next"])
def test_a_stream_refuses_use_while_it_decodes(use):
    # The byte source runs inside the stream's own decoding, as another
    # thread could while a chunk is decoded without the GIL.
    data = small_mavlink_stream()
    holder = {}

    def source():
        yield data[:200]
        use(holder["stream"])
        yield data[200:]

    holder["stream"] = stream = Quillmere.packets(source, format="mavlink")
    with pytest.raises(ValueError, match="PacketStream already executing"):
        list(stream)
    # Once refused, the stream is usable again: closing ends it.
    stream.close()
    assert list(stream) == []
