"""Quillmere.check against read_tables of the types it reads, on the same bytes.

A log of about 100 MB: the largest .bin of the shared data folder, repeated.
For each of the two: the best time of runs in a child process each (so that
the peak memory, the child's maximum resident set, is its own), and the
ratio of check's time to read_tables' (the goal: within 3).

Then the command, `quillmere check` as a process, its CPU time against its
wall time: with BLAS threads as the command sets them (one) and as numpy
picks them (one per core, OPENBLAS_NUM_THREADS set to the CPU count), in
turns, the median of --repeat runs each.

    python bench/bench_check.py [--repeat N] [--megabytes M]
"""
import argparse
import json
import os
import resource
import statistics
import subprocess
import time
import sys
import tempfile

from shared_logs import largest, repeated

MB = 1e6

CHILD = r"""
import json, resource, sys, time, warnings
import Quillmere
from quillmere_flight.run import BASE_TYPES
from quillmere_flight.judges import TYPES
what, path = sys.argv[1], sys.argv[2]
t = time.perf_counter()
if what == "check":
    Quillmere.check(path)
else:
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        Quillmere.read_tables(path, types=list(BASE_TYPES + TYPES), scaled=True)
dt = time.perf_counter() - t
print(json.dumps({"seconds": dt, "max_rss_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024}))
"""


def run(what, path):
    proc = subprocess.run([sys.executable, "-c", CHILD, what, str(path)],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr)
    return json.loads(proc.stdout)


def command_cpu(path, env):
    """(wall seconds, CPU seconds) of one `quillmere check` process."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t = time.perf_counter()
    proc = subprocess.run([sys.executable, "-m", "quillmere_cli", "check", str(path)],
                          capture_output=True, text=True, env=env)
    wall = time.perf_counter() - t
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode not in (0, 1, 2):
        raise RuntimeError(proc.stderr)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def bench_command_blas(path, repeat):
    plain = {k: v for k, v in os.environ.items()
             if k not in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS", "OMP_NUM_THREADS")}
    per_core = dict(plain, OPENBLAS_NUM_THREADS=str(os.cpu_count()), MKL_NUM_THREADS=str(os.cpu_count()))
    runs = {"one BLAS thread": [], "one per core": []}
    for _ in range(repeat):
        for what, env in (("one BLAS thread", plain), ("one per core", per_core)):
            runs[what].append(command_cpu(path, env))
    print(f"quillmere check ({os.cpu_count()} CPUs; load {os.getloadavg()[0]:.1f})")
    print(f"{'BLAS threads':16} {'wall s':>8} {'CPU s':>8} {'CPU/wall':>9}")
    medians = {}
    for what, got in runs.items():
        wall = statistics.median(w for w, _ in got)
        cpu = statistics.median(c for _, c in got)
        medians[what] = cpu
        print(f"{what:16} {wall:8.2f} {cpu:8.2f} {cpu / wall:9.2f}")
    print(f"CPU, one per core / one: {medians['one per core'] / medians['one BLAS thread']:.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--megabytes", type=float, default=100)
    args = ap.parse_args()
    source = largest(".bin")
    if source is None:
        sys.exit("no .bin log in the shared data folder")
    with tempfile.TemporaryDirectory() as folder:
        path = repeated(source, int(args.megabytes * MB), folder)
        megabytes = path.stat().st_size / MB
        best = {}
        for _ in range(args.repeat):
            for what in ("read_tables", "check"):  # in turns: a busy machine slows each alike
                got = run(what, path)
                old = best.get(what)
                if old is None or got["seconds"] < old["seconds"]:
                    best[what] = got
        print(f"{source.name} repeated to {megabytes:.0f} MB")
        print(f"{'what':12} {'seconds':>8} {'MB/s':>8} {'peak RSS MB':>12}")
        for what, got in best.items():
            print(f"{what:12} {got['seconds']:8.2f} {megabytes / got['seconds']:8.1f} "
                  f"{got['max_rss_mb']:12.0f}")
        print(f"check / read_tables: {best['check']['seconds'] / best['read_tables']['seconds']:.2f}")
        bench_command_blas(path, max(args.repeat, 5))


if __name__ == "__main__":
    main()
