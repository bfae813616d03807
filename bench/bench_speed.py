"""Decoding speed against the goals, in one run, with CPU time beside wall time.

  (a) .tlog: the largest shared .tlog repeated to about 100 MB, read_tables
      with the ardupilotmega dialect on one thread, against fasttlogparser
      (a compiled tlog parser; a benchmark-only dependency: pip install
      --no-build-isolation fasttlogparser). Goals: 400 MB/s, 8 x fasttlogparser.
  (b) .bin: the largest shared .bin repeated to about 200 MB, read_tables on
      one thread against the columnar floor (columnar_floor.pyx: a compiled
      walk by packet lengths gathering every field into its column), and the
      share of kernel time in read_tables' CPU time. Goals: within 1.15 x the
      floor, kernel time under 10 %. Repeated reads write into the pages the
      tables before them left (as the floor's heap reuses its memory); one
      more read after Quillmere.release_memory() shows a first read in a
      process, all its pages fresh. And iter_tables, its batches dropped as
      they come.
  (c) two threads decoding two .bin logs of 100 MB against one thread
      decoding both. Goal: at most 0.55 of the one-thread time.

Each figure is the best of --repeat runs; CPU times are those of that run
(user + kernel, all the process's threads), with the page faults per MB of
log. The machine's load (uptime) is
printed before and after: other work on the machine slows wall times, and
(c) needs both cores.

    python bench/bench_speed.py [--repeat N]
"""
import argparse
import contextlib
import io
import os
import resource
import sys
import tempfile
import threading
import time
from pathlib import Path

from shared_logs import DATA_DIR, largest, repeated

HERE = Path(__file__).resolve().parent
MB = 1e6


def timed(repeat, fn):
    """(wall, user, kernel) seconds and page faults of the fastest of `repeat` runs of fn()."""
    best = None
    for _ in range(repeat):
        r0 = resource.getrusage(resource.RUSAGE_SELF)
        t0 = time.perf_counter()
        fn()
        wall = time.perf_counter() - t0
        r1 = resource.getrusage(resource.RUSAGE_SELF)
        run = (wall, r1.ru_utime - r0.ru_utime, r1.ru_stime - r0.ru_stime, r1.ru_minflt - r0.ru_minflt)
        if best is None or run[0] < best[0]:
            best = run
    return best


def line(what, t, nbytes):
    wall, user, kernel, faults = t
    cpu = user + kernel
    print(f"  {what:<40} {nbytes / MB / wall:8.1f} MB/s  wall {wall:7.3f} s  cpu {cpu:7.3f} s "
          f"(kernel {kernel:6.3f} s, {100 * kernel / cpu if cpu else 0:4.1f} %)  {nbytes / MB / cpu:8.1f} MB/cpu-s  "
          f"{faults / (nbytes / MB):6.0f} faults/MB")


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def compiled_floor():
    import pyximport
    pyximport.install(build_dir=os.path.join(tempfile.gettempdir(), "quillmere-bench-pyx"), language_level=3)
    sys.path.insert(0, str(HERE))
    import columnar_floor
    return columnar_floor


def bench_tlog(repeat, folder):
    import Quillmere
    src = largest(".tlog")
    if src is None:
        print("skipped: no .tlog log in", DATA_DIR)
        return
    big = repeated(src, 100 * 10**6, folder)
    data = big.read_bytes()
    size = len(data)
    print(f"\n== .tlog: {src.name} repeated to {size / MB:.0f} MB (ardupilotmega)")
    ours = timed(repeat, lambda: Quillmere.read_tables(data, dialect="ardupilotmega", threads=1))
    line("read_tables, one thread", ours, size)
    try:
        import fasttlogparser
    except ImportError:
        print("  fasttlogparser not installed (pip install --no-build-isolation fasttlogparser)")
        return

    def peer():
        with contextlib.redirect_stdout(io.StringIO()):  # it prints every bad checksum
            fasttlogparser.parseTLog(str(big))
    theirs = timed(repeat, peer)
    line("fasttlogparser.parseTLog (from the file)", theirs, size)
    print(f"  read_tables: {theirs[0] / ours[0]:.1f} x fasttlogparser's speed "
          f"({(theirs[1] + theirs[2]) / (ours[1] + ours[2]):.1f} x in CPU time); goals 400 MB/s, 8 x")


def bench_bin(repeat, folder):
    import Quillmere
    src = largest(".bin")
    if src is None:
        print("skipped: no .bin log in", DATA_DIR)
        return
    data = repeated(src, 200 * 10**6, folder).read_bytes()
    size = len(data)
    print(f"\n== .bin: {src.name} repeated to {size / MB:.0f} MB")
    def cold():  # no pages kept from earlier tables: every page is fresh
        Quillmere.release_memory()
        Quillmere.read_tables(data, threads=1)
    line("read_tables, one thread, nothing kept", timed(1, cold), size)
    ours = timed(repeat, lambda: Quillmere.read_tables(data, threads=1))
    line("read_tables, one thread", ours, size)

    def batches():
        for _ in Quillmere.iter_tables(data, threads=1):
            pass
    line("iter_tables, batches dropped as they come", timed(repeat, batches), size)
    floor = compiled_floor()
    view = memoryview(data)
    gathered = floor.gather(view)
    t_floor = timed(repeat, lambda: floor.gather(view))
    line(f"columnar floor ({gathered / MB:.0f} MB gathered)", t_floor, size)
    kernel = 100 * ours[2] / (ours[1] + ours[2])
    print(f"  read_tables: {ours[0] / t_floor[0]:.2f} x the floor's time; kernel {kernel:.1f} % of its CPU time "
          f"(goals: 1.15 x, 10 %)")


def bench_two(repeat, folder):
    import Quillmere
    src = largest(".bin")
    if src is None:
        return
    a = repeated(src, 100 * 10**6, folder).read_bytes()
    b = bytes(a)
    print(f"\n== two .bin logs of {len(a) / MB:.0f} MB: two threads against one ({os.cpu_count()} cores)")

    def one():
        Quillmere.read_tables(a, threads=1)
        Quillmere.read_tables(b, threads=1)

    def two():
        ts = [threading.Thread(target=Quillmere.read_tables, args=(x,), kwargs={"threads": 1})
              for x in (a, b)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
    t1 = timed(repeat, one)
    t2 = timed(repeat, two)
    line("one thread, both logs", t1, 2 * len(a))
    line("two threads, a log each", t2, 2 * len(a))
    print(f"  two threads: {t2[0] / t1[0]:.2f} x the one-thread time (goal 0.55); "
          f"busy {(t2[1] + t2[2]) / t2[0]:.2f} cores")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--only", choices=("tlog", "bin", "two"), action="append")
    args = ap.parse_args()
    print(f"load average {load()} at the start")
    with tempfile.TemporaryDirectory() as folder:
        for name, run in (("tlog", bench_tlog), ("bin", bench_bin), ("two", bench_two)):
            if not args.only or name in args.only:
                run(args.repeat, folder)
    print(f"\nload average {load()} at the end")


if __name__ == "__main__":
    main()
