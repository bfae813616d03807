"""quillmere plot: fields of a log, or expressions over them, against time."""

from __future__ import annotations

import os
import sys
import warnings
from typing import Dict, List, NamedTuple, Optional, Tuple

from quillmere_cli.errors import CommandError, LogError, UsageError, note
from quillmere_cli.logs import add_log_options
from quillmere_flight.log_file import open_log, type_key
from quillmere_cli.output_file import check_target, staged
from quillmere_flight.text import escape

NAME = "plot"
HELP = "plot fields of a log, or expressions over them, against time"
DESCRIPTION = """\
Draws each TYPE.FIELD of LOG, or each expression over fields, against time in
seconds, one panel per packet type (what a type's rows give shares its panel;
--one-axis draws everything on one), and writes the figure to a PNG or an SVG
file, as the name given to -o ends.

Expressions: arithmetic (+ - * / ** %), numbers, degrees(), radians(), abs(),
sqrt(), min() and max() over fields written TYPE.FIELD, as GPS.Spd*3.6 or
degrees(ATT.Roll - ATT.DesRoll); quote them for the shell. An expression is
drawn at the rows of the type of its first field; a field of another type
takes, at each of those rows, its latest value at or before that time. Nothing
in an expression is run as code.

Time: seconds since the autopilot booted, from the field the library finds
for each type (DataFlash TimeUS, TimeMS, or T in the GPS packets of old logs;
MAVLink time_boot_ms or time_usec; a .tlog's own stamps, for messages with
neither, once the log tells UTC at boot); the axis names the fields used. A
type with no time is drawn against its packet number. Lines break where a
type's time steps backwards or pauses (longer than a second and five times
its usual interval).

Values are physical: each field's multiplier is applied, as the log declares
it (FMTU packets) or its format character implies (centi-units: c, C, e, E;
degrees times 1e7: L); a MAVLink field that its definition gives in a small
unit is drawn in the larger, as the module's column metadata gives it (mm
and cm as m, cdeg and degE7 as deg, mV as V, cA and mA as A; radians stay
radians unless degrees() is asked for). Each axis
shows the unit the log (or the MAVLink definitions) gives: "raw" where none is
known and the value is as stored, "unit unknown" where it was scaled; an
expression's unit where it follows from its fields' (degrees() of rad is deg,
a sum of metres is metres), else the units of the fields it reads.

The figure is written whole under a temporary name beside it and then renamed
into place: a failed write (a full disk) leaves what was there before. LOG
itself is never written; an existing figure is replaced only with --force.

examples:
  quillmere plot flight.bin GPS.Alt BARO.Alt ATT.Roll ATT.DesRoll -o alt.png
  quillmere plot flight.tlog vfr_hud.groundspeed attitude.roll -o flight.svg
  quillmere plot flight.bin 'GPS.Spd*3.6' 'degrees(ATT.Roll)' -o speed.png
  quillmere plot --one-axis flight.bin GPS.Alt BARO.Alt -o alt.png
"""

SUFFIXES = (".png", ".svg")
WIDTH_PX = 1000
PANEL_PX = 280
MARGIN_PX = 70
DPI = 100

def add_arguments(parser) -> None:
    parser.add_argument("log", metavar="LOG", help="the log file")
    parser.add_argument("fields", metavar="TYPE.FIELD", nargs="+",
                        help="a field to draw (GPS.Alt, attitude.roll), or an expression "
                             "over fields ('GPS.Spd*3.6', 'degrees(ATT.Roll)')")
    parser.add_argument("--one-axis", action="store_true",
                        help="draw every field and expression on one axis, whatever its type")
    parser.add_argument("-o", "--out", metavar="FILE", default=None,
                        help="the figure's file, .png or .svg (default: LOG's name + .png, "
                             "in the current folder)")
    parser.add_argument("--force", action="store_true", help="replace FILE if it exists")
    add_log_options(parser)


def figure_size(panels: int) -> Tuple[int, int]:
    """The figure's size in pixels (width, height) for a number of panels."""
    return WIDTH_PX, MARGIN_PX + PANEL_PX * panels


