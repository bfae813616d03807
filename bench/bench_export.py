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
3. A fleet (--fleet, 200 distinct logs of about 5 MB, each the largest shared
   DataFlash log written again and again, with bytes of its own at the end)
   exported with --jobs 1 and --jobs 15 (--fleet-jobs), by this tree and by
   the command as it was at --before REV (its Python packages taken
   from git, run on the same built module), runs of the two alternating;
   then one export of each under strace -f -c: fsync, rename and flock calls
   per log and the seconds spent in flock. Prints medians and the machine's
   load average before and after. With --fleet-dask, the fleet also goes to
   a Dask cluster on this machine (a scheduler and --fleet-jobs worker
   processes of one thread, started for each tree with its PYTHONPATH),
   beside --jobs at the same count.

usage: python3 bench/bench_export.py [--copies N] [--data DIR]
       python3 bench/bench_export.py --fleet 200 [--before safety] [--only-fleet]
Each measurement of 1. and 2. is the best of --repeat runs (default 3;
mavlogdump once); of 3., the median. Every command runs under nice.
"""

import argparse
import contextlib
import json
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


def parallel_floor(processes=2):
    """What N processes of plain arithmetic gain over one on this machine
    now: on a machine shared with other work, the most --jobs N can gain."""
    from concurrent.futures import ProcessPoolExecutor

    work = [4_000_000] * (2 * processes)
    start = time.perf_counter()
    for n in work[:2]:
        _spin(n)
    one = (time.perf_counter() - start) * processes
    with ProcessPoolExecutor(processes) as pool:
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


# ---------------------------------------------------------------- a fleet

def make_fleet(data, folder, count, size):
    """``count`` distinct DataFlash logs of at least ``size`` bytes: the largest
    shared .bin again and again, and 16 bytes of its own at the end (which the
    decoder skips as damage), so that no two logs share a SHA-256."""
    bins = [p for p in data.iterdir() if p.suffix.lower() == ".bin"]
    base = max(bins, key=lambda p: p.stat().st_size).read_bytes()
    body = base * -(-size // len(base))
    folder.mkdir()
    logs = []
    for i in range(count):
        log = folder / f"flight{i:04d}.bin"
        log.write_bytes(body + f"fleet log {i:06d}".encode()[:16].ljust(16, b"."))
        logs.append(log)
    return logs


def cli_at(rev, folder):
    """A folder holding the Python packages (the command and the libraries
    it exports through) as they were at ``rev``, to put first on
    PYTHONPATH: the export of then, on the module built now."""
    top = subprocess.run(["git", "rev-parse", "--show-toplevel"], cwd=HERE,
                         capture_output=True, text=True, check=True).stdout.strip()
    listed = subprocess.run(["git", "ls-tree", "--name-only", rev, "src/"], cwd=top,
                            capture_output=True, text=True, check=True).stdout.split()
    packages = [p for p in listed if os.path.basename(p).startswith("quillmere_")]
    archive = subprocess.run(["git", "archive", rev, *packages], cwd=top,
                             capture_output=True, check=True).stdout
    subprocess.run(["tar", "-x", "-C", str(folder)], input=archive, check=True)
    return folder / "src"


def _env(path):
    env = dict(os.environ)
    if path is not None:
        env["PYTHONPATH"] = str(path) + os.pathsep + env.get("PYTHONPATH", "")
    return env


def _load():
    return " / ".join(f"{x:.1f}" for x in os.getloadavg())


STRACED = "fsync,fdatasync,rename,renameat,renameat2,flock"


def straced(args, env, out):
    """Counts and seconds of the calls in STRACED, every process summed."""
    report = out.with_suffix(".strace")
    run(["strace", "-f", "-c", "-w", "-e", f"trace={STRACED}", "-o", str(report), *args], env=env)
    calls, seconds = {}, {}
    for line in report.read_text().splitlines():
        cols = line.split()
        if len(cols) >= 5 and cols[-1] in STRACED.split(",") and cols[0][0].isdigit():
            calls[cols[-1]] = int(cols[3])
            seconds[cols[-1]] = float(cols[1])
    return calls, seconds


@contextlib.contextmanager
def dask_cluster(workers, env, folder):
    """The address of a scheduler and ``workers`` worker processes of one
    thread each on this machine, running the command of ``env``'s PYTHONPATH."""
    folder.mkdir(parents=True, exist_ok=True)
    info = folder / "scheduler.json"
    dask = [sys.executable, "-m", "distributed.cli.dask_scheduler"]
    started = [subprocess.Popen(["nice", *dask, "--port", "0", "--no-dashboard",
                                 "--scheduler-file", str(info)], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        deadline = time.monotonic() + 60
        while not info.exists() and time.monotonic() < deadline:
            time.sleep(0.2)
        address = json.loads(info.read_text())["address"]
        started.append(subprocess.Popen(
            ["nice", sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file",
             str(info), "--nworkers", str(workers), "--nthreads", "1", "--no-dashboard"],
            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        from distributed import Client

        with Client(address, timeout=60) as client:
            client.wait_for_workers(workers, timeout=120)
        yield address
    finally:
        for proc in reversed(started):
            proc.terminate()
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()


def fleet_on_dask(logs, work, jobs_many, repeat, trees, times_by_jobs):
    import statistics

    count = len(logs)
    print(f"--dask, a cluster of {jobs_many} worker processes on this machine, beside "
          f"--jobs {jobs_many}; load average before: {_load()}")
    print(f"{'':12} {'--dask s':>9} {'logs/s':>8} {f'--jobs {jobs_many} s':>12} {'ratio':>6}")
    for tree, path in trees.items():
        with dask_cluster(jobs_many, _env(path), work / f"dask-{len(tree)}") as address:
            runs = []
            for _ in range(repeat):
                out = work / "fleet-out"
                shutil.rmtree(out, ignore_errors=True)
                runs.append(run(["nice", *quillmere("export", *logs, "--to", out,
                                                    "--dask", address)], env=_env(path))[0])
        took = statistics.median(runs)
        jobs = times_by_jobs[tree]
        print(f"{tree:12} {took:9.2f} {count / took:8.1f} {jobs:12.2f} {took / jobs:5.2f}x")
    print(f"load average after: {_load()}")


def fleet(data, work, count, size, jobs_many, repeat, before, on_dask=False):
    import statistics

    logs = make_fleet(data, work / "fleet", count, size)
    mb = sum(p.stat().st_size for p in logs) / 1e6
    trees = {"now": None}
    if before:
        trees[f"at {before}"] = cli_at(before, Path(tempfile.mkdtemp(dir=work)))
    print(f"a fleet of {count} logs ({mb:.0f} MB) exported to Parquet, median of {repeat}; "
          f"load average (1/5/15 min) before: {_load()} on {os.cpu_count()} cores")
    times = {(t, j): [] for t in trees for j in (1, jobs_many)}
    for _ in range(repeat):
        for jobs in (1, jobs_many):
            for tree, path in trees.items():  # alternating: both see the same load
                out = work / "fleet-out"
                shutil.rmtree(out, ignore_errors=True)
                times[tree, jobs].append(run(["nice", *quillmere(
                    "export", *logs, "--to", out, "--jobs", jobs)], env=_env(path))[0])
    print(f"{'':12} {'--jobs 1 s':>11} {f'--jobs {jobs_many} s':>12} {'logs/s':>8} "
          f"{'speed-up':>9}")
    for tree in trees:
        one = statistics.median(times[tree, 1])
        many = statistics.median(times[tree, jobs_many])
        print(f"{tree:12} {one:11.2f} {many:12.2f} {count / many:8.1f} {one / many:8.2f}x")
    print(f"load average after: {_load()}; {jobs_many} processes of plain arithmetic, on this "
          f"machine now: {parallel_floor(jobs_many):.2f} times faster than one")
    if on_dask:
        fleet_on_dask(logs, work, jobs_many, repeat, trees,
                      {t: statistics.median(times[t, jobs_many]) for t in trees})
    print(f"per log under strace -f -c, --jobs {jobs_many} (strace slows every call: "
          f"counts, not times, are the point)")
    print(f"{'':12} {'fsync':>6} {'rename':>7} {'flock':>6} {'s in flock':>11}")
    for tree, path in trees.items():
        out = work / "fleet-out"
        shutil.rmtree(out, ignore_errors=True)
        calls, seconds = straced(["nice", *quillmere("export", *logs, "--to", out, "--jobs",
                                                     jobs_many)], _env(path), work / tree)
        fsyncs = calls.get("fsync", 0) + calls.get("fdatasync", 0)
        renames = sum(calls.get(c, 0) for c in ("rename", "renameat", "renameat2"))
        print(f"{tree:12} {fsyncs / count:6.2f} {renames / count:7.2f} "
              f"{calls.get('flock', 0) / count:6.2f} {seconds.get('flock', 0.0):11.3f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--data", type=Path, default=DEFAULT_DATA,
                    help=f"folder of the shared logs (default: {DEFAULT_DATA})")
    ap.add_argument("--copies", type=int, default=6,
                    help="copies of each shared log in the batch (default: 6)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--fleet", type=int, default=0, metavar="N",
                    help="also export a fleet of N logs of --fleet-mb MB (the goal: 200)")
    ap.add_argument("--fleet-mb", type=float, default=5.0)
    ap.add_argument("--fleet-jobs", type=int, default=15)
    ap.add_argument("--before", metavar="REV",
                    help="with --fleet: the command at REV side by side with this tree's")
    ap.add_argument("--fleet-dask", action="store_true",
                    help="with --fleet: also export it on a local Dask cluster")
    ap.add_argument("--only-fleet", action="store_true", help="skip 1. and 2.")
    args = ap.parse_args()
    if not args.data.is_dir():
        sys.exit(f"no shared logs in {args.data}")
    bins = sorted(p for p in args.data.iterdir() if p.suffix.lower() == ".bin")
    every = sorted(p for p in args.data.iterdir()
                   if p.suffix.lower() in (".bin", ".tlog", ".mavlink"))
    with tempfile.TemporaryDirectory(prefix="bench_export_") as tmp:
        work = Path(tmp)
        if not args.only_fleet:
            export_vs_mavlogdump(bins, work, args.repeat)
            jobs_2_vs_1(every, work, args.copies, args.repeat)
        if args.fleet:
            fleet(args.data, work, args.fleet, int(args.fleet_mb * 1e6), args.fleet_jobs,
                  args.repeat, args.before, args.fleet_dask)


if __name__ == "__main__":
    main()
