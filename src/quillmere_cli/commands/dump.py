"""quillmere dump: every packet of a log, one line each, as it is decoded."""

from __future__ import annotations

import csv
import datetime
import json
import sys
from typing import Callable, Dict, List, Optional, Tuple

from quillmere_cli.errors import LogError, UsageError, note
from quillmere_cli.logs import add_log_options, split_names
from quillmere_flight.log_file import open_log
from quillmere_flight.text import escape
from quillmere_export.values import finite_or_none, shortest_float32, value_text

NAME = "dump"
HELP = "print a log's packets, one line each"
DESCRIPTION = """\
Prints the packets of LOG, one line each, as they are decoded (in constant
memory, so logs of any size stream through).

Every line begins with the packet's time: seconds since the vehicle booted
(DataFlash TimeUS, or TimeMS, or T of old GPS packets; MAVLink time_boot_ms;
a tlog packet without one takes its time stamp on the boot clock of its
system), or with --utc the date and time in UTC where the log says (a tlog's
time stamps); "-" (text), null (JSON) or empty (CSV) where it is not known.
MAVLink packets then give the system and component ids of their sender,
ULog packets their topic's instance (multi_id; 0 for a logged string).
Floating-point values are written with the fewest digits that give back the
value stored (a float32 0.023 as 0.023).

output formats:
  text   TIME NAME [_sysid=S _compid=C | _multi_id=M] field=value ...
         (text in double quotes, arrays in brackets)
  jsonl  one JSON object a line: {"time" (or "utc"), "name", "packet_type",
         "protocol", ["sysid", "compid" | "multi_id",] "fields"}; JSON has no NaN or
         infinity, so those values are written as null
  csv    one packet type: time (or utc), [_sysid, _compid | _multi_id,] then its fields
         as columns, under a header line

Text from the log is printed with its control and other unprintable
characters escaped (\\x1b, \\n, \\u2028), so that no log can move the
cursor or add lines; jsonl has JSON's own escapes.

--types selects packets by name: MAVLink names in any case (HEARTBEAT or
heartbeat), DataFlash names exactly as the log defines them (GPS, ATT).
--scaled writes DataFlash fields stored in centi-units or degrees times 1e7,
and MAVLink fields the definitions give in a small unit (mm, cdeg, degE7,
mV...), as physical values (Roll 1.09 rather than 109).

examples:
  quillmere dump flight.bin --types GPS,ATT --scaled
  quillmere dump flight.tlog --output jsonl --utc | head
  quillmere dump flight.bin --types BAT --output csv > bat.csv
"""

OUTPUTS = ("text", "jsonl", "csv")


def add_arguments(parser) -> None:
    parser.add_argument("log", metavar="LOG", help="the log file")
    parser.add_argument("--types", action="append", metavar="A,B",
                        help="only packets of these types (comma-separated; may be repeated)")
    parser.add_argument("--output", choices=OUTPUTS, default="text",
                        help="how each packet is written (default: text)")
    parser.add_argument("--scaled", action="store_true",
                        help="values stored in small units (DataFlash centi-units and 1e7 "
                             "degrees, MAVLink mm, cdeg, mV...) as physical values")
    parser.add_argument("--utc", action="store_true",
                        help="times in UTC where the log says, not seconds since boot")
    add_log_options(parser)


# ---------------------------------------------------------------- values

def _as_stored(p, formats) -> Dict[str, object]:
    """The packet's values, float32 ones as their shortest floats."""
    values = dict(p)
    for key, fmt in formats.items():
        if fmt == "f":
            v = values[key]
            values[key] = ([shortest_float32(x) for x in v] if isinstance(v, list)
                           else shortest_float32(v))
    return values


def _utc_text(seconds: Optional[float]) -> Optional[str]:
    if seconds is None:
        return None
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class _Clock:
    """The time a line begins with, from the stream's last packet."""

    def __init__(self, stream, utc: bool):
        self.stream = stream
        self.key = "utc" if utc else "time"

    def value(self):
        if self.key == "utc":
            return _utc_text(self.stream.utc)
        return self.stream.time


# ---------------------------------------------------------------- writers

def _frame_keys(stream) -> Tuple[str, ...]:
    """The stream's attributes that tell where a packet came from, as its
    format has them: a MAVLink sender, a ULog topic instance."""
    if stream.format == "ulog":
        return ("multi_id",)
    return () if stream.format == "dataflash" else ("sysid", "compid")


