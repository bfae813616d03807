"""quillmere info: what a log holds, at a glance."""

from __future__ import annotations

import bisect
import datetime
import json
import sys
import warnings
from array import array
from typing import Any, Dict, List, Optional, Tuple

from quillmere_cli.errors import QuillmereError
from quillmere_flight.vehicle import parse_firmware, read_announcement, vehicle_sender
from quillmere_cli.logs import add_log_options
from quillmere_flight.log_file import open_log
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


# ---------------------------------------------------------------- time

# Time columns by format, in order of preference, with their seconds per unit.
TIME_COLUMNS = {
    "dataflash": (("TimeUS", 1e-6), ("TimeMS", 1e-3)),
    "tlog": (("_timestamp_us", 1e-6),),
    "mavlink": (("time_boot_ms", 1e-3), ("time_usec", 1e-6)),
}


def _values(table, column: str, start: Optional[int] = None, stop: Optional[int] = None) -> list:
    """The values of rows start:stop of a table's column (the first of that
    name), or none when the table has no such column."""
    names = table.column_names
    return table.column(names.index(column), start, stop) if column in names else []


# Breaks listed in full; beyond, only counted.
BREAKS_LISTED = 10


# A type's time is judged for breaks in runs of this many rows, each gap
# against the median step of its own run: runs counted in the type's rows,
# not the decoder's batches, give the same breaks however the log was cut
# into batches (one thread or several).
BREAK_RUN_ROWS = 16384


class _BootSpan:
    """The earliest and latest time of the packet types, the fields they come
    from, and the breaks in each type's time, in runs of BREAK_RUN_ROWS rows."""

    def __init__(self, fmt: str):
        self.fmt = fmt
        self.fields: List[str] = []
        self.boot: Optional[Tuple[float, float]] = None
        self.utc: Optional[Tuple[float, float]] = None
        self.offset: Optional[float] = None
        # By type and (MAVLink) sender: the last known time before a run, and
        # the times not judged yet.
        self.last: Dict[Tuple[str, Any], float] = {}
        self.run: Dict[Tuple[str, Any], array] = {}
        # The longest breaks of each kind (by length, then time, type, time
        # after): the same set whatever order the types' batches came in.
        self.listed: Dict[str, List[Tuple[float, float, str, float]]] = {"backwards": [], "gaps": []}
        self.counts = {"backwards": 0, "gaps": 0}

    @staticmethod
    def _widen(span, more):
        if more is None:
            return span
        return more if span is None else (min(span[0], more[0]), max(span[1], more[1]))

    def add(self, name: str, table) -> None:
        if table.utc_offset is not None:
            self.offset = table.utc_offset
        if self.fmt == "tlog":  # every frame is stamped
            self.utc = self._widen(self.utc, table.time_span(utc=True))
        if table.time_field is None:
            return
        boot = table.time_span()
        if boot is None:
            return
        if table.time_field not in self.fields:
            self.fields.append(table.time_field)
        self.boot = self._widen(self.boot, boot)
        times = table.times()
        if "_sysid" in table.column_names:
            # Each MAVLink sender keeps its own clock: its rows are judged apart.
            by_sender: Dict[Tuple[int, int], array] = {}
            for t, sysid, compid in zip(times, table.column("_sysid"), table.column("_compid")):
                by_sender.setdefault((sysid, compid), array("d")).append(t)
            groups = [((name, sender), rows) for sender, rows in by_sender.items()]
        else:
            groups = [((name, None), times)]
        for key, rows in groups:
            run = self.run.setdefault(key, array("d"))
            run.extend(rows)
            while len(run) >= BREAK_RUN_ROWS:
                self._judge(key, run[:BREAK_RUN_ROWS])
                del run[:BREAK_RUN_ROWS]

    def _judge(self, key, times) -> None:
        import Quillmere

        name = key[0]
        previous = self.last.get(key)
        for _, before, after, backwards in Quillmere.time_breaks(times, previous):
            kind = "backwards" if backwards else "gaps"
            self.counts[kind] += 1
            listed = self.listed[kind]
            key = (-round(abs(after - before), 6), round(before, 6), name, round(after, 6))
            if len(listed) < BREAKS_LISTED:
                bisect.insort(listed, key)
            elif key < listed[-1]:
                listed.pop()
                bisect.insort(listed, key)
        for t in reversed(times):
            if t == t:
                self.last[key] = t
                break

    def result(self) -> Optional[Dict[str, Any]]:
        for key, run in self.run.items():  # the last, shorter runs
            if run:
                self._judge(key, run)
        self.run.clear()
        if self.boot is None:
            return None
        first, last = self.boot
        # Microseconds are the finest any log stamps.
        out: Dict[str, Any] = {"source": ", ".join(self.fields), "first": round(first, 6),
                               "last": round(last, 6), "duration": round(last - first, 6)}
        utc = self.utc
        if utc is None and self.offset is not None:
            utc = (first + self.offset, last + self.offset)
        if utc is not None:
            out["first_utc"] = _utc(utc[0])
            out["last_utc"] = _utc(utc[1])
        out["backwards"] = self.counts["backwards"]
        out["gaps"] = self.counts["gaps"]
        out["breaks"] = [{"type": name, "from": before, "to": after}
                         for kind in ("backwards", "gaps")
                         for _, before, name, after in self.listed[kind]]
        return out


