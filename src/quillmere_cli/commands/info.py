"""quillmere info: what a log holds, at a glance."""

from __future__ import annotations

import json
import sys
from typing import Any, Dict, List, Tuple

from quillmere_cli.errors import QuillmereError
from quillmere_cli.logs import add_log_options
from quillmere_flight.log_file import open_log
from quillmere_flight.survey import survey
from quillmere_flight.text import escape

NAME = "info"
HELP = "summarise logs: format, time span, packets per type, vehicle, damage, link loss"
DESCRIPTION = """\
For each LOG: its format and size; its time span (first and last time stamp,
duration); its packets per type, most frequent first; the vehicle and the
firmware where the log names them (DataFlash MSG and VER packets; MAVLink
heartbeat, autopilot_version and statustext messages); how many parameters
it records; the bytes that belong to no intact packet (damage); and for
MAVLink, each sender's (system and component id) frames and the frames that
gaps in their sequence numbers show were lost, counted as pymavlink's
mavloss counts them.

Time: seconds since the autopilot booted, from the field the library finds
for each packet type (DataFlash TimeUS, TimeMS, or T in the GPS packets of
old logs, whose TimeMS is GPS time; MAVLink time_boot_ms or time_usec); the
span runs from the earliest to the latest of them, with UTC where the log
tells it (DataFlash GPS week and time; MAVLink system_time). A .tlog's span is
that of its own time stamps (UTC): a .tlog stamp is the ground station's
clock: one before 2000 or more than a day ahead of now (a clock not yet set, a
damaged stamp), and one at the start or end of a type's packets more than a
day from the next, is left out of the span, and counted. Then the breaks of
each type's time since boot: steps backwards, and gaps longer than a second
and five times the type's usual interval (a type logged as events happen,
such as PARM or MSG, has none, and its pauses are no gaps); the longest are
listed first.

A MAVLink frame that is intact but of a message the dialect does not decode
is no damage: it is counted apart, and another --dialect decodes it.

examples:
  quillmere info flight.bin
  quillmere info logs/*.tlog --dialect ardupilotmega
  quillmere info flight.bin --json | jq '.[0].types'
"""


def add_arguments(parser) -> None:
    parser.add_argument("logs", metavar="LOG", nargs="+", help="log files")
    parser.add_argument("--json", action="store_true",
                        help="write a JSON array, one object per log, instead of text")
    add_log_options(parser)


# ---------------------------------------------------------------- text

FORMAT_NAMES = {"dataflash": "DataFlash", "tlog": "MAVLink telemetry log (.tlog)",
                "mavlink": "MAVLink stream", "ulog": "PX4 ULog"}


def _size(n: int) -> str:
    value = float(n)
    for unit in ("bytes", "KiB", "MiB", "GiB", "TiB"):
        if value < 1024 or unit == "TiB":
            return f"{n} bytes" if unit == "bytes" else f"{value:.1f} {unit} ({n} bytes)"
        value /= 1024
    return f"{n} bytes"


def _seconds(s: float) -> str:
    text = f"{s:.3f} s"
    if s >= 60:
        whole = int(s)
        text += f" ({whole // 3600}:{whole // 60 % 60:02d}:{whole % 60:02d})"
    return text