# Characters that make an argument an expression rather than one field's name.
_EXPRESSION_SIGNS = frozenset("+-*/%(),=<>!&|^~@:;'\" \t")


class Curve(NamedTuple):
    """One argument to draw: its text, its checked expression and the
    (type as written, field) pairs it reads, the first giving its rows."""

    text: str
    tree: tuple
    fields: List[Tuple[str, str]]

    def field(self) -> Optional[Tuple[str, str]]:
        """(type, field) when the curve is one field as it is, else None."""
        body = self.tree[1]
        return body[1] if body[0] == "field" else None


def parse_curves(field_args: List[str]) -> List[Curve]:
    """Each argument checked as a field or an expression (nothing evaluated)."""
    from quillmere_flight import expressions

    curves = []
    for field_arg in field_args:
        kind, dot, name = field_arg.partition(".")
        if not dot or not kind or not name:
            raise UsageError(f"{field_arg!r} is not TYPE.FIELD (for example GPS.Alt)")
        try:
            tree, fields = expressions.parse(field_arg, None, lambda t, f: True)
        except expressions.ExpressionError as err:
            if _EXPRESSION_SIGNS.intersection(field_arg) or _is_python(field_arg):
                raise UsageError(f"{escape(field_arg)!r}: {err}") from None
            # Neither an operator, a call nor Python at all: a name the log
            # may hold that is no Python name ("$x$", "e\x1b[31m") is still
            # drawn as TYPE.FIELD.
            fields = [(kind, name)]
            tree = ("expr", ("field", (kind, name)))
        if not fields:
            raise UsageError(f"{field_arg!r}: an expression needs at least one TYPE.FIELD")
        if all(c.text != field_arg for c in curves):
            curves.append(Curve(field_arg, tree, fields))
    return curves


def _is_python(text: str) -> bool:
    """Whether text parses as a Python expression (it is only parsed)."""
    import ast

    try:
        ast.parse(text, mode="eval")
    except SyntaxError:
        return False
    return True


def wanted_fields(curves: List[Curve]) -> Dict[str, List[str]]:
    """The fields the curves read, grouped by type, in order of first mention."""
    wanted: Dict[str, List[str]] = {}
    for curve in curves:
        for kind, name in curve.fields:
            fields = wanted.setdefault(kind, [])
            if name not in fields:
                fields.append(name)
    return wanted


def _matplotlib():
    try:
        import matplotlib
    except ImportError:
        raise CommandError('plot needs matplotlib: pip install "Quillmere[plot]" '
                           "(the plot extra)") from None
    matplotlib.use("Agg")  # files only, never a window
    import matplotlib.pyplot as plt

    return plt


def _time_axis(table):
    """Seconds since boot for the rows of a table, with NaN inserted at each
    break of its time (so the line is drawn broken there), and the positions
    in that array of the rows; None for a type with no time."""
    import numpy as np

    seconds = np.asarray(table.times())
    if table.time_field is None or not len(seconds) or np.isnan(seconds).all():
        return None, None
    cuts = [row for row, _, _, _ in table.time_breaks()]
    return np.insert(seconds, cuts, np.nan), np.insert(np.arange(len(seconds)), cuts, -1)


def _instances(table):
    """{multi_id: (seconds with NaN at each break, row positions, -1 at the
    breaks)} of a ULog table's topic instances; {} for a table without."""
    import numpy as np

    import Quillmere

    if "_multi_id" not in table.column_names or table.time_field is None:
        return {}
    ids = np.asarray(table.column_numpy("_multi_id"))
    seconds = np.asarray(table.times(), dtype="float64")
    out = {}
    for instance in np.unique(ids).tolist():
        rows = np.flatnonzero(ids == instance)
        own = seconds[rows]
        cuts = [row for row, _, _, _ in Quillmere.time_breaks(own.tolist())]
        out[int(instance)] = (np.insert(own, cuts, np.nan), np.insert(rows, cuts, -1))
    return out


def _physical(values, metadata: Dict[str, str]):
    """Values times the multiplier their metadata still declares."""
    try:
        multiplier = float(metadata.get("multiplier", "1"))
    except ValueError:
        multiplier = 1.0
    return values * multiplier if multiplier not in (0.0, 1.0) else values


