"""Helpers of the viewer's tests: plain HTTP requests to a test's server, and
a headless browser driven on its page (waiting for it to settle, its console
errors, screenshots in tests/python/artifacts/)."""
import contextlib
import http.client
import threading
from pathlib import Path

ARTIFACTS = Path(__file__).resolve().parent / "artifacts"


@contextlib.contextmanager
def serving(viewer):
    """A server for ``viewer`` on 127.0.0.1, any free port, for the block."""
    from quillmere_cli.viewer.server import make_server

    server = make_server(viewer)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.1},
                              daemon=True)
    thread.start()
    try:
        yield server
    finally:
        server.shutdown()
        server.server_close()


def get(server, target):
    host, port = server.server_address[:2]
    conn = http.client.HTTPConnection(host, port, timeout=30)
    try:
        # The target is sent as it is written: no client normalises it.
        conn.putrequest("GET", target, skip_accept_encoding=True)
        conn.endheaders()
        r = conn.getresponse()
        return r.status, dict(r.getheaders()), r.read()
    finally:
        conn.close()


def settle(browser):
    """Waits until the page is started and no API request is outstanding."""
    browser.execute_async_script("""
        const done = arguments[0];
        let quiet = 0;
        const wait = () => {
          const b = document.body.dataset;
          quiet = (b.ready && b.pending === "0") ? quiet + 1 : 0;
          quiet > 4 ? done() : setTimeout(wait, 50);
        };
        wait();""")


def console_errors(browser):
    return [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]


def shot(browser, name):
    ARTIFACTS.mkdir(exist_ok=True)
    height = browser.execute_script("return document.body.scrollHeight")
    browser.set_window_size(1400, max(1000, min(height, 4000)))
    browser.save_screenshot(str(ARTIFACTS / name))
    browser.set_window_size(1400, 1000)


def open_viewer(browser, viewer, server):
    host, port = server.server_address[:2]
    browser.get(f"http://{host}:{port}/?token={viewer.token}")
    settle(browser)
    assert browser.execute_script("return document.body.dataset.ready") == "1"


def click_field(browser, name):
    from selenium.webdriver.common.by import By

    search = browser.find_element(By.ID, "search")
    search.clear()
    search.send_keys(name)
    browser.find_element(By.CSS_SELECTOR, f'[data-field="{name}"]').click()
    settle(browser)


