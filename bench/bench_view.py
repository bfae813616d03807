"""The `quillmere view` server on a large DataFlash log, as a user starts it.

On the largest .bin of the shared data folder repeated to about 1 GB (and
--size for another size), measured against the viewer's goals:
  * read_tables of the log as the viewer reads it (scaled, every type), in a
    child process: its time, the tables' size (the sum of their Arrow
    nbytes) and its peak RSS: the floor;
  * `quillmere view LOG --no-browser --port 0`, timed from its start to the
    URL it prints (the server is ready);
  * the first plot: from the page's GET to the first /api/series answer
    (ATT.Roll over the whole log at the page's default points), with what
    the page asks for before it (its scripts, /api/logs, /api/types,
    /api/flight) asked in turn, as the page does; goal 1.5 s;
  * a zoom: /api/series of 2,000 points for 20 windows of varied width and
    place; goal: median under 150 ms;
  * the server's memory: its RSS (and high-water mark) after those, against
    the tables' size; goal: at most the tables' size + 100 MB.

Every request goes to 127.0.0.1 only.

    python bench/bench_view.py [--size MB ...] [--field ATT.Roll]
"""
import argparse
import json
import math
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request
from urllib.parse import urlencode, urlsplit

from shared_logs import DATA_DIR, largest, repeated

MB = 1e6
MIB = 2**20
FIRST_PLOT_GOAL = 1.5
ZOOM_GOAL = 0.150
MEMORY_MARGIN = 100 * MIB
PAGE_POINTS = 2000  # the page asks 2 x the plot's width in pixels (200 to 4000)
ZOOM_POINTS = 2000
ZOOMS = 20

FLOOR_CHILD = r"""
import json, sys, time, warnings
warnings.simplefilter("ignore")
import pyarrow, Quillmere
t = time.perf_counter()
tables = Quillmere.read_tables(sys.argv[1], scaled=True)
seconds = time.perf_counter() - t
hwm = int([l for l in open("/proc/self/status") if l.startswith("VmHWM:")][0].split()[1]) * 1024
nbytes = sum(t.to_arrow().nbytes for t in tables.values())
rows = sum(t.num_rows for t in tables.values())
print(json.dumps([seconds, nbytes, hwm, rows]))
"""


def floor(path):
    r = subprocess.run([sys.executable, "-c", FLOOR_CHILD, str(path)], capture_output=True, text=True)
    if r.returncode:
        raise RuntimeError(r.stderr.strip().splitlines()[-1:])
    return json.loads(r.stdout)


def status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        return int(next(l for l in f if l.startswith(key)).split()[1]) * 1024


def viewer_command():
    exe = shutil.which("quillmere", path=os.path.dirname(sys.executable)) or shutil.which("quillmere")
    if exe is None:
        raise SystemExit("no quillmere command beside this interpreter: pip install . first")
    return exe


class Server:
    """`quillmere view LOG --no-browser --port 0`, and requests to it."""

    def __init__(self, path):
        started = time.perf_counter()
        self.proc = subprocess.Popen([viewer_command(), "view", str(path), "--no-browser",
                                      "--port", "0"], stdout=subprocess.PIPE, text=True)
        self.url = self.proc.stdout.readline().strip()
        self.ready = time.perf_counter() - started
        if not self.url.startswith("http://127.0.0.1:"):
            self.stop()
            raise RuntimeError(f"the viewer printed {self.url!r}, not its URL")
        parts = urlsplit(self.url)
        self.base = f"{parts.scheme}://{parts.netloc}"
        self.token = parts.query.split("token=", 1)[1]

    def get(self, path, **query):
        query["token"] = self.token
        with urllib.request.urlopen(f"{self.base}{path}?{urlencode(query)}", timeout=120) as r:
            return r.read()

    def api(self, name, **query):
        return json.loads(self.get(f"/api/{name}", **query))

    def timed(self, name, **query):
        t = time.perf_counter()
        answer = self.api(name, **query)
        return time.perf_counter() - t, answer

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def first_plot(server, type_name, field):
    """Seconds from the page's GET to its first series, and that series alone."""
    t = time.perf_counter()
    server.get("/")
    for name in ("leaflet.css", "viewer.css", "plotly.js", "leaflet.js", "viewer.js"):
        server.get(f"/static/{name}")
    server.api("logs")
    server.api("types", log=0)
    server.api("flight", log=0)
    before = time.perf_counter()
    series = server.api("series", log=0, type=type_name, field=field, points=PAGE_POINTS)
    done = time.perf_counter()
    return done - t, done - before, before - t, series