class _Columns:
    """The physical values and units of the fields plotted, each read once."""

    def __init__(self, path: str, fmt: str):
        self.path = path
        self.fmt = fmt
        self._arrays: Dict[int, dict] = {}

    def get(self, table, name: str):
        """(float64 values per row, the unit shown, whether the unit is known)."""
        columns = self._arrays.setdefault(id(table), table.to_numpy())
        values = columns[name]
        if values.ndim != 1 or values.dtype.kind not in "iufb":
            raise LogError(f"{self.path}: {table.name}.{name} is not a number field")
        meta = next((f.metadata for f in table.fields if f.name == name), {}) or {}
        values = _physical(values.astype("float64"), meta)
        # The module's unit: the log's own (DataFlash), the definitions'
        # (MAVLink), true of the value once its multiplier is applied; a ULog
        # declares none, but its field names tell theirs.
        unit = meta.get("unit")
        if not unit and self.fmt == "ulog":
            from quillmere_flight.ulog_units import ulog_unit

            unit = ulog_unit(name)
        if unit:
            return values, unit, True
        # A value scaled by its format character is no longer raw, but the log
        # does not say in what.
        return values, "unit unknown" if "multiplier" in meta else "raw", False


def _sorted_times(table):
    """(row positions ordered by time, their times), finite times only."""
    import numpy as np

    t = np.asarray(table.times(), dtype="float64")
    rows = np.flatnonzero(np.isfinite(t))
    order = np.argsort(t[rows], kind="stable")
    return rows[order], t[rows][order]


def _curve_values(curve: Curve, table, tables_by_key, columns: _Columns):
    """The curve's value at each row of its own type's table, with its label."""
    import numpy as np
    from quillmere_flight import expressions

    fmt = columns.fmt
    values = {}
    units: Dict[Tuple[str, str], Optional[str]] = {}
    shown: Dict[Tuple[str, str], str] = {}
    own_times = None
    for kind, name in curve.fields:
        other = tables_by_key[type_key(kind, fmt)]
        column, unit, known = columns.get(other, name)
        units[(kind, name)] = unit if known else None
        shown[(kind, name)] = unit
        if other is table:
            values[(kind, name)] = column
            continue
        for timed in (table, other):
            if timed.time_field is None:
                raise LogError(f"{columns.path}: {timed.name} has no time stamp: {curve.text} "
                               f"cannot align {other.name} with {table.name}")
        if own_times is None:
            own_times = np.asarray(table.times(), dtype="float64")
        rows, times = _sorted_times(other)
        aligned = expressions.align(own_times, times, column[rows])
        aligned[~np.isfinite(own_times)] = np.nan
        values[(kind, name)] = aligned
    result = np.broadcast_to(expressions.evaluate(curve.tree, values),
                             (table.num_rows,)).astype("float64")
    single = curve.field()
    if single is not None:
        label = f"{single[1]} ({shown[single]})"
    else:
        unit = expressions.unit_of(curve.tree, units.get)
        of_fields = "; ".join(f"{k}.{n} in {u}" for (k, n), u in shown.items())
        label = f"{curve.text} ({unit})" if unit else f"{curve.text} ({of_fields})"
    return result, _shown(label)


