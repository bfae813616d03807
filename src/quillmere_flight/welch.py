"""The computing half of Quillmere.spectrum: the samples of the best source
in a log's tables, cut into unbroken runs, and Welch's density over them
(see spectrum.py for what each source is and how the density is defined).
Imported only when a spectrum is asked for: it needs numpy.
"""

from __future__ import annotations

from typing import Dict, List, NamedTuple, Optional, Tuple

import numpy as np

from .spectrum import SpectrumPeak

# ISBH.type: what the batch holds (ArduPilot's AP_InertialSensor::IMU_SENSOR_TYPE_*).
_BATCH_TYPE = {"accel": 0, "gyro": 1}
# A continuous source is one run until a sample comes later than this many
# sample spacings after the previous one.
_GAP_SPACINGS = 2.0
# A peak stands this many times above the spectrum's median density.
_PEAK_OVER_MEDIAN = 10.0
_MAX_PEAKS = 5


class Runs(NamedTuple):
    """Unbroken runs of samples of one axis at one rate."""

    source: str
    rate_hz: float
    runs: List[np.ndarray]
    starts: List[float]
    """The time of each run's first sample (s since boot)."""


# ---------------------------------------------------------------- sources

def types_read(sensor: str) -> Tuple[str, ...]:
    raw = "GYR" if sensor == "gyro" else "ACC"
    px4 = "sensor_" + sensor
    return ("ISBH", "ISBD", raw, raw + "1", raw + "2", raw + "3", "IMU", "IMU2", "IMU3",
            px4 + "_fifo", px4, "sensor_gyro_fft")


def _column(table, name) -> Optional[np.ndarray]:
    if table is None or name not in table.column_names:
        return None
    return np.asarray(table.column_numpy(name))


def _window(times: np.ndarray, start: Optional[float], end: Optional[float]) -> np.ndarray:
    keep = np.isfinite(times)
    if start is not None:
        keep &= times >= start
    if end is not None:
        keep &= times <= end
    return keep


def _split_at_gaps(times: np.ndarray, values: np.ndarray
                   ) -> Tuple[float, List[np.ndarray], List[float]]:
    """(rate, runs, their start times) of a continuous source, cut where
    samples stop."""
    if values.size < 2:
        return 0.0, [], []
    steps = np.diff(times)
    spacing = float(np.median(steps))
    if not spacing > 0:
        return 0.0, [], []
    cuts = np.flatnonzero((steps > _GAP_SPACINGS * spacing) | (steps <= 0)) + 1
    firsts = np.concatenate([[0], cuts])
    return 1.0 / spacing, np.split(values, cuts), [float(times[i]) for i in firsts]


def _instance_rows(table, instance: int) -> np.ndarray:
    """The rows of one instance by the ``I`` column; every row of a type
    without one."""
    inst = _column(table, "I")
    if inst is None:
        return np.arange(table.num_rows)
    return np.flatnonzero(inst == instance)


