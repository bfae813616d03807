"""Full decoding to dicts: Quillmere against pymavlink, and against a floor.

One run over the same files:
  (a) every DataFlash log (.bin) in the shared data folder, with
      Quillmere.data_flash_reader and with pymavlink's DFReader_binary (its
      index built, every message turned into a dict with to_dict());
  (b) every telemetry log (.tlog) there, with Quillmere.mavlink_reader and
      with pymavlink's mavutil log reader (recv_msg loop, to_dict()).
Two floors, both compiled loops over what was gathered before timing starts:
  floor   plain dicts of the same keys and the same value objects: what is
          left once decoding and making values cost nothing;
  made    what a reader must do at the least: each packet a dict subclass
          with the reader's three attributes, every value a fresh int, float,
          str or list made from a plain C value, handed out by a generator.
Finally a 1 GiB DataFlash log (a real log's data packets repeated after its
format packets) is written to a temporary folder and iterated in a child
process whose peak RSS is reported.

    python bench/bench_decode.py [--repeat N] [--no-big]
"""
import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

from timing import best_of

HERE = Path(__file__).resolve().parent
DATA_DIR = HERE.parents[1] / "shared" / "data"
GIB = 1 << 30


def ours_dataflash(path):
    import Quillmere
    n = 0
    for _ in Quillmere.data_flash_reader(path)():
        n += 1
    return n


def ours_mavlink(path):
    import Quillmere
    n = 0
    for _ in Quillmere.mavlink_reader(path)():
        n += 1
    return n


def to_dicts(recv_msg):
    """Turns every message recv_msg gives into a dict; returns how many."""
    n = 0
    while True:
        m = recv_msg()
        if m is None:
            return n
        m.to_dict()
        n += 1


def pymavlink_dataflash(path):
    from pymavlink import DFReader
    return to_dicts(DFReader.DFReader_binary(path).recv_msg)  # builds its index first


def pymavlink_tlog(path):
    os.environ["MAVLINK20"] = "1"
    from pymavlink import mavutil
    conn = mavutil.mavlink_connection(path, dialect="common")
    try:
        return to_dicts(conn.recv_msg)
    finally:
        conn.close()


def floor_input(reader_cls, path):
    return [(tuple(p.keys()), tuple(p.values())) for p in reader_cls(path)()]


def compiled_floor():
    import pyximport
    pyximport.install(build_dir=os.path.join(tempfile.gettempdir(), "quillmere-bench-pyx"),
                      language_level=3)
    sys.path.insert(0, str(HERE))
    import bench_floor
    return bench_floor


def count(iterable):
    n = 0
    for _ in iterable:
        n += 1
    return n


def run_format(title, files, ours, theirs, reader_cls, floors, repeat):
    print(f"\n== {title}")
    head = f"{'file':38} {'MB':>6} {'ours MB/s':>10} {'pkt/s':>10} {'pymav MB/s':>10} " \
           f"{'pkt/s':>9} {'ratio':>6} {'floor MB/s':>10} {'ours/floor':>10} " \
           f"{'made MB/s':>10} {'ours/made':>9}"
    print(head)
    tot = dict(size=0, ours=0.0, theirs=0.0, floor=0.0, made=0.0, n_ours=0, n_theirs=0)
    for path in files:
        size = path.stat().st_size
        t_ours, n_ours = best_of(repeat, lambda: ours(str(path)))
        t_theirs, n_theirs = best_of(1, lambda: theirs(str(path)))
        packets = floor_input(reader_cls, str(path))
        t_floor, _ = best_of(repeat, lambda: floors.build_dicts(packets))
        del packets
        packed = floors.pack_packets(reader_cls(str(path))())
        t_made, n_made = best_of(repeat, lambda: count(floors.made_packets(packed)))
        assert n_made == n_ours, (n_made, n_ours)
        del packed
        mb = size / 1e6
        print(f"{path.name:38} {mb:6.2f} {mb / t_ours:10.1f} {n_ours / t_ours:10.0f} "
              f"{mb / t_theirs:10.2f} {n_theirs / t_theirs:9.0f} {t_theirs / t_ours:6.1f} "
              f"{mb / t_floor:10.1f} {t_ours / t_floor:10.1f} "
              f"{mb / t_made:10.1f} {t_ours / t_made:9.2f}")
        tot["size"] += size
        tot["ours"] += t_ours
        tot["theirs"] += t_theirs
        tot["floor"] += t_floor
        tot["made"] += t_made
        tot["n_ours"] += n_ours
        tot["n_theirs"] += n_theirs
    if files:
        mb = tot["size"] / 1e6
        print(f"{'all':38} {mb:6.2f} {mb / tot['ours']:10.1f} {tot['n_ours'] / tot['ours']:10.0f} "
              f"{mb / tot['theirs']:10.2f} {tot['n_theirs'] / tot['theirs']:9.0f} "
              f"{tot['theirs'] / tot['ours']:6.1f} {mb / tot['floor']:10.1f} "
              f"{tot['ours'] / tot['floor']:10.1f} {mb / tot['made']:10.1f} "
              f"{tot['ours'] / tot['made']:9.2f}")