def _text_writer(out, stream, clock: _Clock) -> Callable:
    keys = _frame_keys(stream)

    def write(p) -> None:
        t = clock.value()
        head = f"{'-' if t is None else t} {escape(p.name)}"
        for key in keys:
            head += f" _{key}={getattr(stream, key)}"
        values = _as_stored(p, stream.field_formats)
        out.write(head + "".join(f" {escape(k)}={value_text(v)}" for k, v in values.items())
                  + "\n")
    return write


def _jsonl_writer(out, stream, clock: _Clock) -> Callable:
    dumps = json.JSONEncoder(separators=(",", ":"), allow_nan=False).encode
    keys = _frame_keys(stream)

    def write(p) -> None:
        record = {clock.key: clock.value(), "name": p.name, "packet_type": p.packet_type,
                  "protocol": p.protocol}
        for key in keys:
            record[key] = getattr(stream, key)
        record["fields"] = values = _as_stored(p, stream.field_formats)
        try:
            line = dumps(record)
        except ValueError:  # a NaN or an infinity among the values
            record["fields"] = {k: finite_or_none(v) for k, v in values.items()}
            line = dumps(record)
        out.write(line + "\n")
    return write


class _CsvWriter:
    """One table: the columns are the time, the sender (MAVLink) and the
    fields of the first packet written."""

    def __init__(self, out, args, stream, clock: _Clock):
        self._writer = csv.writer(out, lineterminator="\n")
        self._args = args
        self._stream = stream
        self._clock = clock
        self._keys = _frame_keys(stream)
        self._columns: Optional[List[str]] = None
        self._warned = False

    def __call__(self, p) -> None:
        lead = [f"_{key}" for key in self._keys]
        if self._columns is None:
            self._columns = list(p)
            self._writer.writerow([self._clock.key] + lead + [escape(c) for c in self._columns])
        stored = _as_stored(p, self._stream.field_formats)
        if len(p) == len(self._columns) and all(a == b for a, b in zip(p, self._columns)):
            values = list(stored.values())
        else:
            # A DataFlash log may redefine a type part way through.
            if not self._warned:
                self._warned = True
                note(self._args, f"{p.name} changes its fields part way through "
                                 f"{self._args.log}; the columns keep its first fields")
            values = [stored.get(c, "") for c in self._columns]
        t = self._clock.value()
        head = ["" if t is None else t]
        head += [getattr(self._stream, key) for key in self._keys]
        self._writer.writerow(head + [value_text(v) if isinstance(v, list) else
                                      escape(v) if isinstance(v, str) else v for v in values])


def _write_lines(out, stream, output: str, utc: bool, write: Callable) -> None:
    """Every packet's line, made by the module a batch at a time; a packet
    it leaves (its text needs what only the interpreter knows) is written by
    ``write``, the same line made here."""
    while True:
        text, left = stream.lines(output, utc=utc)
        out.write(text)
        if left:
            write(next(stream))
        elif not text:
            return


# ---------------------------------------------------------------- command

def run(args) -> int:
    types = split_names(args.types)
    if args.types is not None and not types:
        raise UsageError("--types names no type")
    if args.output == "csv" and len(types) != 1:
        raise UsageError("--output csv needs exactly one type in --types "
                         "(a CSV table has one set of columns)")
    # No progress bar between the lines of a dump shown on the same terminal.
    with open_log(args.log, args.format, args.dialect,
                  progress=not sys.stdout.isatty(), ulog=True) as log:
        # Types no packet has, and frames the dialect does not decode, are
        # reported by the module's warnings, which the command shows as notes.
        stream = log.packets(types=types or None, scaled=args.scaled)
        clock = _Clock(stream, args.utc)
        if args.output == "csv":
            write = _CsvWriter(sys.stdout, args, stream, clock)
        else:
            write = (_jsonl_writer if args.output == "jsonl" else _text_writer)(
                sys.stdout, stream, clock)
        try:
            if args.output == "csv":
                for p in stream:
                    write(p)
            else:
                _write_lines(sys.stdout, stream, args.output, args.utc, write)
        except ValueError as err:  # the module refused the log's bytes
            raise LogError(f"{args.log}: {err}") from None
    return 0
