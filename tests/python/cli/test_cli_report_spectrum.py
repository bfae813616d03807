"""The report's vibration spectrum: a written log of raw gyro samples under
a notch, a real log whose IMU rows are too slow for motor noise, a log with
none; each figure against Quillmere.spectrum on the same log."""
import base64
import json
import re

import numpy as np
import pytest

import Quillmere
from clihelpers import headless_browser, quillmere
from conftest import DATA_DIR
from flightlog import flight_log
from imulog import ImuLog, sine
from viewhelpers import ARTIFACTS

NOTCH = {"INS_HNTCH_ENABLE": 1, "INS_HNTCH_FREQ": 80, "INS_HNTCH_BW": 40,
         "INS_HNTCH_ATT": 40, "INS_HNTCH_HMNC": 1, "INS_GYRO_FILTER": 100}


def report(tmp_path, name, data=None, path=None):
    if path is None:
        path = tmp_path / name
        path.write_bytes(data)
    out = tmp_path / (name + ".html")
    r = quillmere("report", path, "-o", out)
    assert r.returncode == 0, r.stderr
    page = out.read_text("utf-8")
    figures = json.loads(re.search(r'<script type="application/json" id="figures">(.*?)</script>',
                                   page, re.S).group(1))
    section = re.search(r'<section id="spectrum">(.*?)</section>', page, re.S).group(1)
    return path, out, figures.get("plot-spectrum"), section


def numbers(value):
    if isinstance(value, dict):
        return np.frombuffer(base64.b64decode(value["bdata"]), dtype=np.dtype(value["dtype"]))
    return np.asarray(value, dtype=float)


def trace(figure, name):
    return next(t for t in figure["data"] if t["name"] == name)


@pytest.fixture(scope="module")
def notched(tmp_path_factory):
    log = ImuLog()
    log.add_params(NOTCH)
    t = np.arange(20000) / 1000.0
    log.add_raw(t, sine(80.0, t.size, 1000.0, amplitude=0.5, noise=0.05),
                y=sine(130.0, t.size, 1000.0, seed=3))
    return report(tmp_path_factory.mktemp("spectrum"), "notched.bin", log.data())


def test_the_panel_is_the_librarys_spectrum_with_its_estimate(notched):
    path, _, figure, section = notched
    for axis in "xy":
        direct = Quillmere.spectrum(path, axis=axis)
        line = trace(figure, f"{axis} (pre-filter)")
        np.testing.assert_allclose(numbers(line["y"]), direct.psd, rtol=1e-12)
        np.testing.assert_allclose(numbers(line["x"]), direct.freq_hz)
        dashed = trace(figure, f"{axis} after filters (estimate)")
        assert dashed["line"]["dash"] == "dash"
        np.testing.assert_allclose(numbers(dashed["y"]), direct.filtered_psd, rtol=1e-12)
    assert "from GYR at 1000.0 Hz" in section
    for axis, tone in (("x", 80.0), ("y", 130.0)):
        peak = Quillmere.spectrum(path, axis=axis).peaks[0].freq_hz
        assert abs(peak - tone) <= 1000.0 / 1024 and f"{axis}: {peak:.1f} Hz" in section
    assert "notch 80 Hz, harmonics 1, 40 Hz wide, 40 dB" in section
    assert "Not checked" not in section and "dashed: estimated after the filters" in section


@pytest.mark.skipif(not (DATA_DIR / "beast_sample.bin").exists(), reason="no beast_sample.bin")
def test_a_slow_imu_is_drawn_but_not_checked_for_motor_noise(tmp_path):
    path, _, figure, section = report(tmp_path, "beast", path=DATA_DIR / "beast_sample.bin")
    direct = Quillmere.spectrum(path)
    assert direct.rate_hz < 200
    np.testing.assert_allclose(numbers(trace(figure, "x (post-filter)")["y"]), direct.psd, rtol=1e-12)
    assert f"from IMU at {direct.rate_hz:.1f} Hz" in section
    assert "Not checked for motor noise" in section
    assert not any("after filters" in t["name"] for t in figure["data"])
    assert "dashed" not in section


def test_a_log_without_gyro_samples_says_so(tmp_path):
    _, _, figure, section = report(tmp_path, "flight.bin", flight_log(omit={"ISBD"}))
    assert figure is None and "no data: no gyro samples in this log" in section


def test_the_panel_draws_in_the_browser(notched):
    _, out, figure, _ = notched
    driver = headless_browser()
    try:
        driver.get(out.resolve().as_uri())
        driver.execute_async_script("""
            const done = arguments[0];
            const wait = () => document.body.dataset.plotsReady ? done() : setTimeout(wait, 50);
            wait();""")
        assert not [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
        drawn = driver.execute_script(
            "const d = document.getElementById('plot-spectrum');"
            "return [d.querySelectorAll('.scatterlayer .trace').length, d.layout.yaxis.type]")
        assert drawn == [len(figure["data"]), "log"]
        driver.execute_script("document.getElementById('spectrum').scrollIntoView()")
        ARTIFACTS.mkdir(exist_ok=True)
        driver.save_screenshot(str(ARTIFACTS / "report-spectrum.png"))
    finally:
        driver.quit()
