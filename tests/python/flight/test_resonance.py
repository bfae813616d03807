"""The gyro resonance check (vibration.resonance): written logs of a tone
in noise, with and without a notch on it, against scipy's own spectrum and
filter response of the same samples; and every shared real log."""
import math

import numpy as np
import pytest

import Quillmere
from conftest import DATA_DIR
from imulog import ImuLog, sine

signal = pytest.importorskip("scipy.signal")

RATE = 1000.0
ID = "vibration.resonance"


def notch_at(freq):
    return {"INS_HNTCH_ENABLE": 1, "INS_HNTCH_FREQ": freq, "INS_HNTCH_BW": freq / 2,
            "INS_HNTCH_ATT": 40, "INS_HNTCH_HMNC": 1, "INS_GYRO_FILTER": 100}


def resonance(data):
    return next(f for f in Quillmere.check(data).findings if f.id == ID)


def batch_log(tone_hz, params, *, batches=20, rate=RATE, amplitude=1.0):
    """Batch-sampler gyro x samples of a tone in noise; the samples as read."""
    log = ImuLog()
    if params is not None:
        log.add_params(params)
    x = [log.add_batch(1.0 + 2 * k, sine(tone_hz, 1024, rate, amplitude=amplitude, seed=k),
                       rate=rate) for k in range(batches)]
    return log.data(), np.concatenate(x)


def scipy_peak_above(samples, rate, low_hz):
    """The strongest bin above low_hz of scipy's Welch estimate of one
    batch after another (each its own run)."""
    psds = [signal.welch(b, fs=rate, nperseg=1024)[1] for b in samples.reshape(-1, 1024)]
    freq = signal.welch(samples[:1024], fs=rate, nperseg=1024)[0]
    psd = np.mean(psds, axis=0)
    above = freq > low_hz
    return float(freq[above][np.argmax(psd[above])])


def scipy_filters_db(freq, params, rate):
    """What scipy's Butterworth low-pass and a notch of the same depth
    take at freq (dB), each where the parameters set it."""
    taken = 0.0
    if "INS_GYRO_FILTER" in params:
        b, a = signal.butter(2, params["INS_GYRO_FILTER"], fs=rate)
        _, h_low = signal.freqz(b, a, worN=[freq], fs=rate)
        taken -= 20 * math.log10(abs(h_low[0]))
    if "INS_HNTCH_FREQ" in params:
        taken += notch_db(freq, params, rate)
    return taken


def notch_db(freq, params, rate):
    centre, bw = params["INS_HNTCH_FREQ"], params["INS_HNTCH_BW"]
    octaves = 2 * math.log2(centre / (centre - bw / 2))
    q = math.sqrt(2 ** octaves) / (2 ** octaves - 1)
    omega = 2 * math.pi * centre / rate
    b, a = signal.iirnotch(centre, omega / (2 * math.atan(math.sin(omega) / (2 * q))), fs=rate)
    depth = 10 ** (-params["INS_HNTCH_ATT"] / 20)
    _, h = signal.freqz((1 - depth) * b + depth * a, a, worN=[freq], fs=rate)
    return -20 * math.log10(abs(h[0]))


def test_a_tone_the_notch_sits_on_is_ok():
    params = notch_at(80)
    data, samples = batch_log(80.0, params)
    # The written tone is there and the notch takes its 40 dB on it.
    assert scipy_peak_above(samples, RATE, 20) == pytest.approx(80, abs=RATE / 1024)
    assert scipy_filters_db(80, params, RATE) > 40
    f = resonance(data)
    assert f.severity == "ok", f.title
    assert f.evidence["source"] == "ISBD" and f.evidence["rate_hz"] == RATE


@pytest.mark.parametrize("params, says", [
    (notch_at(150), "notch 150 Hz"),
    ({"INS_GYRO_FILTER": 100}, "low-pass 100 Hz"),
    (None, "no gyro filter"),
])
def test_a_tone_the_filters_leave_through_warns(params, says):
    data, samples = batch_log(80.0, params)
    expected_hz = scipy_peak_above(samples, RATE, 20)
    f = resonance(data)
    assert f.severity == "warn", f.title
    assert f.evidence["freq_hz"] == pytest.approx(expected_hz, abs=RATE / 1024)
    assert f.evidence["axis"] == "X"
    assert "80 Hz on X" in f.title and says in f.title
    # what the filters take there is scipy's response of the same filters
    assert f.evidence["filtered_db"] == pytest.approx(
        scipy_filters_db(expected_hz, params or {}, RATE), abs=0.3)
    assert f.threshold["passed_db"] > f.evidence["filtered_db"]


def test_a_tone_below_the_low_band_is_not_a_resonance():
    data, _ = batch_log(10.0, {"INS_GYRO_FILTER": 100})
    assert resonance(data).severity == "ok"