def _batch_runs(tables, sensor, instance, axis, start, end) -> Optional[Runs]:
    head, data = tables.get("ISBH"), tables.get("ISBD")
    if head is None or data is None or head.num_rows == 0 or data.num_rows == 0:
        return None
    h_type, h_inst = _column(head, "type"), _column(head, "instance")
    h_n, h_mul = _column(head, "N"), _column(head, "mul")
    h_count, h_rate = _column(head, "smp_cnt"), _column(head, "smp_rate")
    d_n, d_seq, d_values = _column(data, "N"), _column(data, "seqno"), _column(data, axis)
    if any(c is None for c in (h_type, h_inst, h_n, h_mul, h_count, h_rate, d_n, d_seq, d_values)):
        return None
    h_time = np.asarray(head.times(), dtype=float)
    d_time = np.asarray(data.times(), dtype=float)
    per_row = d_values.shape[1] if d_values.ndim == 2 else 1
    d_values = d_values.reshape(len(d_values), per_row)
    # Each header's data rows: those with its N after it and before the next
    # header of the same N (N is 16 bits and comes round again).
    rows_of_n: Dict[int, np.ndarray] = {}
    for n in np.unique(d_n):
        rows_of_n[int(n)] = np.flatnonzero(d_n == n)
    next_same_n: Dict[int, float] = {}
    bounds = np.full(len(h_n), np.inf)
    for i in range(len(h_n) - 1, -1, -1):
        n = int(h_n[i])
        bounds[i] = next_same_n.get(n, np.inf)
        next_same_n[n] = h_time[i]
    batches: List[Tuple[float, List[np.ndarray], List[float]]] = []
    for i in np.flatnonzero((h_type == _BATCH_TYPE[sensor]) & (h_inst == instance)):
        rate, mul, count = float(h_rate[i]), float(h_mul[i]), int(h_count[i])
        rows = rows_of_n.get(int(h_n[i]))
        if rows is None or not rate > 0 or not mul > 0:
            continue
        rows = rows[(d_time[rows] >= h_time[i]) & (d_time[rows] < bounds[i])]
        rows = rows[np.argsort(d_seq[rows], kind="stable")]
        if rows.size == 0:
            continue
        samples = (d_values[rows].astype(float) / mul).reshape(-1)
        # A lost data packet is a gap: the batch breaks there.
        slot = d_seq[rows].astype(np.int64)
        position = np.repeat(slot * per_row, per_row) + np.tile(np.arange(per_row), rows.size)
        inside = position < count
        samples, position = samples[inside], position[inside]
        times = h_time[i] + position / rate
        keep = _window(times, start, end)
        samples, position = samples[keep], position[keep]
        if samples.size == 0:
            continue
        cuts = np.flatnonzero(np.diff(position) != 1) + 1
        firsts = np.concatenate([[0], cuts])
        batches.append((rate, np.split(samples, cuts), [float(times[keep][j]) for j in firsts]))
    if not batches:
        return None
    # One rate for the average: batches at another rate (a changed
    # INS_GYRO_RATE, say) are left out.
    rate = float(np.median([b[0] for b in batches]))
    same = [b for b in batches if abs(b[0] - rate) <= 0.01 * rate]
    return Runs("ISBD", rate, [r for b in same for r in b[1]], [t for b in same for t in b[2]])


def _raw_runs(tables, sensor, instance, axis, start, end) -> Optional[Runs]:
    base = "GYR" if sensor == "gyro" else "ACC"
    field = ("Gyr" if sensor == "gyro" else "Acc") + axis.upper()
    for name, inst in ((base, instance), (base + str(instance + 1), None)):
        table = tables.get(name)
        values = _column(table, field)
        if values is None:
            continue
        if inst is None:
            rows = np.arange(table.num_rows)
        elif _column(table, "I") is None and instance != 0:
            continue
        else:
            rows = _instance_rows(table, instance)
        sample_us = _column(table, "SampleUS")
        times = (sample_us.astype(float) * 1e-6 if sample_us is not None
                 else np.asarray(table.times(), dtype=float))
        boot = np.asarray(table.times(), dtype=float)
        rows = rows[_window(boot[rows], start, end)]
        rate, runs, starts = _split_at_gaps(times[rows], values[rows].astype(float))
        if runs:
            return Runs(name, rate, runs, starts)
    return None


def _imu_runs(tables, sensor, instance, axis, start, end) -> Optional[Runs]:
    field = ("Gyr" if sensor == "gyro" else "Acc") + axis.upper()
    for name, by_column in (("IMU", True), ("IMU%d" % (instance + 1), False)):
        table = tables.get(name)
        values = _column(table, field)
        if values is None:
            continue
        if by_column:
            rows = _instance_rows(table, instance)
            if _column(table, "I") is None and instance != 0:
                continue
        else:
            if instance == 0:
                continue
            rows = np.arange(table.num_rows)
        times = np.asarray(table.times(), dtype=float)
        rows = rows[_window(times[rows], start, end)]
        rate, runs, starts = _split_at_gaps(times[rows], values[rows].astype(float))
        if runs:
            return Runs(name, rate, runs, starts)
    return None


