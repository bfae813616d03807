"""The IMU filters' estimated effect, the peaks of each axis and the
spectrogram, against scipy's filter design and spectral estimates on the
samples the written logs hold.
"""
import math

import numpy as np
import pytest

import Quillmere
from imulog import ImuLog, sine
from quillmere_flight import gyro_filters

signal = pytest.importorskip("scipy.signal")

RATE = 1000.0
BIN = RATE / 1024
NOTCH = {"INS_HNTCH_ENABLE": 1, "INS_HNTCH_FREQ": 80, "INS_HNTCH_BW": 40,
         "INS_HNTCH_ATT": 40, "INS_HNTCH_HMNC": 1, "INS_GYRO_FILTER": 100}


def firmware_q(freq, bandwidth):
    """Q of a notch whose band reaches from freq - bandwidth/2 (octaves up
    and down from its centre), as ArduPilot documents INS_HNTCH_BW."""
    octaves = 2 * math.log2(freq / (freq - bandwidth / 2))
    return math.sqrt(2 ** octaves) / (2 ** octaves - 1)


def scipy_notch(freq, bandwidth, attenuation_db, rate):
    """(b, a) of the notch by scipy: iirnotch is the infinitely deep notch of
    the same quality; one of finite depth A² passes A² of the signal beside
    it, H = (1 - A²) H∞ + A²."""
    q = firmware_q(freq, bandwidth)
    omega = 2 * math.pi * freq / rate
    # iirnotch's Q is centre / bandwidth with tan(ω/2Q) where the firmware's
    # biquad has sin(ω)/2Q: the same filter at this Q.
    q_scipy = omega / (2 * math.atan(math.sin(omega) / (2 * q)))
    b, a = signal.iirnotch(freq, q_scipy, fs=rate)
    depth = 10 ** (-attenuation_db / 20)
    return (1 - depth) * b + depth * a, a


@pytest.mark.parametrize("cutoff, rate", [(20, 1000), (80, 2000), (188, 400), (5, 8000)])
def test_the_low_pass_is_scipys_butterworth(cutoff, rate):
    section = gyro_filters.low_pass(cutoff, rate)
    b, a = signal.butter(2, cutoff, fs=rate)
    np.testing.assert_allclose(np.array(section.b) / section.a[0], b, rtol=1e-9, atol=1e-15)
    np.testing.assert_allclose(np.array(section.a) / section.a[0], a, rtol=1e-9, atol=1e-15)
    freq = np.linspace(0, rate / 2, 257)[:-1]
    _, h = signal.freqz(b, a, worN=freq, fs=rate)
    np.testing.assert_allclose(gyro_filters.response([section], freq, rate), np.abs(h), atol=1e-9)
    # Butterworth: half the power at the cutoff.
    assert gyro_filters.response([section], [cutoff], rate)[0] == pytest.approx(2 ** -0.5)


@pytest.mark.parametrize("freq, bandwidth, attenuation, rate", [
    (80, 40, 40, 1000), (120, 60, 15, 2000), (45, 20, 60, 400), (200, 100, 30, 8000)])
def test_the_notch_is_scipys_notch_at_the_firmwares_depth(freq, bandwidth, attenuation, rate):
    a, q = gyro_filters.notch_a_and_q(freq, bandwidth, attenuation)
    section = gyro_filters.notch(freq, a, q, rate)
    b_ref, a_ref = scipy_notch(freq, bandwidth, attenuation, rate)
    grid = np.linspace(1, rate / 2 - 1, 400)
    _, h = signal.freqz(b_ref, a_ref, worN=grid, fs=rate)
    np.testing.assert_allclose(gyro_filters.response([section], grid, rate), np.abs(h),
                               rtol=1e-9, atol=1e-12)
    centre = gyro_filters.response([section], [freq], rate)[0]
    assert 20 * math.log10(centre) == pytest.approx(-attenuation, abs=1e-6)


