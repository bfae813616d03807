"""The report as one HTML page: the header, the flight's timeline, the
findings, the flight path, the time-series panels, the vibration spectrum,
the events and messages
and the parameters (long lists folded behind their filter), with
plotly.js and the page's own script and style inline, so that the file
opens offline.

Everything from the log reaches the page escaped: as HTML text here, as
plotly text in figures.py, and inside the figures' JSON with no '<' left.
"""

from __future__ import annotations

import html
import math
from datetime import datetime
from importlib import resources
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

from quillmere_report.log_text import Event
from quillmere_report.panels import Panel
from quillmere_flight.text import escape

SEVERITY_ORDER = ("fail", "warn", "ok", "not checked")
MAX_EVENTS = 5000
# A list longer than this is folded, its filter above it.
FOLD_ROWS = 40
# Timeline moments told by a failure finding, marked on the page.
ALARMING_KINDS = {"first sign", "failure", "impact", "lost control", "at rest tilted",
                  "falling", "log ends", "failsafe"}

# The panel a finding's evidence is drawn in, by the finding's id (the
# longest matching prefix wins).
FINDING_PANELS = (
    ("vibration.clipping", "panel-clipping"),
    ("vibration", "panel-vibration"),
    ("ekf", "panel-ekf"),
    ("gps", "panel-gps-sats"),
    ("compass", "panel-compass"),
    ("power.board", "panel-board"),
    ("power.battery", "panel-battery-voltage"),
    ("power", "panel-battery-voltage"),
    ("motors", "panel-motors"),
    ("attitude", "panel-attitude"),
    ("events", "events"),
    ("logging", "timeline"),
)


def h(text: object) -> str:
    """Text from a log as HTML text: unprintable characters shown as escapes,
    and nothing a browser would read as markup."""
    return html.escape(escape(str(text)), quote=True)


class PanelOut(NamedTuple):
    """One panel of the page, drawn or not, with the fields looked for."""

    panel: Panel
    drawn: bool            # False: no data for it in this log
    looked_for: List[str]  # TYPE.FIELD sources it draws from


class Page(NamedTuple):
    """Everything the page shows of one log, ready to render."""

    source: str                        # the log's file name
    log_format: str
    check: object                      # Quillmere.FlightCheck
    span: Optional[Tuple[float, float]]
    panels: List[PanelOut]
    has_track: bool
    track_source: Optional[str]
    mode_colours: Dict[str, str]
    modes: Sequence                    # ModeSpan
    events: List[Event]
    parameters: List[Tuple[str, str]]
    figures_json: str
    spectrum: Optional[object] = None  # spectrum_panel.SpectrumOut


def _asset(name: str) -> str:
    return resources.files("quillmere_report").joinpath(name).read_text("utf-8")


def _plotly_js() -> str:
    # plotly.js, installed beside this package's sources (vendored, MIT).
    # Inside a script element, "</script" would end it early.
    return _asset("plotly.min.js").replace("</script", "<\\/script")


def _seconds(value: Optional[float]) -> str:
    if value is None or not math.isfinite(value):
        return "not known"
    whole = int(round(value))
    hours, rest = divmod(whole, 3600)
    minutes, seconds = divmod(rest, 60)
    clock = f"{hours}:{minutes:02d}:{seconds:02d}" if hours else f"{minutes}:{seconds:02d}"
    return f"{clock} ({value:.1f} s)"


def _number(value: Optional[float], unit: str, digits: int = 1) -> str:
    if value is None or not math.isfinite(value):
        return "not known"
    text = f"{value:.{digits}f}"
    if float(text) == 0:
        text = text.lstrip("-")   # no "-0.0"
    return f"{text} {unit}"


def _utc(value: Optional[datetime]) -> str:
    if value is None:
        return "not known"
    return value.strftime("%Y-%m-%d %H:%M:%S UTC")