def render_text(info: Dict[str, Any]) -> str:
    rows: List[Tuple[str, str]] = [("format", FORMAT_NAMES[info["format"]]),
                                   ("size", _size(info["size"]))]
    time = info["time"]
    if time is None:
        rows.append(("time", "no time stamps"))
    elif "stamps_left_out" in time:  # a .tlog
        left_out = time.get("stamps_left_out")
        note = f"; {left_out} implausible left out" if left_out else ""
        if time["first_utc"] is None:
            rows.append(("time", f"no plausible time stamps (tlog time stamps{note})"))
        else:
            rows.append(("time", f"{time['first_utc']} to {time['last_utc']} "
                                 f"(tlog time stamps{note})"))
            rows.append(("duration", _seconds(time["duration"])))
    else:
        rows.append(("time", f"{time['first']:.3f} s to {time['last']:.3f} s since boot "
                             f"({time['source']})"))
        if "first_utc" in time:
            rows.append(("utc", f"{time['first_utc']} to {time['last_utc']}"))
        rows.append(("duration", _seconds(time["duration"])))
    for key, what in (("backwards", "time steps backwards"), ("gaps", "time gaps")):
        count = (time or {}).get(key)
        if count:
            listed = [b for b in time["breaks"] if (b["to"] < b["from"]) == (key == "backwards")]
            shown = ", ".join(f"{b['type']} {b['from']:.3f} s to {b['to']:.3f} s"
                              for b in listed[:3])
            rows.append((what, f"{count}: {shown}" + (", ..." if count > 3 else "")))
    vehicle = info["vehicle"] or {}
    if "autopilot" in vehicle:
        rows.append(("vehicle", f"{vehicle['type']}, {vehicle['autopilot']} "
                                f"(system {vehicle['system']}, component {vehicle['component']})"))
    elif "type" in vehicle:
        rows.append(("vehicle", vehicle["type"] + (f", frame {vehicle['frame']}"
                                                    if "frame" in vehicle else "")))
    if "firmware" in vehicle:
        rows.append(("firmware", vehicle["firmware"]))
    if "version" in vehicle:
        release = vehicle.get("release", "")
        text = vehicle["version"] + (f" ({release})" if release else "")
        if "git_hash" in vehicle and vehicle["git_hash"] not in vehicle.get("firmware", ""):
            text += f", git {vehicle['git_hash']}"
        rows.append(("version", text))
    for key in ("board", "os"):
        if key in vehicle:
            rows.append((key, vehicle[key]))
    for beat in vehicle.get("heartbeats", [])[1:] if "autopilot" in vehicle else \
            vehicle.get("heartbeats", []):
        rows.append(("heartbeat", f"{beat['type']}, {beat['autopilot']} (system "
                                  f"{beat['system']}, component {beat['component']}): "
                                  f"{beat['count']}"))
    rows.append(("parameters", str(info["parameters"])))
    rows.append(("damage", f"{info['bytes_skipped']} bytes skipped"))
    undecoded = info.get("undecoded")
    if undecoded and undecoded["frames"]:
        ids = ", ".join(str(i) for i in list(undecoded["message_ids"])[:8])
        more = ", ..." if len(undecoded["message_ids"]) > 8 else ""
        rows.append(("undecoded", f"{undecoded['frames']} intact frames of messages outside "
                                  f"the dialect (ids {ids}{more}); another --dialect decodes "
                                  f"them"))
    for link in info.get("links", []):
        lost = link["lost"]
        share = 100.0 * lost / (link["frames"] + lost) if lost else 0.0
        rows.append(("link", f"system {link['system']}, component {link['component']}: "
                             f"{link['frames']} frames, {lost} lost ({share:.1f}%) in "
                             f"{link['gaps']} gaps"))
    rows += _ulog_rows(info.get("ulog"))
    types = info["types"]
    rows.append(("packets", f"{info['packets']} in {len(types)} types"))
    width = max(len(k) for k, _ in rows) + 2
    lines = [escape(info["path"])] + [f"  {k + ':':<{width}}{escape(v)}" for k, v in rows]
    if types:
        shown = {escape(n): c for n, c in types.items()}
        name_width = max(len(n) for n in shown)
        count_width = max(len(str(c)) for c in shown.values())
        lines += [f"    {n:<{name_width}}  {c:>{count_width}}" for n, c in shown.items()]
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------- command

def _ulog_rows(ulog: Optional[Dict[str, Any]]) -> List[Tuple[str, str]]:
    """The rows of what a ULog log says about itself."""
    if not ulog:
        return []
    system = ulog["system"]
    rows = [(k, str(system[k])) for k in ("processor", "uuid") if k in system]
    if ulog["start_utc"]:
        rows.append(("start utc", ulog["start_utc"]))
    p = ulog["parameters"]
    rows.append(("changes", f"{p['changes']} parameter changes in the log"))
    d = ulog["default_parameters"]
    if d["system"] or d["configuration"]:
        rows.append(("defaults", f"{d['system']} system, {d['configuration']} configuration"))
    drops = ulog["dropouts"]
    rows.append(("dropouts", f"{drops['count']}, {drops['total_s']:.3f} s lost in all"))
    levels = ulog["messages"]["by_level"]
    rows.append(("messages", ", ".join(f"{n} {level}" for level, n in levels.items()) or "none"))
    for m in ulog["messages"]["list"]:
        if m["level"] in ("EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING"):
            rows.append((m["level"].lower(), f"{m['time']:.3f} s {m['text']}"))
    for key, value in ulog["information"].items():
        rows.append((f"info {key}", str(value)))
    for key, values in ulog["multi_information"].items():
        parts = sum(len(v) for v in values)
        rows.append((f"multi {key}", f"{len(values)} value(s) in {parts} part(s)"))
    return rows


def run(args) -> int:
    results: List[Dict[str, Any]] = []
    failed = 0
    for n, path in enumerate(args.logs):
        try:
            with open_log(path, args.format, args.dialect, ulog=True) as log:
                info = survey(log).as_dict()
        except QuillmereError as err:
            failed += 1
            print(f"quillmere info: {escape(str(err))}", file=sys.stderr)
            if args.json:
                results.append({"path": path, "error": str(err)})
            continue
        except ValueError as err:  # the module refused the log
            failed += 1
            print(f"quillmere info: {escape(f'{path}: {err}')}", file=sys.stderr)
            if args.json:
                results.append({"path": path, "error": str(err)})
            continue
        if args.json:
            results.append(info)
        else:
            if n:
                sys.stdout.write("\n")
            sys.stdout.write(render_text(info))
            sys.stdout.flush()
    if args.json:
        json.dump(results, sys.stdout, indent=2, allow_nan=False, default=str)
        sys.stdout.write("\n")
    if failed and len(args.logs) > 1:
        print(f"quillmere info: {failed} of {len(args.logs)} logs failed", file=sys.stderr)
    return 1 if failed else 0
