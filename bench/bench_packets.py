"""Quillmere.packets() against the dict readers it stands beside, and what a
narrower dialect's count of undecoded frames costs.

For every DataFlash log (.bin) and telemetry log (.tlog) in the shared data
folder, best-of timings of:
  reader    data_flash_reader / mavlink_reader(dialect="all"), iterated
  packets   Quillmere.packets(path), iterated (the same packet objects)
and for the telemetry logs also read_tables with the dialect all and with
common, whose decoder frames the bytes a second time with every message to
count the frames common leaves undecoded.

    python bench/bench_packets.py [--repeat N]
"""
import argparse
import warnings
from pathlib import Path

from timing import best_of

DATA_DIR = Path(__file__).resolve().parents[2] / "shared" / "data"


def count(iterable):
    n = 0
    for _ in iterable:
        n += 1
    return n


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--data", type=Path, default=DATA_DIR)
    args = parser.parse_args()
    import Quillmere

    warnings.simplefilter("ignore", Quillmere.UndecodedFramesWarning)
    logs = sorted(p for p in args.data.iterdir() if p.suffix.lower() in (".bin", ".tlog"))
    if not logs:
        raise SystemExit(f"no .bin or .tlog logs in {args.data}")
    print(f"{'log':40} {'packets':>9} {'reader s':>9} {'packets s':>10} "
          f"{'tables all':>11} {'tables common':>14}")
    for path in logs:
        dataflash = path.suffix.lower() == ".bin"
        reader = (lambda: Quillmere.data_flash_reader(str(path))()) if dataflash else \
            (lambda: Quillmere.mavlink_reader(str(path), dialect="all")())
        t_reader, n = best_of(args.repeat, lambda: count(reader()))
        t_packets, m = best_of(args.repeat, lambda: count(Quillmere.packets(path)))
        assert n == m, (path.name, n, m)
        tables = ""
        if not dataflash:
            t_all, _ = best_of(args.repeat, lambda: Quillmere.read_tables(path))
            t_common, _ = best_of(args.repeat,
                                  lambda: Quillmere.read_tables(path, dialect="common"))
            tables = f"{t_all:11.4f} {t_common:14.4f}"
        print(f"{path.name[:40]:40} {n:9} {t_reader:9.4f} {t_packets:10.4f} {tables}")


if __name__ == "__main__":
    main()
