"""The viewer's vibration spectrum: every axis, the estimate after the log's
filters and the spectrogram, as the API answers them (against the library
and numpy) and as the page draws them in a real browser."""
import json
from urllib.parse import quote

import numpy as np
import pytest

import Quillmere
from clihelpers import headless_browser
from imulog import ImuLog, sine
from viewhelpers import click_field, console_errors, get, open_viewer, serving, settle, shot

from quillmere_report.log_view import MAX_SPECTROGRAM_COLUMNS, LogView
from quillmere_cli.viewer.server import Viewer

RATE = 1000.0
NOTCH = {"INS_HNTCH_ENABLE": 1, "INS_HNTCH_FREQ": 80, "INS_HNTCH_BW": 40,
         "INS_HNTCH_ATT": 40, "INS_HNTCH_HMNC": 3, "INS_GYRO_FILTER": 120}


def vibrating_log(seconds=40):
    """Raw gyro samples: 80 Hz on x, 120 Hz on y, 160 Hz rising to 200 Hz
    half way on z, under a notch at 80 Hz and its second harmonic."""
    log = ImuLog()
    log.add_params(NOTCH)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE + 1.0
    z_tone = np.where(t < 1.0 + seconds / 2, 160.0, 200.0)
    log.add_raw(t, sine(80.0, n, RATE), y=sine(120.0, n, RATE, seed=2),
                z=np.sin(2 * np.pi * np.cumsum(z_tone) / RATE))
    return log.data()


@pytest.fixture(scope="module")
def imu_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("spectrum") / "vibrating.bin"
    path.write_bytes(vibrating_log())
    return path


@pytest.fixture(scope="module")
def served(imu_path):
    viewer = Viewer([LogView(str(imu_path), "dataflash")], tiles=None)
    with serving(viewer) as server:
        yield viewer, server


def api(served, path, **params):
    viewer, server = served
    query = "&".join(f"{k}={quote(str(v), safe='')}" for k, v in params.items())
    code, _, body = get(server, f"/api/{path}?token={viewer.token}&{query}")
    return code, body


def test_the_spectrum_answers_every_axis_with_its_estimate(served, imu_path):
    code, body = api(served, "spectrum", log=0, sensor="gyro", instance=0, nperseg=1024)
    assert code == 200, body
    s = json.loads(body)
    assert s["source"] == "GYR" and s["logged"] == "pre-filter"
    assert s["filters"][1].startswith("notch 80 Hz, harmonics 1, 2")
    for axis, tone in (("x", 80.0), ("y", 120.0)):
        direct = Quillmere.spectrum(str(imu_path), axis=axis)
        np.testing.assert_allclose(s["axes"][axis]["psd"], direct.psd, rtol=1e-12)
        np.testing.assert_allclose(s["axes"][axis]["filtered_psd"], direct.filtered_psd, rtol=1e-12)
        assert abs(s["axes"][axis]["peaks"][0]["freq_hz"] - tone) <= RATE / 1024


def test_the_spectrum_of_a_time_window(served, imu_path):
    code, body = api(served, "spectrum", log=0, nperseg=1024, start=25.0, end=40.0)
    assert code == 200, body
    s = json.loads(body)
    direct = Quillmere.spectrum(str(imu_path), axis="z", start=25.0, end=40.0)
    np.testing.assert_allclose(s["axes"]["z"]["psd"], direct.psd, rtol=1e-12)
    # After 21 s the z tone is at 200 Hz only; the whole log has both.
    assert [round(p["freq_hz"]) for p in s["axes"]["z"]["peaks"]][:1] == [200]
    whole = json.loads(api(served, "spectrum", log=0, nperseg=1024)[1])["axes"]["z"]["peaks"]
    assert {160, 200} <= {round(p["freq_hz"]) for p in whole[:2]}
    assert s["shows_motor_noise"] is True


