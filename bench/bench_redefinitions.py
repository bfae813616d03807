"""A crafted DataFlash log that redefines one packet type again and again,
each time with column names of its own and one packet per layout: what the
table decoder and the dict reader take on it, in time and in peak memory.

Each measurement runs in a child process of its own, so that its peak
resident memory is its own (the log is written before, so the peak counts it
once, and the writers' imports too).

    python bench/bench_redefinitions.py [--count N ...] [--repeat N]
"""
import argparse
import json
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent

CHILD = r"""
import json, resource, sys, time
sys.path.insert(0, sys.argv[1])
from logwriters import redefined_type_log
import Quillmere

count, how, repeat = int(sys.argv[2]), sys.argv[3], int(sys.argv[4])


def peak_kb():
    # This process's own peak: ru_maxrss also counts the parent's, inherited
    # across the fork.
    try:
        with open("/proc/self/status") as f:
            return next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    except OSError:
        return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

log = redefined_type_log(count)

def run():
    if how == "read_tables":
        return sum(t.num_rows for t in Quillmere.read_tables(log).values())
    if how == "iter_tables":
        return sum(t.num_rows for _, t in Quillmere.iter_tables(log))
    return sum(1 for _ in Quillmere.data_flash_reader(lambda: iter([log]))())

best = cpu = None
for _ in range(repeat):
    t, c = time.perf_counter(), time.process_time()
    rows = run()
    dt, dc = time.perf_counter() - t, time.process_time() - c
    best = dt if best is None else min(best, dt)
    cpu = dc if cpu is None else min(cpu, dc)
print(json.dumps({"seconds": best, "cpu": cpu, "rows": rows, "bytes": len(log),
                  "peak_mb": peak_kb() / 1024}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--count", type=int, nargs="+", default=[1000, 5000, 20000, 100000])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    writers = str(HERE.parent / "tests" / "python")
    # CPU seconds beside the wall clock: on a shared machine the wall clock
    # counts the other processes' turns too.
    print(f"{'redefinitions':>13} {'log MB':>7}  {'reader':<18} {'seconds':>8} {'CPU s':>8} {'peak MB':>8}")
    for count in args.count:
        for how in ("read_tables", "iter_tables", "data_flash_reader"):
            out = subprocess.run([sys.executable, "-c", CHILD, writers, str(count), how, str(args.repeat)],
                                 capture_output=True, text=True, check=True)
            r = json.loads(out.stdout)
            assert r["rows"] == count, r
            print(f"{count:>13} {r['bytes'] / 1e6:7.2f}  {how:<18} {r['seconds']:8.3f} {r['cpu']:8.3f} "
                  f"{r['peak_mb']:8.1f}")


if __name__ == "__main__":
    main()
