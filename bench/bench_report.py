"""The flight report (and the checks it shows) on a large DataFlash log.

On the largest .bin of the shared data folder repeated to about 100 MB:
  * read_tables of the types the checks need, of the types the report needs
    (the checks' and the page's), scaled as both read them: the floor;
  * Quillmere.check, and the report (quillmere_report.build, from the
    interpreter's start to the written page), against those floors
    (the goal: the report within 3 x the read of its types);
  * each run's peak memory: every one runs in a child process of its own,
    which reports its ru_maxrss and VmHWM (the high-water mark of its RSS);
  * the page's size in bytes, and its load time in headless chromium (from
    navigation to every figure drawn), cold (first load in a new browser)
    and warm.

    python bench/bench_report.py [--size MB] [--repeat N] [--no-browser]

(bench_check.py measures Quillmere.check alone.)
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from shared_logs import DATA_DIR, largest, repeated

MB = 1e6

CHILD = r"""
import json, resource, sys, time, warnings
warnings.simplefilter("ignore")
import Quillmere
path, what, types = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])

def peak():
    vmhwm = int([l for l in open("/proc/self/status") if l.startswith("VmHWM:")][0].split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024, vmhwm * 1024

t = time.perf_counter()
if what == "read":
    tables = Quillmere.read_tables(path, types=types, scaled=True)
    rows = sum(t.num_rows for t in tables.values())
elif what == "check":
    rows = len(Quillmere.check(path).findings)
else:
    raise SystemExit(what)
seconds = time.perf_counter() - t
print(json.dumps([seconds, rows, *peak()]))
"""

REPORT_CHILD = r"""
import json, os, resource, sys, time
t = time.perf_counter()
from quillmere_flight.log_file import open_log
from quillmere_report import build
with open_log(sys.argv[1]) as log:
    page = build(os.path.basename(sys.argv[1]), log.format, log.dialect, log.table_source)
with open(sys.argv[2], "w", encoding="utf-8") as out:
    out.write(page)
status = 0
seconds = time.perf_counter() - t
vmhwm = int([l for l in open("/proc/self/status") if l.startswith("VmHWM:")][0].split()[1])
print(json.dumps([seconds, status, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024,
                  vmhwm * 1024]), file=sys.stderr)
"""


def check_types():
    """The packet types Quillmere.check reads from a DataFlash log."""
    from quillmere_flight.judges import TYPES
    from quillmere_flight.run import BASE_TYPES

    return sorted({t for t in BASE_TYPES + TYPES if t.isupper()})


def report_types():
    from quillmere_report import log_text, panels, track

    return sorted(set(panels.types_for("dataflash") + log_text.types_for("dataflash")
                      + [track.SOURCES["dataflash"][0]]))


def child(path, what, types=()):
    r = subprocess.run([sys.executable, "-c", CHILD, str(path), what, json.dumps(list(types))],
                       capture_output=True, text=True)
    if r.returncode:
        raise RuntimeError(r.stderr.strip().splitlines()[-1:])
    return json.loads(r.stdout)


def report_child(path, out):
    started = time.perf_counter()
    r = subprocess.run([sys.executable, "-c", REPORT_CHILD, str(path), str(out)],
                       capture_output=True, text=True)
    wall = time.perf_counter() - started
    if r.returncode:
        raise RuntimeError(r.stderr.strip().splitlines()[-1:])
    seconds, status, maxrss, vmhwm = json.loads(r.stderr.strip().splitlines()[-1])
    return wall, seconds, maxrss, vmhwm


def best(repeat, fn):
    runs = [fn() for _ in range(repeat)]
    return min(runs, key=lambda r: r[0])


def mib(n):
    return f"{n / 2**20:7.1f} MiB"


def browser_load(page):
    """Seconds from navigation to every figure drawn: cold (a new browser),
    then warm (the same page again)."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1400,1000", "--host-resolver-rules=MAP * ~NOTFOUND"):
        options.add_argument(arg)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_script_timeout(300)
    times = []
    try:
        for _ in range(3):
            t = time.perf_counter()
            driver.get(Path(page).resolve().as_uri())
            driver.execute_async_script("""
                const done = arguments[0];
                const wait = () => document.body.dataset.plotsReady ? done() : setTimeout(wait, 20);
                wait();""")
            times.append(time.perf_counter() - t)
    finally:
        driver.quit()
    return times[0], min(times[1:])


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--size", type=float, default=100, help="log size in MB (default 100)")
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--no-browser", action="store_true")
    args = ap.parse_args()
    src = largest(".bin")
    if src is None:
        print("skipped: no .bin log in", DATA_DIR)
        return
    with tempfile.TemporaryDirectory() as folder:
        big = repeated(src, int(args.size * MB), folder)
        size = big.stat().st_size
        print(f"== {src.name} repeated to {size / MB:.0f} MB "
              f"({os.cpu_count()} cores; load average {os.getloadavg()[0]:.1f})")
        ct, rt = check_types(), report_types()
        both = sorted(set(ct) | set(rt))
        floors = {}
        for key, label, types in (("check", "checks' types", ct),
                                  ("report", "report's types", both)):
            s, rows, maxrss, vmhwm = best(args.repeat, lambda: child(big, "read", types))
            floors[key] = s
            print(f"  read_tables, the {label:<15} {s:8.3f} s  {size / MB / s:7.1f} MB/s  "
                  f"peak {mib(vmhwm)} (ru_maxrss {mib(maxrss)})  {rows} rows")
        s, n, maxrss, vmhwm = best(args.repeat, lambda: child(big, "check"))
        print(f"  Quillmere.check                    {s:8.3f} s  "
              f"{s / floors['check']:5.2f} x its read  "
              f"peak {mib(vmhwm)} (ru_maxrss {mib(maxrss)})  {n} findings")
        out = Path(folder) / "flight.html"
        wall, s, maxrss, vmhwm = best(args.repeat, lambda: report_child(big, out))
        print(f"  report (in the process)            {s:8.3f} s  "
              f"{s / floors['report']:5.2f} x the read of its "
              f"types  peak {mib(vmhwm)} (ru_maxrss {mib(maxrss)})")
        print(f"  report (whole process)             {wall:8.3f} s  (interpreter start included)")
        page_bytes = out.stat().st_size
        from plotly.offline import get_plotlyjs
        js = len(get_plotlyjs().encode())
        print(f"  page: {page_bytes} bytes (plotly.js {js} of them; the flight's own "
              f"{page_bytes - js})")
        if not args.no_browser:
            cold, warm = browser_load(out)
            print(f"  load in headless chromium: {cold:.2f} s cold, {warm:.2f} s warm "
                  f"(navigation to every figure drawn)")


if __name__ == "__main__":
    main()