def test_the_spectrogram_is_the_librarys_in_decibels(served, imu_path):
    code, body = api(served, "spectrogram", log=0, sensor="gyro", axis="z", nperseg=512)
    assert code == 200, body
    g = json.loads(body)
    direct = Quillmere.spectrogram(str(imu_path), axis="z", nperseg=512)
    group = -(-direct.time_s.size // MAX_SPECTROGRAM_COLUMNS)
    assert g["windows_per_column"] == group and len(g["time_s"]) <= MAX_SPECTROGRAM_COLUMNS
    # The first column: the mean of the first windows, in dB, a row per frequency.
    first = 10 * np.log10(direct.psd[:group].mean(axis=0))
    np.testing.assert_allclose(np.asarray(g["db"])[:, 0], first, atol=0.006)
    assert g["time_s"][0] == pytest.approx(direct.time_s[:group].mean())
    loudest = np.asarray(g["freq_hz"])[np.argmax(np.asarray(g["db"]), axis=0)]
    times = np.asarray(g["time_s"])
    assert np.all(np.abs(loudest[times < 19] - 160) <= 2) and np.all(np.abs(loudest[times > 23] - 200) <= 2)


@pytest.mark.parametrize("path, params, status, text", [
    ("spectrum", {"sensor": "baro"}, 422, "sensor must be one of"),
    ("spectrogram", {"sensor": "gyro", "axis": "w"}, 422, "axis must be one of"),
    ("spectrum", {"instance": 99999}, 400, "instance must be from 0 to 255"),
    ("spectrum", {"instance": 3}, 422, "no gyro samples of instance 3"),
    ("spectrogram", {"nperseg": 4}, 400, "nperseg must be from 8"),
    ("spectrogram", {"nperseg": 65536}, 422, "fewer than nperseg=65536"),
    ("spectrum", {"start": "nan"}, 400, "start must be a finite number"),
    ("spectrum", {"start": 100.0, "end": 200.0}, 422, "no gyro samples"),
])
def test_bad_spectrum_requests_say_what_is_wrong(served, path, params, status, text):
    code, body = api(served, path, log=0, **params)
    assert code == status and text in body.decode(), body


@pytest.fixture(scope="module")
def browser():
    driver = headless_browser(local_server=True, script_timeout=60, page_timeout=60)
    yield driver
    driver.quit()


def test_the_page_draws_each_axis_the_estimate_and_the_spectrogram(browser, served):
    from selenium.webdriver.common.by import By

    viewer, server = served
    open_viewer(browser, viewer, server)
    browser.find_element(By.ID, "sp-axis").send_keys("z")
    browser.find_element(By.ID, "sp-go").click()
    settle(browser)
    assert not console_errors(browser)
    traces = browser.execute_script(
        "return document.getElementById('spectrum').data.map(t => [t.name, t.line ? t.line.dash : null])")
    names = [n for n, _ in traces]
    assert names[:3] == ["x (pre-filter)", "x after filters (estimate)", "x peaks"]
    assert ["x after filters (estimate)", "dash"] in [list(t) for t in traces]
    assert {"y (pre-filter)", "z (pre-filter)"} <= set(names)
    note = browser.find_element(By.ID, "sp-note").text
    assert "GYR at 1000.0 Hz" in note and "x: 80.1 Hz" in note
    filters = browser.find_element(By.ID, "sp-filters").text
    assert "notch 80 Hz" in filters and "low-pass 120 Hz" in filters
    heat = browser.execute_script("return document.getElementById('spectrogram').data[0]")
    assert heat["type"] == "heatmap" and len(heat["z"]) == 513
    assert "gyro z" in browser.execute_script(
        "return document.getElementById('spectrogram').layout.title.text")
    browser.execute_script("document.getElementById('spectrum').scrollIntoView()")
    shot(browser, "view-spectrum.png")

    # The plots' zoom, when asked for, is the spectrum's window.
    click_field(browser, "GYR.GyrZ")
    browser.execute_script(
        "Plotly.relayout(document.querySelector('[data-plot] .plot-area'), {'xaxis.range': [25, 40]})")
    settle(browser)
    browser.find_element(By.ID, "sp-window").click()
    browser.find_element(By.ID, "sp-go").click()
    settle(browser)
    note = browser.find_element(By.ID, "sp-note").text
    assert "25.0 to 40.0 s since boot" in note and "z: 200.2 Hz" in note
    assert not console_errors(browser)


def test_a_px4_logs_page_opens_and_draws_its_gyro(browser, tmp_path):
    """A ULog log, whose flight facts are not read yet, still opens: no
    track, no events, and its sensor_gyro spectrum."""
    from selenium.webdriver.common.by import By
    from ulogwriter import ULogWriter

    w = ULogWriter()
    w.flags()
    w.format("sensor_gyro:uint64_t timestamp;uint64_t timestamp_sample;float x;float y;float z")
    w.subscribe(0, "sensor_gyro", 0)
    x = sine(90.0, 4000, RATE)
    for i in range(4000):
        w.data(0, w.pack("sensor_gyro", 1_000_000 + 1000 * i, 1_000_000 + 1000 * i, float(x[i]), 0.0, 0.0))
    path = tmp_path / "px4.ulg"
    path.write_bytes(w.bytes())
    viewer = Viewer([LogView(str(path), "ulog")], tiles=None)
    with serving(viewer) as server:
        open_viewer(browser, viewer, server)
        assert "no GPS fixes and no mission" in browser.find_element(By.ID, "map-note").text
        browser.find_element(By.ID, "sp-go").click()
        settle(browser)
        assert "sensor_gyro at 1000.0 Hz" in browser.find_element(By.ID, "sp-note").text
        assert "x: 89.8 Hz" in browser.find_element(By.ID, "sp-note").text
        assert not console_errors(browser)
