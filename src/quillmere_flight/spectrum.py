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
* ``IMU``: the logged IMU rate (25-400 Hz), too slow to show motor noise on
  most vehicles, used when nothing better is there.
"""

from __future__ import annotations

import warnings
from typing import Any, List, NamedTuple


SENSORS = ("gyro", "accel")
AXES = ("x", "y", "z")
_UNIT = {"gyro": "rad/s", "accel": "m/s/s"}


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


def spectrum(source, *, sensor="gyro", instance=0, axis="x", start=None, end=None,
             nperseg=1024, tables=None) -> Spectrum:
    """The spectrum of one IMU axis of a DataFlash log, from the best source it
    has. ``tables`` (read_tables' result, unscaled) saves reading the log again."""
    if sensor not in SENSORS:
        raise ValueError(f"sensor must be one of {', '.join(SENSORS)}, not {sensor!r}")
    if axis not in AXES:
        raise ValueError(f"axis must be one of {', '.join(AXES)}, not {axis!r}")
    if not isinstance(nperseg, int) or nperseg < 8:
        raise ValueError(f"nperseg must be a whole number of at least 8, not {nperseg!r}")
    if not isinstance(instance, int) or instance < 0:
        raise ValueError(f"instance must be a whole number from 0, not {instance!r}")
    from .logdata import need_numpy, source_label

    need_numpy()
    from .welch import best_runs, find_peaks, types_read, welch

    label = source_label(source)
    if tables is None:
        import Quillmere

        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # "no packet of type X"
            tables = Quillmere.read_tables(source, types=list(types_read(sensor)))
    runs = best_runs(tables, sensor, instance, axis, start, end)
    if runs is None:
        raise LookupError(f"{label}: no {sensor} samples of instance {instance} "
                          "(looked for ISBH/ISBD, GYR/ACC and IMU)")
    freq, psd, segments = welch(runs.runs, runs.rate_hz, nperseg)
    if segments == 0:
        longest = max(r.size for r in runs.runs)
        raise ValueError(f"{label}: the longest unbroken run of {runs.source} samples holds "
                         f"{longest}, fewer than nperseg={nperseg}")
    return Spectrum(freq, psd, runs.source, runs.rate_hz, segments, nperseg, sensor,
                    instance, axis, _UNIT[sensor], find_peaks(freq, psd))