class _Span:
    """The earliest first and the latest last time stamp of each time column."""

    def __init__(self, fmt: str):
        self.columns = TIME_COLUMNS[fmt]
        self.first: Dict[str, float] = {}
        self.last: Dict[str, float] = {}
        self.started: set = set()
        self.left_out = 0  # implausible .tlog stamps
        self.now_us = datetime.datetime.now(datetime.timezone.utc).timestamp() * 1e6

    def add(self, name: str, table) -> None:
        present = table.column_names
        for column, scale in self.columns:
            if column not in present:
                continue
            if column == "TimeMS" and "Week" in present:
                return  # old GPS packets: GPS time of week, not time since boot
            if column == "_timestamp_us":
                ends = _plausible_ends(_values(table, column), self)
            else:
                ends = _values(table, column, 0, 1) + _values(table, column, -1)
            if not ends:
                return
            first, last = ends[0] * scale, ends[1] * scale
            if name not in self.started:
                self.started.add(name)
                self.first[column] = min(self.first.get(column, first), first)
            self.last[column] = max(self.last.get(column, last), last)
            return  # one time column per type, the first one present

    def result(self, fmt: str) -> Optional[Dict[str, Any]]:
        used = [c for c, _ in self.columns if c in self.first]
        if not used:
            if not self.left_out:
                return None
            return {"source": "_timestamp_us", "first": None, "last": None,
                    "duration": None, "first_utc": None, "last_utc": None,
                    "stamps_left_out": self.left_out}
        if fmt == "mavlink":
            used = used[:1]  # boot times and other clocks do not mix
        first = min(self.first[c] for c in used)
        last = max(self.last[c] for c in used)
        # Microseconds are the finest any log stamps.
        out: Dict[str, Any] = {"source": ", ".join(used), "first": round(first, 6),
                               "last": round(last, 6), "duration": round(last - first, 6)}
        if fmt == "tlog":
            out["first_utc"] = _utc(first)
            out["last_utc"] = _utc(last)
            out["stamps_left_out"] = self.left_out
        return out


EARLIEST_STAMP_US = 946684800 * 10**6  # 2000-01-01 UTC
STAMP_SLACK_US = 86400 * 10**6  # a day


def _plausible_ends(stamps: List[int], span: _Span) -> Optional[List[int]]:
    """The first and the last plausible stamp of one type's .tlog stamps (in
    log order), counting in ``span.left_out`` those left out: stamps outside
    2000 to a day ahead of now, and those at either end more than a day from
    every plausible neighbour while some other stamp has one near."""
    low, high = EARLIEST_STAMP_US, span.now_us + STAMP_SLACK_US
    n = len(stamps)

    def near(i: int) -> bool:
        return any(0 <= j < n and low <= stamps[j] <= high
                   and abs(stamps[j] - stamps[i]) <= STAMP_SLACK_US for j in (i - 1, i + 1))

    def end(indices) -> Optional[int]:
        alone = None  # the first plausible stamp, should none have a neighbour near
        for i in indices:
            if low <= stamps[i] <= high:
                if near(i):
                    return i
                if alone is None:
                    alone = i
        return alone

    out_of_range = 0
    # The smallest and the largest stamp settle, quickly, the common case of none out.
    if stamps and not low <= min(stamps) <= max(stamps) <= high:
        out_of_range = sum(1 for t in stamps if not low <= t <= high)
    first = end(range(n))
    if first is None:
        span.left_out += out_of_range
        return None
    last = end(range(n - 1, first - 1, -1))
    assert last is not None
    far = sum(1 for i in list(range(first)) + list(range(last + 1, n))
              if low <= stamps[i] <= high)
    span.left_out += out_of_range + far
    return [stamps[first], stamps[last]]


