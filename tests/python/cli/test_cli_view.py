"""quillmere view: the server's refusals, its series against numpy over the
same rows, the command's URL, and the page in a real browser.

Every server here is started by the test on 127.0.0.1 with port 0 and shut
down by its fixture; the command's own server runs as a child process that
the test ends. The browser tests drive Debian's chromium headless, every host
name but 127.0.0.1 unresolvable, map tiles set to none.
"""
import http.client
import json
import os
import subprocess
import sys
import threading
from urllib.parse import quote

import numpy as np
import pytest

import Quillmere
from clihelpers import headless_browser
from viewhelpers import click_field, console_errors, get, open_viewer, settle, shot
from flightlog import flight_log
from logwriters import DataFlashWriter

from quillmere_report.log_view import MAX_POINTS, LogView
from quillmere_cli.viewer.server import Viewer, make_server

HOSTILE = "<script>window.pwned = 1</script><img src=x onerror=window.pwned=2>"


def noisy_log():
    """A log of one type with 20,000 noisy rows, an instance column and a
    hostile message."""
    rng = np.random.default_rng(7)
    w = DataFlashWriter()
    w.fmt(0x81, "NOIS", "QBf", "TimeUS,I,Val")
    w.fmt(0x82, "MSG", "QZ", "TimeUS,Message")
    w.packet(0x82, 1000, HOSTILE)
    values = rng.standard_normal(20000).astype(np.float32)
    for i, v in enumerate(values):
        w.packet(0x81, 1000 * i, i % 2, float(v))
    return w.data()


@pytest.fixture(scope="module")
def logs(tmp_path_factory):
    d = tmp_path_factory.mktemp("view")
    flight, noisy = d / "flight.bin", d / "noisy.bin"
    flight.write_bytes(flight_log())
    noisy.write_bytes(noisy_log())
    return flight, noisy


@pytest.fixture(scope="module")
def served(logs):
    flight, noisy = logs
    viewer = Viewer([LogView(str(flight), "dataflash"), LogView(str(noisy), "dataflash")], tiles=None)
    server = make_server(viewer)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
    thread.start()
    yield viewer, server
    server.shutdown()
    server.server_close()


def api(served, path, **params):
    viewer, server = served
    query = "&".join(f"{k}={quote(str(v), safe='')}" for k, v in params.items())
    status, headers, body = get(server, f"/api/{path}?token={viewer.token}&{query}")
    return status, headers, body


def test_the_server_listens_on_loopback_only(served):
    assert served[1].server_address[0] == "127.0.0.1"


@pytest.mark.parametrize("target, status, text", [
    ("/", 403, "no token"),
    ("/api/types", 403, "no token"),
    ("/api/types?token=", 403, "no token"),
    ("/api/types?token=wrong", 403, "needs the token"),
    ("/static/viewer.js?token=wrong", 403, "needs the token"),
])
def test_a_request_without_the_token_is_refused(served, target, status, text):
    code, headers, body = get(served[1], target)
    assert code == status and text in body.decode()
    assert headers["Referrer-Policy"] == "no-referrer"
    assert b"NOIS" not in body and b"<html" not in body


@pytest.mark.parametrize("path, status", [
    ("/../server.py", 400), ("/static/../server.py", 400), ("/static/..%2fserver.py", 400),
    ("/static/%2e%2e/cli.py", 400), ("/static/server.py", 404), ("/etc/passwd", 404),
    ("/static/viewer.js/..", 400),
])
def test_a_path_outside_the_page_is_refused(served, path, status):
    viewer, server = served
    code, _, body = get(server, f"{path}?token={viewer.token}")
    assert code == status, body
    assert b"import" not in body and b"root:" not in body


def test_the_page_and_its_scripts_are_served_with_the_token(served):
    viewer, server = served
    code, headers, body = get(server, f"/?token={viewer.token}")
    assert code == 200 and b"data-pending" in body
    assert headers["Referrer-Policy"] == "no-referrer"
    assert "script-src 'self'" in headers["Content-Security-Policy"]
    for name in ("viewer.js", "plotly.js", "leaflet.js", "leaflet.css"):
        code, headers, body = get(server, f"/static/{name}?token={viewer.token}")
        assert code == 200 and len(body) > 1000, name


