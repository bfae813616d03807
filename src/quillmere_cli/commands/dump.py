"""quillmere dump: every packet of a log, one line each, as it is decoded."""

from __future__ import annotations

import csv
import json
import sys
from typing import Callable, Dict, Optional, Set

from quillmere_cli.errors import UsageError, note
from quillmere_cli.logs import add_log_options, open_log, split_names, type_key
from quillmere_cli.text import escape

NAME = "dump"
HELP = "print a log's packets, one line each"
DESCRIPTION = """\
Prints the packets of LOG, one line each, as they are decoded (in constant
memory, so logs of any size stream through).

output formats:
  text   NAME field=value ... (text in double quotes, arrays in brackets)
  jsonl  one JSON object a line: {"name", "packet_type", "protocol", "fields"};
         JSON has no NaN or infinity, so those values are written as null
  csv    the fields of one packet type as columns, under a header line

Text from the log is printed with its control and other unprintable
characters escaped (\\x1b, \\n, \\u2028), so that no log can move the
cursor or add lines; jsonl has JSON's own escapes.

--types selects packets by name: MAVLink names in any case (HEARTBEAT or
heartbeat), DataFlash names exactly as the log defines them (GPS, ATT).

examples:
  quillmere dump flight.bin --types GPS,ATT
  quillmere dump flight.tlog --output jsonl | head
  quillmere dump flight.bin --types BAT --output csv > bat.csv
"""

OUTPUTS = ("text", "jsonl", "csv")


def add_arguments(parser) -> None:
    parser.add_argument("log", metavar="LOG", help="the log file")
    parser.add_argument("--types", action="append", metavar="A,B",
                        help="only packets of these types (comma-separated; may be repeated)")
    parser.add_argument("--output", choices=OUTPUTS, default="text",
                        help="how each packet is written (default: text)")
    add_log_options(parser)


# ---------------------------------------------------------------- values

def _text(value) -> str:
    if isinstance(value, str):
        return escape(json.dumps(value, ensure_ascii=False))
    if isinstance(value, list):
        return "[" + ",".join(_text(v) for v in value) + "]"
    return repr(value)


def _finite(value):
    if isinstance(value, float):
        return value if value - value == 0 else None  # NaN and infinities
    if isinstance(value, list):
        return [_finite(v) for v in value]
    return value


# ---------------------------------------------------------------- writers

def _text_writer(out) -> Callable:
    def write(p) -> None:
        out.write(escape(p.name) + "".join(f" {escape(k)}={_text(v)}" for k, v in p.items())
                  + "\n")
    return write


def _jsonl_writer(out) -> Callable:
    dumps = json.JSONEncoder(separators=(",", ":"), allow_nan=False).encode

    def write(p) -> None:
        record = {"name": p.name, "packet_type": p.packet_type, "protocol": p.protocol,
                  "fields": p}
        try:
            line = dumps(record)
        except ValueError:  # a NaN or an infinity among the values
            record["fields"] = {k: _finite(v) for k, v in p.items()}
            line = dumps(record)
        out.write(line + "\n")
    return write


class _CsvWriter:
    """One table: the columns are the fields of the first packet written."""

    def __init__(self, out, args):
        self._writer = csv.writer(out, lineterminator="\n")
        self._args = args
        self._columns: Optional[list] = None
        self._warned = False

    def __call__(self, p) -> None:
        if self._columns is None:
            self._columns = list(p)
            self._writer.writerow([escape(c) for c in self._columns])
        if len(p) == len(self._columns) and all(a == b for a, b in zip(p, self._columns)):
            values = p.values()
        else:
            # A DataFlash log may redefine a type part way through.
            if not self._warned:
                self._warned = True
                note(self._args, f"{p.name} changes its fields part way through "
                                 f"{self._args.log}; the columns keep its first fields")
            values = [p.get(c, "") for c in self._columns]
        self._writer.writerow([_text(v) if isinstance(v, list) else
                               escape(v) if isinstance(v, str) else v for v in values])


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
                  progress=not sys.stdout.isatty()) as log:
        wanted: Dict[str, str] = {type_key(t, log.format): t for t in types}
        seen: Set[str] = set()
        if args.output == "csv":
            write = _CsvWriter(sys.stdout, args)
        else:
            write = (_jsonl_writer if args.output == "jsonl" else _text_writer)(sys.stdout)
        for p in log.packets():
            if wanted:
                key = type_key(p.name, log.format)
                if key not in wanted:
                    continue
                seen.add(key)
            write(p)
    missing = [t for k, t in wanted.items() if k not in seen]
    if missing:
        note(args, f"no packets of type {', '.join(missing)} in {args.log}")
    return 0