def zooms(server, type_name, field, t0, t1):
    """Seconds and buckets of each 2,000-point window: widths from 0.1 % to 50 % of the
    log's span, log-spaced, at places drawn with a fixed seed."""
    rng = random.Random(7)
    span = t1 - t0
    times, sizes = [], []
    for i in range(ZOOMS):
        width = span * 10 ** (-3 + i * (math.log10(0.5) + 3) / (ZOOMS - 1))
        start = t0 + rng.random() * (span - width)
        s, answer = server.timed("series", log=0, type=type_name, field=field,
                                 start=repr(start), end=repr(start + width), points=ZOOM_POINTS)
        times.append(s)
        sizes.append(len(answer["time"]))
    return times, sizes


def base_rss(src, type_name, field):
    """The server's RSS on the one copy, after the same requests: what it
    holds besides a large log's tables (the interpreter, its libraries)."""
    server = Server(src)
    try:
        first_plot(server, type_name, field)
        return status(server.proc.pid, "VmRSS:")
    finally:
        server.stop()


def verdict(ok):
    return "meets the goal" if ok else "MISSES the goal"


def run(src, size, folder, type_name, field):
    big = repeated(src, int(size * MB), folder)
    try:
        nbytes_file = big.stat().st_size
        print(f"== {src.name} repeated to {nbytes_file / MB:.0f} MB "
              f"({os.cpu_count()} cores; load average {os.getloadavg()[0]:.1f})")
        read_s, tables_bytes, read_hwm, rows = floor(big)
        print(f"  floor: read_tables (scaled, every type) {read_s:7.3f} s  "
              f"{nbytes_file / MB / read_s:6.1f} MB/s  tables {tables_bytes / MIB:7.1f} MiB  "
              f"peak RSS {read_hwm / MIB:7.1f} MiB  {rows} rows")
        server = Server(big)
        try:
            print(f"  server ready (start to URL printed)     {server.ready:7.3f} s  "
                  f"{server.ready / read_s:5.2f} x read_tables")
            rss_ready = status(server.proc.pid, "VmRSS:")
            total, alone, before, series = first_plot(server, type_name, field)
            print(f"  first plot ({type_name}.{field}, {PAGE_POINTS} points) {total:7.3f} s from "
                  f"the page's GET (its series {alone:.3f} s, what comes before {before:.3f} s), "
                  f"goal {FIRST_PLOT_GOAL} s: {verdict(total <= FIRST_PLOT_GOAL)}"
                  + ("" if total <= FIRST_PLOT_GOAL else f" by {total - FIRST_PLOT_GOAL:.3f} s"))
            again, _ = server.timed("series", log=0, type=type_name, field=field, points=PAGE_POINTS)
            print(f"  the same series again                   {again:7.3f} s")
            t0, t1 = series["time"][0], series["time"][-1]
            times, sizes = zooms(server, type_name, field, t0, t1)
            median = statistics.median(times)
            print(f"  zoom ({ZOOMS} windows of {ZOOM_POINTS} points, 0.1 % to 50 % of "
                  f"{t1 - t0:.0f} s): median {median * 1000:6.1f} ms, fastest "
                  f"{min(times) * 1000:.1f} ms, slowest {max(times) * 1000:.1f} ms, goal "
                  f"{ZOOM_GOAL * 1000:.0f} ms: {verdict(median < ZOOM_GOAL)}"
                  + ("" if median < ZOOM_GOAL else f" by {(median - ZOOM_GOAL) * 1000:.0f} ms")
                  + f"; {min(sizes)} to {max(sizes)} buckets a window")
            rss = status(server.proc.pid, "VmRSS:")
            hwm = status(server.proc.pid, "VmHWM:")
            base = base_rss(src, type_name, field)
            limit = tables_bytes + MEMORY_MARGIN
            print(f"  server RSS {rss / MIB:7.1f} MiB (when ready {rss_ready / MIB:.1f}, high-water "
                  f"{hwm / MIB:.1f}); tables {tables_bytes / MIB:.1f} MiB + 100 = "
                  f"{limit / MIB:.1f} MiB: {verdict(rss <= limit)}"
                  + ("" if rss <= limit else f" by {(rss - limit) / MIB:.1f} MiB"))
            print(f"  the server on the one copy ({src.stat().st_size / MB:.1f} MB): RSS "
                  f"{base / MIB:.1f} MiB (its interpreter and libraries); the large log's "
                  f"share {(rss - base) / MIB:.1f} MiB = {(rss - base) / tables_bytes:.2f} x the tables")
        finally:
            server.stop()
    finally:
        big.unlink()


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=float, action="append",
                    help="log size in MB, may be given again (default 1000)")
    ap.add_argument("--field", default="ATT.Roll", help="TYPE.FIELD to plot (default ATT.Roll)")
    args = ap.parse_args()
    src = largest(".bin")
    if src is None:
        print("skipped: no .bin log in", DATA_DIR)
        return
    type_name, field = args.field.split(".", 1)
    for size in args.size or [1000]:
        with tempfile.TemporaryDirectory(dir="/tmp") as folder:
            run(src, size, folder, type_name, field)


if __name__ == "__main__":
    main()
