"""quillmere plot, run in this process: the lines it draws, read back from
matplotlib, against the time base and units of the log."""
import math

import pytest

from clihelpers import drawn
from logwriters import DataFlashWriter

pytest.importorskip("matplotlib", reason="plot needs matplotlib (the plot extra)")


def pieces(xs, ys):
    """The runs of a line between NaN breaks, as lists of (x, y)."""
    runs, run = [], []
    for x, y in zip(xs, ys):
        if math.isnan(x):
            runs.append(run)
            run = []
        else:
            run.append((x, y))
    return runs + [run]


def test_plot_breaks_lines_at_gaps_and_steps_back_with_true_labels(monkeypatch, tmp_path):
    w = DataFlashWriter()
    w.fmt(0x81, "ATT", "Qcc", "TimeUS,Roll,Pitch")
    w.fmt(0x82, "EV", "B", "Id")
    times = [1.0 + 0.1 * i for i in range(10)]
    times += [times[-1] + 21.0 + 0.1 * i for i in range(10)]  # a 21 s pause
    times += [times[-1] - 5.0 + 0.1 * i for i in range(10)]  # 5 s backwards
    for i, t in enumerate(times):
        w.packet(0x81, round(t * 1e6), 100 * i, 0)
        w.packet(0x82, i)
    panels = drawn(monkeypatch, tmp_path, w.data(), "ATT.Roll", "EV.Id")
    (att_x, att_y, [(xs, ys)]), (ev_x, ev_y, [(ex, ey)]) = panels
    # Two clocks: each panel names its own; Roll is in centidegrees, no unit
    # declared, drawn in the unit once scaled; Id is as stored.
    assert (att_x, att_y) == ("time since boot (s; TimeUS)", "Roll (unit unknown)")
    assert (ev_x, ev_y) == ("packet number", "Id (raw)")
    runs = pieces(xs, ys)
    assert [len(r) for r in runs] == [10, 10, 10]
    flat = [p for r in runs for p in r]
    assert [x for x, _ in flat] == pytest.approx(times)
    assert [y for _, y in flat] == pytest.approx([i for i in range(30)])
    assert (ex, ey) == (list(range(30)), list(range(30)))


def test_plot_draws_old_gps_packets_at_their_boot_time(monkeypatch, tmp_path):
    w = DataFlashWriter()
    w.fmt(0x81, "GPS", "BIHIe", "Status,TimeMS,Week,T,Alt")  # an old GPS layout
    w.fmt(0x82, "ATT", "Icc", "TimeMS,Roll,Pitch")
    w.fmt(0x83, "IMU", "If", "TimeMS,AccX")
    for i in range(20):
        w.packet(0x81, 3, 400_000_000 + 200 * i, 1800, 5000 + 200 * i, 22_400 + i)
        w.packet(0x82, 5000 + 100 * i, -i, i)
        w.packet(0x83, 5000 + 100 * i, 0.5)
    panels = drawn(monkeypatch, tmp_path, w.data(), "GPS.Alt", "ATT.Pitch", "IMU.AccX")
    (gps_x, gps_y, [(gx, gy)]), (att_x, _, [(ax, _)]), (imu_x, _, _) = panels
    assert (gps_x, att_x) == ("time since boot (s; T)", "time since boot (s; TimeMS)")
    assert gps_y == "Alt (unit unknown)"
    # GPS is drawn at its boot time T, not the GPS time of week in TimeMS,
    # and its altitude in metres, not centimetres.
    assert gx == pytest.approx([5.0 + 0.2 * i for i in range(20)])
    assert gy == pytest.approx([224.0 + i / 100 for i in range(20)])
    assert ax == pytest.approx([5.0 + 0.1 * i for i in range(20)])
    assert imu_x == "time since boot (s; TimeMS)"
