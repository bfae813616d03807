"""quillmere dump of every packet, text to /dev/null: the lines made natively
against dump's per-field Python writers and pymavlink's message text.

One run, in turns (native, per-field, peer, native, ...), medians of
--repeat runs, each a child process timed whole:
  * native: `quillmere dump LOG` (text, then --output jsonl) on a log of
    about --megabytes MB (the largest .bin of the shared data folder,
    repeated; the largest .tlog too);
  * per-field: the same lines made by dump's Python writers from
    Quillmere.packets, on a tenth of that log (they are slow);
  * pymavlink: each message's str() as mavlogdump prints it, on the same
    tenth (DFReader for .bin, mavlogfile for .tlog), where pymavlink is
    installed.
MB/s is of log bytes; the goal is 100 MB/s on one core for the native text.

    python bench/bench_dump.py [--repeat N] [--megabytes M]
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

from shared_logs import largest, repeated

MB = 1e6

PER_FIELD = r"""
import sys
import Quillmere
from quillmere_cli.commands import dump
path, output = sys.argv[1], sys.argv[2]
with open(path, "rb") as f:
    data = f.read()
stream = Quillmere.packets(data)
out = open("/dev/null", "w")
clock = dump._Clock(stream, False)
write = (dump._jsonl_writer if output == "jsonl" else dump._text_writer)(out, stream, clock)
for p in stream:
    write(p)
"""

PEER = r"""
import sys
from pymavlink import mavutil
path = sys.argv[1]
log = mavutil.mavlink_connection(path, robust_parsing=True)
out = open("/dev/null", "w")
while True:
    m = log.recv_match()
    if m is None:
        break
    out.write(f"{m}\n")
"""


def timed(argv):
    t = time.perf_counter()
    with open(os.devnull, "wb") as sink:
        proc = subprocess.run(argv, stdout=sink, stderr=subprocess.PIPE)
    if proc.returncode != 0:
        raise RuntimeError(proc.stderr.decode(errors="replace"))
    return time.perf_counter() - t


def bench(log, tenth, repeat):
    have_peer = subprocess.run([sys.executable, "-c", "import pymavlink"], capture_output=True).returncode == 0
    runs = {
        "native text": ([sys.executable, "-m", "quillmere_cli", "dump", str(log)], log),
        "native jsonl": ([sys.executable, "-m", "quillmere_cli", "dump", str(log), "--output", "jsonl"], log),
        "per-field text": ([sys.executable, "-c", PER_FIELD, str(tenth), "text"], tenth),
        "per-field jsonl": ([sys.executable, "-c", PER_FIELD, str(tenth), "jsonl"], tenth),
    }
    if have_peer:
        runs["pymavlink str()"] = ([sys.executable, "-c", PEER, str(tenth)], tenth)
    seconds = {what: [] for what in runs}
    for _ in range(repeat):
        for what, (argv, _) in runs.items():
            seconds[what].append(timed(argv))
    rates = {}
    print(f"{log.name}: {log.stat().st_size / MB:.0f} MB (per-field and peer: {tenth.stat().st_size / MB:.0f} MB); "
          f"load {os.getloadavg()[0]:.1f}")
    print(f"  {'what':18} {'median s':>9} {'MB/s':>8}")
    for what, (_, path) in runs.items():
        s = statistics.median(seconds[what])
        rates[what] = path.stat().st_size / MB / s
        print(f"  {what:18} {s:9.2f} {rates[what]:8.1f}")
    for form in ("text", "jsonl"):
        print(f"  native / per-field {form}: {rates['native ' + form] / rates['per-field ' + form]:.1f}x")
    if have_peer:
        print(f"  native text / pymavlink: {rates['native text'] / rates['pymavlink str()']:.1f}x")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--megabytes", type=float, default=100)
    args = ap.parse_args()
    for suffix in (".bin", ".tlog"):
        source = largest(suffix)
        if source is None:
            print("skipped: no", suffix, "log in the shared data folder")
            continue
        with tempfile.TemporaryDirectory() as whole, tempfile.TemporaryDirectory() as part:
            log = repeated(source, int(args.megabytes * MB), whole)
            tenth = repeated(source, int(args.megabytes * MB / 10), part)
            bench(log, tenth, args.repeat)


if __name__ == "__main__":
    main()
