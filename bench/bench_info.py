"""Log statistics against decoding: Quillmere.log_stats and `quillmere info`
beside read_tables, on the same bytes.

Three logs of about 100 MB each: the largest .bin and the largest .tlog of
the shared data folder, each repeated, and 100 MB of 0xFE bytes (every byte a
MAVLink start byte, none beginning a frame). For each: the best time of
read_tables, of log_stats and of the command (in a child process, so its
start-up is counted), run in turns, and the speed of each against
read_tables' (a ratio of 1.0 is as fast, 2.0 twice as fast).

    python bench/bench_info.py [--repeat N] [--megabytes M] [--data DIR]
"""
import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

from timing import best_of

HERE = Path(__file__).resolve().parent
DATA_DIR = HERE.parents[1] / "shared" / "data"
MB = 1e6


def largest(folder, suffix):
    logs = [p for p in folder.iterdir() if p.suffix.lower() == suffix] if folder.is_dir() else []
    return max(logs, key=lambda p: p.stat().st_size) if logs else None


def write_repeated(one, size, path):
    with open(path, "wb") as f:
        written = 0
        while written < size:
            f.write(one)
            written += len(one)
    return path


def run_command(path, fmt):
    given = ["--format", fmt] if fmt else []
    proc = subprocess.run([sys.executable, "-m", "quillmere_cli", "info", "--json", str(path), *given],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr)
    return proc.stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--megabytes", type=float, default=100)
    ap.add_argument("--data", type=Path, default=DATA_DIR)
    args = ap.parse_args()
    import Quillmere

    size = int(args.megabytes * MB)
    with tempfile.TemporaryDirectory() as folder:
        logs = []
        for suffix, fmt in ((".bin", "dataflash"), (".tlog", "tlog")):
            source = largest(args.data, suffix)
            if source is None:
                print(f"no {suffix} log in {args.data}: skipped")
                continue
            logs.append((f"{source.name} repeated", fmt,
                         write_repeated(source.read_bytes(), size, Path(folder) / f"big{suffix}")))
        logs.append(("0xFE bytes", "mavlink", write_repeated(b"\xfe" * (1 << 20), size,
                                                             Path(folder) / "hostile.bin")))
        print(f"{'log':32} {'MB':>6} {'what':12} {'seconds':>8} {'MB/s':>8} {'speed vs read_tables':>21}")
        for label, fmt, path in logs:
            megabytes = path.stat().st_size / MB
            # The hostile log is read as what it claims to be: detection refuses it.
            given = None if fmt != "mavlink" else fmt
            runs = [("read_tables", lambda: Quillmere.read_tables(path, format=given)),
                    ("log_stats", lambda: Quillmere.log_stats(path, format=given)),
                    ("quillmere info", lambda: run_command(path, given))]
            # In turns, so that a machine busy with other work slows each alike.
            best = {}
            for _ in range(args.repeat):
                for what, run in runs:
                    seconds, result = best_of(1, run)
                    best[what] = min(best.get(what, seconds), seconds)
                    if what == "log_stats":
                        stats = result
            read = best["read_tables"]
            for what, seconds in best.items():
                print(f"{label:32} {megabytes:6.0f} {what:12} {seconds:8.2f} {megabytes / seconds:8.1f} "
                      f"{read / seconds:21.2f}")
            print(f"{'':32} {'':6} skipped {stats.bytes_skipped} of {stats.bytes} bytes, "
                  f"{stats.packets} packets, {len(stats.links)} links")


if __name__ == "__main__":
    main()