def _px4_instance_rows(table, instance: int) -> np.ndarray:
    multi = _column(table, "_multi_id")
    return np.arange(table.num_rows) if multi is None else np.flatnonzero(multi == instance)


def _px4_fifo_runs(tables, sensor, instance, axis, start, end) -> Optional[Runs]:
    """PX4's sensor_gyro_fifo/sensor_accel_fifo: up to 32 int16 samples an
    axis per message, ``samples`` of them valid, times ``scale``, ``dt`` µs
    apart from ``timestamp_sample``. Messages that follow on without a gap
    make one run."""
    name = "sensor_" + sensor + "_fifo"
    table = tables.get(name)
    if table is None or table.num_rows == 0:
        return None
    names = table.column_names
    width = sum(1 for n in names if n.startswith(axis + "["))
    cols = [_column(table, c) for c in ("timestamp_sample", "dt", "scale", "samples")]
    if width == 0 or any(c is None for c in cols):
        return None
    stamp, dt, scale, count = (c.astype(float) for c in cols)
    values = np.stack([np.asarray(table.column_numpy(f"{axis}[{i}]"), dtype=float)
                       for i in range(width)], axis=1)
    rows = _px4_instance_rows(table, instance)
    rows = rows[np.argsort(stamp[rows], kind="stable")]
    rows = rows[_window(stamp[rows] * 1e-6, start, end)]
    rows = rows[(dt[rows] > 0) & (count[rows] >= 1) & (count[rows] <= width)
                & np.isfinite(scale[rows])]
    if rows.size == 0:
        return None
    spacing = float(np.median(dt[rows])) * 1e-6
    runs, starts = [], []
    current: List[np.ndarray] = []
    expected = None
    for r in rows:
        n = int(count[r])
        first = stamp[r] * 1e-6
        # A message starting later (or earlier) than half a sample from where
        # the last one ended begins a new run, as does another rate.
        if expected is None or abs(first - expected) > 0.5 * spacing \
                or abs(dt[r] * 1e-6 - spacing) > 0.01 * spacing:
            if current:
                runs.append(np.concatenate(current))
            current, expected = [], first
            starts.append(first)
        current.append(values[r, :n] * scale[r])
        expected = first + n * dt[r] * 1e-6
    runs.append(np.concatenate(current))
    return Runs(name, 1.0 / spacing, runs, starts)


def _px4_runs(tables, sensor, instance, axis, start, end) -> Optional[Runs]:
    """PX4's sensor_gyro/sensor_accel: one sample of each axis a message,
    timed by ``timestamp_sample``; its instance by ``_multi_id``."""
    name = "sensor_" + sensor
    table = tables.get(name)
    values = _column(table, axis)
    if values is None:
        return None
    stamp = _column(table, "timestamp_sample")
    times = (stamp.astype(float) * 1e-6 if stamp is not None
             else np.asarray(table.times(), dtype=float))
    rows = _px4_instance_rows(table, instance)
    rows = rows[np.argsort(times[rows], kind="stable")]
    rows = rows[_window(times[rows], start, end)]
    rate, runs, starts = _split_at_gaps(times[rows], values[rows].astype(float))
    return Runs(name, rate, runs, starts) if runs else None


def best_runs(tables, sensor, instance, axis, start=None, end=None) -> Optional[Runs]:
    """The runs of the best source in ``tables`` (read_tables' result), its
    types found as the library's ``types`` match them."""
    from .logdata import tables_by_type

    fmt = next((t.format for t in tables.values()), "dataflash")
    raw = "GYR" if sensor == "gyro" else "ACC"
    # an instance past the third has its own raw and IMU types too
    wanted = types_read(sensor) + (raw + str(instance + 1), "IMU%d" % (instance + 1))
    tables = tables_by_type(tables, wanted, fmt)
    for pick in (_batch_runs, _px4_fifo_runs, _raw_runs, _px4_runs, _imu_runs):
        runs = pick(tables, sensor, instance, axis, start, end)
        if runs is not None:
            return runs
    return None


