#!/usr/bin/env python3
"""Atheris target: the Python surface of data_flash_reader and mavlink_reader.

    python3 fuzz/fuzz_python_readers.py [libFuzzer options] [corpus folders or files]

An input, read front first through atheris.FuzzedDataProvider:

    1 byte     the reader class (low bit: 0 data_flash_reader, 1 mavlink_reader)
    2 bytes    the length L of the stream, little-endian
    L bytes    the stream
    the rest   operations, until it runs out: parseBuffer with bytes,
               bytearray, array or a strided memoryview; runs of parseByte
               (ints, bools, objects with __int__); parseByte with values it
               must refuse; get_packet; iteration over a byte source, left
               after a few packets or broken by a piece that is no buffer
               or an empty one.

Whatever remains of the stream is then fed in one parseBuffer and the queue
is emptied with get_packet. The packets handed out, in order and by whichever
way, must be those of a fresh reader fed the same bytes in one piece (one
piece per stretch between the points where an iteration used up its byte
source, since the end of a source may end a frame in progress); a refused
parseByte or parseBuffer (an empty buffer raises IndexError) must feed
nothing. Any other exception is a finding.
fuzz/make_corpus.py writes the seeds (corpus/python_readers).
"""
import array
import os
import sys

# A module built with libFuzzer's coverage hooks (tools/run_fuzz.sh builds
# one) finds them in the libFuzzer that atheris loads when fuzzing starts:
# everything loaded from here on shares its symbols, and the module is
# imported with the first input.
sys.setdlopenflags(sys.getdlopenflags() | os.RTLD_GLOBAL)

import atheris  # noqa: E402

Quillmere = None
CLASSES = ()
PROTOCOLS = ("data_flash", "mavlink")
MAX_OPS = 64
MAX_PIECE = 300


class IntLike:
    """A byte offered through __int__ only."""

    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


# Values parseByte must refuse, with the exception each raises.
REFUSED = [(256, OverflowError), (-1, OverflowError), (2 ** 70, OverflowError),
           (-(2 ** 70), OverflowError), (1e300, OverflowError), ("a", TypeError),
           (b"a", TypeError), (None, TypeError), ([1], TypeError), (IntLike(300), OverflowError)]


class NotABuffer:
    """What a broken byte source yields: parseBuffer refuses it."""


def as_values(packets, protocol):
    out = []
    for p in packets:
        if type(p) is not Quillmere.packet:
            raise AssertionError(f"handed out a {type(p).__name__}, not a packet")
        if p.protocol != protocol:
            raise AssertionError(f"packet of protocol {p.protocol!r} from a {protocol} reader")
        # repr keeps a NaN equal to itself
        out.append((p.name, p.packet_type, repr(dict(p))))
    return out


