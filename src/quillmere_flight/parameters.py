"""A flight's parameters: the last value of each that a log records, the
defaults a log records beside them, a parameter file's values, and what
differs between two sets.

Logs: DataFlash ``PARM`` packets (``Name``, ``Value``; ArduPilot's newer logs
add ``Default``, the firmware's default for that vehicle, NaN where it has
none), MAVLink ``param_value`` messages (no defaults), ULog ``parameter``
packets (the initial values, then the changes the log records; its default
parameters are not read yet). A name recorded more than once keeps its last
value.

Parameter files as ground stations write them, one parameter a line:
``NAME value`` (MAVProxy), ``NAME,value`` (Mission Planner), or QGroundControl's
tab-separated ``vehicle component NAME value type``; ``#`` starts a comment.

Values are compared as the autopilot stores them, as 32-bit floats: a file's
``0.1`` is the same value as a log's 0.100000001.
"""

from __future__ import annotations

import math
import re
import struct
from decimal import Decimal
from typing import Dict, Iterable, List, NamedTuple, Optional, Tuple, Union

Number = Union[int, float]

# What ArduPilot (and PX4) name a parameter: at most 16 characters, the size
# of the name field in the log, of capitals, digits and underscores.
PARAMETER_NAME = re.compile(r"[A-Z0-9_]{1,16}")

# Per log format: the packet holding one parameter, its name field, its value field.
SOURCES = {
    "dataflash": ("PARM", "Name", "Value"),
    "tlog": ("param_value", "param_id", "param_value"),
    "mavlink": ("param_value", "param_id", "param_value"),
    "ulog": ("parameter", "name", "value"),
}
# The field of a parameter's packet that holds its default, where the format has one.
DEFAULT_FIELDS = {"dataflash": "Default"}
# The packets of a ULog log's default parameters.
ULOG_DEFAULTS = "default_parameter"


class ParameterSet(NamedTuple):
    """The parameters of one log or parameter file."""

    values: Dict[str, Number]
    """The last value of each name, by name (sorted)."""
    defaults: Optional[Dict[str, float]]
    """Each name's default, by name, where the source records one; None when
    the source holds no defaults at all (MAVLink, older DataFlash logs). A
    name whose default the firmware did not know (logged as NaN) is absent."""
    origin: str
    """What the set was read from: "log" or "parameter file"."""

    def holds_defaults(self) -> bool:
        return self.defaults is not None


class ChangedParameter(NamedTuple):
    """A parameter whose value is not its default."""

    name: str
    value: Number
    default: float


class ParameterDiff(NamedTuple):
    """What differs between two parameter sets, A and B, each sorted by name."""

    only_a: List[Tuple[str, Number]]
    only_b: List[Tuple[str, Number]]
    different: List[Tuple[str, Number, Number]]
    """(name, value in A, value in B)."""

    def is_empty(self) -> bool:
        return not (self.only_a or self.only_b or self.different)


class ParameterFileError(ValueError):
    """A parameter file that cannot be read: its name, the line and why."""


def _as_float32(value: float) -> float:
    return struct.unpack("<f", struct.pack("<f", value))[0]


def same_value(a: Number, b: Number) -> bool:
    """Whether two values are one parameter value: equal as 32-bit floats
    (NaN the same as NaN)."""
    a, b = float(a), float(b)
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    try:
        return _as_float32(a) == _as_float32(b)
    except OverflowError:  # beyond a float's range: compare as given
        return a == b


def format_value(value: Number) -> str:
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


def collect(rows: Iterable[Tuple[object, object, object]], holds_defaults: bool,
            origin: str = "log") -> ParameterSet:
    """The set from (name, value, default) rows in log order: the last value
    of each name, with the default given beside that value. Rows whose name is
    not a non-empty text or whose value is not a number are no parameter."""
    last: Dict[str, Tuple[Number, object]] = {}
    for name, value, default in rows:
        if isinstance(name, str) and name and isinstance(value, (int, float)):
            last[name] = (value, default)
    values = {name: last[name][0] for name in sorted(last)}
    defaults = None
    if holds_defaults:
        defaults = {name: float(d) for name, (_, d) in sorted(last.items())
                    if isinstance(d, (int, float)) and not math.isnan(d)}
    return ParameterSet(values, defaults, origin)


