"""The spectrum of a PX4 log: sensor_gyro and sensor_gyro_fifo samples in
written ULog logs, and a real log's sensor_gyro read by pyulog, each against
scipy.signal.welch on the same samples."""
import numpy as np
import pytest

import Quillmere
from conftest import DATA_DIR
from imulog import sine
from ulogwriter import ULogWriter

signal = pytest.importorskip("scipy.signal")

GYRO = "sensor_gyro:uint64_t timestamp;uint64_t timestamp_sample;float x;float y;float z"
FIFO = ("sensor_gyro_fifo:uint64_t timestamp;uint64_t timestamp_sample;uint32_t device_id;"
        "float dt;float scale;uint8_t samples;int16_t[32] x;int16_t[32] y;int16_t[32] z")


def welch_of_runs(runs, rate, nperseg):
    counts = [(r.size - nperseg) // (nperseg - nperseg // 2) + 1 for r in runs if r.size >= nperseg]
    psds = [signal.welch(r, rate, nperseg=nperseg)[1] for r in runs if r.size >= nperseg]
    return sum(c * p for c, p in zip(counts, psds)) / sum(counts), sum(counts)


def test_sensor_gyro_instances_by_multi_id():
    w = ULogWriter()
    w.flags()
    w.format(GYRO)
    w.subscribe(0, "sensor_gyro", 0)
    w.subscribe(1, "sensor_gyro", 1)
    rate = 1000.0
    first = np.float32(sine(80.0, 6000, rate)).astype(float)
    second = np.float32(sine(150.0, 6000, rate, seed=4)).astype(float)
    for i in range(6000):
        us = 1_000_000 + 1000 * i
        w.data(0, w.pack("sensor_gyro", us + 300, us, first[i], 0.0, 0.0))
        w.data(1, w.pack("sensor_gyro", us + 300, us + 100, second[i], 0.0, 0.0))
    for instance, samples, tone in ((0, first, 80.0), (1, second, 150.0)):
        s = Quillmere.spectrum(w.bytes(), instance=instance)
        assert (s.source, s.logged) == ("sensor_gyro", "pre-filter")
        assert s.rate_hz == pytest.approx(rate) and s.filtered_psd is None
        np.testing.assert_allclose(s.psd, signal.welch(samples, rate, nperseg=1024)[1], rtol=1e-9)
        assert abs(s.peaks[0].freq_hz - tone) <= rate / 1024


def test_fifo_messages_join_until_one_is_missing():
    w = ULogWriter()
    w.flags()
    w.format(FIFO)
    w.format(GYRO)
    w.subscribe(0, "sensor_gyro_fifo", 0)
    w.subscribe(1, "sensor_gyro", 0)  # the FIFO is the better source
    dt_us, scale = 500.0, 1e-3
    rng = np.random.default_rng(5)
    counts = rng.integers(20, 33, size=300)
    x = np.round(sine(310.0, int(counts.sum()), 1e6 / dt_us) * 1000)
    stamp, used, runs, current = 2_000_000.0, 0, [], []
    for k, n in enumerate(counts):
        chunk = x[used:used + n]
        used += n
        if k == 150:  # lost: the samples stop here and start again later
            runs.append(np.concatenate(current))
            current = []
        else:
            body = list(chunk.astype(int)) + [0] * (32 - n)
            w.data(0, w.pack("sensor_gyro_fifo", int(stamp) + 50, int(stamp), 1, dt_us, scale, int(n),
                             *body, *([0] * 32), *([0] * 32)))
            current.append(chunk * scale)
            w.data(1, w.pack("sensor_gyro", int(stamp), int(stamp), 0.0, 0.0, 0.0))
        stamp += n * dt_us
    runs.append(np.concatenate(current))
    s = Quillmere.spectrum(w.bytes(), nperseg=512)
    assert s.source == "sensor_gyro_fifo" and s.rate_hz == pytest.approx(2000.0)
    expected, segments = welch_of_runs(runs, 2000.0, 512)
    assert s.segments == segments
    np.testing.assert_allclose(s.psd, expected, rtol=1e-6)
    assert abs(s.peaks[0].freq_hz - 310.0) <= 2000.0 / 512
    g = Quillmere.spectrogram(w.bytes(), nperseg=512)
    assert g.time_s[0] == pytest.approx(2.0 + 256 / 2000.0)


# The shared logs record sensor_gyro once a second: no vibration to see, but
# the same samples, instances and windows as pyulog reads them.
@pytest.mark.parametrize("name, instance, nperseg", [
    ("pyulog_sample_logging_tagged_and_default_params.ulg", 0, 8),
    ("pyulog_sample_logging_tagged_and_default_params.ulg", 2, 8),
    ("pyulog_sample_px4_events.ulg", 0, 16),
])
def test_a_real_logs_sensor_gyro_read_by_pyulog(name, instance, nperseg):
    pyulog = pytest.importorskip("pyulog")
    path = DATA_DIR / name
    if not path.exists():
        pytest.skip(f"no {name}")
    log = pyulog.ULog(str(path), ["sensor_gyro"])
    data = next(d for d in log.data_list if d.name == "sensor_gyro" and d.multi_id == instance)
    t = data.data["timestamp_sample"] * 1e-6
    order = np.argsort(t, kind="stable")
    t, x = t[order], data.data["x"][order].astype(float)
    steps = np.diff(t)
    spacing = np.median(steps)
    runs = np.split(x, np.flatnonzero((steps > 2 * spacing) | (steps <= 0)) + 1)
    expected, segments = welch_of_runs(runs, 1 / spacing, nperseg)
    s = Quillmere.spectrum(path, instance=instance, nperseg=nperseg)
    assert s.source == "sensor_gyro" and s.rate_hz == pytest.approx(1 / spacing)
    assert s.segments == segments
    np.testing.assert_allclose(s.psd, expected, rtol=1e-6)


FFT = ("sensor_gyro_fft:uint64_t timestamp;uint64_t timestamp_sample;uint32_t device_id;"
       "float sensor_sample_rate_hz;float resolution_hz;float[3] peak_frequencies_x;"
       "float[3] peak_frequencies_y;float[3] peak_frequencies_z")


@pytest.mark.parametrize("spelling", ["peak_frequencies", "peak_frequency"])
def test_the_in_flight_ffts_logged_peaks(spelling, tmp_path):
    from quillmere_flight.spectrum import LoggedPeak, logged_fft_peaks

    w = ULogWriter()
    w.flags()
    w.format(FFT.replace("peak_frequencies", spelling))
    w.format(GYRO)
    w.subscribe(0, "sensor_gyro_fft", 0)
    w.subscribe(1, "sensor_gyro_fft", 1)
    w.subscribe(2, "sensor_gyro", 0)
    nan = float("nan")
    for i in range(40):
        us = 1_000_000 + 100_000 * i
        x = (80.0 + (i % 3), 161.0 if i % 2 else 0.0, nan)  # the second found half the time
        w.data(0, w.pack("sensor_gyro_fft", us, us, 1, 1000.0, 3.9, *x, 95.0, 0.0, 0.0, 0.0, 0.0, 0.0))
        w.data(1, w.pack("sensor_gyro_fft", us, us, 2, 1000.0, 3.9, 300.0, 0, 0, 0, 0, 0, 0, 0, 0))
    for i in range(3000):
        w.data(2, w.pack("sensor_gyro", 1_000_000 + 1000 * i, 1_000_000 + 1000 * i, 0.0, 0.0, 0.0))
    path = tmp_path / "fft.ulg"
    path.write_bytes(w.bytes())
    assert logged_fft_peaks(path) == [LoggedPeak("x", 81.0, 40), LoggedPeak("x", 161.0, 20),
                                      LoggedPeak("y", 95.0, 40)]
    assert logged_fft_peaks(path, instance=1) == [LoggedPeak("x", 300.0, 40)]
    assert logged_fft_peaks(path, start=1.0, end=1.05) == [LoggedPeak("x", 80.0, 1),
                                                          LoggedPeak("y", 95.0, 1)]
    assert logged_fft_peaks(path, instance=5) == []

    from quillmere_report.log_view import LogView

    answer = LogView(str(path), "ulog").spectrum("gyro", 0, 256)
    assert answer["source"] == "sensor_gyro"
    assert [(p["axis"], p["freq_hz"]) for p in answer["logged_fft_peaks"]] == [
        ("x", 81.0), ("x", 161.0), ("y", 95.0)]


def test_a_log_without_the_fft_topic_has_no_logged_peaks():
    from quillmere_flight.spectrum import logged_fft_peaks

    w = ULogWriter()
    w.flags()
    w.format(GYRO)
    w.subscribe(0, "sensor_gyro", 0)
    w.data(0, w.pack("sensor_gyro", 1, 1, 0.0, 0.0, 0.0))
    assert logged_fft_peaks(w.bytes()) == []
    with pytest.raises(ValueError, match="instance must be"):
        logged_fft_peaks(w.bytes(), instance=-1)
