# The vibration spectrum, forwarded to the flight package.
# Included by pyinterop.pyx: it shares the module's names.

try:
    from quillmere_flight.spectrum import Spectrogram, Spectrum, SpectrumPeak
except ImportError:  # the module built alone (the atheris fuzzing build)
    pass


def spectrum(source, *, sensor="gyro", instance=0, axis="x", start=None, end=None,
             nperseg=1024):
    """The power spectral density (Spectrum) of one IMU axis of a DataFlash
    or ULog log: sensor "gyro" or "accel", instance from 0, axis "x", "y" or
    "z", start/end in seconds since boot. Read from the best source the log
    has (the batch sampler ISBH/ISBD, PX4's sensor_gyro_fifo, raw GYR/ACC,
    PX4's sensor_gyro, else IMU at its own rate);
    Welch's estimate with Hann windows of nperseg samples, 50 % overlap, no
    window spanning two batches or a gap. LookupError when the log has no
    such samples."""
    from quillmere_flight.spectrum import spectrum as forward
    return forward(source, sensor=sensor, instance=instance, axis=axis, start=start,
                   end=end, nperseg=nperseg)


def spectrogram(source, *, sensor="gyro", instance=0, axis="x", start=None, end=None,
                nperseg=1024):
    """The density over time (Spectrogram) of one IMU axis: each Hann window
    of the source spectrum() reads (the same windows it averages), one row
    per window timed at its middle, in seconds since boot."""
    from quillmere_flight.spectrum import spectrogram as forward
    return forward(source, sensor=sensor, instance=instance, axis=axis, start=start,
                   end=end, nperseg=nperseg)
