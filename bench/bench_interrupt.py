"""How soon a command ends after Ctrl-C or SIGTERM.

For each command (export with --jobs 4 included), on copies of the
synthetic flight of the tests repeated to a few megabytes, it sends the
signal at random moments and reports the median and the worst time from
the signal to the end of the process (the goal: under 0.5 s).

    python bench/bench_interrupt.py [--runs N]
"""
import argparse
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "python"))
import flightlog  # noqa: E402


def ended_after(argv, delay, signum, cwd):
    child = subprocess.Popen([sys.executable, "-m", "quillmere_cli", *argv], cwd=cwd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
    time.sleep(delay)
    sent = time.monotonic()
    os.killpg(child.pid, signum)
    child.wait()
    return time.monotonic() - sent


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()
    rng = random.Random(0)
    with tempfile.TemporaryDirectory() as tmp:
        one = flightlog.flight_log()
        logs = []
        for i in range(8):
            path = os.path.join(tmp, f"flight{i}.bin")
            with open(path, "wb") as f:
                f.write(one * 60 + bytes([i]))
            logs.append(path)
        commands = {
            "check": ["check", logs[0]],
            "report": ["report", logs[0], "-o", "p.html", "--force"],
            "cut": ["cut", logs[0], "-o", "c.bin", "--force", "--to", "100"],
            "export": ["export", *logs, "--to", "set"],
            "export --jobs 4": ["export", *logs, "--to", "set", "--jobs", "4"],
        }
        print(f"{'command':18} {'signal':8} {'median s':>9} {'worst s':>8}")
        for name, argv in commands.items():
            for signum in (signal.SIGINT, signal.SIGTERM):
                took = [ended_after(argv, rng.uniform(0.05, 0.7), signum, tmp)
                        for _ in range(args.runs)]
                print(f"{name:18} {signum.name:8} {statistics.median(took):9.3f} "
                      f"{max(took):8.3f}")


if __name__ == "__main__":
    main()