@pytest.mark.parametrize("points", [0, -1, MAX_POINTS + 1, 10**12, "1e9", "lots"])
def test_a_bad_points_is_refused(served, points):
    code, _, body = api(served, "series", log=1, type="NOIS", field="Val", points=points)
    assert code in (400, 422) and b"points" in body


@pytest.mark.parametrize("expr, text", [
    ("Val.__class__", "may not start with _"),
    ("().__class__.__bases__[0]", "may not start with _"),
    ("__import__('os').system('touch /tmp/quillmere-pwned')", "may not start with _"),
    ("NOIS.Val.real", "only TYPE.FIELD"),
    ("abs(Val).conjugate()", "only these functions"),
    ("open('/etc/passwd')", "only these functions"),
    ("exp(Val)", "only these functions"),
    ("abs(Val, key=1)", "keyword"),
    ("[Val for Val in Val]", "not allowed"),
    ("lambda: 1", "not allowed"),
    ("Val if Val else 1", "not allowed"),
    ("'text'", "not allowed"),
    ("NOIS.Nope", "no field NOIS.Nope"),
    ("Val +", "not an expression"),
    ("Val" + "+Val" * 200, "at most"),
])
def test_an_expression_outside_the_whitelist_is_refused(served, expr, text):
    code, _, body = api(served, "series", log=1, type="NOIS", expr=expr, points=100)
    assert code == 422, body
    assert text in body.decode()
    assert not os.path.exists("/tmp/quillmere-pwned")


def rows(path, instance=None):
    t = Quillmere.read_tables(str(path), scaled=True)["NOIS"]
    times, values = np.asarray(t.times()), np.asarray(t.column_numpy("Val"), dtype=float)
    if instance is not None:
        keep = np.asarray(t.column_numpy("I")) == instance
        times, values = times[keep], values[keep]
    return times, values


@pytest.mark.parametrize("start, end, points, select, instance", [
    (None, None, 100, "", None),
    (2.5, 7.25, 37, "", None),
    (0.0, 19.999, 2000, "I=1", 1),
    (5.0, 5.004, 100, "", None),  # fewer rows than points: every sample
])
def test_series_buckets_hold_the_windows_exact_extremes(served, logs, start, end, points,
                                                        select, instance):
    params = dict(log=1, type="NOIS", field="Val", points=points, select=select)
    if start is not None:
        params.update(start=start, end=end)
    code, _, body = api(served, "series", **params)
    assert code == 200, body
    s = json.loads(body)
    times, values = rows(logs[1], instance)
    lo = times[0] if start is None else start
    hi = times[-1] if end is None else end
    inside = values[(times >= lo) & (times <= hi)]
    assert 0 < len(s["time"]) <= points
    assert min(s["min"]) == float(inside.min()) and max(s["max"]) == float(inside.max())
    assert all(lo <= t <= hi for t in s["time"])
    if inside.size <= points:
        assert s["min"] == inside.tolist()


