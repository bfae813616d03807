"""quillmere params: a log's parameters, those changed from their defaults,
or the differences between two logs or parameter files."""

from __future__ import annotations

import sys

from quillmere_cli.errors import LogError, UsageError, note
from quillmere_cli.logs import add_log_options
from quillmere_flight.log_file import open_log
from quillmere_flight.text import escape, quoted
from quillmere_flight import parameters
from quillmere_flight.parameters import PARAMETER_NAME, format_value

NAME = "params"
HELP = "print a log's parameters as NAME VALUE lines, or what differs"
DESCRIPTION = """\
Prints the parameters recorded in LOG (DataFlash PARM packets, MAVLink
param_value messages, ULog parameters: the initial values with the changes
the log records applied): the last value of each, sorted by name, one
"NAME VALUE" line each, the parameter file that ground stations load.
Values are written in the fewest digits that give back the recorded value.

A name that is no parameter name (up to 16 of A-Z, 0-9 and _) is not
written: a name holding a newline would add a line of its own to the file.
Such names are listed, escaped, on standard error, the other parameters are
written, and the exit status is 1.

--changed prints only the parameters whose value differs from the default
the log records beside it ("NAME VALUE # default DEFAULT"): ArduPilot's newer
DataFlash logs give each parameter's default (PARM.Default), PX4 ULog logs
the firmware's default of each parameter not at it (default parameter
messages); older DataFlash logs, ULog logs without those and MAVLink logs
give none, and then nothing is printed and the exit status is 1.

With two files, A and B, each a log or a parameter file (NAME VALUE or
NAME,VALUE lines, # comments, as Mission Planner, MAVProxy and QGroundControl
write them), prints what differs: the parameters only A has, those only B
has, and those both have with different values (compared as the autopilot
stores them, 32-bit floats).

examples:
  quillmere params flight.bin > flight.param
  quillmere params --changed flight.bin
  quillmere params yesterday.bin today.bin
  quillmere params flight.bin tuned.param
"""


def add_arguments(parser) -> None:
    parser.add_argument("log", metavar="LOG", help="the log file (or A, with B)")
    parser.add_argument("other", metavar="B", nargs="?", default=None,
                        help="a second log or parameter file: print what differs from LOG")
    parser.add_argument("--changed", action="store_true",
                        help="only the values that differ from the log's own defaults")
    add_log_options(parser)


def _log_parameters(args, path: str) -> parameters.ParameterSet:
    with open_log(path, args.format, args.dialect, ulog=True) as log:
        try:
            return parameters.from_packets(log.packets(), log.format)
        except ValueError as err:  # the module refused the log's bytes
            raise LogError(f"{path}: {err}") from None


def _is_log(path: str) -> bool:
    """Whether a file is a log of a format the library recognises (else it is
    read as a parameter file)."""
    import Quillmere

    try:
        with open(path, "rb") as f:
            head = f.read(1 << 16)
    except OSError:
        return True  # open_log says what is wrong with it
    return not head or Quillmere.detect_format(head) is not None


def _parameter_set(args, path: str) -> parameters.ParameterSet:
    if args.format is not None or _is_log(path):
        return _log_parameters(args, path)
    try:
        return parameters.read_parameter_file(path)
    except parameters.ParameterFileError as err:
        raise LogError(escape(str(err))) from None


def _refuse_bad_names(path: str, names) -> None:
    refused = sorted(n for n in names if not PARAMETER_NAME.fullmatch(n))
    if refused:
        raise LogError(f"{path}: {len(refused)} parameter "
                       f"{'names are' if len(refused) > 1 else 'name is'} not A-Z, 0-9 "
                       f"and _ (up to 16) and not written: "
                       f"{', '.join(quoted(n) for n in refused)}")


def run(args) -> int:
    if args.other is not None:
        if args.changed:
            raise UsageError("--changed reads one LOG; with two files the differences are printed")
        return _differences(args)
    found = _log_parameters(args, args.log)
    if args.changed:
        return _changed(args, found)
    if not found.values:
        note(args, f"no parameters in {args.log}")
    out = sys.stdout
    for name, value in found.values.items():
        if PARAMETER_NAME.fullmatch(name):
            out.write(f"{name} {format_value(value)}\n")
    _refuse_bad_names(args.log, found.values)
    return 0


def _changed(args, found: parameters.ParameterSet) -> int:
    if not found.values:
        raise LogError(f"{args.log}: no parameters in the log")
    if not found.holds_defaults():
        raise LogError(f"{args.log}: the log holds no parameter defaults (its parameter "
                       f"packets have no Default field): cannot tell which values changed")
    out = sys.stdout
    differing = parameters.changed(found)
    for c in differing:
        if not PARAMETER_NAME.fullmatch(c.name):
            continue
        out.write(f"{c.name} {format_value(c.value)} # default {format_value(c.default)}\n")
    unknown = sum(1 for n in found.values if n not in found.defaults)
    if unknown:
        note(args, f"{unknown} of {len(found.values)} parameters have no default in the log "
                   f"and are not compared")
    _refuse_bad_names(args.log, [c.name for c in differing])
    return 0


def _differences(args) -> int:
    a = _parameter_set(args, args.log)
    b = _parameter_set(args, args.other)
    found = parameters.diff(a, b)
    out = sys.stdout
    shown_a, shown_b = escape(args.log), escape(args.other)

    def name_of(name: str) -> str:
        return name if PARAMETER_NAME.fullmatch(name) else quoted(name)

    out.write(f"# only in {shown_a}: {len(found.only_a)}\n")
    for name, value in found.only_a:
        out.write(f"{name_of(name)} {format_value(value)}\n")
    out.write(f"# only in {shown_b}: {len(found.only_b)}\n")
    for name, value in found.only_b:
        out.write(f"{name_of(name)} {format_value(value)}\n")
    out.write(f"# different ({shown_a} -> {shown_b}): {len(found.different)}\n")
    for name, value_a, value_b in found.different:
        out.write(f"{name_of(name)} {format_value(value_a)} -> {format_value(value_b)}\n")
    return 0
