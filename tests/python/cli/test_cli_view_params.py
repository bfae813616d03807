"""The viewer's parameters: a log's values beside a parameter file's, given
to the command or sent by the page, and the refusals of a sent file."""
import http.client
import json
import subprocess
import sys

import pytest

from clihelpers import headless_browser
from flightlog import PARAMS, flight_log
from viewhelpers import console_errors, get, open_viewer, serving, settle, shot

from quillmere_report.log_view import LogView
from quillmere_cli.viewer.server import MAX_PARAMETER_FILE, Viewer

TUNED = "MOT_PWM_MIN 1100\nBATT_LOW_VOLT,14.0\nNEW_PARAM 3 # not in the log\n"


@pytest.fixture(scope="module")
def log_path(tmp_path_factory):
    d = tmp_path_factory.mktemp("params")
    (d / "flight.bin").write_bytes(flight_log())
    (d / "tuned.param").write_text(TUNED)
    return d / "flight.bin"


@pytest.fixture
def served(log_path):
    viewer = Viewer([LogView(str(log_path), "dataflash")], tiles=None)
    with serving(viewer) as server:
        yield viewer, server


def post(server, target, body, length=None):
    conn = http.client.HTTPConnection(*server.server_address[:2], timeout=30)
    try:
        conn.putrequest("POST", target)
        conn.putheader("Content-Length", str(len(body) if length is None else length))
        conn.endheaders()
        conn.send(body[:MAX_PARAMETER_FILE + 10])
        r = conn.getresponse()
        return r.status, r.read().decode()
    finally:
        conn.close()


def table(served):
    viewer, server = served
    code, _, body = get(server, f"/api/paramtable?token={viewer.token}")
    assert code == 200, body
    return json.loads(body)


def test_a_sent_parameter_file_is_compared_with_the_log(served):
    viewer, server = served
    assert [s["kind"] for s in table(served)["sources"]] == ["log"]
    code, body = post(server, f"/api/paramfile?token={viewer.token}&name=tuned.param", TUNED.encode())
    assert code == 200, body
    t = json.loads(body)
    assert t["sources"] == [{"name": "flight.bin", "kind": "log"},
                            {"name": "tuned.param", "kind": "parameter file"}]
    rows = {r["name"]: r for r in t["rows"]}
    assert rows["MOT_PWM_MIN"]["values"] == ["1000", "1100"] and rows["MOT_PWM_MIN"]["differs"]
    assert rows["BATT_LOW_VOLT"]["values"] == ["14", "14"] and not rows["BATT_LOW_VOLT"]["differs"]
    assert rows["NEW_PARAM"]["values"] == [None, "3"] and rows["NEW_PARAM"]["missing"]
    assert not rows["NEW_PARAM"]["differs"] and rows["MOT_PWM_MAX"]["missing"]
    # Every log parameter is there, once, with the log's value.
    assert {n: r["values"][0] for n, r in rows.items() if r["values"][0] is not None} == {
        n: "%g" % v for n, v in PARAMS.items()}
    assert table(served) == t


@pytest.mark.parametrize("query, body, length, status, text", [
    ("", b"A 1\n", None, 403, "no token"),
    ("&name=x", b"A 1\n", MAX_PARAMETER_FILE + 1, 413, "at most 1048576 bytes"),
    ("&name=bad.param", b"A 1\nthis is not\n", None, 422, "bad.param, line 2"),
    ("&name=bin.param", b"A \xff\n", None, 422, "not a text file"),
    ("&name=x", b"A 1\n", "lots", 413, "at most"),
])
def test_a_bad_parameter_file_is_refused_and_not_added(served, query, body, length, status, text):
    viewer, server = served
    token = "" if status == 403 else f"token={viewer.token}"
    code, answer = post(server, f"/api/paramfile?{token}{query}", body, length)
    assert code == status and text in answer, answer
    assert len(table(served)["sources"]) == 1


def test_a_post_anywhere_else_is_refused(served):
    viewer, server = served
    code, answer = post(server, f"/api/params?token={viewer.token}", b"A 1\n")
    assert code == 405 and "no POST" in answer


def test_the_command_takes_parameter_files(log_path, tmp_path):
    param = log_path.parent / "tuned.param"
    proc = subprocess.Popen([sys.executable, "-m", "quillmere_cli", "view", str(log_path),
                             "--params", str(param), "--no-browser", "--tiles", "none"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        url = proc.stdout.readline().strip()
        port, token = url[len("http://127.0.0.1:"):].split("/?token=")
        conn = http.client.HTTPConnection("127.0.0.1", int(port), timeout=30)
        conn.request("GET", f"/api/paramtable?token={token}")
        t = json.loads(conn.getresponse().read())
        conn.close()
        assert [s["name"] for s in t["sources"]] == ["flight.bin", "tuned.param"]
    finally:
        proc.terminate()
        proc.wait(timeout=30)
    bad = tmp_path / "bad.param"
    bad.write_text("MOT_PWM_MIN\n")
    done = subprocess.run([sys.executable, "-m", "quillmere_cli", "view", str(log_path),
                           "--params", str(bad), "--no-browser"], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode != 0 and "bad.param, line 1" in done.stderr and not done.stdout


@pytest.fixture(scope="module")
def browser():
    driver = headless_browser(local_server=True, script_timeout=60, page_timeout=60)
    yield driver
    driver.quit()


def test_the_page_compares_with_a_file_it_opens(browser, served, log_path):
    from selenium.webdriver.common.by import By

    viewer, server = served
    open_viewer(browser, viewer, server)
    assert len(browser.find_elements(By.CSS_SELECTOR, "#params thead th")) == 3  # name, log, default
    browser.find_element(By.ID, "param-file").send_keys(str(log_path.parent / "tuned.param"))
    settle(browser)
    heads = [th.text for th in browser.find_elements(By.CSS_SELECTOR, "#params thead th")]
    assert heads == ["name", "flight.bin", "default", "tuned.param"]
    row = browser.find_element(By.CSS_SELECTOR, '#params tr[data-param="MOT_PWM_MIN"]')
    assert "differs" in row.get_attribute("class")
    assert [td.text for td in row.find_elements(By.TAG_NAME, "td")] == ["MOT_PWM_MIN", "1000", "", "1100"]
    same = browser.find_element(By.CSS_SELECTOR, '#params tr[data-param="BATT_LOW_VOLT"]')
    assert "differs" not in same.get_attribute("class")
    browser.find_element(By.ID, "param-changed").click()
    shown = [tr.get_attribute("data-param") for tr in browser.find_elements(By.CSS_SELECTOR, "#params tbody tr")]
    assert shown == ["MOT_PWM_MIN"]
    browser.find_element(By.ID, "param-missing").click()
    shown = [tr.get_attribute("data-param") for tr in browser.find_elements(By.CSS_SELECTOR, "#params tbody tr")]
    assert "NEW_PARAM" in shown and "MOT_PWM_MAX" in shown and "BATT_LOW_VOLT" not in shown
    assert not console_errors(browser)
    browser.execute_script("document.getElementById('params').scrollIntoView()")
    shot(browser, "view-params.png")
