"""quillmere plot: fields of a log against time, one panel per packet type."""

from __future__ import annotations

import os
import sys
import warnings
from typing import Dict, List, Optional, Tuple

from quillmere_cli.errors import CommandError, LogError, UsageError, note
from quillmere_cli.logs import add_log_options, open_log, type_key
from quillmere_cli.text import escape

NAME = "plot"
HELP = "plot fields of a log against time"
DESCRIPTION = """\
Draws each TYPE.FIELD of LOG against time in seconds, one panel per packet
type (the fields of a type share its panel), and writes the figure to a PNG or
an SVG file, as the name given to -o ends.

Time: DataFlash TimeUS (or TimeMS), seconds since the autopilot started; in a
.tlog, its own time stamps, seconds since the first of them; in a MAVLink
stream, time_boot_ms (or time_usec). Values are shown in the units the log
declares (DataFlash FMTU packets: a field's multiplier is applied; MAVLink:
the units of the message definitions).

examples:
  quillmere plot flight.bin GPS.Alt BARO.Alt ATT.Roll ATT.DesRoll -o alt.png
  quillmere plot flight.tlog vfr_hud.groundspeed attitude.roll -o flight.svg
"""

SUFFIXES = (".png", ".svg")
WIDTH_PX = 1000
PANEL_PX = 280
MARGIN_PX = 70
DPI = 100

# Per format, the time columns in order of preference, with seconds per unit.
TIME_COLUMNS = {
    "dataflash": (("TimeUS", 1e-6), ("TimeMS", 1e-3)),
    "tlog": (("_timestamp_us", 1e-6),),
    "mavlink": (("time_boot_ms", 1e-3), ("time_usec", 1e-6)),
}


def add_arguments(parser) -> None:
    parser.add_argument("log", metavar="LOG", help="the log file")
    parser.add_argument("fields", metavar="TYPE.FIELD", nargs="+",
                        help="a field to draw (GPS.Alt, attitude.roll)")
    parser.add_argument("-o", "--out", metavar="FILE", default=None,
                        help="the figure's file, .png or .svg (default: LOG's name + .png, "
                             "in the current folder)")
    add_log_options(parser)


def figure_size(panels: int) -> Tuple[int, int]:
    """The figure's size in pixels (width, height) for a number of panels."""
    return WIDTH_PX, MARGIN_PX + PANEL_PX * panels


def parse_fields(field_args: List[str]) -> Dict[str, List[str]]:
    """TYPE.FIELD arguments grouped by type, in order of first mention."""
    wanted: Dict[str, List[str]] = {}
    for field_arg in field_args:
        kind, dot, name = field_arg.partition(".")
        if not dot or not kind or not name:
            raise UsageError(f"{field_arg!r} is not TYPE.FIELD (for example GPS.Alt)")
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


def _mavlink_units() -> Dict[str, Dict[str, str]]:
    try:
        from quillmere_cli._mavlink import UNITS
    except ImportError:
        return {}
    return UNITS


def _time_axis(fmt: str, table, columns) -> Tuple[Optional[str], object]:
    for column, scale in TIME_COLUMNS[fmt]:
        if column in table.column_names:
            return column, columns[column].astype("float64") * scale
    return None, None


def run(args) -> int:
    wanted = parse_fields(args.fields)
    out = args.out or os.path.basename(args.log) + ".png"
    if os.path.splitext(out)[1].lower() not in SUFFIXES:
        raise UsageError(f"-o {out}: the figure is written as .png or .svg, by its name")
    plt = _matplotlib()
    import Quillmere

    with open_log(args.log, args.format, args.dialect) as log:
        fmt = log.format
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # missing types are reported below
            tables = Quillmere.read_tables(log.as_file(), types=list(wanted),
                                           format=log.format, dialect=log.dialect)
    by_key = {type_key(n, fmt): t for n, t in tables.items()}
    missing = [k for k in wanted if type_key(k, fmt) not in by_key]
    if missing:
        raise LogError(f"{args.log}: no packets of type {', '.join(missing)}")
    panels = []
    for kind, fields in wanted.items():
        table = by_key[type_key(kind, fmt)]
        unknown = [f for f in fields if f not in table.column_names]
        if unknown:
            raise LogError(f"{args.log}: {table.name} has no field {', '.join(unknown)} "
                           f"(its fields: {', '.join(table.column_names)})")
        panels.append((table, fields))

    units = _mavlink_units() if fmt != "dataflash" else {}
    width, height = figure_size(len(panels))
    fig, axes = plt.subplots(len(panels), 1, figsize=(width / DPI, height / DPI), dpi=DPI,
                             squeeze=False)
    top = 1 - 20 / height
    bottom = 50 / height
    fig.subplots_adjust(left=0.09, right=0.98, top=top, bottom=bottom,
                        hspace=(PANEL_PX - 220) / 220)
    start = None
    if log.format == "tlog":
        firsts = [t.to_numpy()["_timestamp_us"].min() for t, _ in panels if t.num_rows]
        start = min(firsts) * 1e-6 if firsts else 0.0
    clocks = set()
    for ax, (table, fields) in zip(axes[:, 0], panels):
        columns = table.to_numpy()
        column, seconds = _time_axis(log.format, table, columns)
        if column is None:
            import numpy as np

            seconds = np.arange(table.num_rows, dtype="float64")
            clocks.add("packet number")
            note(args, f"{table.name} has no time stamp: drawn against its packet number")
        else:
            if start is not None:
                seconds = seconds - start
            clocks.add(column)
        meta = {f.name: f.metadata for f in table.fields}
        labels = []
        for name in fields:
            values = columns[name]
            if values.ndim != 1 or values.dtype.kind not in "iufb":
                raise LogError(f"{args.log}: {table.name}.{name} is not a number field")
            values = values.astype("float64")
            unit = meta.get(name, {}).get("unit") or units.get(table.name, {}).get(name)
            try:
                multiplier = float(meta.get(name, {}).get("multiplier", "1"))
            except ValueError:
                multiplier = 1.0
            if multiplier not in (0.0, 1.0):
                values = values * multiplier
            label = _shown(f"{name} ({unit})" if unit else name)
            labels.append(label)
            ax.plot(seconds, values, label=label, linewidth=1)
        ax.set_title(_shown(table.name), loc="left", fontsize=10)
        ax.set_ylabel(labels[0] if len(labels) == 1 else "; ".join(labels), fontsize=8)
        if len(labels) > 1:
            ax.legend(fontsize=8, loc="upper right")
    axes[-1, 0].set_xlabel(_time_label(log.format, clocks, start))
    try:
        fig.savefig(out, dpi=DPI)
    except OSError as err:
        raise CommandError(f"-o {out}: cannot write: {err.strerror or err}") from None
    finally:
        plt.close(fig)
    sys.stdout.write(f"{out}\n")
    return 0


def _shown(text: str) -> str:
    """Text from the log as a figure shows it: unprintable characters escaped,
    and dollar signs kept from starting matplotlib's mathematical text."""
    return escape(text).replace("$", r"\$")


def _time_label(fmt: str, clocks, start) -> str:
    if fmt == "tlog":
        from quillmere_cli.commands.info import _utc

        return f"time (s) since {_utc(start) if start is not None else 'the first stamp'}"
    used = ", ".join(sorted(c for c in clocks if c != "packet number"))
    return f"time since boot (s; {used})" if used else "packet number"
