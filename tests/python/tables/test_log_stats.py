"""Log statistics and format detection: the module's own counts of damage,
of frames outside the dialect and of link loss (against pymavlink's mavloss),
from every kind of source; and its one format detector."""
import json
import os
import random
import struct
import threading

import pytest

import Quillmere
from clihelpers import SAMPLE_BIN, SAMPLE_TLOG, quillmere
from conftest import real_log_params, real_logs
from logwriters import DataFlashWriter, load_dialect, mavlink_message

RADIO = (51, 68)  # the 3DR radio's own frames: mavloss leaves them out


def stamped(frames, start=10**15):
    """A .tlog: each frame behind its 8-byte big-endian time stamp."""
    return b"".join(struct.pack(">Q", start + 1000 * i) + f for i, f in enumerate(frames))


def beat(**header):
    return mavlink_message("HEARTBEAT", type=2, autopilot=3, mavlink_version=3, **header)


# ---------------------------------------------------------------- formats

def dataflash_log():
    w = DataFlashWriter().fmt(0x81, "ABC", "Qf", "TimeUS,V")
    for i in range(5):
        w.packet(0x81, i, i / 2)
    return w.data()


def raw_frames(n=3):
    return b"".join(beat(seq=i) for i in range(n))


JUNK = b"\x00\xfe\x13\xfd\xa3\x37\x95"  # start bytes of every format, none beginning one

DETECTION_CASES = [
    (b"", None),
    (b"plain text, not a log\n" * 40, None),
    (bytes(random.Random(7).randrange(256) for _ in range(20000)), None),
    (beat(v2=False), "mavlink"),
    (b"\x01\x02" + raw_frames() + b"\x00", "mavlink"),
    # Two frames and then junk: decoded by read_tables, once refused by the command.
    (raw_frames(2) + b"\x01\x02\x03\x04\x05\x06\x07\x08" * 8, "mavlink"),
    (bytes(8) + beat(), "tlog"),
    (b"junk" + (bytes(8) + mavlink_message("HEARTBEAT", signed=True)) * 3, "tlog"),
    # A damaged start: the header's first byte lost, then format packets.
    (b"\x00\x95" + DataFlashWriter().fmt(0x81, "ABC", "B", "a").data(), "dataflash"),
    (dataflash_log(), "dataflash"),
    (JUNK + dataflash_log(), "dataflash"),
    (JUNK + stamped([beat(seq=i) for i in range(3)]), "tlog"),
    (JUNK + raw_frames(), "mavlink"),
    (stamped([beat(seq=i) for i in range(4)])[13:], "tlog"),  # cut inside its first frame
    (b"".join(beat(seq=i, bad_crc=True) for i in range(4)), None),  # nothing intact
]
DETECTION_IDS = ["empty", "text", "random", "one-frame", "raw", "two-frames-then-junk",
                 "one-stamped-frame", "tlog-after-junk", "dataflash-damaged-start", "dataflash",
                 "dataflash-behind-junk", "tlog-behind-junk", "raw-behind-junk",
                 "tlog-cut-in-a-frame", "damaged-frames-only"]


@pytest.mark.parametrize("data,expected", DETECTION_CASES, ids=DETECTION_IDS)
def test_one_detector_for_every_reader(data, expected):
    assert Quillmere.detect_format(data) == expected
    assert Quillmere.detect_format(memoryview(bytearray(data))) == expected
    if expected is None:
        with pytest.raises(ValueError, match="empty|unrecognised log format"):
            Quillmere.log_stats(data)
        return
    # The readers of tables find the same, and so does the command.
    assert Quillmere.log_stats(data).format == expected
    batches = Quillmere.iter_tables(data)
    list(batches)
    assert batches.stats.format == expected


COMMAND_CASES = ("two-frames-then-junk", "dataflash-behind-junk", "tlog-behind-junk",
                 "raw-behind-junk")


@pytest.mark.parametrize("data,expected", [
    pytest.param(data, expected, id=name)
    for (data, expected), name in zip(DETECTION_CASES, DETECTION_IDS) if name in COMMAND_CASES])
def test_the_command_recognises_what_the_module_does(data, expected, tmp_path):
    path = tmp_path / "log"
    path.write_bytes(data)
    proc = quillmere("info", "--json", path)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert json.loads(proc.stdout)[0]["format"] == expected


@pytest.mark.parametrize("path", [SAMPLE_BIN, SAMPLE_TLOG] + real_logs(".bin", ".tlog", ".mavlink"),
                         ids=lambda p: p.name)
def test_real_logs_are_recognised(path):
    expected = {".bin": "dataflash", ".tlog": "tlog", ".mavlink": "mavlink"}[path.suffix.lower()]
    assert Quillmere.detect_format(path.read_bytes()[:1 << 16]) == expected


