"""quillmere report: the page of one flight, checked as written and in a real browser.

The browser tests drive Debian's chromium headless through chromedriver
(selenium), with every network name unresolvable, so that a page needing
anything from outside fails. They are skipped, saying why, where chromium,
chromedriver or selenium are missing. Screenshots of each page are left in
tests/python/artifacts/ (git-ignored).
"""
import base64
import html.parser
import json
import math
import os
import re
import struct
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import Quillmere
from clihelpers import headless_browser, quillmere
from conftest import SHIPPED_DATA_DIR
from logwriters import DataFlashWriter, mavlink_message
import flightlog

from quillmere_report.reduce import min_max  # noqa: E402
from quillmere_report.track import read_track  # noqa: E402

ARTIFACTS = Path(__file__).resolve().parents[1] / "artifacts"

HOSTILE = "<script>window.__pwned=1</script><img src=x onerror=__pwned=2>"
HOME = (47.3977, 8.5456)          # degrees
EARTH_RADIUS_M = 6371008.8


# ---------------------------------------------------------------- the synthetic flight

def flight_log(seconds=120, vibe=True, hostile=True, att_hz=50):
    """A copter flight: STABILIZE, LOITER, RTL; a square flown by GPS, of
    40 m the first 40 s, 10 m larger every 40 s after; attitude, vibration, battery, motors, compass, messages and
    parameters. Each packet type is one the report draws or lists."""
    w = DataFlashWriter()
    w.fmt(0x81, "MSG", "QZ", "TimeUS,Message")
    w.fmt(0x82, "MODE", "QMBB", "TimeUS,Mode,ModeNum,Rsn")
    w.fmt(0x83, "ATT", "Qffffff", "TimeUS,DesRoll,Roll,DesPitch,Pitch,DesYaw,Yaw")
    w.fmt(0x84, "GPS", "QBBfLLff", "TimeUS,Status,NSats,HDop,Lat,Lng,Alt,Spd")
    w.fmt(0x85, "VIBE", "QfffIII", "TimeUS,VibeX,VibeY,VibeZ,Clip0,Clip1,Clip2")
    w.fmt(0x86, "BAT", "QBff", "TimeUS,Instance,Volt,Curr")
    w.fmt(0x87, "RCOU", "QHHHHH", "TimeUS,C1,C2,C3,C4,C5")
    w.fmt(0x88, "MAG", "Qhhh", "TimeUS,MagX,MagY,MagZ")
    w.fmt(0x89, "PARM", "QNf", "TimeUS,Name,Value")
    w.fmt(0x8A, "EV", "QB", "TimeUS,Id")
    us = 1_000_000
    w.packet(0x81, us // 10, "ArduCopter V4.3.6 (0123abcd)")
    for i, (name, value) in enumerate((("BATT_LOW_VOLT", 10.5), ("MOT_PWM_MAX", 2000.0),
                                       ("SYSID_THISMAV", 1.0))):
        w.packet(0x89, us // 5 + i, name, value)
    w.packet(0x82, 1 * us, 0, 0, 1)
    w.packet(0x8A, 2 * us, 10)
    w.packet(0x82, 40 * us, 5, 5, 1)
    w.packet(0x82, 80 * us, 6, 6, 1)
    if hostile:
        w.packet(0x81, 60 * us, HOSTILE)
    for k in range(seconds * att_hz):
        t = k / att_hz
        roll = 5 * math.sin(t)
        w.packet(0x83, int(t * us) + 7, roll + 0.5, roll, 0.0, 0.3, 90.0, 90.5)
        if k % (att_hz // 10):
            continue
        # 10 Hz
        side, along = divmod((t % 40) / 10, 1)
        east, north = [(along, 0), (1, along), (1 - along, 1), (0, 1 - along)][int(side)]
        size = 40 + 10 * (t // 40)
        lat = HOME[0] + math.degrees(size * north / EARTH_RADIUS_M)
        lon = HOME[1] + math.degrees(size * east / EARTH_RADIUS_M
                                     / math.cos(math.radians(HOME[0])))
        tu = int(t * us)
        w.packet(0x84, tu + 11, 3, 12, 0.8, round(lat * 1e7), round(lon * 1e7), 500.0, 4.0)
        if vibe:
            w.packet(0x85, tu + 13, 3.0, 4.0, 12.0 + math.sin(t), 0, 0, 0)
        w.packet(0x86, tu + 17, 0, 12.4 - t / 600, 15.0)
        w.packet(0x87, tu + 19, 1500, 1510, 1490, 1505, 0)
        w.packet(0x88, tu + 23, 200, 100, 400)
    w.packet(0x8A, (seconds - 1) * us, 11)
    return w.data()


def write(tmp_path, name, data):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def test_a_page_is_written_without_any_plotting_package(tmp_path):
    """plotly.js ships inside the package: with the plotly package made
    unimportable, the page still holds the whole script, inline."""
    log = write(tmp_path, "flight.bin", flightlog.flight_log())
    out = tmp_path / "flight.html"
    child = ("import sys; sys.modules['plotly'] = None\n"
             "from quillmere_cli.cli import main\n"
             "sys.exit(main(sys.argv[1:]))")
    r = subprocess.run([sys.executable, "-c", child, "report", str(log), "-o", str(out)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    page = out.read_text("utf-8")
    scripts = re.findall(r"<script>(.*?)</script>", page, flags=re.S)
    assert any(s.lstrip().startswith("/**\n* plotly.js v")
               and len(s) > 1_000_000 for s in scripts)


def report(log, out):
    r = quillmere("report", log, "-o", out)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str(out)
    return out.read_text("utf-8")


def figures_of(page):
    """The figures a page draws, as its own JSON gives them to plotly.js."""
    m = re.search(r'<script type="application/json" id="figures">(.*?)</script>', page, re.S)
    assert m, "no figures in the page"
    return json.loads(m.group(1))


def numbers(value):
    """A figure's x or y: a list, or plotly's typed array (dtype, base64 bdata)."""
    if isinstance(value, dict):
        return np.frombuffer(base64.b64decode(value["bdata"]), dtype=np.dtype(value["dtype"]))
    return np.asarray(value, dtype=float)


def bands_of(figure):
    """(start, end, mode) of the flight-mode bands behind a time panel: the
    rectangles of its filled traces named "mode NAME"."""
    out = []
    for trace in figure["data"]:
        if trace.get("fill") == "toself" and trace["name"].startswith("mode "):
            x = numbers(trace["x"])
            for rect in np.split(x, np.flatnonzero(np.isnan(x))):
                rect = rect[~np.isnan(rect)]
                out.append((float(rect[0]), float(rect[2]), trace["name"][5:]))
    return sorted(out)


class _Tags(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.tags = []

    def handle_starttag(self, tag, attrs):
        self.tags.append((tag, dict(attrs)))


def tags_of(page):
    parser = _Tags()
    parser.feed(page)
    return parser.tags


@pytest.fixture(scope="module")
def flight(tmp_path_factory):
    folder = tmp_path_factory.mktemp("report")
    log = write(folder, "flight.bin", flight_log())
    return log, report(log, folder / "flight.html")


# ---------------------------------------------------------------- the page as written

def test_page_is_self_contained(flight):
    _, page = flight
    tags = tags_of(page)
    scripts = [a for t, a in tags if t == "script"]
    assert scripts and all("src" not in a for a in scripts)
    for tag, attrs in tags:
        for key in ("src", "href"):
            value = attrs.get(key) or ""
            assert not re.match(r"\s*(https?:)?//", value, re.I), (tag, attrs)
    assert not [t for t, _ in tags if t in ("link", "iframe", "object", "embed")]
    # plotly.js itself is in the page.
    assert max(len(s) for s in re.findall(r"<script>(.*?)</script>", page, re.S)) > 1_000_000


def test_hostile_log_text_is_escaped(flight):
    _, page = flight
    assert HOSTILE not in page
    assert html_escape_of(HOSTILE) in page
    # Nowhere but in plotly.js and the page's own script does a script begin.
    assert page.count("<script") == 3


def html_escape_of(text):
    import html
    return html.escape(text, quote=True)


def test_header_and_findings_are_the_checks(flight):
    log, page = flight
    check = Quillmere.check(str(log))
    assert check.summary.firmware and html_escape_of(check.summary.firmware) in page
    rows = re.findall(r'<tr class="finding sev-row-([a-z-]+)">', page)
    assert rows == [f.severity.replace(" ", "-") for f in check.findings]
    # Each finding links to something on the page.
    ids = {a["id"] for _, a in tags_of(page) if "id" in a}
    links = [a["href"][1:] for t, a in tags_of(page) if t == "a" and "jump" in a.get("class", "")]
    assert len(links) == len(check.findings)
    assert set(links) <= ids


def test_mode_bands_are_the_flight_modes(flight):
    log, page = flight
    modes = Quillmere.check(str(log)).summary.modes
    assert [m.name for m in modes] == ["STABILIZE", "LOITER", "RTL"]
    assert [(m.start, m.name) for m in modes] == [
        (m.start, m.name) for m in Quillmere.flight_modes(str(log))]
    figures = figures_of(page)
    time_figures = [f for k, f in figures.items() if k != "plot-track"]
    assert time_figures
    for figure in time_figures:
        assert bands_of(figure) == sorted((m.start, m.end, m.name) for m in modes)
    track_names = [d["name"] for d in figures["plot-track"]["data"]]
    # The fixes of the first second come before any mode.
    assert track_names == ["mode not known", "STABILIZE", "LOITER", "RTL", "first fix"]


def test_panels_without_data_say_so(tmp_path):
    log = write(tmp_path, "novibe.bin", flight_log(seconds=20, vibe=False))
    page = report(log, tmp_path / "novibe.html")
    figures = figures_of(page)
    assert "plot-vibration" not in figures and "plot-attitude" in figures
    m = re.search(r'<div class="panel empty" id="panel-vibration">.*?</div>', page, re.S)
    assert m and "no data: none of VIBE.VibeX" in m.group(0)


def test_attitude_lines_are_the_logged_values(flight):
    log, page = flight
    att = Quillmere.read_tables(str(log), types=["ATT"])["ATT"]
    t = np.asarray(att.times())
    roll = att.column_numpy("Roll")
    line = next(d for d in figures_of(page)["plot-attitude"]["data"] if d["name"] == "ATT.Roll")
    x, y = numbers(line["x"]), numbers(line["y"])
    known = ~np.isnan(x)
    assert known.sum() <= 2 * 2000
    # Each point drawn is a logged row, at its own time.
    rows = np.searchsorted(t, x[known])
    assert np.allclose(t[rows], x[known]) and np.allclose(roll[rows], y[known], atol=1e-5)
    # The extremes of the flight are kept.
    assert y[known].max() == pytest.approx(roll.max(), abs=1e-5)
    assert y[known].min() == pytest.approx(roll.min(), abs=1e-5)


def test_page_stays_small_for_a_long_log(tmp_path):
    long_log = write(tmp_path, "long.bin", flight_log(seconds=600, att_hz=200, hostile=False))
    short_log = write(tmp_path, "short.bin", flight_log(seconds=60, att_hz=200, hostile=False))
    long_page = report(long_log, tmp_path / "long.html")
    short_page = report(short_log, tmp_path / "short.html")
    for key, figure in figures_of(long_page).items():
        limit = 5000 + 10 if key == "plot-track" else 3 * 2000
        for trace in figure["data"]:
            assert len(numbers(trace["x"])) <= limit, key
    # Ten times the log, not ten times the page.
    assert len(long_page) < 1.3 * len(short_page)


# ---------------------------------------------------------------- its parts

@pytest.mark.parametrize("n, columns, cuts", [
    (100_000, 2000, []),
    (100_000, 500, [30_000, 60_000]),
    (3_000, 2000, [1000]),        # short enough to keep whole
    (50_000, 100, [1, 49_999]),
])
def test_min_max_keeps_each_columns_extremes(n, columns, cuts, rng):
    t = np.cumsum([rng.uniform(0.001, 0.02) for _ in range(n)])
    y = np.array([rng.gauss(0, 1) for _ in range(n)])
    y[n // 3] = 40.0
    span = (float(t[0]), float(t[-1]))
    rt, ry = min_max(t, y, span, cuts, columns)
    gaps = np.isnan(rt)
    assert gaps.sum() == len(cuts)
    assert len(rt) - len(cuts) <= max(2 * columns * (len(cuts) + 1), n)
    # The oracle: every pixel column of every stretch, by a plain loop.
    bounds = [0, *cuts, n]
    width = (span[1] - span[0]) / columns
    kept = set(zip(rt[~gaps].tolist(), ry[~gaps].tolist()))
    for a, b in zip(bounds[:-1], bounds[1:]):
        col = np.minimum(((t[a:b] - span[0]) / width).astype(int), columns - 1)
        for c in np.unique(col):
            ys, ts = y[a:b][col == c], t[a:b][col == c]
            for pick in (ys.argmin(), ys.argmax()):
                assert (ts[pick], float(np.float32(ys[pick]))) in kept
    # Stretches stay apart, in order.
    pieces = np.split(rt, np.flatnonzero(gaps))
    assert len(pieces) == len(cuts) + 1
    for piece in pieces:
        piece = piece[~np.isnan(piece)]
        assert np.all(np.diff(piece) > 0)


def test_min_max_of_many_boots_is_their_envelope(rng):
    # Six boots over the same 100 s, then one from 150 s to 200 s.
    parts = [np.linspace(0, 100, 3000) for _ in range(6)] + [np.linspace(150, 200, 3000)]
    t = np.concatenate(parts)
    y = np.array([rng.gauss(0, 1) for _ in range(len(t))])
    cuts = np.cumsum([len(p) for p in parts])[:-1]
    columns = 400
    rt, ry = min_max(t, y, (0.0, 200.0), cuts, columns)
    gaps = np.flatnonzero(np.isnan(rt))
    # One gap, where no boot runs: between 100 s and 150 s.
    assert len(gaps) == 1 and rt[gaps[0] - 1] <= 100 and rt[gaps[0] + 1] >= 150
    assert len(rt) <= 2 * columns + 1
    col = np.minimum((t / 200.0 * columns).astype(int), columns - 1)
    kept = set(zip(rt[~np.isnan(rt)].tolist(), ry[~np.isnan(rt)].tolist()))
    for c in np.unique(col):
        ys, ts = y[col == c], t[col == c]
        for pick in (ys.argmin(), ys.argmax()):
            assert (ts[pick], float(np.float32(ys[pick]))) in kept


def test_track_is_metres_from_the_first_fix(tmp_path):
    log = write(tmp_path, "square.bin", flight_log(seconds=40))
    tables = Quillmere.read_tables(str(log), types=["GPS"], scaled=True)
    track = read_track(tables, "dataflash")
    gps = tables["GPS"]
    lat, lon = gps.column_numpy("Lat"), gps.column_numpy("Lng")
    # Oracle: the great-circle distance from the first fix (haversine).
    p0, l0 = np.radians(lat[0]), np.radians(lon[0])
    p, lam = np.radians(lat), np.radians(lon)
    a = np.sin((p - p0) / 2) ** 2 + np.cos(p0) * np.cos(p) * np.sin((lam - l0) / 2) ** 2
    distance = 2 * EARTH_RADIUS_M * np.arcsin(np.sqrt(a))
    assert np.allclose(np.hypot(track.east, track.north), distance, rtol=1e-4, atol=0.02)
    assert track.east.max() == pytest.approx(40, abs=0.5)
    assert track.north.max() == pytest.approx(40, abs=0.5)


def test_mavlink_lines_are_the_autopilots_own(tmp_path):
    # A companion computer (system 2) sends vibration and positions of its own.
    other = []
    for k in range(20):
        t = 30 + k
        other.append(struct.pack(">Q", int(1_600_000_000e6 + t * 1e6)))
        other.append(mavlink_message("VIBRATION", sysid=2, compid=1, time_usec=t * 10**6,
                                     vibration_x=500.0, vibration_y=500.0,
                                     vibration_z=500.0))
        other.append(struct.pack(">Q", int(1_600_000_000e6 + t * 1e6 + 1)))
        other.append(mavlink_message("GPS_RAW_INT", sysid=2, compid=1, time_usec=t * 10**6,
                                     fix_type=3, lat=int(1e7), lon=int(1e7),
                                     satellites_visible=10))
    log = write(tmp_path, "two.tlog", flightlog.flight_tlog() + b"".join(other))
    figures = figures_of(report(log, tmp_path / "two.html"))
    vibration = [numbers(d["y"]) for d in figures["plot-vibration"]["data"]
                 if d.get("yaxis") == "y2"]
    assert len(vibration) == 3
    assert max(np.nanmax(y) for y in vibration) == pytest.approx(11.0)
    north = np.concatenate([numbers(d["y"]) for d in figures["plot-track"]["data"]])
    east = np.concatenate([numbers(d["x"]) for d in figures["plot-track"]["data"]])
    assert np.nanmax(north) == pytest.approx(flightlog.expected_distance(), rel=0.01)
    assert np.nanmax(np.abs(east)) < 1


def test_report_refuses_other_file_names(tmp_path):
    log = write(tmp_path, "f.bin", flight_log(seconds=5))
    r = quillmere("report", log, "-o", tmp_path / "f.png")
    assert r.returncode == 2 and ".html" in r.stderr


# ---------------------------------------------------------------- in the browser

@pytest.fixture(scope="module")
def browser():
    driver = headless_browser()
    yield driver
    driver.quit()


def shipped_cases():
    return [pytest.param(SHIPPED_DATA_DIR / "ardusub_small.BIN", id="ardusub_small.BIN"),
            pytest.param(SHIPPED_DATA_DIR / "ardusub_small_256k.tlog", id="ardusub_small.tlog")]


def open_page(browser, page_path):
    browser.get(page_path.resolve().as_uri())
    browser.execute_async_script("""
        const done = arguments[0];
        const wait = () => document.body.dataset.plotsReady ? done() : setTimeout(wait, 50);
        wait();""")
    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert not errors, errors


def screenshot(browser, name):
    ARTIFACTS.mkdir(exist_ok=True)
    height = browser.execute_script("return document.body.scrollHeight")
    browser.set_window_size(1400, min(height, 16000))
    path = ARTIFACTS / f"report_{name}.png"
    browser.save_screenshot(str(path))
    browser.set_window_size(1400, 1000)
    print(f"screenshot: {path}")
    return path


@pytest.mark.parametrize("log", [pytest.param(None, id="synthetic"),
                                 pytest.param("tlog", id="synthetic.tlog"), *shipped_cases()])
def test_page_draws_in_the_browser(browser, log, flight, tmp_path):
    if log is None:
        log, _ = flight
    elif log == "tlog":
        log = write(tmp_path, "flight.tlog", flightlog.flight_tlog("vibration"))
    out = tmp_path / (log.name + ".html")
    page = report(log, out)
    figures = figures_of(page)
    open_page(browser, out)
    assert browser.execute_script("return typeof Plotly") == "object"
    # Every figure is drawn, with every one of its lines, where the page puts it.
    drawn = browser.execute_script("""
        const out = {};
        for (const div of document.querySelectorAll('.js-plotly-plot'))
            out[div.id] = [div.querySelectorAll('.scatterlayer .trace').length,
                           div.querySelectorAll('.scatterlayer .trace path.js-line').length,
                           div.getBoundingClientRect().height];
        return out;""")
    assert set(drawn) == set(figures)
    for key, figure in figures.items():
        traces, lines, height = drawn[key]
        assert traces == len(figure["data"]), key
        assert lines >= 1 and height > 100, key
    # Every panel either draws or says it has no data.
    panels = browser.execute_script("""
        return Array.from(document.querySelectorAll('#timeline .panel')).map(p =>
            [p.id, !!p.querySelector('.js-plotly-plot'), p.textContent.includes('no data')]);""")
    assert len(panels) == 14
    assert all(plotted != empty for _, plotted, empty in panels), panels
    screenshot(browser, log.name)


def test_zooming_one_panel_zooms_them_all(browser, flight, tmp_path):
    _, page = flight
    out = tmp_path / "zoom.html"
    out.write_text(page, "utf-8")
    open_page(browser, out)
    ranges = browser.execute_async_script("""
        const done = arguments[0];
        const plots = Array.from(document.querySelectorAll('.js-plotly-plot.time'));
        Plotly.relayout(plots[2], {'xaxis.range': [30, 50]}).then(() =>
            setTimeout(() => done(plots.map(p => [p.id, p._fullLayout.xaxis.range])), 300));""")
    assert len(ranges) >= 8
    for key, (lo, hi) in ranges:
        assert (lo, hi) == pytest.approx((30, 50)), key
    screenshot(browser, "zoomed")
    # "whole log" shows the whole log again on every panel.
    browser.execute_script("document.getElementById('reset-zoom').click()")
    whole = browser.execute_async_script("""
        const done = arguments[0];
        setTimeout(() => done(Array.from(document.querySelectorAll('.js-plotly-plot.time'))
            .map(p => p._fullLayout.xaxis.range)), 300);""")
    assert all(r[0] < 2 and r[1] > 110 for r in whole), whole


def test_a_finding_links_to_its_panel_and_times(browser, tmp_path):
    log = write(tmp_path, "vibration.bin", flightlog.flight_log("vibration"))
    out = tmp_path / "vibration.html"
    report(log, out)
    open_page(browser, out)
    state = browser.execute_async_script("""
        const done = arguments[0];
        const link = Array.from(document.querySelectorAll('a.jump'))
            .find(a => a.closest('tr').querySelector('.fid').textContent === 'vibration');
        link.click();
        setTimeout(() => done([location.hash, link.closest('tr').className,
            Array.from(document.querySelectorAll('.js-plotly-plot.time'))
                .map(p => p._fullLayout.xaxis.range)]), 300);""")
    where, row, ranges = state
    assert where == "#panel-vibration" and "sev-row-fail" in row
    # The fault lasts from 40 s to 50 s; the panels show it with a margin.
    assert ranges and all(36 < lo < 40 and 50 < hi < 54 for lo, hi in ranges), ranges
    screenshot(browser, "vibration_finding")


def test_hostile_text_stays_text_in_the_browser(browser, flight, tmp_path):
    _, page = flight
    out = tmp_path / "hostile.html"
    out.write_text(page, "utf-8")
    open_page(browser, out)
    assert browser.execute_script("return window.__pwned === undefined")
    texts = browser.execute_script(
        "return Array.from(document.querySelectorAll('#events td.text')).map(c => c.textContent)")
    assert HOSTILE in texts


def test_parameter_filter(browser, flight, tmp_path):
    _, page = flight
    out = tmp_path / "params.html"
    out.write_text(page, "utf-8")
    open_page(browser, out)
    shown = browser.execute_script("""
        const box = document.getElementById('param-filter');
        box.value = 'batt_';
        box.dispatchEvent(new Event('input'));
        return [Array.from(document.querySelectorAll('#param-table tbody tr'))
                    .filter(r => !r.hidden).map(r => r.cells[0].textContent),
                document.getElementById('param-count').textContent];""")
    assert shown == [["BATT_LOW_VOLT"], "1"]


def test_the_timeline_comes_first_and_each_moment_zooms_to_its_time(browser, tmp_path):
    log = write(tmp_path, "pinned.bin", flightlog.failure_log("motor_pinned"))
    out = tmp_path / "pinned.html"
    page = report(log, out)
    check = Quillmere.check(str(log))
    open_page(browser, out)
    state = browser.execute_script("""
        const story = document.getElementById('story');
        const top = s => document.getElementById(s).getBoundingClientRect().top;
        return [top('story') < top('findings'), top('story') < 600,
                Array.from(story.querySelectorAll('tbody tr')).map(r =>
                    [Number(r.querySelector('a.when').dataset.t), r.cells[1].textContent,
                     r.cells[2].textContent])];""")
    first, on_screen, rows = state
    assert first and on_screen
    assert rows == [[e.time, e.kind, e.text] for e in check.timeline]
    assert any(kind == "failure" and text.startswith("Motor 1 (channel 1, front-right)")
               for _, kind, text in rows)
    screenshot(browser, "timeline")
    ranges = browser.execute_async_script("""
        const done = arguments[0];
        const link = Array.from(document.querySelectorAll('#story a.when'))
            .find(a => a.closest('tr').cells[1].textContent === 'impact');
        link.click();
        setTimeout(() => done(Array.from(document.querySelectorAll('.js-plotly-plot.time'))
            .map(p => p._fullLayout.xaxis.range)), 300);""")
    assert ranges and all(lo == pytest.approx(38.55) and hi == pytest.approx(48.55)
                          for lo, hi in ranges), ranges
    assert page.count("<script") == 3


def test_long_lists_fold_behind_their_filter(browser, tmp_path):
    w = DataFlashWriter()
    w.fmt(0x81, "MSG", "QZ", "TimeUS,Message")
    w.fmt(0x89, "PARM", "QNf", "TimeUS,Name,Value")
    w.fmt(0x83, "ATT", "Qffffff", "TimeUS,DesRoll,Roll,DesPitch,Pitch,DesYaw,Yaw")
    for i in range(600):
        w.packet(0x89, 1000 + i, f"P{i:03d}_X", float(i))
    for i in range(2000):
        w.packet(0x81, 100_000 + i * 10_000, f"message {i}" + (" PreArm: odd" if i == 1234 else ""))
        w.packet(0x83, 100_001 + i * 10_000, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0)
    log = write(tmp_path, "chatty.bin", w.data())
    out = tmp_path / "chatty.html"
    report(log, out)
    open_page(browser, out)
    folded = browser.execute_script("""
        const h = id => document.getElementById(id).getBoundingClientRect().height;
        return [document.getElementById('event-fold').open,
                document.getElementById('param-fold').open, h('events'), h('parameters'),
                document.body.scrollHeight];""")
    assert folded[:2] == [False, False]
    assert folded[2] < 300 and folded[3] < 300, folded
    screenshot(browser, "folded")
    shown = browser.execute_script("""
        const box = document.getElementById('event-filter');
        box.value = 'prearm';
        box.dispatchEvent(new Event('input'));
        return [document.getElementById('event-fold').open,
                Array.from(document.querySelectorAll('#event-table tbody tr'))
                    .filter(r => !r.hidden).map(r => r.cells[2].textContent),
                document.getElementById('event-count').textContent];""")
    assert shown == [True, ["message 1234 PreArm: odd"], "1"]


def test_an_old_log_s_untimed_modes_reach_the_page(tmp_path):
    """A 2014 log's MODE packets carry no time: the page, like flight_modes,
    places them by the packets before them and shows the time in each."""
    from conftest import SHARED_DATA_DIR

    log = SHARED_DATA_DIR / "joey_2014-10-18_21-12-23.bin"
    if not log.is_file():
        pytest.skip(f"{log.name} is in the shared data only, absent here")
    spans = Quillmere.flight_modes(str(log))
    assert {m.name for m in spans} >= {"STABILIZE", "LOITER"}
    page = report(log, tmp_path / "joey.html")
    row = re.search(r"time in each mode</dt><dd>(.*?)</dd>", page, flags=re.S)
    assert row is not None
    shown = re.findall(r"([A-Z_]+) \d+:\d\d", html.unescape(row.group(1)))
    assert shown and set(shown) == {m.name for m in spans}


def test_header_names_the_span_and_the_boot_judged(tmp_path):
    from flightlog import rebooted_tlog, sub_log
    sub = report(write(tmp_path, "sub.bin", sub_log()), tmp_path / "sub.html")
    assert "<dt>time underway</dt>" in sub and "<dt>flight time</dt>" not in sub
    assert "<dt>distance (GPS, underway)</dt>" in sub
    two = report(write(tmp_path, "two.tlog", rebooted_tlog()), tmp_path / "two.html")
    assert "<dt>flight time</dt>" in two
    assert "<dt>boots of the vehicle</dt><dd>2; boot 1 judged (counted from 0)" in two
    one = report(write(tmp_path, "one.tlog", flightlog.flight_tlog()), tmp_path / "one.html")
    assert "boots of the vehicle" not in one