def _header(page: Page) -> str:
    check = page.check
    s = check.summary
    rows: List[Tuple[str, str]] = [
        ("log", f"{h(page.source)} ({h(page.log_format)})"),
        ("vehicle", h(s.vehicle or "not known")),
        ("firmware", h(s.firmware or "not known")),
        ("board", h(s.board or "not known")),
        ("date (first packet)", h(_utc(s.utc_start))),
        ("log duration", h(_seconds(s.duration_s))),
        ("armed", h(_seconds(s.armed_s))),
        ("flight time" if s.motion == "flying" else "time " + s.motion,
         h(_seconds(s.flight_s))),
        ("distance (GPS, %s)" % s.motion, h(_number(s.distance_m, "m"))),
        ("max altitude above home", h(_number(s.max_alt_m, "m"))),
        ("max ground speed", h(_number(s.max_speed_mps, "m/s"))),
    ]
    if s.boots > 1:
        rows.append(("boots of the vehicle", h(f"{s.boots}; boot {s.boot} judged (counted from 0), "
                                               "its clock throughout")))
    if s.mode_seconds:
        modes = ", ".join(f"{h(name)} {h(_seconds(sec))}"
                          for name, sec in sorted(s.mode_seconds.items(),
                                                  key=lambda kv: -kv[1]))
        rows.append(("time in each mode", modes))
    verdict = f'<span class="sev sev-{_sev_class(check.verdict)}">{h(check.verdict)}</span>'
    cells = "".join(f"<dt>{name}</dt><dd>{value}</dd>" for name, value in rows)
    return (f'<header><h1>Flight report {verdict}</h1>'
            f'<dl class="facts">{cells}</dl></header>')


def _sev_class(severity: str) -> str:
    return severity.replace(" ", "-") if severity in SEVERITY_ORDER else "unknown"


def finding_anchor(finding_id: str) -> str:
    """The anchor of the panel that shows a finding's evidence."""
    for prefix, anchor in FINDING_PANELS:
        if finding_id == prefix or finding_id.startswith(prefix + "."):
            return anchor
    return "timeline"


def _times(times) -> str:
    shown = [f"{a:.1f}–{b:.1f} s" for a, b in times[:3]]
    if len(times) > 3:
        shown.append(f"and {len(times) - 3} more")
    return ", ".join(shown)


def _value(v: object) -> str:
    if v is None:
        return "not set"
    if isinstance(v, float):
        return f"{v:.4g}"
    if isinstance(v, (list, tuple)):
        return ", ".join(_value(x) for x in v) or "none"
    if isinstance(v, dict):
        return ", ".join(f"{k} {_value(x)}" for k, x in v.items()) or "none"
    return str(v)


def _values(values: dict) -> str:
    return "; ".join(f"{h(k)}: {h(_value(v))}" for k, v in values.items())


def _findings(page: Page) -> str:
    rows = []
    for f in page.check.findings:
        anchor = finding_anchor(f.id)
        span = ""
        if f.times:
            t0 = min(a for a, _ in f.times)
            t1 = max(b for _, b in f.times)
            span = f' data-t0="{t0!r}" data-t1="{t1!r}"'
        # A finding's moments are on the timeline already.
        detail = _values({k: v for k, v in f.evidence.items() if k != "events"})
        if f.reason:
            detail = h(f.reason) + (f"; {detail}" if detail else "")
        rows.append(
            f'<tr class="finding sev-row-{_sev_class(f.severity)}">'
            f'<td><span class="sev sev-{_sev_class(f.severity)}">{h(f.severity)}</span></td>'
            f'<td><a class="jump" href="#{anchor}"{span}>{h(f.title)}</a>'
            f'<div class="fid">{h(f.id)}</div></td>'
            f'<td>{h(_times(f.times))}</td><td>{detail}</td>'
            f'<td>{_values(f.threshold)}</td></tr>')
    body = "".join(rows) or '<tr><td colspan="5">no findings</td></tr>'
    return ('<section id="findings"><h2>Findings</h2><table class="findings">'
            '<thead><tr><th>severity</th><th>finding</th><th>when (s since boot)</th>'
            '<th>evidence</th><th>threshold</th></tr></thead>'
            f'<tbody>{body}</tbody></table></section>')


