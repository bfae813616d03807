"""Corrupted logs are decoded as far as they can be and never raise.

Real logs get seeded damage (bytes overwritten, runs cut out, noise put in)
and go through the readers whole and in small chunks. Names and texts that
damage makes undecodable must not end the iteration, and a MAVLink stream
must recover every frame that lies wholly after the damage.
"""
import pytest

import Quillmere
from conftest import real_log_params

ROUNDS = 6


def reader_class(path):
    return Quillmere.data_flash_reader if path.suffix.lower() == ".bin" else Quillmere.mavlink_reader


def decode(cls, data, chunk=None):
    """The packets as comparable values (repr keeps a NaN equal to itself)."""
    if chunk is None:
        source = lambda: [data]  # noqa: E731
    else:
        source = lambda: (data[i:i + chunk] for i in range(0, len(data), chunk))  # noqa: E731
    return [(p.name, p.packet_type, p.protocol, repr(p)) for p in cls(source)()]


def damage(data, rng, start):
    """data with a window from start damaged: bytes overwritten, a run cut out
    or noise put in. Returns the damaged bytes and the undamaged tail's length."""
    stop = min(len(data), start + rng.randrange(1, 400))
    window = bytearray(data[start:stop])
    for _ in range(rng.randrange(1, 30)):
        if window:
            window[rng.randrange(len(window))] = rng.randrange(256)
    kind = rng.randrange(3)
    if kind == 1 and window:
        cut = rng.randrange(len(window))
        del window[cut:cut + rng.randrange(1, 100)]
    elif kind == 2:
        window[0:0] = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 100)))
    return data[:start] + bytes(window) + data[stop:], len(data) - stop


def well_formed(cls, data, protocol):
    for p in cls(lambda: [data])():
        assert isinstance(p, Quillmere.packet) and p.protocol == protocol
        assert isinstance(p.name, str) and all(isinstance(k, str) for k in p)


@pytest.mark.parametrize("path", real_log_params(".bin", ".tlog", ".mavlink"))
def test_damaged_log_never_raises(path, rng):
    data = path.read_bytes()
    cls = reader_class(path)
    protocol = "data_flash" if cls is Quillmere.data_flash_reader else "mavlink"
    for _ in range(ROUNDS):
        damaged, _ = damage(data, rng, rng.randrange(len(data)))
        well_formed(cls, damaged, protocol)
        whole = decode(cls, damaged)
        assert decode(cls, damaged, chunk=rng.randrange(1, 600)) == whole


@pytest.mark.parametrize("path", real_log_params(".tlog", ".mavlink"))
def test_mavlink_frames_after_the_damage_are_recovered(path, rng):
    data = path.read_bytes()
    for _ in range(ROUNDS):
        damaged, tail = damage(data, rng, rng.randrange(len(data)))
        # Frames starting far enough into the undamaged tail (past the reach
        # of any frame begun in the damage) must all come out, in order.
        settled = data[len(data) - tail + 288:] if tail > 288 else b""
        expected = decode(Quillmere.mavlink_reader, settled) if settled else []
        got = decode(Quillmere.mavlink_reader, damaged)
        assert got[len(got) - len(expected):] == expected
