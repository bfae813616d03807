"""quillmere modes: the flight-mode spans of each log, as the library's
flight model gives them (Quillmere.flight_modes), presented."""

from __future__ import annotations

import json
import sys
from typing import Any, Dict, List

from quillmere_cli.errors import LogError, QuillmereError
from quillmere_flight.log_file import FORMATS, open_log
from quillmere_flight.text import escape

NAME = "modes"
HELP = "list flight-mode spans: when each mode started and ended"
DESCRIPTION = """\
Lists the flight modes of each LOG in log order: when each started and
ended (seconds since boot) and how long it was held, with the mode's number
and name. DataFlash logs give them by their MODE packets (old firmware's
untimed ones placed by the packet before them), MAVLink logs by the
vehicle's HEARTBEAT custom_mode; names follow the vehicle the log states
("mode N" when it states none). The last span ends where the log ends.

examples:
  quillmere modes flight.bin
  quillmere modes flight.tlog --json
"""


def add_arguments(parser) -> None:
    parser.add_argument("logs", metavar="LOG", nargs="+", help="log files")
    parser.add_argument("--json", action="store_true",
                        help="write a JSON array, one object per log, instead of text")
    # MAVLink is decoded with every catalogued message: no --dialect.
    parser.add_argument(
        "--format", choices=FORMATS, default=None,
        help="the logs' format; recognised from the first bytes of each when not given")


def modes_of(path: str, fmt) -> Dict[str, Any]:
    """One log's mode spans as plain data (the --json object)."""
    import Quillmere

    with open_log(path, fmt, progress=False, ulog=True) as log:
        try:
            spans = Quillmere.flight_modes(log.table_source(), format=log.format)
        except ValueError as err:  # the module refused the log
            raise LogError(f"{path}: {err}") from None
        return {"path": path, "format": log.format,
                "modes": [m._asdict() for m in spans]}


def render_text(out: Dict[str, Any]) -> str:
    modes = out["modes"]
    lines = [f"{out['path']}: {len(modes)} mode span(s)"]
    if modes:
        lines.append(f"  {'start':>10}  {'end':>10}  {'held':>9}  mode")
    for m in modes:
        lines.append(f"  {m['start']:>8.2f} s  {m['end']:>8.2f} s  "
                     f"{m['end'] - m['start']:>7.2f} s  {m['name']} ({m['number']})")
    return "\n".join(escape(line) for line in lines) + "\n"


def run(args) -> int:
    failed = 0
    results: List[Dict[str, Any]] = []
    for n, path in enumerate(args.logs):
        try:
            out = modes_of(path, args.format)
        except QuillmereError as err:
            failed += 1
            print(f"quillmere modes: {escape(str(err))}", file=sys.stderr)
            continue
        if args.json:
            results.append(out)
        else:
            if n:
                sys.stdout.write("\n")
            sys.stdout.write(render_text(out))
    if args.json:
        json.dump(results, sys.stdout, indent=1)
        sys.stdout.write("\n")
    return 1 if failed else 0
