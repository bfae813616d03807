"""Two threads decoding two logs against one thread decoding both.

For DataFlash and for MAVLink, two logs of the shared data folder (the two
largest of each kind, or logs made by the test writers when the folder is
absent) are repeated to about the same size and decoded to packets:
  * one thread: the first log, then the second;
  * two threads: one log each, started together.
Both ways are timed reading the files (512-byte chunks, the readers' own file
source) and pushing 64 KiB chunks with parseBuffer and taking packets with
get_packet. The best of --repeat runs is printed, with the ratio one/two.

Only the native framing and decoding runs without the GIL, and only for
buffers of 8 KiB or more: the file row's 512-byte chunks keep the GIL, so its
two threads can only take turns. Making the Python packets needs the GIL too.
So the benchmark also splits the one-thread time into the native part
(parseBuffer of everything, no packet taken) and the packet part (get_packet
until empty), and prints the best ratio that split allows for the push row.
MAVLink readers decode one at a time (they share the message catalogue), so
for them only one thread's native work can overlap the other's packet making.

Two more figures put the ratios in context. "busy" is the process's CPU time
over the wall time of the two-thread run: near 1 the threads took turns, near
2 they ran side by side. The control row has a DataFlash reader go through
eight times as many bytes with no packet in them (native work alone, no GIL
needed, nothing allocated): its ratio is what the machine gave two threads at
that moment, as other work may hold a core. One-thread and two-thread runs
alternate, so both meet the same conditions.

    python bench/bench_threads.py [--repeat N] [--size MB]
"""
import argparse
import sys
import tempfile
import threading
import time
from pathlib import Path

import Quillmere

HERE = Path(__file__).resolve().parent
DATA_DIR = HERE.parents[1] / "shared" / "data"
CHUNK = 64 << 10


def pick_logs(suffixes, fallback):
    """The two largest logs with one of these suffixes, else two made ones."""
    logs = []
    if DATA_DIR.is_dir():
        logs = sorted((p for p in DATA_DIR.iterdir() if p.suffix.lower() in suffixes),
                      key=lambda p: p.stat().st_size, reverse=True)[:2]
    if len(logs) == 2:
        return [(p.name, p.read_bytes()) for p in logs]
    sys.path.insert(0, str(HERE.parent / "tests" / "python"))
    import logwriters
    made = getattr(logwriters, fallback)()
    return [(f"{fallback} (made)", made), (f"{fallback} reversed (made)", made[::-1] + made)]


def grow(data, size):
    return data * max(1, -(-size // len(data)))


def decode_file(cls, path):
    n = 0
    for _ in cls(str(path))():
        n += 1
    return n


def decode_push(cls, data):
    r, n = cls(None), 0
    view = memoryview(data)
    for start in range(0, len(data), CHUNK):
        r.parseBuffer(view[start:start + CHUNK])
        while r.get_packet() is not None:
            n += 1
    return n


def one_thread(work, items):
    t, cpu = time.perf_counter(), time.process_time()
    counts = [work(item) for item in items]
    return time.perf_counter() - t, time.process_time() - cpu, counts


def two_threads(work, items):
    barrier, counts = threading.Barrier(len(items) + 1), [None] * len(items)

    def run(i):
        barrier.wait()
        counts[i] = work(items[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(items))]
    for th in threads:
        th.start()
    barrier.wait()
    t, cpu = time.perf_counter(), time.process_time()
    for th in threads:
        th.join()
    return time.perf_counter() - t, time.process_time() - cpu, counts


def compare(repeat, work, items):
    """Best one-thread and two-thread runs, alternated; the two-thread run's
    CPU time over its wall time."""
    ones, twos = [], []
    for _ in range(repeat):
        ones.append(one_thread(work, items))
        twos.append(two_threads(work, items))
    counts = {tuple(c) for _, _, c in ones + twos}
    assert len(counts) == 1, "runs disagree on the packet counts"
    one, two = min(ones), min(twos)
    return one[0], two[0], two[1] / two[0], sum(counts.pop())


def split(cls, datas):
    """One thread: seconds of native work, seconds of packet making."""
    native = packets = 0.0
    for data in datas:
        r = cls(None)
        t = time.perf_counter()
        r.parseBuffer(data)
        native += time.perf_counter() - t
        t = time.perf_counter()
        while r.get_packet() is not None:
            pass
        packets += time.perf_counter() - t
    return native, packets


def bench(title, cls, logs, size, repeat, shared_decoding, folder):
    datas = [grow(data, size) for _, data in logs]
    paths = []
    for i, data in enumerate(datas):
        path = Path(folder) / f"{cls.__name__}{i}"
        path.write_bytes(data)
        paths.append(path)
    names = " + ".join(name for name, _ in logs)
    print(f"\n{title}: {names}, repeated to {len(datas[0]) / 1e6:.1f} and "
          f"{len(datas[1]) / 1e6:.1f} MB")
    print(f"  {'way':<22}{'one thread':>12}{'two threads':>13}{'ratio':>8}{'busy':>7}  packets")
    # No header byte: nothing to decode. A DataFlash reader, as MAVLink
    # readers would take turns on the catalogue.
    blank = [bytes(8 * len(d)) for d in datas]
    for way, work, items in [
        ("files, 512 B chunks", lambda p: decode_file(cls, p), paths),
        ("push, 64 KiB chunks", lambda d: decode_push(cls, d), datas),
        ("control: no packets", lambda d: decode_push(Quillmere.data_flash_reader, d), blank),
    ]:
        t1, t2, busy, count = compare(repeat, work, items)
        print(f"  {way:<22}{t1:>10.3f} s{t2:>11.3f} s{t1 / t2:>8.2f}{busy:>7.2f}  {count}")
    native, packets = min((split(cls, datas) for _ in range(repeat)), key=sum)
    total = native + packets
    # Packet making takes turns on the GIL; MAVLink's native work takes turns too.
    floor = max(packets, native if shared_decoding else 0.0, total / 2)
    print(f"  one thread, push: native {native:.3f} s ({100 * native / total:.0f}%), "
          f"packets {packets:.3f} s; best ratio this allows: {total / floor:.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3, help="runs per measure (best kept)")
    ap.add_argument("--size", type=float, default=8, help="MB each log is repeated to")
    args = ap.parse_args()
    size = int(args.size * 1e6)
    print(f"Python {sys.version.split()[0]}, best of {args.repeat}")
    with tempfile.TemporaryDirectory() as folder:
        bench("DataFlash", Quillmere.data_flash_reader, pick_logs({".bin"}, "small_df_log"),
              size, args.repeat, False, folder)
        bench("MAVLink", Quillmere.mavlink_reader,
              pick_logs({".tlog"}, "small_mavlink_stream"), size, args.repeat, True, folder)


if __name__ == "__main__":
    main()
