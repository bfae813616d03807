"""The viewer's map and time axes: the mission's waypoints and fence on the
map, the flight's events (arming, failsafes, logged errors) as markers on
the plots; checked against the rows pymavlink reads and in a real browser."""
import json
from urllib.parse import quote

import pytest

from clihelpers import headless_browser
from flightlog import flight_log
from missionlog import df_mission_log
from viewhelpers import click_field, console_errors, get, open_viewer, serving, shot

from quillmere_report.log_view import LogView
from quillmere_cli.viewer.server import Viewer
from quillmere_flight.event_names import error_text, event_name

# The flight goes north from (-35, 149) to about -34.9973.
ROUTE = [(16, -35.0, 149.0, 0.0), (22, 0, 0, 20.0), (16, -34.999, 149.0, 20.0),
         (16, -34.998, 149.0005, 20.0), (20, 0, 0, 0.0)]
BOX = [(-35.0005, 148.9995), (-35.0005, 149.0015), (-34.997, 149.0015), (-34.997, 148.9995)]
FENCE = [(i, 98, lat, lon, 4, 0) for i, (lat, lon) in enumerate(BOX)] + [
    (4, 93, -34.9985, 149.001, 0, 40.0)]


@pytest.fixture(scope="module")
def planned(tmp_path_factory):
    """The synthetic flight with a radio failsafe, its mission and its fence."""
    path = tmp_path_factory.mktemp("map") / "planned.bin"
    path.write_bytes(flight_log("radio_failsafe") + df_mission_log([ROUTE], FENCE))
    return path


@pytest.fixture(scope="module")
def served(planned):
    viewer = Viewer([LogView(str(planned), "dataflash")], tiles=None)
    with serving(viewer) as server:
        yield viewer, server


def flight_answer(served):
    viewer, server = served
    code, _, body = get(server, f"/api/flight?token={quote(viewer.token)}&log=0")
    assert code == 200, body
    return json.loads(body)


def test_the_flight_carries_the_mission_and_fence(served):
    m = flight_answer(served)["mission"]
    assert [(w["seq"], w["name"], w["lat"], w["lon"]) for w in m["waypoints"]] == [
        (n, "WAYPOINT", pytest.approx(lat), pytest.approx(lon))
        for n, (_, lat, lon, _) in enumerate(ROUTE) if (lat, lon) != (0, 0)]
    assert [(p["inclusion"], len(p["points"])) for p in m["polygons"]] == [(True, 4)]
    assert [(c["inclusion"], c["radius_m"]) for c in m["circles"]] == [(False, 40.0)]


def test_the_events_are_the_logs_err_and_ev_rows_in_words(served, planned):
    from pymavlink import DFReader

    reader = DFReader.DFReader_binary(str(planned), zero_time_base=True)
    logged = []
    while (m := reader.recv_match(type=["ERR", "EV"])) is not None:
        text = error_text(m.Subsys, m.ECode) if m.get_type() == "ERR" else event_name(m.Id)
        logged.append((round(m.TimeUS * 1e-6, 3), text))
    events = flight_answer(served)["events"]
    shown = {(e["time"], e["text"]) for e in events}
    errors = [x for x in logged if "radio" in x[1]]
    assert errors == [(60.0, "radio failsafe: occurred"), (62.0, "radio failsafe: resolved")]
    assert set(errors) <= shown
    kinds = {e["text"]: e["kind"] for e in events}
    assert kinds["radio failsafe: occurred"] == "failsafe"
    # EV 10/11 are arming, shown as the armed span's ends, at the EV's time.
    assert {e["time"] for e in events if e["kind"] in ("armed", "disarmed")} == \
        {t for t, text in logged if text in ("armed", "disarmed")}
    assert all(e["kind"] != "mode" for e in events)


@pytest.fixture(scope="module")
def browser():
    driver = headless_browser(local_server=True, script_timeout=60, page_timeout=60)
    yield driver
    driver.quit()


def test_the_page_draws_the_plan_and_marks_the_events(browser, served):
    from selenium.webdriver.common.by import By

    viewer, server = served
    open_viewer(browser, viewer, server)
    assert not console_errors(browser)
    map_el = browser.find_element(By.ID, "map")
    assert map_el.get_attribute("data-waypoints") == "3" and map_el.get_attribute("data-fences") == "2"
    assert len(browser.find_elements(By.CSS_SELECTOR, "#map path.waypoint")) == 3
    assert len(browser.find_elements(By.CSS_SELECTOR, "#map path.fence")) == 2
    click_field(browser, "GPS.Spd")
    events = browser.execute_script(
        "const d = document.querySelector('[data-plot] .plot-area').data;"
        "return d.filter(t => t.name === 'events').map(t => [t.x, t.text])[0]")
    assert events is not None
    marked = dict(zip(events[1], events[0]))
    assert marked["failsafe: radio failsafe: occurred"] == 60.0
    assert marked["armed: armed (EV)"] == 10.0
    lines = browser.execute_script(
        "return document.querySelector('[data-plot] .plot-area').layout.shapes"
        ".filter(s => s.type === 'line').map(s => s.x0)")
    assert {10.0, 60.0, 62.0} <= set(lines)
    browser.execute_script("readout(60.2)")
    assert "60.00 s failsafe: radio failsafe: occurred" in browser.find_element(By.ID, "readout").text
    assert not console_errors(browser)
    shot(browser, "view-map-events.png")
