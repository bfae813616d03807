"""read_tables of a 1 GB .bin on 1, 4, 8 and 15 threads (or --threads), this
tree against another build of the module side by side (--against, a folder
to put first on PYTHONPATH, such as a `pip install --target` of another
revision), in turns, medians of --repeat child processes each.

Each child reads the log once (the first call: every column page fresh) and
reports its seconds, its minor page faults and its kernel time share; the
largest .bin of the shared data folder is repeated to --megabytes MB. The
machine's load is printed with each row: the goal (never slower with more
threads) only shows on a machine not busy with other work.

    python bench/bench_thread_scaling.py [--against DIR] [--repeat N] [--megabytes M]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

from shared_logs import largest, repeated

MB = 1e6

CHILD = r"""
import json, resource, sys, time
import Quillmere
path, threads = sys.argv[1], int(sys.argv[2])
before = resource.getrusage(resource.RUSAGE_SELF)
t = time.perf_counter()
tables = Quillmere.read_tables(path, threads=threads)
seconds = time.perf_counter() - t
after = resource.getrusage(resource.RUSAGE_SELF)
user, system = after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime
print(json.dumps({"seconds": seconds, "faults": after.ru_minflt - before.ru_minflt,
                  "kernel": system / max(user + system, 1e-9)}))
"""


def child(path, threads, pythonpath):
    env = dict(os.environ)
    if pythonpath:
        env["PYTHONPATH"] = pythonpath + os.pathsep + env.get("PYTHONPATH", "")
    proc = subprocess.run([sys.executable, "-c", CHILD, str(path), str(threads)],
                          capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr)
    return json.loads(proc.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--against", help="a folder holding another build of the module")
    ap.add_argument("--threads", default="1,4,8,15")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--megabytes", type=float, default=1000)
    args = ap.parse_args()
    source = largest(".bin")
    if source is None:
        sys.exit("no .bin log in the shared data folder")
    builds = {"this tree": None}
    if args.against:
        builds["against"] = args.against
    with tempfile.TemporaryDirectory() as folder:
        path = repeated(source, int(args.megabytes * MB), folder)
        size = path.stat().st_size
        print(f"{source.name} repeated to {size / MB:.0f} MB; {os.cpu_count()} CPUs")
        print(f"  {'threads':>7} {'build':10} {'MB/s':>8} {'faults':>9} {'kernel':>7} {'load':>5}")
        for threads in (int(t) for t in args.threads.split(",")):
            runs = {name: [] for name in builds}
            for _ in range(args.repeat):
                for name, where in builds.items():
                    runs[name].append(child(path, threads, where))
            load = os.getloadavg()[0]
            rate = {}
            for name, got in runs.items():
                s = statistics.median(r["seconds"] for r in got)
                rate[name] = size / MB / s
                print(f"  {threads:7d} {name:10} {rate[name]:8.0f} "
                      f"{statistics.median(r['faults'] for r in got):9.0f} "
                      f"{statistics.median(r['kernel'] for r in got):7.0%} {load:5.1f}")
            if "against" in rate:
                print(f"  {threads:7d} this tree / against: {rate['this tree'] / rate['against']:.2f}")


if __name__ == "__main__":
    main()