def _time(fmt: str, stamps: "_Span", boot: "_BootSpan") -> Optional[Dict[str, Any]]:
    """The time span: of a .tlog's stamps, else of boot times (with UTC where
    known); with the breaks in the types' boot times either way."""
    out = boot.result()
    if fmt == "tlog":
        span = stamps.result(fmt)
        if span is not None and out is not None:
            span.update({k: out[k] for k in ("backwards", "gaps", "breaks")})
        return span
    return out


def _utc(seconds: float) -> Optional[str]:
    try:
        moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    except (OverflowError, OSError, ValueError):
        return None
    return moment.isoformat(timespec="milliseconds").replace("+00:00", "Z")


# ---------------------------------------------------------------- vehicle

def read_text_lines(lines: List[str], vehicle: Dict[str, Any]) -> None:
    """What MSG (or statustext) lines say of the vehicle (firmware, board,
    operating system, frame; the first of each), as the flight model reads
    them."""
    said = read_announcement(lines)
    if said.firmware is not None and "firmware" not in vehicle:
        vehicle["firmware"] = said.firmware.text
        vehicle.setdefault("type", said.firmware.product)
        if said.firmware.git_hash:
            vehicle.setdefault("git_hash", said.firmware.git_hash)
    for key, value in (("os", said.os), ("board", said.board), ("frame", said.frame)):
        if value is not None and key not in vehicle:
            vehicle[key] = value


def _enum(names, enum: str, value: int) -> str:
    if names is None:
        return str(value)
    return names.ENUMS[enum].get(value, str(value))


def _mavlink_tables():
    try:
        from quillmere_cli import _mavlink
    except ImportError:
        return None  # a source tree never built: names as numbers
    return _mavlink


def _custom_version(raw: List[int]) -> Optional[str]:
    data = bytes(b for b in raw if b)
    if not data:
        return None
    text = data.decode("ascii", "replace")
    return text if text.isalnum() else data.hex()


