"""Columnar decoding: Quillmere.read_tables against its peers and floors.

One run over the same files:
  (a) a DataFlash log (the largest .bin in the shared data folder, repeated to
      about 200 MB): read_tables, the dict reader, and pymavlink's DFReader on
      the original file (extrapolated);
  (b) a telemetry log (the largest .tlog, repeated to about 100 MB):
      read_tables, the dict reader, and fasttlogparser (a compiled tlog parser
      that returns numpy arrays per message; a benchmark-only dependency:
      pip install --no-build-isolation fasttlogparser);
  (c) peak memory of read_tables and of iter_tables (in child processes) on
      a 1 GiB DataFlash log, against the output's size;
  (d) two threads decoding two logs against one thread decoding both.

    python bench/bench_tables.py [--repeat N] [--no-big]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

from shared_logs import DATA_DIR, largest, repeated
from timing import best_of

MB = 1e6


def rows(tables):
    return sum(t.num_rows for t in tables.values())


def dict_count(reader):
    n = 0
    for _ in reader():
        n += 1
    return n


def line(what, seconds, nbytes, extra=""):
    print(f"  {what:<44} {nbytes / MB / seconds:9.1f} MB/s  {seconds:8.3f} s  {extra}")


def bench_dataflash(repeat, folder):
    import Quillmere
    src = largest(".bin")
    if src is None:
        print("skipped: no .bin log in", DATA_DIR)
        return
    big = repeated(src, 200 * 10**6, folder)
    size = big.stat().st_size
    print(f"\n== DataFlash: {src.name} repeated to {size / MB:.0f} MB")
    data = big.read_bytes()
    t_tables, tables = best_of(repeat, lambda: Quillmere.read_tables(data))
    line("read_tables (bytes in memory)", t_tables, size, f"{rows(tables)} rows")
    t_path, _ = best_of(repeat, lambda: Quillmere.read_tables(big))
    line("read_tables (from the file)", t_path, size)
    sample = src.read_bytes()
    t_dict, n = best_of(1, lambda: dict_count(Quillmere.data_flash_reader(lambda: [sample])))
    line("data_flash_reader, dicts (the original file)", t_dict, len(sample), f"{n} packets")
    try:
        from pymavlink import DFReader
    except ImportError:
        print("  pymavlink not installed")
        t_pym = None
    else:
        def pym():
            log = DFReader.DFReader_binary(str(src))
            n = 0
            while log.recv_msg() is not None:
                n += 1
            return n
        t_pym, n = best_of(1, pym)
        line("pymavlink DFReader (the original file)", t_pym, len(sample), f"{n} messages")
    rate = size / t_tables
    print(f"  read_tables: {rate / (len(sample) / t_dict):.1f} x the dict reader"
          + (f", {rate / (len(sample) / t_pym):.0f} x pymavlink" if t_pym else ""))


def bench_tlog(repeat, folder):
    import Quillmere
    src = largest(".tlog")
    if src is None:
        print("skipped: no .tlog log in", DATA_DIR)
        return
    big = repeated(src, 100 * 10**6, folder)
    size = big.stat().st_size
    print(f"\n== MAVLink: {src.name} repeated to {size / MB:.0f} MB")
    for dialect in ("common", "ardupilotmega"):
        t, tables = best_of(repeat, lambda: Quillmere.read_tables(big, dialect=dialect))
        line(f"read_tables, {dialect}", t, size, f"{rows(tables)} rows")
        if dialect == "common":
            t_common = t
    sample = src.read_bytes()
    t_dict, n = best_of(1, lambda: dict_count(Quillmere.mavlink_reader(lambda: [sample])))
    line("mavlink_reader, dicts (the original file)", t_dict, len(sample), f"{n} packets")
    try:
        import fasttlogparser
    except ImportError:
        print("  fasttlogparser not installed (pip install --no-build-isolation fasttlogparser)")
        return
    import contextlib
    import io

    def peer():
        # It reports every bad checksum on standard output.
        with contextlib.redirect_stdout(io.StringIO()):
            messages, _ = fasttlogparser.parseTLog(str(big))
        return messages
    t_peer, messages = best_of(repeat, peer)
    n = sum(len(next(iter(v.values()))) for v in messages.values() if v)
    line("fasttlogparser.parseTLog", t_peer, size, f"{n} rows")
    print(f"  read_tables (common): {t_peer / t_common:.2f} x fasttlogparser's speed, "
          f"{(size / t_common) / (len(sample) / t_dict):.1f} x the dict reader")


CHILD = r"""
import sys, Quillmere
path, mode = sys.argv[1], sys.argv[2]

def status(key):  # VmHWM, not ru_maxrss: the latter keeps the parent's peak across exec
    return int([l for l in open("/proc/self/status") if l.startswith(key)][0].split()[1]) * 1024

out = 0
if mode == "read":
    import pyarrow  # loaded first, so the base holds the libraries
    base = status("VmRSS:")
    tables = Quillmere.read_tables(path)
    peak = status("VmHWM:")
    for t in tables.values():
        out += t.to_arrow().nbytes
else:
    # Rows only: no Arrow library loaded, so the figure is the decoding's own.
    base = status("VmRSS:")
    for name, t in Quillmere.iter_tables(path):
        out += t.num_rows
    peak = status("VmHWM:")
print(out, peak, base)
"""


def bench_memory(folder):
    src = largest(".bin")
    if src is None:
        return
    big = repeated(src, 1 << 30, folder)
    size = big.stat().st_size
    print(f"\n== memory: {src.name} repeated to {size / 2**30:.2f} GiB")
    for mode in ("read", "iter"):
        r = subprocess.run([sys.executable, "-c", CHILD, str(big), mode], capture_output=True, text=True)
        if r.returncode != 0:
            print("  child failed:", r.stderr.strip().splitlines()[-1:])
            continue
        out, rss, base = (int(x) for x in r.stdout.split())
        if mode == "read":
            over = rss - base
            print(f"  read_tables  output {out / 2**20:8.1f} MiB, peak RSS {rss / 2**20:8.1f} MiB; "
                  f"over the interpreter and pyarrow ({base / 2**20:.1f} MiB): {over / 2**20:.1f} MiB "
                  f"= output + {(over - out) / 2**20:.1f} MiB")
        else:
            print(f"  iter_tables  {out} rows in batches, peak RSS {rss / 2**20:8.1f} MiB (interpreter included)")
    big.unlink()


def bench_threads(repeat, folder):
    import Quillmere
    src = largest(".bin")
    if src is None:
        return
    a = repeated(src, 100 * 10**6, folder).read_bytes()
    b = bytes(a)
    print(f"\n== threads: two logs of {len(a) / MB:.0f} MB")

    def one_thread():
        Quillmere.read_tables(a)
        Quillmere.read_tables(b)

    def two_threads():
        ts = [threading.Thread(target=Quillmere.read_tables, args=(x,)) for x in (a, b)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
    t1, _ = best_of(repeat, one_thread)
    t2, _ = best_of(repeat, two_threads)
    print(f"  one thread, both logs  {t1:8.3f} s\n  two threads            {t2:8.3f} s"
          f"  ({t2 / t1:.2f} x the one-thread time; {os.cpu_count()} cores)")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-big", action="store_true", help="skip the 1 GiB memory run")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        bench_dataflash(args.repeat, folder)
        bench_tlog(args.repeat, folder)
        bench_threads(args.repeat, folder)
        if not args.no_big:
            bench_memory(folder)


if __name__ == "__main__":
    main()
