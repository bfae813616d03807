"""The vibration spectrum of one IMU axis (Quillmere.spectrum).

The power spectral density is Welch's estimate as scipy.signal.welch defines
it with its defaults (a periodic Hann window, each segment's mean removed, a
one-sided density in unit²/Hz), with 50 % overlap, averaged over every
segment of every unbroken run of samples. A segment never spans two runs:
each batch of the batch sampler is a run of its own, and a continuous
source is cut where its samples stop for more than twice their spacing.

Sources, best first (the first that has samples of the sensor and instance
is used):

* ``ISBH``/``ISBD``: the batch sampler (INS_LOG_BAT_*), batches of int16
  samples that ``ISBH.mul`` scales, at ``ISBH.smp_rate``;
* ``GYR``/``ACC``: every raw sample (INS_RAW_LOG_OPT), timed by ``SampleUS``;
* PX4's ``sensor_gyro_fifo``/``sensor_accel_fifo`` (every sample the
  driver read, in messages of up to 32), then ``sensor_gyro``/``sensor_accel``
  (one sample a message, as often as the log's profile records them), the
  instance by ``_multi_id``; both are the sensor's samples before PX4's own
  filters, which are not modelled;
* ``IMU``: the logged IMU rate (25-400 Hz), too slow to show motor noise on
  most vehicles, used when nothing better is there.

Where the samples were logged before the IMU filters (the batch sampler
unless ``INS_LOG_BAT_OPT`` asks for post-filter samples, raw ``GYR``/``ACC``
unless ``INS_RAW_LOG_OPT`` does) the spectrum carries the density estimated
after them, from the log's filter parameters (gyro_filters.py). ``IMU`` rows
are logged after the filters: what the controllers saw, no estimate needed.
"""

from __future__ import annotations

import warnings
from typing import Any, Dict, List, NamedTuple, Optional


SENSORS = ("gyro", "accel")
# Motor and propeller noise lies above about 50 Hz on most vehicles: a
# source sampled slower than this cannot show it (IMU rows at 25-50 Hz).
MOTOR_NOISE_RATE_HZ = 200.0
AXES = ("x", "y", "z")
_UNIT = {"gyro": "rad/s", "accel": "m/s/s"}
# The option bit that makes each source log its samples after the filters.
_POST_FILTER_OPTION = {"ISBD": ("INS_LOG_BAT_OPT", 1), "GYR": ("INS_RAW_LOG_OPT", 2)}


class SpectrumPeak(NamedTuple):
    """A local maximum of a spectrum: its frequency and density."""

    freq_hz: float
    psd: float


class Spectrum(NamedTuple):
    """Quillmere.spectrum's result: the power spectral density of one axis."""

    freq_hz: Any
    """The frequency of each bin (Hz), 0 to half the sample rate."""
    psd: Any
    """The density at each bin, in ``unit`` squared per Hz."""
    source: str
    """The log type the samples came from: "ISBD", "GYR", "ACC" or "IMU"."""
    rate_hz: float
    segments: int
    """How many windows were averaged."""
    nperseg: int
    sensor: str
    instance: int
    axis: str
    unit: str
    """The samples' unit ("rad/s" or "m/s/s"); the density's is its square per Hz."""
    peaks: List[SpectrumPeak]
    """The strongest local maxima (at most five, strongest first) that stand
    ten times above the median density."""
    logged: str = "pre-filter"
    """When the samples were taken: "pre-filter" or "post-filter" (the IMU
    filters already applied)."""
    filtered_psd: Optional[Any] = None
    """The density estimated after the IMU filters the log's parameters set
    (pre-filter samples whose log has filter parameters), else None."""
    filters: List[str] = []
    """The filters the estimate applies, one line each, then what it leaves
    out ("not modelled: ...")."""


def shows_motor_noise(rate_hz: float) -> bool:
    """Whether samples at ``rate_hz`` can show motor and propeller noise."""
    return rate_hz >= MOTOR_NOISE_RATE_HZ


class Spectrogram(NamedTuple):
    """The density of each window over time (Quillmere.spectrogram)."""

    time_s: Any
    """The middle of each window (s since boot), ascending."""
    freq_hz: Any
    psd: Any
    """One row per window, one column per frequency, in ``unit`` squared per Hz."""
    source: str
    rate_hz: float
    nperseg: int
    sensor: str
    instance: int
    axis: str
    unit: str


def _check(sensor, axis, nperseg, instance) -> None:
    if sensor not in SENSORS:
        raise ValueError(f"sensor must be one of {', '.join(SENSORS)}, not {sensor!r}")
    if axis not in AXES:
        raise ValueError(f"axis must be one of {', '.join(AXES)}, not {axis!r}")
    if not isinstance(nperseg, int) or nperseg < 8:
        raise ValueError(f"nperseg must be a whole number of at least 8, not {nperseg!r}")
    if not isinstance(instance, int) or instance < 0:
        raise ValueError(f"instance must be a whole number from 0, not {instance!r}")


def _tables(source, sensor, tables):
    from .logdata import need_numpy

    need_numpy()
    if tables is not None:
        return tables
    import Quillmere
    from .welch import types_read

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # "no packet of type X"
        return Quillmere.read_tables(source, types=list(types_read(sensor)) + ["PARM"])


def _runs(source, tables, sensor, instance, axis, start, end):
    from .logdata import source_label
    from .welch import best_runs

    runs = best_runs(tables, sensor, instance, axis, start, end)
    if runs is None:
        raise LookupError(f"{source_label(source)}: no {sensor} samples of instance {instance} "
                          "(looked for ISBH/ISBD, GYR/ACC, IMU and PX4's sensor topics)")
    return runs