def test_the_chain_follows_the_parameters():
    params = dict(NOTCH, INS_HNTCH_HMNC=0b101, INS_GYRO_FILTER=0)
    chain = gyro_filters.chain(params, "gyro", RATE)
    gain_db = 20 * np.log10(gyro_filters.response(chain.sections, [80, 160, 240, 400], RATE))
    # Each notch takes its 40 dB; the other's skirt adds a little.
    assert -40.3 < gain_db[0] <= -40 and -40.3 < gain_db[2] <= -40
    assert gain_db[1] > -3 and gain_db[3] > -1  # the second harmonic is not selected
    assert chain.described == ["notch 80 Hz, harmonics 1, 3, 40 Hz wide, 40 dB (INS_HNTCH_*)"]
    # Harmonics above half the rate cannot be made: left out and said so.
    high = gyro_filters.chain(dict(params, INS_HNTCH_HMNC=0b1111111), "gyro", RATE)
    assert len(high.sections) == 6 and "at or above 500 Hz" in high.not_modelled[0]
    # Off, missing or nonsense: no notch, never an error.
    for bad in ({"INS_HNTCH_ENABLE": 0}, {"INS_HNTCH_FREQ": float("nan")},
                {"INS_HNTCH_BW": 400}, {"INS_HNTCH_FREQ": -5}):
        chain = gyro_filters.chain(dict(params, **bad), "gyro", RATE)
        assert chain.sections == []
    assert gyro_filters.chain(NOTCH, "accel", RATE).sections == []


def notched_log(params, *, batch=False):
    """80 Hz and 160 Hz tones in noise on the gyro x axis, with ``params``."""
    log = ImuLog()
    log.add_params(params)
    x = sine(80.0, 30000, RATE, amplitude=0.5, noise=0.05) + sine(160.0, 30000, RATE, amplitude=0.3,
                                                                    noise=0.0, seed=2)
    if batch:
        x = np.concatenate([log.add_batch(1.0 + 2 * k, x[k * 1024:(k + 1) * 1024]) for k in range(20)])
    else:
        x = log.add_raw(np.arange(x.size) / RATE + 1.0, x)
    return log.data(), x


def test_the_estimate_is_what_scipys_filters_do_to_the_samples():
    data, x = notched_log(NOTCH)
    s = Quillmere.spectrum(data)
    assert s.logged == "pre-filter" and s.filtered_psd is not None
    assert s.filters == ["low-pass 100 Hz (INS_GYRO_FILTER)",
                         "notch 80 Hz, harmonics 1, 40 Hz wide, 40 dB (INS_HNTCH_*)"]
    # Filter the logged samples with scipy's designs, as the firmware would.
    b_lp, a_lp = signal.butter(2, 100, fs=RATE)
    b_n, a_n = scipy_notch(80, 40, 40, RATE)
    y = signal.lfilter(b_n, a_n, signal.lfilter(b_lp, a_lp, x))[2000:]
    f, after = signal.welch(y, RATE, nperseg=1024)
    _, before = signal.welch(x[2000:], RATE, nperseg=1024)
    for tone in (80.0, 160.0):
        k = int(np.argmin(np.abs(f - tone)))
        expected = 10 * math.log10(after[k] / before[k])
        estimated = 10 * math.log10(s.filtered_psd[k] / s.psd[k])
        assert estimated == pytest.approx(expected, abs=0.5), tone
    # The notch takes the 80 Hz peak down by its 40 dB and more (the low-pass).
    k80 = int(np.argmin(np.abs(s.freq_hz - 80)))
    assert 10 * math.log10(s.psd[k80] / s.filtered_psd[k80]) > 40


@pytest.mark.parametrize("params, batch, logged", [
    ({"INS_LOG_BAT_OPT": 0}, True, "pre-filter"),
    ({"INS_LOG_BAT_OPT": 2}, True, "post-filter"),
    ({"INS_LOG_BAT_OPT": 3}, True, "post-filter"),
    ({"INS_RAW_LOG_OPT": 4}, False, "post-filter"),
    ({"INS_RAW_LOG_OPT": 1}, False, "pre-filter"),
])
def test_samples_logged_after_the_filters_get_no_estimate(params, batch, logged):
    data, _ = notched_log(dict(NOTCH, **params), batch=batch)
    s = Quillmere.spectrum(data)
    assert s.source == ("ISBD" if batch else "GYR") and s.logged == logged
    assert (s.filtered_psd is None) == (logged == "post-filter")


def test_imu_rows_are_post_filter_and_a_log_without_filters_has_no_estimate():
    log = ImuLog()
    log.add_params(NOTCH)
    t = np.arange(2000) / 50.0
    log.add_imu(t, sine(5.0, t.size, 50.0))
    s = Quillmere.spectrum(log.data(), nperseg=128)
    assert (s.source, s.logged, s.filtered_psd) == ("IMU", "post-filter", None)
    plain, _ = notched_log({})
    s = Quillmere.spectrum(plain)
    assert (s.logged, s.filtered_psd, s.filters) == ("pre-filter", None, [])