def _timeline(page: Page) -> str:
    moments = list(getattr(page.check, "timeline", []) or [])
    if not moments:
        return ('<section id="story"><h2>Timeline</h2><p class="nodata">no data: no arming, '
                'mode change, error or event in this log</p></section>')
    rows = []
    for e in moments:
        alarm = " alarm" if e.kind in ALARMING_KINDS else ""
        rows.append(
            f'<tr class="moment{alarm}"><td class="num"><a class="when" href="#timeline" '
            f'data-t="{e.time!r}">{e.time:.1f} s</a></td><td>{h(e.kind)}</td>'
            f'<td class="text">{h(e.text)}</td></tr>')
    return ('<section id="story"><h2>Timeline</h2>'
            '<p class="note">The flight in order; a time zooms the panels to it.</p>'
            '<table class="story"><thead><tr><th>s since boot</th><th>what</th>'
            f'<th>detail</th></tr></thead><tbody>{"".join(rows)}</tbody></table></section>')


def _folded(table: str, rows: int, what: str, fold_id: str) -> str:
    """A table, folded behind its summary when it is long."""
    if rows <= FOLD_ROWS:
        return table
    return (f'<details class="fold" id="{fold_id}"><summary>show all {rows} {what} '
            f'(or type in the filter)</summary>{table}</details>')


def _track(page: Page) -> str:
    if not page.has_track:
        return ('<section id="path"><h2>Flight path</h2><p class="nodata">no data: '
                'no GPS position with a 3D fix in this log</p></section>')
    return (f'<section id="path"><h2>Flight path</h2><p class="note">'
            f'{h(page.track_source)}, 3D fixes, projected to metres east and north of '
            f'the first fix; coloured by flight mode.</p>'
            '<div id="plot-track" class="plot"></div></section>')


def _mode_legend(page: Page) -> str:
    if not page.modes:
        return '<p class="note">No flight modes in this log: no bands.</p>'
    seen = []
    for m in page.modes:
        if m.name not in seen:
            seen.append(m.name)
    items = "".join(f'<span class="mode"><i style="background:{page.mode_colours[n]}"></i>'
                    f'{h(n)}</span>' for n in seen)
    return f'<p class="modes">Flight modes (bands behind the lines): {items}</p>'


def _panels(page: Page) -> str:
    parts = ['<section id="timeline"><h2>Time series</h2>'
             '<p class="note">All panels share one time axis: zoom one (drag across it) '
             'and the others follow; double-click to see the whole log again. Each line '
             'keeps the lowest and highest value of each pixel column. '
             '<button type="button" id="reset-zoom">whole log</button></p>',
             _mode_legend(page)]
    for out in page.panels:
        p = out.panel
        title = f"<h3>{h(p.title)} ({h(p.unit)})</h3>"
        if out.drawn:
            parts.append(f'<div class="panel" id="panel-{p.id}">{title}'
                         f'<div id="plot-{p.id}" class="plot time"></div></div>')
        else:
            parts.append(f'<div class="panel empty" id="panel-{p.id}">{title}'
                         f'<p class="nodata">no data: none of {h(", ".join(out.looked_for))} '
                         f'in this log</p></div>')
    parts.append("</section>")
    return "".join(parts)


