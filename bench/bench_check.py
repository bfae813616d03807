"""Quillmere.check against read_tables of the types it reads, on the same bytes.

A log of about 100 MB: the largest .bin of the shared data folder, repeated.
For each of the two: the best time of runs in a child process each (so that
the peak memory, the child's maximum resident set, is its own), and the
ratio of check's time to read_tables' (the goal: within 3).

    python bench/bench_check.py [--repeat N] [--megabytes M]
"""
import argparse
import json
import subprocess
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


if __name__ == "__main__":
    main()