def run(args) -> int:
    curves = parse_curves(args.fields)
    wanted = wanted_fields(curves)
    out = args.out or os.path.basename(args.log) + ".png"
    if os.path.splitext(out)[1].lower() not in SUFFIXES:
        raise UsageError(f"-o {out}: the figure is written as .png or .svg, by its name")
    check_target(out, [args.log], args.force)
    plt = _matplotlib()
    import numpy as np

    import Quillmere

    with open_log(args.log, args.format, args.dialect, ulog=True) as log:
        fmt = log.format
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # missing types are reported below
            tables = Quillmere.read_tables(log.table_source(), types=list(wanted),
                                           format=log.format, dialect=log.dialect)
    by_key = {type_key(n, fmt): t for n, t in tables.items()}
    missing = [k for k in wanted if type_key(k, fmt) not in by_key]
    if missing:
        raise LogError(f"{args.log}: no packets of type {', '.join(missing)}")
    for kind, fields in wanted.items():
        table = by_key[type_key(kind, fmt)]
        unknown = [f for f in fields if f not in table.column_names]
        if unknown:
            raise LogError(f"{args.log}: {table.name} has no field {', '.join(unknown)} "
                           f"(its fields: {', '.join(table.column_names)})")

    # Panels: one per type whose rows a curve is drawn at, or one for all.
    panels: Dict[str, List[Curve]] = {}
    for curve in curves:
        key = "" if args.one_axis else type_key(curve.fields[0][0], fmt)
        panels.setdefault(key, []).append(curve)

    columns = _Columns(args.log, fmt)
    width, height = figure_size(len(panels))
    fig, axes = plt.subplots(len(panels), 1, figsize=(width / DPI, height / DPI), dpi=DPI,
                             squeeze=False)
    top = 1 - 20 / height
    bottom = 50 / height
    fig.subplots_adjust(left=0.09, right=0.98, top=top, bottom=bottom,
                        hspace=(PANEL_PX - 220) / 220)
    clocks = []
    untimed_noted = set()
    for ax, panel in zip(axes[:, 0], panels.values()):
        labels, names, panel_clocks = [], [], []
        for curve in panel:
            table = by_key[type_key(curve.fields[0][0], fmt)]
            seconds, rows = _time_axis(table)
            if seconds is None:
                seconds = np.arange(table.num_rows, dtype="float64")
                rows = np.arange(table.num_rows)
                if table.name not in untimed_noted:
                    untimed_noted.add(table.name)
                    note(args, f"{table.name} has no time stamp: drawn against its packet number")
            if table.time_field not in panel_clocks:
                panel_clocks.append(table.time_field)
            if table.name not in names:
                names.append(table.name)
            values, label = _curve_values(curve, table, by_key, columns)
            instances = _instances(table)
            if len(instances) > 1:
                # A ULog topic's instances are drawn apart, each on its own times.
                for instance, (own_seconds, own_rows) in instances.items():
                    shown = values[np.maximum(own_rows, 0)]
                    labels.append(f"{label} [instance {instance}]")
                    ax.plot(own_seconds, np.where(own_rows >= 0, shown, np.nan),
                            label=labels[-1], linewidth=1)
                continue
            values = np.where(rows >= 0, values[np.maximum(rows, 0)], np.nan)
            labels.append(label)
            ax.plot(seconds, values, label=label, linewidth=1)
        if len(panel_clocks) > 1 and None in panel_clocks:
            raise LogError(f"{args.log}: {', '.join(names)}: a type with no time stamp cannot "
                           f"share an axis of time")
        clocks.append(", ".join(panel_clocks) if panel_clocks != [None] else None)
        ax.set_title(_shown(", ".join(names)), loc="left", fontsize=10)
        ax.set_ylabel(labels[0] if len(labels) == 1 else "; ".join(labels), fontsize=8)
        if len(labels) > 1:
            ax.legend(fontsize=8, loc="upper right")
    if len(set(clocks)) == 1:
        axes[-1, 0].set_xlabel(_time_label(clocks[0]))
    else:
        # Panels on different clocks: each says its own.
        for ax, clock in zip(axes[:, 0], clocks):
            ax.set_xlabel(_time_label(clock), fontsize=8)
    try:
        with staged(out, [args.log], args.force) as temporary:
            # The format by the name asked for: the temporary name ends in .part.
            fig.savefig(temporary, dpi=DPI, format=os.path.splitext(out)[1][1:].lower())
    finally:
        plt.close(fig)
    sys.stdout.write(f"{escape(out)}\n")
    return 0


def _shown(text: str) -> str:
    """Text from the log as a figure shows it: unprintable characters escaped,
    and dollar signs kept from starting matplotlib's mathematical text."""
    return escape(text).replace("$", r"\$")


def _time_label(field: Optional[str]) -> str:
    return f"time since boot (s; {_shown(field)})" if field else "packet number"