class _Gatherer:
    """Collects, batch by batch, what info shows beside the counts."""

    def __init__(self, fmt: str):
        self.fmt = fmt
        self.lines: List[str] = []
        self.ver: Optional[Dict[str, Any]] = None
        self.params: set = set()
        self.heartbeats: Dict[Tuple[int, int, int, int], int] = {}
        self.version: Optional[Dict[str, Any]] = None

    def add(self, name: str, table) -> None:
        if self.fmt == "dataflash":
            if name == "MSG":
                self._keep_lines(_values(table, "Message"))
            elif name == "VER":
                if table.num_rows:
                    self.ver = {k: _values(table, k, -1)[0] for k in table.column_names}
            elif name == "PARM":
                self.params.update(_values(table, "Name"))
            return
        if name == "heartbeat":
            cols = [_values(table, k) for k in ("_sysid", "_compid", "type", "autopilot")]
            for key in zip(*cols):
                self.heartbeats[key] = self.heartbeats.get(key, 0) + 1
        elif name == "autopilot_version" and table.num_rows:
            self.version = {k: _values(table, k, -1)[0]
                            for k in ("_sysid", "flight_sw_version", "flight_custom_version")
                            if k in table.column_names}
        elif name == "param_value":
            self.params.update(_values(table, "param_id"))
        elif name == "statustext":
            self._keep_lines(_values(table, "text"))

    def _keep_lines(self, lines: List[str]) -> None:
        # The vehicle announces itself in its first few lines; keep no more.
        room = 200 - len(self.lines)
        if room > 0:
            self.lines.extend(lines[:room])

    def vehicle(self, names) -> Optional[Dict[str, Any]]:
        vehicle: Dict[str, Any] = {}
        if self.fmt == "dataflash":
            ver = self.ver or {}
            if ver.get("FWS"):
                vehicle["firmware"] = ver["FWS"]
                firmware = parse_firmware(ver["FWS"])
                if firmware is not None:
                    vehicle["type"] = firmware.product
            if all(isinstance(ver.get(k), int) for k in ("Maj", "Min", "Pat")):
                vehicle["version"] = f"{ver['Maj']}.{ver['Min']}.{ver['Pat']}"
            if isinstance(ver.get("GH"), int) and ver["GH"]:
                vehicle["git_hash"] = f"{ver['GH']:08x}"
            read_text_lines(self.lines, vehicle)
            return vehicle or None
        beats = sorted(self.heartbeats.items(), key=lambda kv: (-kv[1], kv[0]))
        if beats:
            vehicle["heartbeats"] = [
                {"system": s, "component": c, "type": _enum(names, "MAV_TYPE", t),
                 "autopilot": _enum(names, "MAV_AUTOPILOT", a), "count": n}
                for (s, c, t, a), n in beats]
            sender = vehicle_sender(key + (n,) for key, n in beats)
            for (s, c, t, a), _ in beats:
                if (s, c) == sender:
                    vehicle.update(type=_enum(names, "MAV_TYPE", t),
                                   autopilot=_enum(names, "MAV_AUTOPILOT", a),
                                   system=s, component=c)
                    break
        if self.version is not None:
            v = self.version.get("flight_sw_version") or 0
            vehicle["version"] = f"{v >> 24}.{(v >> 16) & 0xFF}.{(v >> 8) & 0xFF}"
            vehicle["release"] = _enum(names, "FIRMWARE_VERSION_TYPE", v & 0xFF)
            custom = _custom_version(self.version.get("flight_custom_version") or [])
            if custom:
                vehicle["git_hash"] = custom
        found: Dict[str, Any] = {}
        read_text_lines(self.lines, found)
        if "firmware" in found:
            vehicle["firmware"] = found["firmware"]
            if "git_hash" in found:
                vehicle.setdefault("git_hash", found["git_hash"])
        return vehicle or None


# ---------------------------------------------------------------- survey

def survey(log) -> Dict[str, Any]:
    """Everything info reports of one opened log, as a JSON-ready dict."""
    counts: Dict[str, int] = {}
    span = _Span(log.format)
    boot = _BootSpan(log.format)
    gatherer = _Gatherer(log.format)
    with warnings.catch_warnings():
        # Frames the dialect does not decode are a line of info's own.
        warnings.simplefilter("ignore")
        batches = log.table_batches(batch_rows=BREAK_RUN_ROWS)
        for name, table in batches:
            counts[name] = counts.get(name, 0) + table.num_rows
            span.add(name, table)
            boot.add(name, table)
            gatherer.add(name, table)
    stats = batches.stats
    names = _mavlink_tables()
    types = dict(sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])))
    result: Dict[str, Any] = {
        "path": log.path,
        "format": log.format,
        "size": stats.bytes,
        "time": _time(log.format, span, boot),
        "vehicle": gatherer.vehicle(names),
        "parameters": len(gatherer.params),
        "packets": sum(counts.values()),
        "types": types,
        "bytes_skipped": stats.bytes_skipped,
    }
    if log.format != "dataflash":
        result["undecoded"] = {"frames": sum(stats.undecoded.values()),
                               "message_ids": stats.undecoded}
        result["links"] = [link._asdict() for link in stats.links]
    return result


# ---------------------------------------------------------------- text

FORMAT_NAMES = {"dataflash": "DataFlash", "tlog": "MAVLink telemetry log (.tlog)",
                "mavlink": "MAVLink stream"}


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

def run(args) -> int:
    results: List[Dict[str, Any]] = []
    failed = 0
    for n, path in enumerate(args.logs):
        try:
            with open_log(path, args.format, args.dialect) as log:
                info = survey(log)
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
