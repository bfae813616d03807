"""quillmere params: the parameters a log records, last value of each."""

from __future__ import annotations

import math
import re
import struct
import sys
from decimal import Decimal
from typing import Dict, Union

from quillmere_cli.errors import LogError, note
from quillmere_cli.logs import add_log_options, open_log, type_key
from quillmere_cli.text import quoted

NAME = "params"
HELP = "print a log's parameters as NAME VALUE lines"
DESCRIPTION = """\
Prints the parameters recorded in LOG (DataFlash PARM packets, MAVLink
param_value messages): the last value of each, sorted by name, one
"NAME VALUE" line each, the parameter file that ground stations load.
Values are written in the fewest digits that give back the recorded value.

A name that is no parameter name (up to 16 of A-Z, 0-9 and _) is not
written: a name holding a newline would add a line of its own to the file.
Such names are listed, escaped, on standard error, the other parameters are
written, and the exit status is 1.

example:
  quillmere params flight.bin > flight.param
"""

# What ArduPilot (and PX4) name a parameter: at most 16 characters, the size
# of the name field in the log, of capitals, digits and underscores.
PARAMETER_NAME = re.compile(r"[A-Z0-9_]{1,16}")

# Per format: the packet holding one parameter, its name field, its value field.
SOURCES = {
    "dataflash": ("PARM", "Name", "Value"),
    "tlog": ("param_value", "param_id", "param_value"),
    "mavlink": ("param_value", "param_id", "param_value"),
}


def add_arguments(parser) -> None:
    parser.add_argument("log", metavar="LOG", help="the log file")
    add_log_options(parser)


def _as_float32(value: float) -> float:
    return struct.unpack("<f", struct.pack("<f", value))[0]


def format_value(value: Union[int, float]) -> str:
    """A parameter value in plain decimal notation, as short as gives it back.

    Parameters are stored as 32-bit floats: a value that one holds exactly is
    written in the fewest significant digits that round to that float (0.1,
    not 0.10000000149011612); whole numbers are written without a point.
    """
    if isinstance(value, int):
        return str(int(value))
    if not math.isfinite(value):
        return repr(value)
    if value == int(value) and abs(value) < 2 ** 53:
        return str(int(value))
    text = repr(value)
    try:
        single = _as_float32(value) == value
    except OverflowError:
        single = False
    if single:
        for digits in range(1, 10):
            shorter = f"{value:.{digits}g}"
            if _as_float32(float(shorter)) == value:
                text = shorter
                break
    if "e" in text or "E" in text:
        text = format(Decimal(text), "f")
    return text


def run(args) -> int:
    values: Dict[str, Union[int, float]] = {}
    with open_log(args.log, args.format, args.dialect) as log:
        kind, name_field, value_field = SOURCES[log.format]
        for p in log.packets():
            if type_key(p.name, log.format) != kind:
                continue
            name = p.get(name_field)
            value = p.get(value_field)
            if isinstance(name, str) and name and isinstance(value, (int, float)):
                values[name] = value
    if not values:
        note(args, f"no parameters in {args.log}")
    refused = sorted(n for n in values if not PARAMETER_NAME.fullmatch(n))
    out = sys.stdout
    for name in sorted(values):
        if PARAMETER_NAME.fullmatch(name):
            out.write(f"{name} {format_value(values[name])}\n")
    if refused:
        raise LogError(f"{args.log}: {len(refused)} parameter "
                       f"{'names are' if len(refused) > 1 else 'name is'} not A-Z, 0-9 "
                       f"and _ (up to 16) and not written: "
                       f"{', '.join(quoted(n) for n in refused)}")
    return 0
