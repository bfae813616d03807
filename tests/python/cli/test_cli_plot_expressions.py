"""quillmere plot with expressions, several types on one axis, and MAVLink
values in physical units: the lines read back from matplotlib against numpy
(and pymavlink) over the same rows."""
import bisect
import math

import numpy as np
import pytest

from clihelpers import drawn, quillmere
from conftest import DATA_DIR
from logwriters import DataFlashWriter

pytest.importorskip("matplotlib", reason="plot needs matplotlib (the plot extra)")

GPS_T = [1.0 + 0.2 * i for i in range(20)]    # 5 Hz
ATT_T = [0.9 + 0.1 * i for i in range(45)]    # 10 Hz, on and between GPS rows
SPD = [3.0 + 0.5 * i for i in range(20)]
ROLL = [0.01 * ((i * 7) % 13 - 6) for i in range(45)]


def two_rate_log():
    w = DataFlashWriter()
    w.fmt(0x81, "GPS", "Qff", "TimeUS,Spd,Alt")
    w.fmt(0x82, "ATT", "Qf", "TimeUS,Roll")
    rows = [(t, 0x81, (s, 100.0 + s)) for t, s in zip(GPS_T, SPD)]
    rows += [(t, 0x82, (r,)) for t, r in zip(ATT_T, ROLL)]
    for t, kind, values in sorted(rows):
        w.packet(kind, round(t * 1e6), *values)
    return w.data()


def latest_at_or_before(times, values, at):
    """The independent reading of alignment: the last sample at or before."""
    i = bisect.bisect_right(times, at + 1e-9) - 1
    return values[i] if i >= 0 else math.nan


def f32(xs):
    return np.asarray(xs, dtype=np.float32).astype(float)


EXPECTED = {
    "GPS.Spd*3.6": (GPS_T, f32(SPD) * 3.6),
    "degrees(ATT.Roll)": (ATT_T, np.degrees(f32(ROLL))),
    "ATT.Roll - GPS.Spd": (ATT_T, f32(ROLL) - np.array(
        [latest_at_or_before(GPS_T, list(f32(SPD)), t) for t in ATT_T])),
    "max(GPS.Alt - 100, GPS.Spd * 2)": (GPS_T, np.fmax(f32(SPD) + 100 - 100, f32(SPD) * 2)),
}


@pytest.mark.parametrize("expression", sorted(EXPECTED))
def test_an_expression_draws_numpys_values_at_its_types_rows(monkeypatch, tmp_path, expression):
    [(x_label, y_label, [(xs, ys)])] = drawn(monkeypatch, tmp_path, two_rate_log(), expression)
    times, values = EXPECTED[expression]
    assert x_label == "time since boot (s; TimeUS)"
    assert y_label.startswith(expression + " (")
    assert xs == pytest.approx(times)
    np.testing.assert_allclose(ys, values, rtol=1e-6, atol=1e-9, equal_nan=True)


def test_one_axis_holds_two_types_each_at_its_own_times(monkeypatch, tmp_path):
    panels = drawn(monkeypatch, tmp_path, two_rate_log(), "--one-axis", "GPS.Spd", "ATT.Roll")
    [(x_label, y_label, [(gx, gy), (ax, ay)])] = panels
    assert (x_label, y_label) == ("time since boot (s; TimeUS)", "Spd (raw); Roll (raw)")
    assert gx == pytest.approx(GPS_T) and gy == pytest.approx(list(f32(SPD)))
    assert ax == pytest.approx(ATT_T) and ay == pytest.approx(list(f32(ROLL)))
    # Without it, one panel per type, as before.
    apart = tmp_path / "apart"
    apart.mkdir()
    assert len(drawn(monkeypatch, apart, two_rate_log(), "GPS.Spd", "ATT.Roll")) == 2


TLOG = DATA_DIR / "ardusub_small.tlog"


def pymavlink_series(path, message, field):
    from pymavlink import mavutil

    log = mavutil.mavlink_connection(str(path))
    out = []
    while True:
        m = log.recv_match(type=message)
        if m is None:
            return np.array(out, dtype=float)
        out.append(getattr(m, field))


@pytest.mark.skipif(not TLOG.exists(), reason="shared logs absent")
@pytest.mark.parametrize("argument,message,field,scale,label", [
    ("GPS_RAW_INT.alt", "GPS_RAW_INT", "alt", 1e-3, "alt (m)"),
    ("gps_raw_int.lat", "GPS_RAW_INT", "lat", 1e-7, "lat (deg)"),
    ("SYS_STATUS.voltage_battery", "SYS_STATUS", "voltage_battery", 1e-3,
     "voltage_battery (V)"),
    ("SYS_STATUS.current_battery", "SYS_STATUS", "current_battery", 1e-2,
     "current_battery (A)"),
    ("attitude.roll", "ATTITUDE", "roll", 1.0, "roll (rad)"),
    ("degrees(ATTITUDE.roll)", "ATTITUDE", "roll", 180 / math.pi,
     "degrees(ATTITUDE.roll) (deg)"),
])
def test_tlog_fields_in_the_definitions_units_scaled_to_physical(
        monkeypatch, tmp_path, argument, message, field, scale, label):
    pytest.importorskip("pymavlink")
    pytest.importorskip("pymavlink.mavutil")
    [(_, y_label, [(xs, ys)])] = drawn(monkeypatch, tmp_path, TLOG.read_bytes(), argument,
                                       name="log.tlog")
    assert y_label == label
    drawn_values = np.array(ys)[~np.isnan(np.array(xs))]
    expected = pymavlink_series(TLOG, message, field) * scale
    np.testing.assert_allclose(drawn_values, expected, rtol=1e-6)


def test_expressions_that_are_not_allowed_are_refused_before_anything_is_read(tmp_path):
    out = tmp_path / "x.png"
    log = tmp_path / "log.bin"
    log.write_bytes(two_rate_log())
    cases = [
        ("__import__('os').system('true')",
         "'__import__': a name in an expression may not start with _"),
        ("__import__", "'__import__' is not TYPE.FIELD (for example GPS.Alt)"),
        ("GPS.Spd.__class__", "'GPS.Spd.__class__': '__class__': a name in an expression may "
                              "not start with _"),
        ("open(GPS.Spd)", "'open(GPS.Spd)': only these functions may be called: degrees, "
                          "radians, abs, sqrt, min, max"),
        ("GPS.Spd if 1 else 0", "'GPS.Spd if 1 else 0': not allowed in an expression: IfExp"),
        ("GPS.Spd.Alt", "'GPS.Spd.Alt': only TYPE.FIELD may be written with a dot"),
        ("min(1.5, 2.5)", "'min(1.5, 2.5)': an expression needs at least one TYPE.FIELD"),
        ("GPS.Spd +", "'GPS.Spd +': not an expression: "),
    ]
    for expression, message in cases:
        proc = quillmere("plot", log, expression, "-o", out)
        assert (proc.returncode, proc.stdout) == (2, ""), expression
        assert message in proc.stderr and proc.stderr.count("\n") == 1, proc.stderr
    proc = quillmere("plot", log, "GPS.Spd*ATT.Nope", "-o", out)
    assert (proc.returncode, proc.stderr) == (
        1, f"quillmere plot: {log}: ATT has no field Nope (its fields: TimeUS, Roll)\n")
    assert not out.exists()
