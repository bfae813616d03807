"""The same figures from two builds of the module, side by side, as ratios.

A change to the decoding core is judged by what it costs against the build
before it, measured in the same run on the same machine: for each figure,
child processes import the module from one tree or the other in turn
(alternating, so that both meet the same load), and the best of --rounds
runs of each is kept. The figures:

  read_tables on the largest shared .bin repeated to about 200 MB and the
  largest .tlog repeated to about 100 MB, on one thread and on four; on the
  largest .ulg as it is, five reads;
  Quillmere.packets() iterated over the largest .bin and .tlog as they are;
  Quillmere.cut of the middle half of the boot times of the large .bin and
  .tlog.

A tree is a folder that holds the built module (pip install --target DIR .);
--after defaults to the module this interpreter imports.

    python bench/bench_trees.py --before DIR [--after DIR] [--rounds N] [--only NAME ...]
"""
import argparse
import os
import subprocess
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from shared_logs import largest, repeated  # noqa: E402

MB = 1e6

# Each child times one figure once and prints its seconds.
CHILD = r"""
import sys, time
sys.path.insert(0, sys.argv[1]) if sys.argv[1] else None
import Quillmere
what, path = sys.argv[2], sys.argv[3]
extra = sys.argv[4:]

def run():
    if what == "tables":
        tables = Quillmere.read_tables(path, threads=int(extra[0]))
        return sum(t.num_rows for t in tables.values())
    if what == "tables_n":
        rows = 0
        for _ in range(int(extra[0])):
            rows += sum(t.num_rows for t in Quillmere.read_tables(path, threads=1).values())
        return rows
    if what == "packets":
        n = 0
        for _ in Quillmere.packets(path):
            n += 1
        return n
    if what == "cut":
        return Quillmere.cut(path, extra[0], start=float(extra[1]), end=float(extra[2])).kept
    raise SystemExit("unknown figure " + what)

t = time.perf_counter()
count = run()
print(time.perf_counter() - t, count)
"""


def child(tree, what, path, *extra):
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    run = subprocess.run([sys.executable, "-c", CHILD, tree or "", what, str(path), *map(str, extra)],
                         capture_output=True, text=True, env=env)
    if run.returncode != 0:
        raise SystemExit(f"{what} on {path} ({tree or 'this interpreter'}) failed:\n{run.stderr}")
    seconds, count = run.stdout.split()
    return float(seconds), count


def middle_half(path):
    import Quillmere
    stream = Quillmere.packets(str(path))
    times = sorted(stream.time for _ in stream if stream.time is not None)
    return times[len(times) // 4], times[3 * len(times) // 4]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--before", required=True, help="folder holding the module built before the change")
    ap.add_argument("--after", default="", help="folder holding the module after it (default: this interpreter's)")
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--only", action="append", help="figures whose name starts so")
    args = ap.parse_args()

    bin_log, tlog_log, ulog_log = largest(".bin"), largest(".tlog"), largest(".ulg")
    if bin_log is None or tlog_log is None:
        raise SystemExit("the shared data folder holds no .bin or no .tlog")
    with tempfile.TemporaryDirectory() as folder:
        big_bin = repeated(bin_log, 200e6, folder)
        big_tlog = repeated(tlog_log, 100e6, folder)
        out = Path(folder) / "cut.out"
        figures = [
            ("tables bin 1 thread", big_bin.stat().st_size, ("tables", big_bin, 1)),
            ("tables bin 4 threads", big_bin.stat().st_size, ("tables", big_bin, 4)),
            ("tables tlog 1 thread", big_tlog.stat().st_size, ("tables", big_tlog, 1)),
            ("tables tlog 4 threads", big_tlog.stat().st_size, ("tables", big_tlog, 4)),
            ("packets bin", bin_log.stat().st_size, ("packets", bin_log)),
            ("packets tlog", tlog_log.stat().st_size, ("packets", tlog_log)),
            ("cut bin", big_bin.stat().st_size, ("cut", big_bin, out, *middle_half(bin_log))),
            ("cut tlog", big_tlog.stat().st_size, ("cut", big_tlog, out, *middle_half(tlog_log))),
        ]
        if ulog_log is not None:
            figures.insert(4, ("tables ulog x5", 5 * ulog_log.stat().st_size, ("tables_n", ulog_log, 5)))
        if args.only:
            figures = [f for f in figures if any(f[0].startswith(o) for o in args.only)]
        print(f"load before: {os.getloadavg()[0]:.1f}")
        print(f"{'figure':24} {'before s':>9} {'after s':>9} {'before MB/s':>12} {'after MB/s':>11} {'after/before':>13}")
        for name, nbytes, (what, *rest) in figures:
            best = {}
            counts = {}
            trees = [args.before, args.after]
            for r in range(args.rounds):
                for tree in trees if r % 2 == 0 else trees[::-1]:
                    seconds, count = child(tree, what, *rest)
                    best[tree] = min(best.get(tree, seconds), seconds)
                    counts[tree] = count
            if counts[args.before] != counts[args.after]:
                print(f"  {name}: the trees disagree: {counts[args.before]} against {counts[args.after]}")
            b, a = best[args.before], best[args.after]
            print(f"{name:24} {b:9.3f} {a:9.3f} {nbytes / MB / b:12.1f} {nbytes / MB / a:11.1f} {a / b:13.3f}")
        print(f"load after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