def _too_short(source, runs, nperseg) -> ValueError:
    from .logdata import source_label

    longest = max((r.size for r in runs.runs), default=0)
    return ValueError(f"{source_label(source)}: the longest unbroken run of {runs.source} "
                      f"samples holds {longest}, fewer than nperseg={nperseg}")


def _logged(source_type: str, params: Dict[str, float]) -> str:
    if source_type.startswith("sensor_"):
        return "pre-filter"  # PX4's sensor topics: as the driver read them
    kind = "GYR" if source_type.startswith(("GYR", "ACC")) else source_type
    if kind not in _POST_FILTER_OPTION:
        return "post-filter"
    name, bit = _POST_FILTER_OPTION[kind]
    try:
        options = int(params.get(name, 0))
    except (TypeError, ValueError, OverflowError):
        options = 0
    return "post-filter" if options & (1 << bit) else "pre-filter"


def spectrum(source, *, sensor="gyro", instance=0, axis="x", start=None, end=None,
             nperseg=1024, tables=None) -> Spectrum:
    """The spectrum of one IMU axis of a DataFlash or ULog log, from the best
    source it has. ``tables`` (read_tables' result, unscaled) saves reading the log again."""
    _check(sensor, axis, nperseg, instance)
    from . import gyro_filters
    from .parameters import from_tables
    from .welch import find_peaks, welch

    tables = _tables(source, sensor, tables)
    runs = _runs(source, tables, sensor, instance, axis, start, end)
    freq, psd, segments = welch(runs.runs, runs.rate_hz, nperseg)
    if segments == 0:
        raise _too_short(source, runs, nperseg)
    params = from_tables(tables, "dataflash").values
    logged = _logged(runs.source, params)
    filtered, described = None, []
    if runs.source.startswith("sensor_"):
        described = ["not modelled: PX4's IMU_GYRO_*/IMU_ACCEL_* filters"]
    elif logged == "pre-filter":
        filters = gyro_filters.chain(params, sensor, runs.rate_hz)
        if filters.sections:
            filtered = psd * gyro_filters.response(filters.sections, freq, runs.rate_hz) ** 2
        described = filters.described + ["not modelled: " + n for n in filters.not_modelled]
    return Spectrum(freq, psd, runs.source, runs.rate_hz, segments, nperseg, sensor,
                    instance, axis, _UNIT[sensor], find_peaks(freq, psd), logged, filtered,
                    described)


def spectra(source, *, sensor="gyro", instance=0, start=None, end=None, nperseg=1024,
            tables=None) -> Dict[str, Spectrum]:
    """The spectrum of each axis ("x", "y", "z") of one sensor, the log read once."""
    _check(sensor, "x", nperseg, instance)
    tables = _tables(source, sensor, tables)
    return {a: spectrum(source, sensor=sensor, instance=instance, axis=a, start=start, end=end,
                        nperseg=nperseg, tables=tables) for a in AXES}


def spectrogram(source, *, sensor="gyro", instance=0, axis="x", start=None, end=None,
                nperseg=1024, tables=None) -> Spectrogram:
    """The density of each window of the best source over time: the same
    windows as spectrum() averages, one row each."""
    _check(sensor, axis, nperseg, instance)
    from .welch import spectrogram as windows

    tables = _tables(source, sensor, tables)
    runs = _runs(source, tables, sensor, instance, axis, start, end)
    time_s, freq, psd = windows(runs.runs, runs.starts, runs.rate_hz, nperseg)
    if time_s.size == 0:
        raise _too_short(source, runs, nperseg)
    return Spectrogram(time_s, freq, psd, runs.source, runs.rate_hz, nperseg, sensor,
                       instance, axis, _UNIT[sensor])


class LoggedPeak(NamedTuple):
    """A frequency PX4's in-flight gyro FFT (sensor_gyro_fft) kept finding."""

    axis: str
    freq_hz: float
    """The median of the frequencies it reported in that peak's place."""
    messages: int
    """How many messages reported a peak there."""


def logged_fft_peaks(source, *, instance=0, start=None, end=None, tables=None) -> List[LoggedPeak]:
    """The peaks PX4's in-flight FFT logged (``sensor_gyro_fft``:
    ``peak_frequencies_x[i]`` or the older ``peak_frequency_x[i]``, 0 or NaN
    where it found none), the median of each place per axis, strongest place
    first; [] for a log without the topic or instance."""
    if not isinstance(instance, int) or instance < 0:
        raise ValueError(f"instance must be a whole number from 0, not {instance!r}")
    from .logdata import need_numpy

    need_numpy()
    import numpy as np

    if tables is None:
        import Quillmere

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            tables = Quillmere.read_tables(source, types=["sensor_gyro_fft"])
    table = next((t for n, t in tables.items() if n.lower() == "sensor_gyro_fft"), None)
    if table is None or table.num_rows == 0:
        return []
    names = table.column_names
    rows = np.arange(table.num_rows)
    if "_multi_id" in names:
        rows = rows[np.asarray(table.column_numpy("_multi_id")) == instance]
    times = np.asarray(table.times(), dtype=float)[rows]
    keep = np.isfinite(times)
    if start is not None:
        keep &= times >= start
    if end is not None:
        keep &= times <= end
    rows = rows[keep]
    out: List[LoggedPeak] = []
    for axis in AXES:
        for stem in (f"peak_frequencies_{axis}[", f"peak_frequency_{axis}["):
            places = sorted((n for n in names if n.startswith(stem)),
                            key=lambda n: int(n[len(stem):-1]))
            if places:
                break
        for place in places:
            values = np.asarray(table.column_numpy(place), dtype=float)[rows]
            values = values[np.isfinite(values) & (values > 0)]
            if values.size:
                out.append(LoggedPeak(axis, float(np.median(values)), int(values.size)))
    return out