# ---------------------------------------------------------------- Welch

def _hann(nperseg: int) -> np.ndarray:
    # scipy's "hann" window is periodic (sym=False) for spectral analysis.
    return 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(nperseg) / nperseg)


def _segment_powers(run: np.ndarray, window: np.ndarray) -> np.ndarray:
    """|FFT|² of each Hann window of one run (50 % overlap, means removed)."""
    nperseg = window.size
    frames = np.lib.stride_tricks.sliding_window_view(run, nperseg)[::nperseg - nperseg // 2]
    frames = frames - frames.mean(axis=1, keepdims=True)
    return np.abs(np.fft.rfft(frames * window, axis=1)) ** 2


def _density(power: np.ndarray, window: np.ndarray, rate_hz: float) -> np.ndarray:
    """Power of a window's bins as a one-sided density: every bin but DC (and
    Nyquist, for an even length) doubled."""
    psd = power / (rate_hz * float((window ** 2).sum()))
    if window.size % 2 == 0:
        psd[..., 1:-1] *= 2.0
    else:
        psd[..., 1:] *= 2.0
    return psd


def welch(runs: List[np.ndarray], rate_hz: float, nperseg: int) -> Tuple[np.ndarray, np.ndarray, int]:
    """(freq_hz, psd, segments): the Welch density over windows that each lie
    inside one run, as scipy.signal.welch(x, rate_hz, nperseg=nperseg) gives
    for a single run."""
    window = _hann(nperseg)
    total = np.zeros(nperseg // 2 + 1)
    segments = 0
    for run in runs:
        if run.size < nperseg:
            continue
        power = _segment_powers(run, window)
        total += power.sum(axis=0)
        segments += power.shape[0]
    freq = np.fft.rfftfreq(nperseg, 1.0 / rate_hz)
    if segments == 0:
        return freq, total, 0
    return freq, _density(total / segments, window, rate_hz), segments


def spectrogram(runs: List[np.ndarray], starts: List[float], rate_hz: float, nperseg: int
                ) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(time_s, freq_hz, psd): the density of each window on its own (one row
    per window, in time order), timed at its middle, as
    scipy.signal.spectrogram(x, rate_hz, window="hann", nperseg=nperseg,
    noverlap=nperseg // 2) gives for a single run starting at 0 s."""
    window = _hann(nperseg)
    step = nperseg - nperseg // 2
    times, rows = [], []
    for run, start in zip(runs, starts):
        if run.size < nperseg:
            continue
        power = _segment_powers(run, window)
        times.append(start + (np.arange(power.shape[0]) * step + nperseg / 2) / rate_hz)
        rows.append(power)
    freq = np.fft.rfftfreq(nperseg, 1.0 / rate_hz)
    if not rows:
        return np.zeros(0), freq, np.zeros((0, freq.size))
    time_s = np.concatenate(times)
    order = np.argsort(time_s, kind="stable")
    return time_s[order], freq, _density(np.concatenate(rows)[order], window, rate_hz)


def find_peaks(freq_hz: np.ndarray, psd: np.ndarray) -> List[SpectrumPeak]:
    if psd.size < 3:
        return []
    floor = float(np.median(psd[1:]))
    inner = psd[1:-1]
    top = np.flatnonzero((inner > psd[:-2]) & (inner >= psd[2:]) & (inner > _PEAK_OVER_MEDIAN * floor)) + 1
    top = top[np.argsort(-psd[top], kind="stable")][:_MAX_PEAKS]
    return [SpectrumPeak(float(freq_hz[i]), float(psd[i])) for i in top]
