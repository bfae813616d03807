"""quillmere report on PX4 ULog logs: the page's findings are the check's,
its lines the logged values of PX4's topics, its path the receiver's fixes."""
import base64
import json
import re

import numpy as np
import pytest

import Quillmere
from clihelpers import quillmere
from conftest import real_log_params
from px4flight import px4_flight



def figures_of(page):
    m = re.search(r'<script type="application/json" id="figures">(.*?)</script>', page, re.S)
    assert m, "no figures in the page"
    return json.loads(m.group(1))


def numbers(value):
    if isinstance(value, dict):
        return np.frombuffer(base64.b64decode(value["bdata"]), dtype=np.dtype(value["dtype"]))
    return np.asarray(value, dtype=float)


def report(log, out):
    run = quillmere("report", log, "-o", out)
    assert run.returncode == 0, run.stderr
    return out.read_text("utf-8")


def test_page_of_a_written_px4_flight(tmp_path):
    log = tmp_path / "flight.ulg"
    log.write_bytes(px4_flight("battery_collapse"))
    page = report(log, tmp_path / "flight.html")
    check = Quillmere.check(str(log))
    rows = re.findall(r'<tr class="finding sev-row-([a-z-]+)">', page)
    assert rows == [f.severity.replace(" ", "-") for f in check.findings]
    assert rows[0] == "fail"
    figures = figures_of(page)
    assert {"plot-battery-voltage", "plot-motors", "plot-altitude", "plot-track"} <= set(figures)
    battery = Quillmere.read_tables(str(log), types=["battery_status"])["battery_status"]
    t, v = np.asarray(battery.times()), battery.column_numpy("voltage_v")
    line = next(d for d in figures["plot-battery-voltage"]["data"]
                if d["name"] == "battery_status.voltage_v")
    x, y = numbers(line["x"]), numbers(line["y"])
    known = ~np.isnan(x)
    rows = np.searchsorted(t, x[known])
    assert np.allclose(t[rows], x[known]) and np.allclose(v[rows], y[known], atol=1e-5)
    assert y[known].min() == pytest.approx(v.min(), abs=1e-5)
    # Motor outputs 0 throughout are left out; the four that move are drawn.
    motors = [d["name"] for d in figures["plot-motors"]["data"] if d.get("name", "").startswith("actuator")]
    assert motors == [f"actuator_outputs.output[{i}]" for i in range(4)]


@pytest.mark.parametrize("path", [p for p in real_log_params(".ulg")
                                  if p.values[0] is None or "motor_failure" in p.values[0].name])
def test_page_of_the_real_motor_failure_flight(path, tmp_path):
    pyulog = pytest.importorskip("pyulog")
    page = report(path, tmp_path / "real.html")
    figures = figures_of(page)
    reference = pyulog.ULog(str(path))
    gps = next(d.data for d in reference.data_list if d.name == "vehicle_gps_position")
    track = figures["plot-track"]["data"]
    drawn = sum(int(np.isfinite(numbers(d["x"])).sum()) for d in track if d.get("name") != "first fix")
    # Each mode's stretch repeats the fix where the mode changed.
    assert int((gps["fix_type"] >= 3).sum()) <= drawn <= int((gps["fix_type"] >= 3).sum()) + len(track)
    assert "vehicle_gps_position.lat/lon" in page
    # Three instances of actuator_outputs: the one at 0 throughout is not drawn.
    names = [d["name"] for d in figures["plot-motors"]["data"] if d.get("name", "").startswith("actuator")]
    assert names and not any("_multi_id=0" in n for n in names)
    assert any("_multi_id=1" in n for n in names)
    # An instance's line breaks only where its own times do, not at every
    # row of another instance between its rows.
    line = next(d for d in figures["plot-motors"]["data"]
                if d.get("name") == "actuator_outputs.output[0] (_multi_id=1)")
    x = numbers(line["x"])
    assert np.isnan(x).sum() < 0.05 * x.size
