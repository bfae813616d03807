"""The flight report: one self-contained HTML page about one log.

:func:`build` reads what the page shows and returns it as text. The flight's
numbers, its modes and the findings are those of ``Quillmere.check``; the
lines, the path, the messages and the parameters come from the tables of
the few packet types they need (``Quillmere.read_tables``, scaled), each
line reduced to the lowest and highest value per pixel column so that the
page stays small whatever the log's size.

Needs numpy; the page's plotting script (plotly.js, with its licence) ships
inside this package, so writing a page needs no plotting package. A program
builds the page of a log as the command does::

    from quillmere_flight.log_file import open_log
    from quillmere_report import build

    with open_log("flight.bin") as log:
        page = build("flight.bin", log.format, log.dialect, log.table_source)
"""

from __future__ import annotations

import math
import os
import warnings
from typing import Callable, Dict, List, Optional, Tuple

import numpy as np

from quillmere_report import figures, log_text, panels, spectrum_panel, track
from quillmere_flight.log_file import type_key
from quillmere_flight.logdata import autopilot_sender
from quillmere_report.page import Page, PanelOut, render


def _span(tables: Dict[str, object]) -> Optional[Tuple[float, float]]:
    """The first and last time since boot of the tables read (seconds)."""
    lo, hi = math.inf, -math.inf
    for table in tables.values():
        if not table.num_rows or table.time_field is None:
            continue
        t = np.asarray(table.times())
        if np.isnan(t).all():
            continue
        lo = min(lo, float(np.nanmin(t)))
        hi = max(hi, float(np.nanmax(t)))
    if lo > hi:
        return None
    return (lo, hi) if hi > lo else (lo - 0.5, hi + 0.5)


def build(name: str, log_format: str, dialect: str, source: Callable[[], object]) -> str:
    """The report of a log as HTML text.

    ``name`` is shown as the log's name; ``source()`` gives a source of the
    log's bytes from its start (a path, or a file object), read once for the
    checks and the page together.
    """
    import Quillmere
    from quillmere_flight.api import check_tables, types_read

    from quillmere_flight.welch import types_read as imu_types

    wanted = panels.types_for(log_format) + log_text.types_for(log_format)
    wanted += [n for n in imu_types("gyro") + ("PARM",) if n not in wanted]
    gps_type = track.SOURCES[log_format][0]
    if gps_type not in wanted:
        wanted.append(gps_type)
    if log_format != "dataflash":
        wanted.append("heartbeat")
    # One pass reads the page's types and the checks' together.
    keys = {type_key(n, log_format) for n in wanted}
    extra = [n for n in types_read(log_format) if type_key(n, log_format) not in keys]
    log = source()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # a type the log lacks: its panel says "no data"
        read = Quillmere.read_tables(log, types=wanted + extra, format=log_format,
                                     dialect=dialect, scaled=True)
    # A log named by its path can be read again in its order, which places
    # old logs' untimed MODE and EV packets; a stream cannot.
    again = log if isinstance(log, (str, bytes, os.PathLike)) else None
    check = check_tables(name, read, log_format, source=again)
    modes = list(check.summary.modes)
    tables = {type_key(n, log_format): t for n, t in read.items()
              if type_key(n, log_format) in keys}

    # In a MAVLink log, the lines and the path are the autopilot's own, as
    # the checks judge them (not a ground station's or a companion's).
    sender = autopilot_sender(tables.get("heartbeat")) if log_format != "dataflash" else None
    span = _span(tables)
    if span is None and modes:
        span = (modes[0].start, modes[-1].end)
    colours = figures.mode_colours([m.name for m in modes])
    figs: Dict[str, dict] = {}
    outs: List[PanelOut] = []
    clock = panels.Clock()
    for panel in panels.panels_for(log_format):
        found = panels.lines(panel, tables, log_format, span, sender, clock) if span else []
        looked_for = [t.label or f"{t.type}.{t.fields[0]}" for t in panel.traces]
        outs.append(PanelOut(panel, bool(found), looked_for))
        if found:
            figs[f"plot-{panel.id}"] = figures.time_figure(panel, found, span, modes, colours)

    path = track.read_track(tables, log_format, sender)
    if path is not None:
        figs["plot-track"] = figures.track_figure(path, track.by_mode(path, modes), colours)

    vibration = spectrum_panel.read(name, read)
    if vibration.figure is not None:
        figs["plot-spectrum"] = vibration.figure

    page = Page(
        source=name, log_format=log_format, check=check,
        span=span, panels=outs, has_track=path is not None,
        track_source=path.source if path is not None else None,
        mode_colours=colours, modes=modes,
        events=log_text.events(tables, log_format),
        parameters=log_text.parameters(tables, log_format),
        figures_json=figures.to_json(figs), spectrum=vibration)
    return render(page)