def _events(page: Page) -> str:
    rows = []
    for m in page.modes:
        rows.append((m.start, "mode", f"{m.name} ({m.number})"))
    rows += [(e.time, e.source, e.text) for e in page.events]
    rows.sort(key=lambda r: (math.isnan(r[0]), r[0] if not math.isnan(r[0]) else 0.0))
    if not rows:
        return ('<section id="events"><h2>Events and messages</h2>'
                '<p class="nodata">no data: no messages, errors, events or mode '
                'changes in this log</p></section>')
    more = ""
    if len(rows) > MAX_EVENTS:
        more = f'<p class="note">The first {MAX_EVENTS} of {len(rows)} are listed.</p>'
        rows = rows[:MAX_EVENTS]
    body = "".join(
        f'<tr><td class="num">{"" if math.isnan(t) else f"{t:.2f}"}</td>'
        f'<td>{h(kind)}</td><td class="text">{h(text)}</td></tr>' for t, kind, text in rows)
    table = ('<table class="events" id="event-table"><thead><tr><th>s since boot</th>'
             f'<th>type</th><th>text</th></tr></thead><tbody>{body}</tbody></table>')
    return ('<section id="events"><h2>Events and messages</h2>'
            '<p><label>filter <input type="search" id="event-filter" '
            'placeholder="text, e.g. PreArm"></label> '
            f'<span id="event-count">{len(rows)}</span> of {len(rows)}</p>'
            f'{_folded(table, len(rows), "events and messages", "event-fold")}{more}</section>')


def _parameters(page: Page) -> str:
    if not page.parameters:
        return ('<section id="parameters"><h2>Parameters</h2>'
                '<p class="nodata">no data: no parameters in this log</p></section>')
    body = "".join(f'<tr><td>{h(n)}</td><td class="num">{h(v)}</td></tr>'
                   for n, v in page.parameters)
    return ('<section id="parameters"><h2>Parameters</h2>'
            '<p><label>filter <input type="search" id="param-filter" '
            'placeholder="name, e.g. BATT_"></label> '
            f'<span id="param-count">{len(page.parameters)}</span> of '
            f'{len(page.parameters)} (last value of each)</p>'
            + _folded('<table class="params" id="param-table"><thead><tr><th>name</th>'
                      f'<th>value</th></tr></thead><tbody>{body}</tbody></table>',
                      len(page.parameters), "parameters", "param-fold")
            + '</section>')


def _spectrum(page: Page) -> str:
    out = page.spectrum
    if out is None:
        return ""
    if out.figure is None:
        return ('<section id="spectrum"><h2>Vibration spectrum</h2>'
                f'<p class="nodata">{h(out.note)}</p></section>')
    filters = "".join(f"<li>{h(f)}</li>" for f in out.filters)
    legend = (" Solid: as logged; dashed: estimated after the filters the log's parameters set."
              if out.estimated else "")
    return ('<section id="spectrum"><h2>Vibration spectrum</h2>'
            f'<p class="note">{h(out.note + legend)}</p>'
            + (f'<ul class="filters">{filters}</ul>' if filters else "")
            + '<div id="plot-spectrum" class="plot"></div></section>')


def render(page: Page) -> str:
    """The whole page as text."""
    span = "null" if page.span is None else f"[{page.span[0]!r}, {page.span[1]!r}]"
    return "".join((
        '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">',
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        f"<title>Flight report: {h(page.source)}</title>",
        f"<style>{_asset('page.css')}</style>",
        f"<script>{_plotly_js()}</script></head><body>",
        _header(page),
        '<nav><a href="#story">timeline</a> <a href="#findings">findings</a> '
        '<a href="#path">flight path</a> '
        '<a href="#timeline">time series</a> <a href="#spectrum">vibration spectrum</a> '
        '<a href="#events">events and messages</a> '
        '<a href="#parameters">parameters</a></nav>',
        _timeline(page), _findings(page), _track(page), _panels(page), _spectrum(page),
        _events(page), _parameters(page),
        f'<script type="application/json" id="figures">{page.figures_json}</script>',
        f'<script>const LOG_SPAN = {span};\n{_asset("page.js")}</script>',
        "</body></html>\n",
    ))
