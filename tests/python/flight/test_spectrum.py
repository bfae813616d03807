"""Quillmere.spectrum against scipy.signal.welch on the samples a log holds.

The logs are written with the IMU writers: a sampled sine plus noise, logged
as batch-sampler batches, raw GYR/ACC samples or IMU rows.
"""
import numpy as np
import pytest

import Quillmere
from conftest import DATA_DIR
from imulog import ImuLog, sine

signal = pytest.importorskip("scipy.signal")

RATE = 1000.0
BIN = RATE / 1024


def welch(x, rate, nperseg=1024):
    return signal.welch(x, rate, nperseg=nperseg)


def welch_of_runs(runs, rate, nperseg):
    """scipy's density of each run long enough, averaged over all windows."""
    counts = [(r.size - nperseg) // (nperseg - nperseg // 2) + 1 for r in runs if r.size >= nperseg]
    psds = [welch(r, rate, nperseg)[1] for r in runs if r.size >= nperseg]
    return sum(c * p for c, p in zip(counts, psds)) / sum(counts), sum(counts)


def test_raw_gyro_sine_peaks_at_its_frequency_with_welchs_density():
    log = ImuLog()
    t = np.arange(20000) / RATE
    x = log.add_raw(t, sine(80.0, t.size, RATE, amplitude=0.5, noise=0.05))
    # Another instance at another frequency, interleaved in the same type.
    log.add_raw(t[:5000], sine(120.0, 5000, RATE), instance=1)
    s = Quillmere.spectrum(log.data())
    f, p = welch(x, RATE)
    assert (s.source, s.sensor, s.instance, s.axis, s.unit) == ("GYR", "gyro", 0, "x", "rad/s")
    assert s.rate_hz == pytest.approx(RATE)
    assert s.segments == (x.size - 1024) // 512 + 1
    np.testing.assert_allclose(s.freq_hz, f)
    np.testing.assert_allclose(s.psd, p, rtol=1e-9, atol=0)
    assert abs(s.peaks[0].freq_hz - 80.0) <= BIN
    assert abs(float(s.freq_hz[np.argmax(s.psd)]) - 80.0) <= BIN

    other = Quillmere.spectrum(log.data(), instance=1)
    assert abs(other.peaks[0].freq_hz - 120.0) <= BIN


def test_batches_are_windowed_one_by_one():
    log = ImuLog()
    batches = []
    for k in range(3):
        # Each batch starts at a phase of its own: a window across two
        # batches would see a jump, and more segments than batches hold.
        x = sine(80.0, 1024, RATE, phase=2.0 * k, seed=k)
        batches.append(log.add_batch(10.0 + 5 * k, x))
    log.add_batch(30.0, sine(200.0, 1024, RATE, seed=9), sensor="accel")
    s = Quillmere.spectrum(log.data(), nperseg=512)
    assert s.source == "ISBD" and s.rate_hz == RATE
    assert s.segments == 3 * 3  # windows at 0, 256 and 512 in each batch
    expected = np.mean([welch(b, RATE, 512)[1] for b in batches], axis=0)
    np.testing.assert_allclose(s.psd, expected, rtol=1e-9)
    joined = welch(np.concatenate(batches), RATE, 512)[1]
    assert not np.allclose(s.psd, joined, rtol=1e-3)
    assert abs(s.peaks[0].freq_hz - 80.0) <= RATE / 512

    accel = Quillmere.spectrum(log.data(), sensor="accel", nperseg=512)
    assert accel.segments == 3 and abs(accel.peaks[0].freq_hz - 200.0) <= RATE / 512


def test_a_lost_batch_packet_breaks_its_batch():
    log = ImuLog()
    whole = log.add_batch(1.0, sine(80.0, 1024, RATE, seed=3))
    # seqno 8 of 32 lost: samples 256..287 missing, runs of 256 and 736.
    broken = log.add_batch(2.0, sine(80.0, 1024, RATE, seed=4), drop={8})
    s = Quillmere.spectrum(log.data(), nperseg=256)
    expected, segments = welch_of_runs([whole, broken[:256], broken[288:]], RATE, 256)
    assert s.segments == segments
    np.testing.assert_allclose(s.psd, expected, rtol=1e-9)


def test_a_gap_in_raw_samples_is_never_windowed_across():
    log = ImuLog()
    t = np.concatenate([np.arange(3000), np.arange(5000, 8000)]) / RATE
    x = log.add_raw(t, sine(80.0, t.size, RATE))
    s = Quillmere.spectrum(log.data())
    first, second = welch(x[:3000], RATE)[1], welch(x[3000:], RATE)[1]
    np.testing.assert_allclose(s.psd, (first + second) / 2, rtol=1e-9)
    assert s.segments == 2 * ((3000 - 1024) // 512 + 1)


def test_start_and_end_pick_the_samples_in_the_window():
    log = ImuLog()
    t = np.arange(20000) / RATE
    x = log.add_raw(t, sine(80.0, t.size, RATE) + np.where(t > 12, sine(300.0, t.size, RATE), 0))
    s = Quillmere.spectrum(log.data(), start=2.0, end=10.0)
    keep = (t >= 2.0) & (t <= 10.0)
    np.testing.assert_allclose(s.psd, welch(x[keep], RATE)[1], rtol=1e-9)
    assert all(abs(p.freq_hz - 300.0) > 5 for p in s.peaks)


@pytest.mark.parametrize("present, source", [
    (("batch", "raw", "imu"), "ISBD"),
    (("raw", "imu"), "GYR"),
    (("imu",), "IMU"),
])
def test_the_best_source_is_used(present, source):
    log = ImuLog()
    if "batch" in present:
        log.add_batch(1.0, sine(80.0, 1024, RATE))
    if "raw" in present:
        t = np.arange(2048) / RATE
        log.add_raw(t, sine(80.0, t.size, RATE))
    if "imu" in present:
        t = np.arange(400) / 50.0
        log.add_imu(t, sine(5.0, t.size, 50.0))
    s = Quillmere.spectrum(log.data(), nperseg=128)
    assert s.source == source
    assert s.rate_hz == pytest.approx(50.0 if source == "IMU" else RATE)


@pytest.mark.parametrize("kwargs, error, text", [
    ({"sensor": "baro"}, ValueError, "sensor must be one of gyro, accel"),
    ({"axis": "w"}, ValueError, "axis must be one of x, y, z"),
    ({"nperseg": 4}, ValueError, "nperseg must be"),
    ({"instance": 2}, LookupError, "no gyro samples of instance 2"),
    ({"nperseg": 4096}, ValueError, "holds 2048, fewer than nperseg=4096"),
])
def test_bad_requests_say_what_is_wrong(kwargs, error, text):
    log = ImuLog()
    t = np.arange(2048) / RATE
    log.add_raw(t, sine(80.0, t.size, RATE))
    with pytest.raises(error, match=text):
        Quillmere.spectrum(log.data(), **kwargs)


def test_a_log_without_imu_samples_is_a_lookup_error():
    with pytest.raises(LookupError, match="no accel samples"):
        Quillmere.spectrum(ImuLog().data(), sensor="accel")


@pytest.mark.skipif(not (DATA_DIR / "beast_sample.bin").exists(), reason="no beast_sample.bin")
def test_a_real_logs_imu_spectrum_matches_its_rows_read_by_pymavlink():
    from pymavlink import DFReader

    path = DATA_DIR / "beast_sample.bin"
    reader = DFReader.DFReader_binary(str(path), zero_time_base=True)
    times, gyr = [], []
    while True:
        m = reader.recv_match(type="IMU")
        if m is None:
            break
        times.append(m.TimeUS * 1e-6)
        gyr.append(m.GyrX)
    times, gyr = np.asarray(times), np.asarray(gyr)
    # The log stops for ten minutes: the runs on either side are windowed apart.
    steps = np.diff(times)
    rate = 1 / np.median(steps)
    runs = np.split(gyr, np.flatnonzero(steps > 2 * np.median(steps)) + 1)
    assert len(runs) > 1
    expected, segments = welch_of_runs(runs, rate, 128)
    s = Quillmere.spectrum(path, nperseg=128)
    assert s.source == "IMU" and s.rate_hz == pytest.approx(rate)
    assert s.segments == segments
    np.testing.assert_allclose(s.psd, expected, rtol=1e-6)
