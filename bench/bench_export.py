"""How fast `quillmere export` turns logs into files, side by side with a peer.

1. The shared DataFlash logs, each exported to Parquet (every packet type, one
   file per type) by `quillmere export`, and to CSV by pymavlink's
   `mavlogdump.py --format csv`, both run as subprocesses in the same run.
   mavlogdump writes CSV of one packet type per run when it reads a .bin
   log, so it is run once per type the log holds: the same tables, one file
   each. Prints both times per log and the ratio.
2. A batch of logs (the shared logs copied several times into a temporary
   folder) exported with --jobs 2 and with --jobs 1: prints both times and
   the ratio.

usage: python3 bench/bench_export.py [--copies N] [--data DIR]
Each measurement is the best of --repeat runs (default 3; mavlogdump once).
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
DEFAULT_DATA = HERE.parents[1] / "shared" / "data"


def run(args, **kwargs):
    start = time.perf_counter()
    proc = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"failed ({proc.returncode}): {' '.join(map(str, args))}\n"
                 f"{proc.stderr.decode(errors='replace')}")
    return elapsed, proc


def quillmere(*args):
    return [sys.executable, "-m", "quillmere_cli", *map(str, args)]


def mavlogdump_script():
    found = shutil.which("mavlogdump.py", path=os.path.dirname(sys.executable)) or \
        shutil.which("mavlogdump.py")
    if found is None:
        sys.exit("mavlogdump.py not found: pip install pymavlink")
    return found


def best(times, repeat, measure):
    for _ in range(repeat):
        times.append(measure())
    return min(times)


def export_vs_mavlogdump(logs, work, repeat):
    import Quillmere

    script = mavlogdump_script()
    print("quillmere export (Parquet, every type) vs mavlogdump.py --format csv "
          "(one run per type)")
    print(f"{'log':<34} {'MB':>6} {'types':>5} {'quillmere s':>12} {'mavlogdump s':>13} "
          f"{'ratio':>7}")
    total_q = total_m = 0.0
    compared = set(logs)
    for log in logs:
        types = [name for name, table in Quillmere.read_tables(str(log)).items()
                 if table.num_rows]
        out = work / "parquet" / log.name

        def ours():
            shutil.rmtree(out, ignore_errors=True)
            return run(quillmere("export", log, "--to", out))[0]

        q = best([], repeat, ours)
        m = 0.0
        failed = []
        csv_dir = work / "csv" / log.name
        csv_dir.mkdir(parents=True, exist_ok=True)
        for kind in types:
            with open(csv_dir / f"{kind}.csv", "wb") as f:
                start = time.perf_counter()
                proc = subprocess.run([sys.executable, script, "--format", "csv",
                                       "--types", kind, str(log)], stdout=f,
                                      stderr=subprocess.DEVNULL)
                m += time.perf_counter() - start
            if proc.returncode != 0:
                failed.append(kind)  # its time is counted: the work was done
        if not failed:  # a log mavlogdump cannot read is no comparison
            total_q += q
            total_m += m
        ratio = f"{m / q:7.1f}" if types and not failed else "      -"
        print(f"{log.name:<34} {log.stat().st_size / 1e6:6.2f} {len(types):5d} {q:12.3f} "
              f"{m:13.3f} {ratio}" + (f"  (mavlogdump failed on {len(failed)} of its "
                                      f"types: left out of the totals)" if failed else ""))
        if failed or not types:
            compared.discard(log)
    print(f"{'compared, one process per log':<34} "
          f"{sum(p.stat().st_size for p in compared) / 1e6:6.2f} "
          f"{'':5} {total_q:12.3f} {total_m:13.3f} {total_m / total_q:7.1f}")
    out = work / "parquet-batch"

    def batch():
        shutil.rmtree(out, ignore_errors=True)
        return run(quillmere("export", *sorted(compared), "--to", out))[0]

    together = best([], repeat, batch)
    print(f"{'compared, one quillmere process':<34} {'':6} {'':5} {together:12.3f} {total_m:13.3f} "
          f"{total_m / together:7.1f}")
    print(f"export vs mavlogdump: {total_m / total_q:.1f} times faster one log per process, "
          f"{total_m / together:.1f} times faster in one export of all the logs\n")


def _spin(n):
    total = 0
    for i in range(n):
        total += i
    return total


def parallel_floor():
    """What two processes of plain arithmetic gain over one on this machine
    now: on a machine shared with other work, the most --jobs 2 can gain."""
    from concurrent.futures import ProcessPoolExecutor

    work = [4_000_000] * 4
    start = time.perf_counter()
    for n in work:
        _spin(n)
    one = time.perf_counter() - start
    with ProcessPoolExecutor(2) as pool:
        pool.submit(_spin, 1).result()
        start = time.perf_counter()
        list(pool.map(_spin, work))
        two = time.perf_counter() - start
    return one / two


def jobs_2_vs_1(logs, work, copies, repeat):
    batch = work / "batch"
    batch.mkdir()
    for i in range(copies):
        for log in logs:
            shutil.copy(log, batch / f"{i:02d}_{log.name}")
    files = sorted(batch.iterdir())
    size = sum(p.stat().st_size for p in files) / 1e6
    print(f"a batch of {len(files)} logs ({size:.1f} MB) exported to Parquet")
    times = {}
    for jobs in (1, 2):
        out = work / f"jobs{jobs}"

        def measure():
            shutil.rmtree(out, ignore_errors=True)
            return run(quillmere("export", *files, "--to", out, "--jobs", jobs))[0]

        times[jobs] = best([], repeat, measure)
        print(f"  --jobs {jobs}: {times[jobs]:.3f} s ({size / times[jobs]:.1f} MB/s)")
    print(f"--jobs 2 vs --jobs 1: {times[1] / times[2]:.2f} times faster")
    print(f"(two processes of plain arithmetic, on this machine now: "
          f"{parallel_floor():.2f} times faster than one)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", type=Path, default=DEFAULT_DATA,
                    help=f"folder of the shared logs (default: {DEFAULT_DATA})")
    ap.add_argument("--copies", type=int, default=6,
                    help="copies of each shared log in the batch (default: 6)")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    if not args.data.is_dir():
        sys.exit(f"no shared logs in {args.data}")
    bins = sorted(p for p in args.data.iterdir() if p.suffix.lower() == ".bin")
    every = sorted(p for p in args.data.iterdir()
                   if p.suffix.lower() in (".bin", ".tlog", ".mavlink"))
    with tempfile.TemporaryDirectory(prefix="bench_export_") as tmp:
        work = Path(tmp)
        export_vs_mavlogdump(bins, work, args.repeat)
        jobs_2_vs_1(every, work, args.copies, args.repeat)


if __name__ == "__main__":
    main()