def test_each_axis_gives_its_own_main_frequencies():
    from quillmere_flight.spectrum import spectra

    log = ImuLog()
    t = np.arange(16000) / RATE
    tones = {"x": (80.0, 230.0), "y": (120.0, 310.0), "z": (200.0, 45.0)}
    axes = {a: sine(f1, t.size, RATE, seed=i) + 0.4 * sine(f2, t.size, RATE, noise=0, seed=i)
            for i, (a, (f1, f2)) in enumerate(tones.items())}
    log.add_raw(t, axes["x"], y=axes["y"], z=axes["z"])
    found = spectra(log.data())
    for axis, (main, second) in tones.items():
        peaks = [p.freq_hz for p in found[axis].peaks]
        assert abs(peaks[0] - main) <= BIN and abs(peaks[1] - second) <= BIN, (axis, peaks)
        # Each axis's density is scipy's on that axis's samples.
        _, p = signal.welch(np.asarray(axes[axis], dtype=np.float32).astype(float), RATE,
                            nperseg=1024)
        np.testing.assert_allclose(found[axis].psd, p, rtol=1e-9)


def test_the_spectrogram_is_scipys_and_follows_a_changing_tone():
    log = ImuLog()
    t = np.concatenate([np.arange(8000), np.arange(10000, 18000)]) / RATE + 2.0
    tone = np.where(t < 6.0, 80.0, 160.0)
    x = log.add_raw(t, np.sin(2 * np.pi * np.cumsum(tone) / RATE)
                    + 0.05 * np.random.default_rng(3).standard_normal(t.size))
    g = Quillmere.spectrogram(log.data())
    assert (g.source, g.nperseg, g.unit) == ("GYR", 1024, "rad/s")
    assert g.rate_hz == pytest.approx(RATE)
    runs = [(x[:8000], 2.0), (x[8000:], 12.0)]
    expected = [signal.spectrogram(r, RATE, window="hann", nperseg=1024, noverlap=512)
                for r, _ in runs]
    np.testing.assert_allclose(g.time_s, np.concatenate([e[1] + s for e, (_, s) in zip(expected, runs)]))
    np.testing.assert_allclose(g.freq_hz, expected[0][0])
    np.testing.assert_allclose(g.psd, np.concatenate([e[2].T for e in expected]), rtol=1e-9)
    # Its loudest bin, window by window: 80 Hz, then 160 Hz from 6 s.
    loudest = g.freq_hz[np.argmax(g.psd, axis=1)]
    clear = np.abs(g.time_s - 6.0) > 0.6
    assert np.all(np.abs(np.where(g.time_s < 6.0, 80.0, 160.0) - loudest)[clear] <= BIN)
    # Its windows are the spectrum's: their mean is the spectrum's density.
    np.testing.assert_allclose(g.psd.mean(axis=0), Quillmere.spectrum(log.data()).psd, rtol=1e-9)


def test_batch_windows_are_timed_inside_their_batch():
    log = ImuLog()
    for k in range(3):
        log.add_batch(10.0 + 5 * k, sine(80.0, 1024, RATE, seed=k))
    g = Quillmere.spectrogram(log.data(), nperseg=512)
    starts = 10.0 + 5 * np.arange(3)
    np.testing.assert_allclose(g.time_s, np.sort(np.concatenate(
        [s + np.array([256, 512, 768]) / RATE for s in starts])), atol=1e-6)
    with pytest.raises(ValueError, match="fewer than nperseg=2048"):
        Quillmere.spectrogram(log.data(), nperseg=2048)


@pytest.mark.parametrize("bad", [
    {"INS_HNTCH_ATT": -1e30}, {"INS_HNTCH_ATT": 1e30}, {"INS_HNTCH_FREQ": 1e30},
    {"INS_HNTCH_HMNC": -1}, {"INS_HNTCH_HMNC": 1e30}, {"INS_HNTCH_MODE": float("inf")},
    {"INS_HNTCH_OPTS": float("nan")}, {"INS_HNTCH_BW": -40}, {"INS_GYRO_FILTER": -5},
    {"INS_GYRO_FILTER": float("inf")}, {"INS_HNTCH_ENABLE": "1"}, {"INS_HNTCH_FREQ": None},
])
def test_nonsense_parameters_give_a_finite_estimate_or_none(bad):
    chain = gyro_filters.chain(dict(NOTCH, **bad), "gyro", RATE)
    gain = gyro_filters.response(chain.sections, np.linspace(0, RATE / 2, 100), RATE)
    assert np.all(np.isfinite(gain))