def test_a_log_is_looked_for_in_its_first_4_kib():
    assert Quillmere.detect_format(bytes(4000) + raw_frames()) == "mavlink"
    assert Quillmere.detect_format(bytes(5000) + raw_frames()) is None
    with pytest.raises(TypeError, match="bytes-like"):
        Quillmere.detect_format("a3 95")


# ---------------------------------------------------------------- damage

def dataflash_with_junk():
    w = DataFlashWriter().fmt(0x81, "ABC", "Qf", "TimeUS,V")
    junk = [b"\x01\x02\x03", b"\xa3\x00", b"\x00" * 17]
    for i in range(30):
        w.packet(0x81, i * 1000, i / 2)
        if i % 10 == 5:
            w.raw(junk[i // 10])
    return w.data(), sum(map(len, junk))


def dataflash_redefined():
    # One type defined twice with other fields: an intact log in two layouts.
    w = DataFlashWriter().fmt(0x81, "ABC", "Qf", "TimeUS,V")
    for i in range(4):
        w.packet(0x81, i, 0.5)
    w.fmt(0x81, "ABC", "QfB", "TimeUS,V,W")
    for i in range(4):
        w.packet(0x81, i, 0.5, 1)
    return w.data()


def tlog_with_damage():
    good = [beat(seq=i) for i in range(6)]
    bad = beat(seq=2, bad_crc=True)
    # AHRS2 belongs to ardupilotmega, not common: intact, but not decoded by common.
    other = mavlink_message("AHRS2", seq=4, roll=0.5, altitude=10.0)
    data = stamped([good[0], good[1], bad, good[3], other, good[5]]) + b"junk!"
    return data, len(bad) + 8 + 5


@pytest.mark.parametrize("data,dialect,skipped,packets,undecoded", [
    (dataflash_with_junk()[0], "common", dataflash_with_junk()[1], 30, {}),
    (dataflash_redefined(), "common", 0, 8, {}),
    (dataflash_redefined()[:-3], "common", 16 - 3, 7, {}),
    (tlog_with_damage()[0], "common", tlog_with_damage()[1], 4,
     {load_dialect("ardupilotmega").MAVLink_ahrs2_message.id: 1}),
    (tlog_with_damage()[0], "ardupilotmega", tlog_with_damage()[1], 5, {}),
], ids=["dataflash-junk", "dataflash-redefined", "dataflash-cut", "tlog-common", "tlog-apm"])
def test_damage_is_the_bytes_in_no_intact_packet(data, dialect, skipped, packets, undecoded):
    stats = Quillmere.log_stats(data, dialect=dialect)
    assert (stats.bytes, stats.bytes_skipped, stats.packets, stats.undecoded) == \
        (len(data), skipped, packets, undecoded)
    tables = Quillmere.read_tables(data, dialect=dialect)
    assert sum(t.num_rows for t in tables.values()) == packets


def test_a_tlog_sender_has_its_frames_and_times():
    data, _ = tlog_with_damage()
    [link] = Quillmere.log_stats(data).links
    # Frames 0, 1, 3, 4 (outside the dialect, still counted) and 5: 2 is damaged.
    assert link == Quillmere.LinkStats(system=1, component=1, frames=5, gaps=1, lost=1,
                                       first_timestamp_us=10**15,
                                       last_timestamp_us=10**15 + 5000)
    raw = Quillmere.log_stats(data, format="mavlink")
    assert [(l.frames, l.first_timestamp_us, l.last_timestamp_us) for l in raw.links] == \
        [(5, None, None)]


# ---------------------------------------------------------------- link loss

def lossy_tlog(seed):
    """Frames of four senders (the radio among them) with their numbers
    skipping, repeating and wrapping around, in a random order."""
    rng = random.Random(seed)
    senders = [(1, 1), (1, 190), (255, 0), RADIO]
    next_seq = {s: rng.randrange(256) for s in senders}
    frames = []
    for i in range(3000):
        sender = rng.choice(senders)
        roll = rng.random()
        if roll < 0.05:
            next_seq[sender] += rng.randrange(1, 40)  # lost frames
        elif roll < 0.06:
            next_seq[sender] -= 1  # a repeat
        seq = next_seq[sender] % 256
        next_seq[sender] += 1
        kind = rng.randrange(3)
        if kind == 0:
            frame = beat(seq=seq, sysid=sender[0], compid=sender[1], v2=rng.random() < 0.5)
        elif kind == 1:
            frame = mavlink_message("SYS_STATUS", seq=seq, sysid=sender[0], compid=sender[1],
                                    load=i)
        else:  # ardupilotmega's: counted whatever the dialect
            frame = mavlink_message("AHRS2", seq=seq, sysid=sender[0], compid=sender[1],
                                    roll=i / 10)
        frames.append(frame)
    return stamped(frames)


def mavloss(path):
    """pymavlink's mavloss totals: (frames, lost), with every catalogued message."""
    from pymavlink import mavutil
    log = mavutil.mavlogfile(str(path), notimestamps=path.suffix == ".mavlink", robust_parsing=True)
    log.mav = load_dialect("all").MAVLink(log, srcSystem=log.source_system,
                                          srcComponent=log.source_component)
    log.mav.robust_parsing = True
    log.first_byte = False
    try:
        while log.recv_msg() is not None:
            pass
    finally:
        log.close()
    return log.mav_count, log.mav_loss


def totals(stats):
    links = [l for l in stats.links if (l.system, l.component) != RADIO]
    return sum(l.frames for l in links), sum(l.lost for l in links)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_link_loss_matches_mavloss(seed, tmp_path):
    path = tmp_path / "lossy.tlog"
    path.write_bytes(lossy_tlog(seed))
    stats = Quillmere.log_stats(path, dialect="common")
    assert stats.bytes_skipped == 0 and len(stats.links) == 4
    assert totals(stats) == mavloss(path)
    assert sum(l.frames for l in stats.links) == stats.packets + sum(stats.undecoded.values())


@pytest.mark.parametrize("path", real_log_params(".tlog"))
def test_real_tlogs_link_loss_matches_mavloss(path):
    assert totals(Quillmere.log_stats(path, dialect="all")) == mavloss(path)


@pytest.mark.parametrize("path", real_log_params(".tlog", ".mavlink"))
def test_the_dialect_changes_what_is_decoded_not_what_is_framed(path):
    every = Quillmere.log_stats(path, dialect="all")
    assert not every.undecoded
    for dialect in ("common", "ardupilotmega", "minimal"):
        stats = Quillmere.log_stats(path, dialect=dialect)
        assert (stats.bytes_skipped, stats.links) == (every.bytes_skipped, every.links)
        assert stats.packets + sum(stats.undecoded.values()) == every.packets, dialect


# ---------------------------------------------------------------- sources

class Trickle:
    """A binary file that returns at most a few bytes per read."""

    def __init__(self, data, most):
        self.data, self.at, self.most, self.name = data, 0, most, "trickle"

    def read(self, size=-1):
        n = min(self.most, size if size >= 0 else self.most)
        out = self.data[self.at:self.at + n]
        self.at += len(out)
        return out


def piped(data):
    """The read end of a pipe that a thread fills with data."""
    read_end, write_end = os.pipe()

    def fill():
        with open(write_end, "wb") as out:
            out.write(data)

    threading.Thread(target=fill, daemon=True).start()
    return open(read_end, "rb")


@pytest.mark.parametrize("make", [
    lambda data, path: data,
    lambda data, path: bytearray(data),
    lambda data, path: path,
    lambda data, path: str(path),
    lambda data, path: open(path, "rb"),
    lambda data, path: Trickle(data, 7),
    lambda data, path: Trickle(data, 5000),
    lambda data, path: piped(data),
], ids=["bytes", "bytearray", "path", "str", "file", "trickle-7", "trickle-5000", "pipe"])
@pytest.mark.parametrize("log", ["dataflash", "tlog"])
def test_every_source_gives_the_same_statistics(make, log, tmp_path):
    data = dataflash_with_junk()[0] if log == "dataflash" else lossy_tlog(4)[:-7] + b"junk"
    path = tmp_path / "log"
    path.write_bytes(data)
    expected = Quillmere.log_stats(data)
    source = make(data, path)
    try:
        assert Quillmere.log_stats(source) == expected
    finally:
        getattr(source, "close", lambda: None)()
    # And the same once the tables are read, in batches of any size.
    batches = Quillmere.iter_tables(make(data, path), batch_rows=3)
    names = [name for name, _ in batches]
    assert names and batches.stats == expected
    assert expected.bytes == len(data)


def test_statistics_grow_with_the_batches_and_refuse_to_be_made_by_hand():
    data = lossy_tlog(5)
    batches = Quillmere.iter_tables(Trickle(data, 10000), batch_rows=100)
    next(batches)
    early = batches.stats
    list(batches)
    final = batches.stats
    assert early.bytes < final.bytes and early.packets < final.packets
    with pytest.raises(TypeError, match="made by iter_tables"):
        Quillmere.TableBatches()
    batches = Quillmere.iter_tables(lossy_tlog(5), batch_rows=100)
    next(batches)
    batches.close()
    with pytest.raises(StopIteration):
        next(batches)