def test_an_expression_aligns_another_type_at_its_latest_sample(served, logs):
    code, _, body = api(served, "series", log=0, type="GPS",
                        expr="degrees(radians(Spd)) * 3.6 + max(CTUN.Alt, 0) - abs(-1)",
                        points=100000 // 100)
    assert code == 200, body
    s = json.loads(body)
    tables = Quillmere.read_tables(str(logs[0]), scaled=True)
    gps_t, spd = np.asarray(tables["GPS"].times()), tables["GPS"].column_numpy("Spd").astype(float)
    ctun_t, alt = np.asarray(tables["CTUN"].times()), tables["CTUN"].column_numpy("Alt").astype(float)
    at = np.searchsorted(ctun_t, gps_t, side="right") - 1
    expected = spd * 3.6 + np.where(at >= 0, np.maximum(alt[np.maximum(at, 0)], 0), np.nan) - 1
    keep = np.isfinite(expected)
    np.testing.assert_allclose(s["time"], gps_t[keep])
    np.testing.assert_allclose(s["min"], expected[keep], rtol=1e-12)


def test_types_list_fields_with_counts_and_instances(served):
    code, _, body = api(served, "types", log=1)
    types = {t["name"]: t for t in json.loads(body)}
    assert types["NOIS"]["count"] == 20000
    assert types["NOIS"]["select"] == "instance" and types["NOIS"]["selectors"] == ["I=0", "I=1"]
    assert [f["name"] for f in types["NOIS"]["fields"]] == ["I", "Val"]


def test_the_command_prints_its_url_and_serves_with_its_token(logs):
    proc = subprocess.Popen([sys.executable, "-m", "quillmere_cli", "view", str(logs[0]),
                             "--no-browser", "--tiles", "none"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        url = proc.stdout.readline().strip()
        assert url.startswith("http://127.0.0.1:") and "/?token=" in url
        host_port, token = url[len("http://"):].split("/?token=")
        port = int(host_port.split(":")[1])
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        conn.request("GET", f"/api/logs?token={token}")
        r = conn.getresponse()
        assert r.status == 200 and json.loads(r.read())[0]["arming"] == 10.0
        conn.request("GET", "/api/logs?token=x" + token)
        assert conn.getresponse().status == 403
        conn.close()
    finally:
        proc.terminate()
        proc.wait(timeout=30)


# ---------------------------------------------------------------- in the browser

@pytest.fixture(scope="module")
def browser():
    driver = headless_browser(local_server=True, script_timeout=60, page_timeout=60)
    yield driver
    driver.quit()


def test_the_page_plots_links_zooms_and_draws_the_map(browser, served):
    from selenium.webdriver.common.by import By

    viewer, server = served
    single = Viewer([viewer.logs[0]], tiles=None, token=viewer.token + "1")
    one = make_server(single)
    threading.Thread(target=one.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True).start()
    try:
        open_viewer(browser, single, one)
        assert not console_errors(browser)
        click_field(browser, "GPS.Spd")
        browser.find_element(By.ID, "add-plot").click()
        click_field(browser, "CTUN.Alt")
        traces = browser.execute_script(
            "return [...document.querySelectorAll('[data-plot] .plot-area')]"
            ".map(p => p.data.filter(t => t.name !== 'events')"
            ".map(t => [t.name, t.x.filter(x => x !== null).length]))")
        assert [[t[0] for t in p] for p in traces] == [["GPS.Spd"], ["CTUN.Alt"]]
        assert all(n > 0 for p in traces for _, n in p)

        # Zoom the first plot: the second follows, and both ask for the window.
        before = browser.execute_script("return window.viewerRequests.length")
        browser.execute_script(
            "Plotly.relayout(document.querySelector('[data-plot] .plot-area'), {'xaxis.range': [30, 60]})")
        settle(browser)
        ranges = browser.execute_script(
            "return [...document.querySelectorAll('[data-plot] .plot-area')].map(p => p.layout.xaxis.range)")
        assert all(r == pytest.approx([30, 60]) for r in ranges), ranges
        asked = browser.execute_script("return window.viewerRequests").copy()[before:]
        assert {(a.get("field"), a["start"], a["end"]) for a in asked} >= {("Spd", 30, 60), ("Alt", 30, 60)}
        first_x = browser.execute_script(
            "return document.querySelector('[data-plot] .plot-area').data[0].x.filter(x => x !== null)")
        assert min(first_x) >= 30 and max(first_x) <= 60

        # An expression, typed by the pilot, drawn in the active plot.
        box = browser.find_element(By.ID, "expr")
        box.send_keys("GPS.Spd*3.6")
        browser.find_element(By.ID, "add-expr").click()
        settle(browser)
        names = browser.execute_script(
            "return [...document.querySelectorAll('[data-plot] .plot-area')][1].data.map(t => t.name)")
        assert "GPS.Spd*3.6" in names
        ys = browser.execute_script(
            "return [...document.querySelectorAll('[data-plot] .plot-area')][1].data[1].y")
        assert max(y for y in ys if y is not None) == pytest.approx(18.0)

        # Cursor readout, and the map's track offline: no tiles, a line per mode.
        browser.execute_script("readout(45)")
        assert "GPS.Spd = 5" in browser.find_element(By.ID, "readout").text
        map_el = browser.find_element(By.ID, "map")
        assert int(map_el.get_attribute("data-track-points")) > 100
        # GPS from 0.05 s, before the first mode at 1 s: that piece and three modes.
        assert int(map_el.get_attribute("data-track-pieces")) == 4
        assert browser.find_elements(By.CSS_SELECTOR, "#map path.leaflet-interactive")
        assert not browser.find_elements(By.CSS_SELECTOR, "#map img.leaflet-tile")
        assert "plain projection" in browser.find_element(By.ID, "map-note").text
        assert not console_errors(browser)
        shot(browser, "view-plots-map.png")
    finally:
        one.shutdown()
        one.server_close()


def test_log_text_shows_as_text_and_two_logs_align(browser, served):
    from selenium.webdriver.common.by import By

    viewer, server = served
    open_viewer(browser, viewer, server)
    assert not console_errors(browser)
    assert browser.execute_script("return window.pwned === undefined")
    messages = browser.find_element(By.ID, "messages").text
    assert "<script>window.pwned = 1</script>" in messages
    assert not browser.find_elements(By.CSS_SELECTOR, "#messages script, #messages img")
    # Two logs: the axis counts from each log's arming (the flight's at 10 s).
    assert "seconds since arming" in browser.find_element(By.ID, "clock").text
    click_field(browser, "GPS.Spd")
    xs = browser.execute_script(
        "return document.querySelector('[data-plot] .plot-area').data[0].x.filter(x => x !== null)")
    assert min(xs) == pytest.approx(0.05 - 10.0)
    rows = browser.find_elements(By.CSS_SELECTOR, "#params tbody tr")
    assert len(rows) >= 8
    shot(browser, "view-two-logs.png")


def test_params_carry_the_logs_defaults_where_it_has_them(tmp_path):
    w = DataFlashWriter().fmt(0x81, "PARM", "QNff", "TimeUS,Name,Value,Default")
    for t, (name, value, default) in enumerate([
            ("B_PARAM", 2.0, 1.0), ("A_PARAM", 0.5, 0.5), ("C_PARAM", 3.0, float("nan")),
            ("B_PARAM", 4.0, 1.0)]):
        w.packet(0x81, 1000 * t, name, value, default)
    path = tmp_path / "defaults.bin"
    path.write_bytes(w.data())
    assert LogView(str(path), "dataflash").params() == [
        {"name": "A_PARAM", "value": 0.5, "default": 0.5},
        {"name": "B_PARAM", "value": 4.0, "default": 1.0},
        {"name": "C_PARAM", "value": 3.0, "default": None}]
    old = DataFlashWriter().fmt(0x81, "PARM", "QNf", "TimeUS,Name,Value")
    old.packet(0x81, 0, "A_PARAM", 0.5)
    path.write_bytes(old.data())
    assert LogView(str(path), "dataflash").params() == [
        {"name": "A_PARAM", "value": 0.5, "default": None}]


def test_a_log_view_gives_back_the_memory_its_read_kept(tmp_path):
    # Scaling releases the read's first tables; their kept pages would sit
    # unused beside the view's tables for as long as the server runs.
    w = DataFlashWriter()
    w.fmt(0x81, "SCL", "Qcc", "TimeUS,A,B")
    for i in range(40000):
        w.packet(0x81, 1000 * i, i % 3000, -(i % 2000))
    path = tmp_path / "scaled.bin"
    path.write_bytes(w.data())
    Quillmere.release_memory()
    Quillmere.read_tables(str(path), scaled=True)
    assert Quillmere.kept_memory() > 0  # this log's read does keep pages
    view = LogView(str(path), "dataflash")
    assert Quillmere.kept_memory() == 0
    series = view.series("SCL", "A", None, 0.0, 2.9995, 20000)
    assert series["max"][:3] == [0.0, 0.01, 0.02] and max(series["max"]) == 29.99
