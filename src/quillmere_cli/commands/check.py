"""quillmere check: was each flight healthy? The library's flight checks,
presented."""

from __future__ import annotations

import json
import sys
from typing import Any, Dict, List

from quillmere_cli.errors import UsageError
from quillmere_flight.check_data import check_log
from quillmere_flight.log_file import FORMATS
from quillmere_flight.text import escape
from quillmere_export.workers import INTERRUPTED, process_count, run_in_processes

NAME = "check"
HELP = "check flights: vibration, estimator, GPS, compass, power, motors..."
DESCRIPTION = """\
Checks the flight in each LOG and prints a verdict line (the worst finding,
the vehicle, time armed and flying, distance, maximum altitude above home
and speed), then the flight's timeline (armed, takeoff, mode changes, the
first sign of a failure, the failure, impact, errors and failsafes by name,
landing and disarm, each at its time in seconds since boot), then its
findings, worst first: the severity, the finding's id, the first time range
it concerns (the one that reached its severity) and a one-line title.
A check whose data the log lacks says "not checked" and why, never ok.

Checks: vibration and accelerometer clipping; estimator variances, lane
switches and errors; GPS satellites, HDop and fix; compass field and
interference; board voltage and battery; motor saturation and balance;
attitude control; errors, failsafes and warning messages; dropped messages
and gaps in logging; a failed motor (which, when, how), a crash and a log
that ends in the air. The thresholds are Quillmere.DEFAULT_THRESHOLDS.

exit status:
  0  every log was checked (whatever was found, unless --fail-on is given)
  1  a log could not be read
  2  bad usage
  3  a finding reached the --fail-on level (and every log was read)

examples:
  quillmere check flight.bin
  quillmere check logs/*.bin --fail-on fail && echo "all flights fine"
  quillmere check flight.tlog --json | jq '.[0].findings[0]'
"""

SEVERITY_RANK = {"not checked": 0, "ok": 1, "warn": 2, "fail": 3}
FOUND = 3  # exit status: a finding reached --fail-on


def add_arguments(parser) -> None:
    parser.add_argument("logs", metavar="LOG", nargs="+", help="log files")
    parser.add_argument("--json", action="store_true",
                        help="write a JSON array, one object per log, instead of text")
    parser.add_argument("--fail-on", choices=("warn", "fail"), default=None,
                        help="exit with status 3 when a finding is at least this severe")
    parser.add_argument("--jobs", type=process_count, default=1, metavar="N",
                        help="check logs in N processes (default: 1)")
    # MAVLink is decoded with every catalogued message: no --dialect.
    parser.add_argument(
        "--format", choices=FORMATS, default=None,
        help="the logs' format; recognised from the first bytes of each when not given")


def _number(value, unit: str, digits: int = 1) -> str:
    return "?" if value is None else f"{value:.{digits}f} {unit}"


def render_text(out: Dict[str, Any]) -> str:
    s = out["summary"]
    vehicle = " ".join(x for x in (s["vehicle"], s["firmware"] and f"({s['firmware']})") if x)
    head = (f"{out['path']}: {out['verdict'].upper()}  {vehicle or 'vehicle unknown'}; "
            f"armed {s['armed_s']:.0f} s, {s.get('motion', 'flying')} {s['flight_s']:.0f} s, "
            f"distance {_number(s['distance_m'], 'm', 0)}, "
            f"max {_number(s['max_alt_m'], 'm')} above home, "
            f"max {_number(s['max_speed_mps'], 'm/s')}")
    lines = [escape(head)]
    timeline = out.get("timeline") or []
    if timeline:
        lines.append("  timeline:")
        kind_width = max(len(e["kind"]) for e in timeline)
        for e in timeline:
            lines.append(escape(f"    {e['time']:9.1f} s  {e['kind']:<{kind_width}}  {e['text']}"))
        lines.append("  findings:")
    findings = out["findings"]
    width = max((len(f["id"]) for f in findings), default=0)
    for f in findings:
        times = f["times"]
        when = ""
        if times:
            a, b = times[0]
            when = f"{a:.1f} s" if a == b else f"{a:.1f}-{b:.1f} s"
            if len(times) > 1:
                when += f" (+{len(times) - 1})"
        lines.append(escape(f"  {f['severity']:<11}  {f['id']:<{width}}  {when:<18}  {f['title']}"))
    return "\n".join(lines) + "\n"


def _results(args):
    if args.jobs > 1 and len(args.logs) > 1:
        tasks = [(p, args.format) for p in args.logs]
        done = {}
        for (path, _), result in run_in_processes(check_log, tasks, min(args.jobs, len(tasks)),
                                                     _preload):
            if result == INTERRUPTED:
                raise KeyboardInterrupt
            if isinstance(result, BaseException):
                result = {"path": path, "error": f"{path}: the worker failed: {result}"}
            done[path] = result
        # in the order given, whichever ended first
        for path in args.logs:
            yield done[path]
    else:
        for path in args.logs:
            yield check_log(path, args.format)


def _preload() -> None:
    import Quillmere  # noqa: F401
    import quillmere_flight.run  # noqa: F401


def run(args) -> int:
    try:
        import numpy  # noqa: F401
    except ImportError:
        raise UsageError("quillmere check needs numpy: pip install 'Quillmere[check]'") from None
    if len(set(args.logs)) != len(args.logs):
        raise UsageError("a log is given twice")
    failed = found = 0
    results: List[Dict[str, Any]] = []
    for n, out in enumerate(_results(args)):
        if "error" in out:
            failed += 1
            print(f"quillmere check: {escape(out['error'])}", file=sys.stderr)
            if args.json:
                results.append(out)
            continue
        if args.fail_on and SEVERITY_RANK[out["verdict"]] >= SEVERITY_RANK[args.fail_on]:
            found += 1
        if args.json:
            results.append(out)
        else:
            if n:
                sys.stdout.write("\n")
            sys.stdout.write(render_text(out))
            sys.stdout.flush()
    if args.json:
        json.dump(results, sys.stdout, indent=2, allow_nan=False)
        sys.stdout.write("\n")
    if failed and len(args.logs) > 1:
        print(f"quillmere check: {failed} of {len(args.logs)} logs failed", file=sys.stderr)
    if failed:
        return 1
    return FOUND if found else 0
