"""Bytes of a log that belong to no intact packet: what ``quillmere info``
reports as damage.

DataFlash: every data packet of a type has the length its format packet
declares, and format packets are 89 bytes, so the bytes in packets are the
format packets found plus, per type, the packets decoded times their length.
The format packets are found by a scan for their header.

MAVLink: each frame's length follows from its header, and its checksum (with
the message's seed byte) tells an intact frame from damage. The frames are
followed through the log, one checksum each. A frame intact for a message the
dialect does not decode is no damage: it is counted apart, so that the user
can choose another dialect. In a .tlog, the 8-byte time stamp before each
frame belongs to the frame.
"""

from __future__ import annotations

import binascii
import re
from typing import Dict, Iterable, Iterator, NamedTuple, Optional, Tuple

# ---------------------------------------------------------------- DataFlash

FORMAT_HEADER = b"\xa3\x95\x80"
FORMAT_LENGTH = 89


class DataFlashFormat(NamedTuple):
    """One format packet: a type's number, packet length, name and format."""

    type: int
    length: int
    name: str
    format: str


def _field(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("utf-8", "backslashreplace")


def parse_format_packet(packet: bytes) -> Optional[DataFlashFormat]:
    """The format packet at the start of ``packet`` (89 bytes or more), or
    None when there is none. A damaged one is taken as it is, as a reader
    takes it."""
    if len(packet) < FORMAT_LENGTH or not packet.startswith(FORMAT_HEADER):
        return None
    return DataFlashFormat(packet[3], packet[4], _field(packet[5:9]), _field(packet[9:25]))


def dataflash_formats(chunks: Iterable[bytes]) -> Iterator[DataFlashFormat]:
    """Every format packet of a DataFlash log (a header with 86 bytes behind
    it, not within the one before), in order."""
    tail = b""
    for chunk in chunks:
        data = tail + chunk
        done = 0  # the end of the last format packet in `data`
        at = data.find(FORMAT_HEADER)
        while 0 <= at <= len(data) - FORMAT_LENGTH:
            found = parse_format_packet(data[at:at + FORMAT_LENGTH])
            if found is not None:
                yield found
                done = at + FORMAT_LENGTH
            at = data.find(FORMAT_HEADER, max(done, at + 1))
        tail = data[at:] if at >= 0 else data[max(done, len(data) - 2):]


def dataflash_bytes_skipped(size: int, rows: Dict[str, int], chunks: Iterable[bytes]) -> int:
    """Bytes of a DataFlash log of ``size`` bytes in no packet, given the rows
    decoded per type name.

    Every format packet header counts that does not lie within the format
    packet before it: a reader takes a damaged format packet as it is.
    """
    count = 0
    lengths: Dict[str, int] = {}
    for found in dataflash_formats(chunks):
        count += 1
        lengths[found.name] = found.length
    used = count * FORMAT_LENGTH
    for name, n in rows.items():
        used += n * lengths.get(name, 0)
    return max(0, size - used)


# ---------------------------------------------------------------- MAVLink

_REVERSED = bytes(int(f"{b:08b}"[::-1], 2) for b in range(256))
_STARTS = re.compile(b"[\xfd\xfe]")
_LONGEST_FRAME = 12 + 255 + 13
TLOG_STAMP = 8


def x25(data: bytes) -> int:
    """MAVLink's frame checksum (CRC-16/MCRF4XX) of ``data``.

    binascii computes the same polynomial with the bits taken the other way
    round: reversing the bits of every byte in, and of the result, gives it.
    """
    crc = binascii.crc_hqx(data.translate(_REVERSED), 0xFFFF)
    return (_REVERSED[crc & 0xFF] << 8) | _REVERSED[crc >> 8]


class MavlinkFraming:
    """What a walk through a MAVLink log found."""

    def __init__(self) -> None:
        self.frames = 0        # intact frames of messages the dialect decodes
        self.frame_bytes = 0   # their bytes, with their time stamps in a .tlog
        self.other_frames = 0  # intact frames of messages it does not decode
        self.other_bytes = 0
        self.other_ids: Dict[int, int] = {}  # message id -> frames
        self.size = 0

    @property
    def bytes_skipped(self) -> int:
        return max(0, self.size - self.frame_bytes - self.other_bytes)


def _frame_at(data: bytes, at: int, messages) -> Tuple[int, int]:
    """(frame length, message id) of an intact frame at ``at``, or (0, -1).

    ``data`` must hold the longest frame from ``at`` unless the log ends first.
    """
    start = data[at]
    if at + 8 > len(data):
        return 0, -1
    payload = data[at + 1]
    if start == 0xFE:
        length = 8 + payload
        msgid = data[at + 5]
        body_end = at + 6 + payload
    else:
        flags = data[at + 2]
        if flags & ~0x01:
            return 0, -1
        length = 12 + payload + (13 if flags & 0x01 else 0)
        msgid = data[at + 7] | (data[at + 8] << 8) | (data[at + 9] << 16)
        body_end = at + 10 + payload
    if at + length > len(data):
        return 0, -1
    known = messages.get(msgid)
    if known is None:
        return 0, -1
    stored = data[body_end] | (data[body_end + 1] << 8)
    if x25(data[at + 1:body_end] + bytes((known[0],))) != stored:
        return 0, -1
    return length, msgid


def mavlink_framing(chunks: Iterable[bytes], messages: Dict[int, Tuple[int, int, int]],
                    decoded: Iterable[int], tlog: bool) -> MavlinkFraming:
    """Follows the frames of a MAVLink log (``tlog``: each behind a time stamp).

    ``messages`` holds every catalogued message (id -> checksum seed, shortest
    and longest payload); ``decoded`` the ids the dialect decodes.
    """
    decoded = frozenset(decoded)
    out = MavlinkFraming()
    data = b""
    at = 0
    stamp = TLOG_STAMP if tlog else 0
    ended = False
    source: Iterator[bytes] = iter(chunks)
    while True:
        # Keep at least one longest frame ahead of `at`, unless the log ended.
        if not ended and len(data) - at < 4 * _LONGEST_FRAME:
            chunk = next(source, None)
            if chunk is None:
                ended = True
            else:
                out.size += len(chunk)
                data = data[at:] + chunk
                at = 0
                continue
        match = _STARTS.search(data, at)
        if match is None:
            if ended:
                break
            at = len(data)
            continue
        at = match.start()
        if not ended and len(data) - at < _LONGEST_FRAME:
            continue  # read more before judging this start
        length, msgid = _frame_at(data, at, messages)
        if not length:
            at += 1
            continue
        counted = length + stamp
        if msgid in decoded:
            out.frames += 1
            out.frame_bytes += counted
        else:
            out.other_frames += 1
            out.other_bytes += counted
            out.other_ids[msgid] = out.other_ids.get(msgid, 0) + 1
        at += length
    return out

