"""Cutting a time window out of a large log.

For the largest shared .bin and .tlog, each repeated to about 1 GB in a
temporary folder (deleted afterwards), it times:

  - Quillmere.cut of a window of half the log's boot times (every repetition
    of the log steps back in time, so each gives its half), in MB/s of log
    read, and its peak memory (a child process's);
  - a plain copy of the same file (shutil.copyfile): the floor for a program
    that reads and writes every byte;
  - the peer: pymavlink reading a slice of the log and writing the kept
    messages' bytes, as `mavlogdump.py -o` does, in MB/s.

    python bench/bench_cut.py [--size MB] [--repeat N]
"""
import argparse
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from shared_logs import largest, repeated  # noqa: E402
from timing import best_of  # noqa: E402

import Quillmere  # noqa: E402

MB = 1e6


def window(path):
    """A window of the middle half of the log's boot times."""
    times = sorted(t for t in (s.time for s in _timed(path)) if t is not None)
    return times[len(times) // 4], times[3 * len(times) // 4]


def _timed(path):
    stream = Quillmere.packets(str(path))
    for _ in stream:
        yield stream


CHILD = """
import resource, sys, time, Quillmere
t = time.perf_counter()
stats = Quillmere.cut(sys.argv[1], sys.argv[2], start=float(sys.argv[3]), end=float(sys.argv[4]))
print(time.perf_counter() - t, stats.kept, stats.packets, stats.bytes_written,
      resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def cut_in_child(big, out, start, end):
    run = subprocess.run([sys.executable, "-c", CHILD, str(big), str(out), repr(start), repr(end)],
                         capture_output=True, text=True, check=True)
    seconds, kept, packets, written, rss_kb = run.stdout.split()
    return float(seconds), int(kept), int(packets), int(written), int(rss_kb)


def pymavlink_cut(path, out, start, end, tlog):
    """What mavlogdump.py -o does: every message read, the kept ones written."""
    from pymavlink import mavutil
    log = mavutil.mavlink_connection(str(path), robust_parsing=True)
    kept = 0
    with open(out, "wb") as f:
        while True:
            m = log.recv_msg()
            if m is None:
                break
            if m.get_type() == "BAD_DATA":
                continue
            t = getattr(m, "TimeUS", None)
            t = t / 1e6 if t is not None else getattr(m, "time_boot_ms", None)
            if tlog and t is not None:
                t = t / 1e3
            if t is None or start <= t < end or m.get_type() in ("FMT", "FMTU", "UNIT", "MULT",
                                                                   "PARM", "VER", "MSG"):
                buf = m.get_msgbuf()
                if buf is None:
                    continue
                if tlog:
                    f.write(struct.pack(">Q", int(m._timestamp * 1e6)))
                f.write(bytes(buf))
                kept += 1
    return kept


def bench(src, size, repeat, folder):
    tlog = src.suffix.lower() == ".tlog"
    start, end = window(src)
    big = repeated(src, size, folder)
    nbytes = big.stat().st_size
    out = Path(folder) / ("cut" + src.suffix.lower())
    print(f"\n== {src.name} repeated to {nbytes / MB:.0f} MB; window [{start:.3f}, {end:.3f}) s")
    best = None
    for _ in range(repeat):
        r = cut_in_child(big, out, start, end)
        best = r if best is None or r[0] < best[0] else best
    t_cut, kept, packets, written, rss_kb = best
    print(f"Quillmere.cut      {t_cut:7.3f} s  {nbytes / MB / t_cut:8.1f} MB/s  "
          f"kept {kept} of {packets} packets, wrote {written / MB:.0f} MB, peak RSS {rss_kb / 1024:.0f} MiB")
    os.unlink(out)
    copy = Path(folder) / "copy"
    t_copy, _ = best_of(repeat, lambda: shutil.copyfile(big, copy))
    os.unlink(copy)
    print(f"file copy (floor)  {t_copy:7.3f} s  {nbytes / MB / t_copy:8.1f} MB/s  "
          f"cut/copy time {t_cut / t_copy:.2f}")
    # The peer on one copy of the log, in MB/s.
    peer_out = Path(folder) / ("peer" + src.suffix.lower())
    t_peer, peer_kept = best_of(1, lambda: pymavlink_cut(src, peer_out, start, end, tlog))
    src_mb = src.stat().st_size / MB
    t_ours, _ = best_of(repeat, lambda: Quillmere.cut(src, out, start=start, end=end))
    print(f"pymavlink -o       {t_peer:7.3f} s  {src_mb / t_peer:8.1f} MB/s  on {src_mb:.1f} MB "
          f"(kept {peer_kept}); Quillmere.cut on it {src_mb / t_ours:.1f} MB/s, "
          f"{t_peer / t_ours:.0f}x faster")
    os.unlink(big)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=1000, help="MB of each large log")
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(dir="/tmp") as folder:
        for suffixes in ((".bin",), (".tlog",)):
            src = largest(*suffixes)
            if src is None:
                print(f"no shared {suffixes[0]} log: skipped")
                continue
            bench(src, args.size * 10**6, args.repeat, folder)


if __name__ == "__main__":
    main()
