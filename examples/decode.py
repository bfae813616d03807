"""Decodes logs and prints a summary and the first packets of each.

    python3 examples/decode.py [LOG ...]

With no argument it decodes the two sample logs beside this script. Files
ending in .bin are read as DataFlash logs, everything else as MAVLink.
"""
import sys
from collections import Counter
from pathlib import Path

from Quillmere import data_flash_reader, mavlink_reader

HERE = Path(__file__).resolve().parent
SHOWN = 4


def decode(path):
    reader_class = data_flash_reader if path.suffix.lower() == ".bin" else mavlink_reader
    counts = Counter()
    print(f"== {path.name} ({reader_class.__name__})")
    for packet in reader_class(str(path))():
        if sum(counts.values()) < SHOWN:
            print(f"  {packet.protocol} {packet.name} ({packet.packet_type}): {dict(packet)}")
        counts[packet.name] += 1
    total = sum(counts.values())
    print(f"  {total} packets: " + ", ".join(f"{n} {name}" for name, n in counts.most_common()))
    return total


def main(argv):
    paths = [Path(a) for a in argv] or [HERE / "sample.bin", HERE / "sample.tlog"]
    return 0 if all(decode(p) > 0 for p in paths) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