def from_packets(packets: Iterable, log_format: str) -> ParameterSet:
    """The parameters of a log's packets (``Quillmere`` packets of
    ``log_format``, any types: those that are no parameter are passed over)."""
    from Quillmere import type_key

    kind, name_field, value_field = SOURCES[log_format]
    default_field = DEFAULT_FIELDS.get(log_format)
    wanted = type_key(kind, log_format)
    is_parameter: Dict[str, bool] = {}  # by packet name: names repeat
    seen_default = False
    rows = []
    ulog_defaults: Dict[str, float] = {}
    for p in packets:
        # a ULog's names are matched exactly (type_key keeps them as they are)
        if log_format == "ulog" and p.name == ULOG_DEFAULTS and int(p.get("default_types") or 0) & 1:
            ulog_defaults[p.get("name")] = p.get("value")
            continue
        found = is_parameter.get(p.name)
        if found is None:
            found = is_parameter[p.name] = type_key(p.name, log_format) == wanted
        if not found:
            continue
        default = None
        if default_field is not None:
            default = p.get(default_field)
            seen_default = seen_default or default is not None
        rows.append((p.get(name_field), p.get(value_field), default))
    if ulog_defaults:
        # A ULog log writes the firmware's default of each parameter it does
        # not hold at its default (default_parameter, bit 0): one without is
        # at its default.
        rows = [(n, v, ulog_defaults.get(n, v)) for n, v, _ in rows]
        seen_default = True
    return collect(rows, seen_default)


def from_tables(tables: Dict[str, object], log_format: str) -> ParameterSet:
    """The parameters of a log's tables (``Quillmere.read_tables``' result,
    keyed as the library names the types)."""
    from .logdata import tables_by_type

    kind, name_field, value_field = SOURCES[log_format]
    table = tables_by_type(tables, [kind], log_format).get(kind)
    if table is None or name_field not in table.column_names \
            or value_field not in table.column_names:
        return ParameterSet({}, None, "log")
    default_field = DEFAULT_FIELDS.get(log_format)
    holds_defaults = default_field is not None and default_field in table.column_names
    defaults = table.column(default_field) if holds_defaults else [None] * table.num_rows
    return collect(zip(table.column(name_field), table.column(value_field), defaults),
                   holds_defaults)


def parse_parameter_file(text: str, name: str = "<parameter file>") -> ParameterSet:
    """The parameters a parameter file's text gives (see the module's notes
    for the forms read). A line of any other form is an error naming it."""
    values: Dict[str, Number] = {}
    for number, line in enumerate(text.splitlines(), 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        words = re.split(r"[\s,]+", line)
        if len(words) == 5 and words[0].isdigit() and words[1].isdigit():
            words = words[2:4]  # QGroundControl: vehicle, component, name, value, type
        if len(words) != 2:
            raise ParameterFileError(f"{name}, line {number}: not NAME VALUE nor NAME,VALUE")
        key, value_text = words
        if not PARAMETER_NAME.fullmatch(key):
            raise ParameterFileError(f"{name}, line {number}: a parameter name is up to 16 "
                                     f"of A-Z, 0-9 and _")
        try:
            value: Number = float(value_text)
        except ValueError:
            raise ParameterFileError(f"{name}, line {number}: the value of {key} is not a "
                                     f"number") from None
        values[key] = value
    return ParameterSet({k: values[k] for k in sorted(values)}, None, "parameter file")


def read_parameter_file(path: str) -> ParameterSet:
    """The parameters of the file at ``path`` (UTF-8 text)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as err:
        raise ParameterFileError(f"{path}: cannot read: {err.strerror or err}") from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as err:
        raise ParameterFileError(f"{path}: not a text file (byte {err.start} is no "
                                 f"UTF-8)") from None
    return parse_parameter_file(text, path)


def changed(parameters: ParameterSet) -> List[ChangedParameter]:
    """The parameters whose value differs from the default the source gives
    for them, sorted by name; names with no known default are left out.
    Raises ValueError when the source holds no defaults at all."""
    if parameters.defaults is None:
        raise ValueError(f"a {parameters.origin} of these parameters holds no defaults")
    return [ChangedParameter(name, value, parameters.defaults[name])
            for name, value in parameters.values.items()
            if name in parameters.defaults and not same_value(value, parameters.defaults[name])]


def diff(a: ParameterSet, b: ParameterSet) -> ParameterDiff:
    """What differs between A and B: the names only one of them has, and the
    names both have with different values."""
    only_a = [(n, v) for n, v in a.values.items() if n not in b.values]
    only_b = [(n, v) for n, v in b.values.items() if n not in a.values]
    different = [(n, v, b.values[n]) for n, v in a.values.items()
                 if n in b.values and not same_value(v, b.values[n])]
    return ParameterDiff(only_a, only_b, different)