class Session:
    def __init__(self, fdp, kind, stream):
        self.fdp = fdp
        self.cls = CLASSES[kind]
        self.protocol = PROTOCOLS[kind]
        self.stream = stream
        self.pos = 0
        self.fed = bytearray()
        self.got = []
        self.pieces = []              # what the byte source yields next
        self.ends = []                # len(self.fed) each time the source ran out
        self.reader = self.cls(self.source)

    def source(self):
        while self.pieces:
            piece = self.pieces.pop(0)
            if not isinstance(piece, NotABuffer):
                self.fed += piece
            yield piece
        # Reached only when the reader asks past the last piece: an iteration
        # left early closes this generator at its yield instead.
        self.ends.append(len(self.fed))

    def take(self, n):
        piece = self.stream[self.pos:self.pos + n]
        self.pos += len(piece)
        return piece

    def piece(self):
        return self.take(self.fdp.ConsumeIntInRange(1, MAX_PIECE))

    def parse_buffer(self):
        piece = self.piece()
        form = self.fdp.ConsumeIntInRange(0, 4)
        if form == 0:
            buf = piece
        elif form == 1:
            buf = bytearray(piece)
        elif form == 2:
            buf = array.array("B", piece)
        else:
            step = self.fdp.PickValueInList([2, 3, -1, -2])
            buf = memoryview(bytearray(piece))[::step]
            piece = piece[::step]
        if len(piece) == 0:
            try:
                self.reader.parseBuffer(buf)
            except IndexError:
                return
            raise AssertionError("parseBuffer of an empty buffer did not raise IndexError")
        self.reader.parseBuffer(buf)
        self.fed += piece

    def parse_bytes(self):
        for b in self.take(self.fdp.ConsumeIntInRange(1, 16)):
            form = self.fdp.ConsumeIntInRange(0, 3)
            value = b if form < 2 else (IntLike(b) if form == 2 else float(b) + 0.75)
            self.reader.parseByte(value)
            self.fed.append(b)
        if self.pos < len(self.stream) and self.fdp.ConsumeBool():
            self.reader.parseByte(bool(self.stream[self.pos] & 1))
            self.fed.append(self.stream[self.pos] & 1)
            self.pos += 1

    def refused(self):
        value, error = self.fdp.PickValueInList(REFUSED)
        try:
            self.reader.parseByte(value)
        except error:
            return
        raise AssertionError(f"parseByte({value!r}) did not raise {error.__name__}")

    def get_packets(self):
        for _ in range(self.fdp.ConsumeIntInRange(1, 8)):
            p = self.reader.get_packet()
            if p is None:
                return
            self.got.append(p)

    def iterate(self):
        self.pieces = [self.piece() for _ in range(self.fdp.ConsumeIntInRange(1, 3))]
        if self.fdp.ConsumeIntInRange(0, 7) == 0:
            self.pieces.append(NotABuffer())
        # The reader refuses the first empty piece or non-buffer; the pieces
        # after it are never asked for.
        error = None
        for i, piece in enumerate(self.pieces):
            if isinstance(piece, NotABuffer) or len(piece) == 0:
                error = TypeError if isinstance(piece, NotABuffer) else IndexError
                del self.pieces[i + 1:]
                break
        wanted = self.fdp.ConsumeIntInRange(0, 6)  # 0: all of them
        packets = self.reader()
        try:
            for p in packets:
                self.got.append(p)
                wanted -= 1
                if wanted == 0 and error is None:
                    break
        except (TypeError, IndexError) as e:
            if error is None or not isinstance(e, error):
                raise
        else:
            if error is not None:
                raise AssertionError(f"a byte source yielding {self.pieces[-1]!r} did not raise "
                                     f"{error.__name__}")
        self.pieces = []

    def fed_whole(self):
        """The packets of a fresh reader fed the same bytes, in one piece
        between the points where a byte source ran out (the reader may end
        a frame in progress there), through the same kind of source."""
        ref_pieces = []
        ref = self.cls(lambda: ref_pieces)
        packets = []
        start = 0
        for end in self.ends:
            ref_pieces = [bytes(self.fed[start:end])] if end > start else []  # an empty piece would raise
            packets += ref()
            start = end
        if start < len(self.fed):
            ref.parseBuffer(bytes(self.fed[start:]))
        while (p := ref.get_packet()) is not None:
            packets.append(p)
        return packets

    def run(self):
        ops = [self.parse_buffer, self.parse_bytes, self.refused, self.get_packets, self.iterate]
        for _ in range(MAX_OPS):
            if self.fdp.remaining_bytes() == 0:
                break
            self.fdp.PickValueInList(ops)()
        if self.pos < len(self.stream):
            self.reader.parseBuffer(self.stream[self.pos:])
            self.fed += self.stream[self.pos:]
        while (p := self.reader.get_packet()) is not None:
            self.got.append(p)

        expected = as_values(self.fed_whole(), self.protocol)
        got = as_values(self.got, self.protocol)
        if got != expected:
            for i, (a, b) in enumerate(zip(got, expected)):
                if a != b:
                    raise AssertionError(f"packet {i} differs:\n{a}\nversus, fed whole,\n{b}")
            raise AssertionError(f"{len(got)} packets handed out; fed whole: {len(expected)}")


def load_module():
    global Quillmere, CLASSES
    import Quillmere
    CLASSES = (Quillmere.data_flash_reader, Quillmere.mavlink_reader)
    print(f"fuzzing the module at {Quillmere.__file__}", flush=True)


def TestOneInput(data):
    if Quillmere is None:
        load_module()
    fdp = atheris.FuzzedDataProvider(data)
    kind = fdp.ConsumeUInt(1) & 1
    stream = fdp.ConsumeBytes(fdp.ConsumeUInt(2))
    Session(fdp, kind, stream).run()


def main():
    # Python-level coverage of this file guides the mutations; the module
    # itself is native code, instrumented when built for fuzzing.
    atheris.instrument_all()
    atheris.Setup(sys.argv, TestOneInput)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
