"""The report's plotly figures, as JSON for plotly.js: one per time-series
panel (all on the same time span, with the flight modes as bands behind
the lines) and the flight path."""

from __future__ import annotations

import base64
import html
import json
import math
from typing import Dict, List, Sequence, Tuple

import numpy as np

from quillmere_report.panels import Line, Panel
from quillmere_report.track import NO_MODE, ModePath, Track
from quillmere_flight.text import escape

# Colours of the flight modes, in order of first use (the track draws with
# them, the bands behind the panels are the same, faint).
MODE_COLOURS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
                "#e377c2", "#17becf", "#bcbd22", "#7f7f7f")
NO_MODE_COLOUR = "#b0b0b0"
# Colours of a panel's lines, in order.
LINE_COLOURS = ("#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b",
                "#e377c2", "#7f7f7f", "#bcbd22", "#17becf", "#393b79", "#637939",
                "#8c6d31", "#843c39", "#7b4173", "#3182bd")
BAND_OPACITY = 0.13
PANEL_HEIGHT_PX = 250
TRACK_HEIGHT_PX = 520
TIME_TITLE = "time since boot (s)"

_LAYOUT = {
    "font": {"family": "system-ui, sans-serif", "size": 12},
    "paper_bgcolor": "white",
    "plot_bgcolor": "white",
    "hovermode": "x",
}
_AXIS = {"showline": True, "linecolor": "#888", "gridcolor": "#e6e6e6", "zeroline": False,
         "ticks": "outside"}


def plot_text(text: str) -> str:
    """Text from a log as plotly shows it: escaped, since plotly reads a
    subset of HTML (tags, links, entities) in names and titles."""
    return html.escape(escape(text), quote=True)


def mode_colours(names: Sequence[str]) -> Dict[str, str]:
    """A colour per mode name, in order of first use; NO_MODE grey."""
    colours: Dict[str, str] = {NO_MODE: NO_MODE_COLOUR}
    for name in names:
        if name not in colours:
            colours[name] = MODE_COLOURS[(len(colours) - 1) % len(MODE_COLOURS)]
    return colours


def _rgba(colour: str, alpha: float) -> str:
    r, g, b = (int(colour[i:i + 2], 16) for i in (1, 3, 5))
    return f"rgba({r},{g},{b},{alpha})"


def _bands(modes: Sequence, colours: Dict[str, str]) -> List[dict]:
    """The flight modes behind a panel's lines: per mode name one filled
    trace of a rectangle per span, on a hidden axis from 0 to 1 under the
    lines' own (plotly draws a few traces much faster than many shapes)."""
    spans: Dict[str, List[float]] = {}
    for m in modes:
        if m.end > m.start:
            spans.setdefault(m.name, []).extend((m.start, m.start, m.end, m.end, math.nan))
    bands = []
    for name, xs in spans.items():
        x = np.array(xs[:-1])
        y = np.tile([0.0, 1.0, 1.0, 0.0, math.nan], len(xs) // 5)[:-1]
        bands.append({"type": "scatter", "mode": "none", "name": plot_text(f"mode {name}"),
                      "x": x, "y": y, "yaxis": "y", "fill": "toself",
                      "fillcolor": _rgba(colours[name], BAND_OPACITY),
                      "hoverinfo": "skip", "showlegend": False})
    return bands


def time_figure(panel: Panel, lines: List[Line], span: Tuple[float, float],
                modes: Sequence, colours: Dict[str, str]) -> dict:
    """A panel's figure: its lines on the log's time span (on the axis y2),
    over the flight modes' bands."""
    data = _bands(modes, colours) + [
        {"type": "scatter", "mode": "lines", "name": plot_text(line.name),
         "x": line.t, "y": line.y, "yaxis": "y2",
         "line": {"width": 1.2, "color": LINE_COLOURS[i % len(LINE_COLOURS)]},
         "connectgaps": False, "hovertemplate": "%{y:.4g}"}
        for i, line in enumerate(lines)]
    layout = dict(_LAYOUT)
    layout.update({
        "height": PANEL_HEIGHT_PX,
        # The legend sits above the plot, so that every panel's plot spans
        # the same width and their time axes line up.
        "margin": {"l": 64, "r": 24, "t": 8, "b": 40},
        "xaxis": dict(_AXIS, range=list(span), title={"text": TIME_TITLE, "standoff": 4}),
        "yaxis": {"range": [0, 1], "visible": False, "fixedrange": True},
        "yaxis2": dict(_AXIS, overlaying="y", side="left", tickmode="auto",
                       title={"text": plot_text(panel.unit)}),
        "legend": {"orientation": "h", "x": 0, "xanchor": "left", "y": 1.0,
                   "yanchor": "bottom", "font": {"size": 11}},
        "showlegend": True,
    })
    return {"data": data, "layout": layout}


def track_figure(track: Track, paths: List[ModePath], colours: Dict[str, str]) -> dict:
    """The flight path in metres east and north of its first fix, one line
    per flight mode, at one scale on both axes."""
    data = [{"type": "scatter", "mode": "lines", "name": plot_text(p.mode),
             "x": p.east, "y": p.north, "connectgaps": False,
             "line": {"width": 2, "color": colours.get(p.mode, NO_MODE_COLOUR)},
             "hovertemplate": "%{x:.1f} m E, %{y:.1f} m N"}
            for p in paths]
    data.append({"type": "scatter", "mode": "markers", "name": "first fix",
                 "x": [0.0], "y": [0.0], "marker": {"symbol": "x", "size": 10,
                                                    "color": "black"},
                 "hovertemplate": "first fix"})
    layout = dict(_LAYOUT)
    layout.update({
        "height": TRACK_HEIGHT_PX,
        "hovermode": "closest",
        "margin": {"l": 70, "r": 190, "t": 8, "b": 50},
        "xaxis": dict(_AXIS, title={"text": "east of the first fix (m)"}),
        "yaxis": dict(_AXIS, title={"text": "north of the first fix (m)"},
                      scaleanchor="x", scaleratio=1),
        # Below the mode bar, right of the plot.
        "legend": {"title": {"text": "flight mode"}, "x": 1.02, "xanchor": "left",
                   "y": 0.9, "yanchor": "top"},
    })
    return {"data": data, "layout": layout}


def _typed(value):
    """json's fallback for what it cannot write: numpy arrays as plotly.js's
    typed arrays (the dtype and the bytes in base64), which it reads as they
    are, and numpy numbers as numbers."""
    if isinstance(value, np.ndarray):
        if value.dtype.kind == "f" and value.dtype.itemsize in (4, 8):
            data = np.ascontiguousarray(value, dtype=value.dtype.newbyteorder("<"))
            return {"dtype": f"f{value.dtype.itemsize}",
                    "bdata": base64.b64encode(data.tobytes()).decode("ascii")}
        return value.tolist()
    if isinstance(value, (np.floating, np.integer)):
        return value.item()
    raise TypeError(f"a figure holds {type(value).__name__}, which JSON cannot")


def to_json(figures: Dict[str, dict]) -> str:
    """The figures as one JSON object for a script element, with no '<' left
    to end the element early. A number that is not finite is an error here
    (JSON has none); the lines' gaps are in their typed arrays."""
    text = json.dumps(figures, separators=(",", ":"), allow_nan=False, default=_typed)
    return text.replace("<", "\\u003c").replace(">", "\\u003e")
