"""Quillmere.spectrum and spectrogram of a ten-minute batch-sampled flight.

The log is written as ArduPilot's batch sampler logs it (tests/python's IMU
writer): a batch of 1024 gyro samples at 1 kHz every half second, an 80 Hz
tone in noise, on three axes' worth of ISBD packets. The goal: the spectrum
within 0.5 s. Times are the best of --repeat runs, the log read each time.

    python bench/bench_spectrum.py [--repeat N] [--minutes M]
"""
import argparse
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

from timing import best_of  # noqa: E402


def batch_log(minutes: float) -> bytes:
    from imulog import ImuLog, sine

    log = ImuLog()
    log.add_params({"INS_HNTCH_ENABLE": 1, "INS_HNTCH_FREQ": 80, "INS_HNTCH_BW": 40,
                    "INS_HNTCH_ATT": 40, "INS_HNTCH_HMNC": 3, "INS_GYRO_FILTER": 40})
    for k in range(int(minutes * 60 * 2)):
        log.add_batch(1.0 + 0.5 * k, sine(80.0, 1024, 1000.0, seed=k))
    return log.data()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--minutes", type=float, default=10.0)
    args = parser.parse_args()
    import Quillmere

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "batches.bin")
        with open(path, "wb") as f:
            f.write(batch_log(args.minutes))
        size = os.path.getsize(path) / 1e6
        spectrum_s, s = best_of(args.repeat, lambda: Quillmere.spectrum(path))
        gram_s, g = best_of(args.repeat, lambda: Quillmere.spectrogram(path))
    print(f"log: {args.minutes:g} minutes of batches, {size:.1f} MB")
    print(f"spectrum:    {spectrum_s:.3f} s ({s.segments} windows of {s.source} at "
          f"{s.rate_hz:.0f} Hz, estimate after the filters included; goal 0.5 s)")
    print(f"spectrogram: {gram_s:.3f} s ({g.psd.shape[0]} windows x {g.psd.shape[1]} bins)")
    return 0 if spectrum_s < 0.5 else 1


if __name__ == "__main__":
    sys.exit(main())