def test_a_weak_tone_under_the_noise_floor_is_ok():
    # amplitude 0.005 in noise of 0.1: within the floor's spread, no peak stands out
    data, _ = batch_log(80.0, None, amplitude=0.005)
    assert resonance(data).severity == "ok"


def test_raw_samples_name_the_axis_the_tone_is_on():
    log = ImuLog()
    log.add_params(notch_at(150))
    n = 16384
    t = 1.0 + np.arange(n) / RATE
    noise = np.random.default_rng(3).standard_normal((2, n)) * 0.1
    log.add_raw(t, noise[0], y=sine(80.0, n, RATE, seed=4), z=noise[1])
    f = resonance(log.data())
    assert f.severity == "warn" and f.evidence["axis"] == "Y"
    assert f.evidence["source"].startswith("GYR")
    assert f.evidence["freq_hz"] == pytest.approx(80, abs=RATE / 1024)


def test_imu_rows_at_25_hz_are_not_checked():
    log = ImuLog()
    log.add_params(notch_at(150))
    t = 1.0 + np.arange(2048) / 25.0
    log.add_imu(t, sine(10.0, t.size, 25.0))
    f = resonance(log.data())
    assert f.severity == "not checked"
    assert "the log's gyro rate cannot show motor frequencies" in f.reason


def test_a_log_without_gyro_samples_is_not_checked():
    log = ImuLog()
    log.add_params(notch_at(80))
    f = resonance(log.data())
    assert f.severity == "not checked" and f.reason == "no gyro samples"


def test_the_healthy_written_flight_does_not_warn():
    from flightlog import flight_log

    f = next(f for f in Quillmere.check(flight_log()).findings if f.id == ID)
    assert f.severity == "ok" and f.evidence["source"] == "ISBD"
    # without its gyro batches the written flight has no gyro samples at all
    f = next(f for f in Quillmere.check(flight_log(omit={"ISBD"})).findings if f.id == ID)
    assert f.severity == "not checked" and f.reason == "no gyro samples"


def _fastest_gyro_rate(path):
    """The rate of the log's fastest gyro source as pymavlink reads it:
    ISBH's smp_rate, else the spacing of GYR or IMU samples; None without any."""
    from pymavlink import mavutil

    m = mavutil.mavlink_connection(str(path))
    rates, times = [], {"GYR": [], "IMU": []}
    while True:
        msg = m.recv_match(type=["ISBH", "GYR", "IMU"])
        if msg is None:
            break
        name = msg.get_type()
        if name == "ISBH" and msg.type == 1:
            rates.append(float(msg.smp_rate))
        elif name in times and getattr(msg, "I", 0) == 0:
            us = getattr(msg, "TimeUS", None)
            times[name].append(us * 1e-6 if us is not None else msg.TimeMS * 1e-3)
    if rates:
        return max(rates)
    for name in ("GYR", "IMU"):
        if len(times[name]) > 10:
            return 1.0 / float(np.median(np.diff(times[name])))
    return None


REAL_LOGS = sorted(p for p in DATA_DIR.glob("*") if p.is_file() and p.suffix.lower() in
                   (".bin", ".tlog", ".mavlink"))


@pytest.mark.parametrize("path", REAL_LOGS, ids=[p.name for p in REAL_LOGS])
def test_real_logs_are_judged_by_the_rate_they_hold(path):
    result = Quillmere.check(str(path))
    found = [f for f in result.findings if f.id == ID]
    assert len(found) == 1
    f = found[0]
    if path.suffix.lower() != ".bin":
        assert f.severity == "not checked" and "cannot show motor frequencies" in f.reason
        return
    rate = _fastest_gyro_rate(path)
    if rate is None:
        assert f.severity == "not checked"
    elif rate < 200:
        assert f.severity == "not checked" and "cannot show motor frequencies" in f.reason
    else:
        assert f.severity in ("ok", "warn") and f.evidence["rate_hz"] == pytest.approx(rate, rel=0.05)


def test_a_tone_in_the_written_flight_warns_over_the_flight():
    from flightlog import LANDED, TAKEOFF, flight_log

    result = Quillmere.check(flight_log(gyro_tone_hz=80.0))
    f = next(f for f in result.findings if f.id == ID)
    assert f.severity == "warn" and f.evidence["axis"] == "X"
    assert f.evidence["freq_hz"] == pytest.approx(80, abs=RATE / 1024)
    assert f.times and f.times[0][0] == pytest.approx(TAKEOFF, abs=1) \
        and f.times[-1][1] == pytest.approx(LANDED, abs=1)
    # only that: every other finding is as on the healthy flight
    assert {g.id for g in result.findings if g.severity != "ok"} == {ID}
