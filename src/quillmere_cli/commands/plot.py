"""quillmere plot: fields of a log against time, one panel per packet type."""

from __future__ import annotations

import os
import sys
import warnings
from typing import Dict, List, Optional, Tuple

from quillmere_cli.errors import CommandError, LogError, UsageError, note
from quillmere_cli.logs import add_log_options, open_log, type_key
from quillmere_cli.output_file import check_target, staged
from quillmere_cli.text import escape

NAME = "plot"
HELP = "plot fields of a log against time"
DESCRIPTION = """\
Draws each TYPE.FIELD of LOG against time in seconds, one panel per packet
type (the fields of a type share its panel), and writes the figure to a PNG or
an SVG file, as the name given to -o ends.

Time: seconds since the autopilot booted, from the field the library finds
for each type (DataFlash TimeUS, TimeMS, or T in the GPS packets of old logs;
MAVLink time_boot_ms or time_usec; a .tlog's own stamps, for messages with
neither, once the log tells UTC at boot); the axis names the fields used. A
type with no time is drawn against its packet number. Lines break where a
type's time steps backwards or pauses (longer than a second and five times
its usual interval).

Values are physical: each field's multiplier is applied, as the log declares
it (FMTU packets) or its format character implies (centi-units: c, C, e, E;
degrees times 1e7: L);
each axis shows the unit the log (or the MAVLink definitions) gives: "raw"
where none is known and the value is as stored, "unit unknown" where it was
scaled.

The figure is written whole under a temporary name beside it and then renamed
into place: a failed write (a full disk) leaves what was there before. LOG
itself is never written; an existing figure is replaced only with --force.

examples:
  quillmere plot flight.bin GPS.Alt BARO.Alt ATT.Roll ATT.DesRoll -o alt.png
  quillmere plot flight.tlog vfr_hud.groundspeed attitude.roll -o flight.svg
"""

SUFFIXES = (".png", ".svg")
WIDTH_PX = 1000
PANEL_PX = 280
MARGIN_PX = 70
DPI = 100

def add_arguments(parser) -> None:
    parser.add_argument("log", metavar="LOG", help="the log file")
    parser.add_argument("fields", metavar="TYPE.FIELD", nargs="+",
                        help="a field to draw (GPS.Alt, attitude.roll)")
    parser.add_argument("-o", "--out", metavar="FILE", default=None,
                        help="the figure's file, .png or .svg (default: LOG's name + .png, "
                             "in the current folder)")
    parser.add_argument("--force", action="store_true", help="replace FILE if it exists")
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


def _physical(values, metadata: Dict[str, str]):
    """Values times the multiplier their metadata still declares."""
    try:
        multiplier = float(metadata.get("multiplier", "1"))
    except ValueError:
        multiplier = 1.0
    return values * multiplier if multiplier not in (0.0, 1.0) else values


def run(args) -> int:
    wanted = parse_fields(args.fields)
    out = args.out or os.path.basename(args.log) + ".png"
    if os.path.splitext(out)[1].lower() not in SUFFIXES:
        raise UsageError(f"-o {out}: the figure is written as .png or .svg, by its name")
    check_target(out, [args.log], args.force)
    plt = _matplotlib()
    import Quillmere

    with open_log(args.log, args.format, args.dialect) as log:
        fmt = log.format
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # missing types are reported below
            tables = Quillmere.read_tables(log.table_source(), types=list(wanted),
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
    clocks = []
    for ax, (table, fields) in zip(axes[:, 0], panels):
        import numpy as np

        columns = table.to_numpy()
        seconds, rows = _time_axis(table)
        if seconds is None:
            seconds = np.arange(table.num_rows, dtype="float64")
            rows = np.arange(table.num_rows)
            clocks.append(None)
            note(args, f"{table.name} has no time stamp: drawn against its packet number")
        else:
            clocks.append(table.time_field)
        meta = {f.name: f.metadata for f in table.fields}
        labels = []
        for name in fields:
            values = columns[name]
            if values.ndim != 1 or values.dtype.kind not in "iufb":
                raise LogError(f"{args.log}: {table.name}.{name} is not a number field")
            values = _physical(values.astype("float64"), meta.get(name, {}))
            values = np.where(rows >= 0, values[np.maximum(rows, 0)], np.nan)
            unit = meta.get(name, {}).get("unit") or units.get(table.name, {}).get(name)
            if not unit:
                # A value scaled by its format character is no longer raw,
                # but the log does not say in what.
                unit = "unit unknown" if "multiplier" in meta.get(name, {}) else "raw"
            label = _shown(f"{name} ({unit})")
            labels.append(label)
            ax.plot(seconds, values, label=label, linewidth=1)
        ax.set_title(_shown(table.name), loc="left", fontsize=10)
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
