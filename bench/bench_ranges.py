"""One large log decoded by one thread and by several, in byte ranges.

The largest shared DataFlash log (or .tlog with --tlog) is repeated to about
--size MB in a temporary folder (deleted afterwards) and decoded with
read_tables from its path, with 1 and with N threads (--threads, default 2):
the best of --repeat runs, alternating, and the ratio. Then iter_tables is
run over the whole log with 1 and N threads, each in a process of its own,
for its peak memory (maximum resident set) beside the memory of the process
before decoding. The machine's load (uptime) is printed before and after:
other work on the cores lowers what several threads can gain.

    python bench/bench_ranges.py [--size MB] [--threads N] [--repeat N] [--tlog]
"""
import argparse
import os
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import Quillmere

sys.path.insert(0, str(Path(__file__).resolve().parent))
from shared_logs import largest, repeated  # noqa: E402

# The peak resident memory of the process (VmHWM: unlike ru_maxrss, not
# inherited from the parent across exec), before and after the iteration.
STREAM = """
import sys, Quillmere
def peak():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
before = peak()
rows = 0
for name, t in Quillmere.iter_tables(sys.argv[1], threads=int(sys.argv[2])):
    rows += t.num_rows
print(before, peak(), rows)
"""


def load():
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def timed(path, threads):
    """Wall seconds, CPU seconds (user, system) and rows of one read_tables."""
    r0 = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter()
    tables = Quillmere.read_tables(path, threads=threads)
    elapsed = time.perf_counter() - start
    r1 = resource.getrusage(resource.RUSAGE_SELF)
    rows = sum(t.num_rows for t in tables.values())
    del tables
    return (elapsed, r1.ru_utime - r0.ru_utime, r1.ru_stime - r0.ru_stime), rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--size", type=int, default=1000, help="MB of log (default 1000)")
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--tlog", action="store_true", help="a .tlog instead of a DataFlash log")
    args = ap.parse_args()
    source = largest(".tlog") if args.tlog else largest(".bin")
    if source is None:
        sys.exit("no shared log to repeat")
    print("load before:", load())
    with tempfile.TemporaryDirectory() as folder:
        path = repeated(source, args.size << 20, folder)
        size = path.stat().st_size
        print(f"{source.name} repeated to {size / 1e6:.0f} MB")
        best = {1: (float("inf"),), args.threads: (float("inf"),)}
        rows = {}
        for _ in range(args.repeat):
            for n in best:
                t, rows[n] = timed(path, n)
                best[n] = min(best[n], t)
        if rows[1] != rows[args.threads]:
            sys.exit(f"rows differ: {rows}")
        # cores busy: CPU time over wall time (near the thread count when
        # the threads ran side by side); kernel: system time's share.
        print(f"{'threads':>8} {'seconds':>8} {'MB/s':>8} {'cores busy':>10} {'kernel':>7}")
        for n, (wall, user, system) in best.items():
            print(f"{n:>8} {wall:8.2f} {size / 1e6 / wall:8.0f} {(user + system) / wall:10.2f} "
                  f"{system / (user + system):7.0%}")
        print(f"speedup with {args.threads} threads: {best[1][0] / best[args.threads][0]:.2f}x")
        print(f"{'threads':>8} {'iter_tables peak MB':>20} {'process before MB':>18}")
        for n in (1, args.threads):
            out = subprocess.run([sys.executable, "-c", STREAM, str(path), str(n)],
                                 capture_output=True, text=True, check=True).stdout.split()
            before, after = int(out[0]) / 1024, int(out[1]) / 1024
            print(f"{n:>8} {after:20.0f} {before:18.0f}")
    print("load after:", load())


if __name__ == "__main__":
    main()
