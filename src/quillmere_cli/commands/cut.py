"""quillmere cut: a time window, flight modes or packet types of a log,
written as a log of the same format."""

from __future__ import annotations

import datetime
import math
import re
from typing import List, Optional, Tuple

from quillmere_cli.errors import LogError, UsageError, note
from quillmere_cli.logs import add_log_options, split_names
from quillmere_flight.log_file import open_log
from quillmere_cli.output_file import check_target, staged
from quillmere_flight.text import escape, quoted

NAME = "cut"
HELP = "write a time window, flight modes or packet types of a log as a log"
DESCRIPTION = """\
Writes to OUT the packets of LOG that lie in a window of time (and, with
--mode, in the spans flown in a flight mode; with --types, of the types
named), each copied byte for byte, as a log of the same format: a .tlog keeps
each frame's time stamp, a DataFlash log keeps every FMT, FMTU, UNIT, MULT,
PARM, VER and MSG packet whatever the window, so that every tool still opens
it. Bytes that belong to no packet (damage) are left out. The log streams
through in constant memory, whatever its size.

The window is [--from, --to): from its start up to, not including, its end.
T is one of:
  seconds since the vehicle booted        95.5
  minutes:seconds from the log's start    01:35 (also h:mm:ss)
  a UTC date and time, with Z or offset   2021-12-08T14:01:05Z
A packet's time is its own time since boot (TimeUS, TimeMS, time_boot_ms);
one without (a heartbeat) takes the time of the packets before it: in
DataFlash the latest timed packet, in MAVLink the latest of its sender.
The log's start is the time of its first timed packet.

--mode keeps the spans flown in that flight mode (its name as the vehicle
calls it: LOITER, AUTO; or "mode N"), the last one up to the log's end.

A window holding no data still gives a valid log (formats and parameters
only), and says so. LOG itself is never written; an existing OUT is replaced
only with --force.

examples:
  quillmere cut flight.bin -o takeoff.bin --to 02:00
  quillmere cut flight.tlog -o auto.tlog --mode AUTO
  quillmere cut flight.bin -o gps.bin --types GPS,ATT --from 300 --to 360
"""


def add_arguments(parser) -> None:
    parser.add_argument("log", metavar="LOG", help="the log file")
    parser.add_argument("-o", "--out", required=True, metavar="OUT", help="the log to write")
    parser.add_argument("--from", dest="start", metavar="T", default=None,
                        help="start of the window (included)")
    parser.add_argument("--to", dest="end", metavar="T", default=None,
                        help="end of the window (not included)")
    parser.add_argument("--mode", metavar="NAME", default=None,
                        help="keep the spans flown in this flight mode")
    parser.add_argument("--types", action="append", metavar="A,B",
                        help="keep only packets of these types (repeatable)")
    parser.add_argument("--force", action="store_true", help="replace OUT if it exists")
    add_log_options(parser)


_CLOCK = re.compile(r"(?:(\d+):)?(\d+):(\d+(?:\.\d*)?)")


def parse_time(text: str, what: str):
    """A --from/--to value: ("boot", seconds), ("clock", seconds from the
    log's start) or ("utc", aware datetime); UsageError when it is none."""
    text = text.strip()
    try:
        seconds = float(text)
    except ValueError:
        pass
    else:
        if not math.isfinite(seconds):
            raise UsageError(f"{what} {text!r}: not a finite number of seconds")
        return "boot", seconds
    clock = _CLOCK.fullmatch(text)
    if clock:
        hours, minutes, seconds = clock.groups()
        if hours is not None and int(minutes) >= 60:
            raise UsageError(f"{what} {text!r}: minutes must be under 60 in h:mm:ss")
        if float(seconds) >= 60:
            raise UsageError(f"{what} {text!r}: seconds must be under 60 in mm:ss")
        return "clock", int(hours or 0) * 3600 + int(minutes) * 60 + float(seconds)
    try:
        when = datetime.datetime.fromisoformat(text[:-1] + "+00:00" if text[-1:] in "zZ" else text)
    except ValueError:
        raise UsageError(f"{what} {text!r}: not seconds since boot, mm:ss from the log's start "
                         "or an ISO UTC time (2021-12-08T14:01:05Z)") from None
    if when.tzinfo is None:
        raise UsageError(f"{what} {text!r}: a date and time needs Z or an offset (+02:00) to "
                         "say which moment it is")
    return "utc", when


def _log_start(path: str, fmt: str) -> float:
    """The time since boot of the log's first timed packet."""
    import Quillmere

    with Quillmere.packets(path, format=fmt) as stream:
        for _ in stream:
            if stream.time is not None:
                return stream.time
    raise LogError(f"{path}: no packet tells its time, so mm:ss from the log's start cannot "
                   "be placed: give seconds since boot")


def _bound(value: Optional[str], what: str, path: str, fmt: str, start: List[Optional[float]]):
    """A bound as the library takes it: seconds since boot or a datetime."""
    if value is None:
        return None
    kind, parsed = parse_time(value, what)
    if kind == "clock":
        if start[0] is None:
            start[0] = _log_start(path, fmt)
        return start[0] + parsed
    return parsed


def _mode_spans(path: str, fmt: str, wanted: str) -> List[Tuple[float, float]]:
    """The spans (seconds since boot) flown in the mode named ``wanted``."""
    import Quillmere

    spans = Quillmere.flight_modes(path, format=fmt)
    if not spans:
        raise LogError(f"{path}: the log records no flight mode")
    key = wanted.strip().upper()
    chosen = [s for s in spans if s.name.upper() == key]
    if not chosen:
        names = sorted({s.name for s in spans})
        raise UsageError(f"no span flown in mode {quoted(wanted)} in {path}; its modes are: "
                         f"{', '.join(quoted(n) for n in names)}")
    # The last span runs to the log's end, its last packet included.
    return [(s.start, math.inf if s is spans[-1] else s.end) for s in chosen]


def run(args) -> int:
    import Quillmere

    check_target(args.out, [args.log], args.force)
    with open_log(args.log, args.format, progress=False, ulog=True) as log:
        fmt = log.format
    start_of_log: List[Optional[float]] = [None]
    start = _bound(args.start, "--from", args.log, fmt, start_of_log)
    end = _bound(args.end, "--to", args.log, fmt, start_of_log)
    spans = _mode_spans(args.log, fmt, args.mode) if args.mode is not None else None
    types = split_names(args.types) or None
    with staged(args.out, [args.log], args.force) as temporary:
        try:
            stats = Quillmere.cut(args.log, temporary, start=start, end=end, types=types,
                                  spans=spans, format=fmt)
        except ValueError as err:
            # A window the log cannot place (a UTC time in a log without one), or
            # an end before the start.
            raise UsageError(str(err)) from None
    if stats.data_packets == 0 and types:
        note(args, f"no packets of type {', '.join(types)} in the window: {args.out} holds "
                   f"{'formats and parameters' if fmt == 'dataflash' else 'no packet'} only")
    elif stats.data_packets == 0:
        note(args, f"no data packets in the window: {args.out} holds "
                   f"{'formats and parameters' if fmt == 'dataflash' else 'no packet'} only")
    print(f"{escape(args.out)}: {stats.kept} of {stats.packets} packets, "
          f"{stats.bytes_written} bytes")
    return 0