def split_dataflash(data):
    """(format packets, data packets) of a DataFlash log, walked as the decoder does."""
    lengths, fmts, body = {}, [], []
    pos, end = 0, len(data)
    while pos + 3 <= end:
        if data[pos] != 0xA3 or data[pos + 1] != 0x95:
            pos += 1
            continue
        t = data[pos + 2]
        if t == 0x80 and pos + 89 <= end:
            lengths[data[pos + 3]] = data[pos + 4]
            fmts.append(data[pos:pos + 89])
            pos += 89
        elif lengths.get(t, 0) >= 4 and pos + lengths[t] <= end:
            body.append(data[pos:pos + lengths[t]])
            pos += lengths[t]
        else:
            pos += 1
    return b"".join(fmts), b"".join(body)


# VmHWM, not ru_maxrss: the latter keeps the parent's peak across exec.
CHILD = """
import sys, time
import Quillmere
t = time.perf_counter()
n = 0
for p in Quillmere.data_flash_reader(sys.argv[1])():
    n += 1
dt = time.perf_counter() - t
hwm = [l for l in open("/proc/self/status") if l.startswith("VmHWM:")][0].split()[1]
print(n, dt, hwm)
"""


def big_log_rss(source):
    fmts, body = split_dataflash(source.read_bytes())
    with tempfile.TemporaryDirectory() as tmp:
        big = Path(tmp) / "big.bin"
        with open(big, "wb") as f:
            f.write(fmts)
            written = len(fmts)
            while written < GIB:
                f.write(body)
                written += len(body)
        out = subprocess.run([sys.executable, "-c", CHILD, str(big)], check=True,
                             capture_output=True, text=True).stdout.split()
    n, dt, peak_kib = int(out[0]), float(out[1]), int(out[2])
    print(f"\n== peak RSS iterating a {written / GIB:.2f} GiB DataFlash log built from "
          f"{source.name}")
    print(f"packets {n}, {written / 1e6 / dt:.1f} MB/s, {n / dt:.0f} packets/s, "
          f"peak RSS {peak_kib / 1024:.1f} MiB (limit 64 MiB): "
          f"{'ok' if peak_kib < 64 * 1024 else 'OVER'}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--repeat", type=int, default=3, help="best of N runs for ours and the floor")
    ap.add_argument("--no-big", action="store_true", help="skip the 1 GiB memory run")
    args = ap.parse_args()
    if not DATA_DIR.is_dir():
        sys.exit(f"no shared data folder at {DATA_DIR}")
    import Quillmere
    floors = compiled_floor()
    bins = sorted(p for p in DATA_DIR.iterdir() if p.suffix.lower() == ".bin")
    tlogs = sorted(p for p in DATA_DIR.iterdir() if p.suffix.lower() == ".tlog")
    print("ratio = pymavlink time / our time; ours/floor, ours/made = our time / that floor's time")
    run_format("DataFlash (.bin)", bins, ours_dataflash, pymavlink_dataflash,
               Quillmere.data_flash_reader, floors, args.repeat)
    run_format("MAVLink (.tlog)", tlogs, ours_mavlink, pymavlink_tlog,
               Quillmere.mavlink_reader, floors, args.repeat)
    if not args.no_big and bins:
        big_log_rss(max(bins, key=lambda p: p.stat().st_size))


if __name__ == "__main__":
    main()
