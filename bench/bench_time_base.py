"""What the time base costs: read_tables on a DataFlash log and a .tlog
(each repeated to about 100 MB), then each table's times since boot and UTC
(Table.times, Table.utc_times) and its breaks (Table.time_breaks), measured
against read_tables itself.

read_tables pays for the time base only in watching the packets that tell UTC
(GPS, system_time, a .tlog's first time_boot_ms); the per-row work is done
when a table's times are asked for. Run it on two builds to compare
read_tables before and after:

    python bench/bench_time_base.py [--repeat N] [--size MB]
"""
import argparse
import sys
import tempfile
from pathlib import Path

from shared_logs import DATA_DIR, largest, repeated
from timing import best_of

MB = 1e6


def main():
    import Quillmere

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--size", type=float, default=100, help="MB of each log")
    args = parser.parse_args()
    has_time = hasattr(Quillmere.Table, "times")
    print(f"Quillmere {Quillmere.__version__} from {Path(Quillmere.__file__).parent}"
          f"{'' if has_time else ' (no time base)'}")
    with tempfile.TemporaryDirectory() as folder:
        for suffixes, dialect in (((".bin",), "common"), ((".tlog",), "ardupilotmega")):
            source = largest(*suffixes)
            if source is None:
                print(f"no {suffixes[0]} log in {DATA_DIR}: skipped")
                continue
            path = repeated(source, args.size * MB, folder)
            size = path.stat().st_size
            read, tables = best_of(args.repeat, lambda: Quillmere.read_tables(str(path), dialect=dialect))
            rows = sum(t.num_rows for t in tables.values())
            print(f"{source.name} x{size // source.stat().st_size} ({size / MB:.0f} MB, {rows} rows)")
            print(f"  read_tables                 {read:8.3f} s  {size / MB / read:8.1f} MB/s")
            if not has_time:
                continue

            def times():
                for t in tables.values():
                    t.times()
                    t.utc_times()

            def breaks():
                for t in tables.values():
                    t.time_breaks()

            spent, _ = best_of(args.repeat, times)
            print(f"  times + utc_times, all      {spent:8.3f} s  {100 * spent / read:6.1f} % of read_tables")
            spent, _ = best_of(args.repeat, breaks)
            print(f"  time_breaks, all            {spent:8.3f} s  {100 * spent / read:6.1f} % of read_tables")
    return 0


if __name__ == "__main__":
    sys.exit(main())
