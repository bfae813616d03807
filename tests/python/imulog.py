"""Writers of high-rate IMU samples in DataFlash logs, as ArduPilot logs them.

* the batch sampler: an ``ISBH`` header per batch (its number N, the sensor
  type 0 accel / 1 gyro, the instance, the multiplier, the sample count and
  rate), then ``ISBD`` packets of 32 int16 samples per axis, numbered by seqno;
* raw samples: one ``GYR`` or ``ACC`` packet per sample, with ``SampleUS``;
* ``IMU`` at its logging rate.
"""
import numpy as np

from logwriters import DataFlashWriter

ISBH, ISBD, GYR, ACC, IMU, PARM = 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6
FORMATS = {
    PARM: ("PARM", "QNf", "TimeUS,Name,Value"),
    ISBH: ("ISBH", "QHBBHHQf", "TimeUS,N,type,instance,mul,smp_cnt,SampleUS,smp_rate"),
    ISBD: ("ISBD", "QHHaaa", "TimeUS,N,seqno,x,y,z"),
    GYR: ("GYR", "QBQfff", "TimeUS,I,SampleUS,GyrX,GyrY,GyrZ"),
    ACC: ("ACC", "QBQfff", "TimeUS,I,SampleUS,AccX,AccY,AccZ"),
    IMU: ("IMU", "QBffffff", "TimeUS,I,GyrX,GyrY,GyrZ,AccX,AccY,AccZ"),
}
BATCH_TYPE = {"accel": 0, "gyro": 1}
MUL = 1000.0  # int16 = value * MUL (rad/s to milli-rad/s)


def write_batch(w, n, t0, x, *, rate=1000.0, sensor="gyro", instance=0, drop=()):
    """Batch number n of len(x) samples starting at t0 s into writer w (whose
    ISBH and ISBD formats are FORMATS'); the data packets whose seqno is in
    ``drop`` are left out (lost). The float64 samples as a reader sees them."""
    raw = np.clip(np.round(np.asarray(x) * MUL), -32768, 32767).astype(np.int16)
    us = int(round(t0 * 1e6))
    w.packet(ISBH, us, n, BATCH_TYPE[sensor], instance, int(MUL), raw.size, us, rate)
    padded = np.zeros(-(-raw.size // 32) * 32, dtype=np.int16)
    padded[:raw.size] = raw
    for seq in range(padded.size // 32):
        if seq not in drop:
            chunk = [int(v) for v in padded[seq * 32:(seq + 1) * 32]]
            w.packet(ISBD, us + 1000 + seq, n, seq, chunk, [0] * 32, [0] * 32)
    return raw.astype(float) / MUL


class ImuLog:
    """A log of IMU samples; each add_* method returns the float64 samples of
    the x axis exactly as a reader of the log sees them."""

    def __init__(self):
        self.w = DataFlashWriter()
        for ptype, (name, fmt, labels) in FORMATS.items():
            self.w.fmt(ptype, name, fmt, labels)
        self.batch_number = 0

    def add_batch(self, t0, x, *, rate=1000.0, sensor="gyro", instance=0, drop=()):
        """One batch of len(x) samples starting at t0 s; the data packets whose
        seqno is in ``drop`` are left out (lost)."""
        self.batch_number = (self.batch_number + 1) % 65536
        return write_batch(self.w, self.batch_number, t0, x, rate=rate, sensor=sensor,
                           instance=instance, drop=drop)

    def add_raw(self, t, x, *, y=None, z=None, sensor="gyro", instance=0):
        """One GYR/ACC packet per sample at times t (s); y and z are 0 unless given."""
        ptype = GYR if sensor == "gyro" else ACC
        y = np.zeros(len(t)) if y is None else y
        z = np.zeros(len(t)) if z is None else z
        for ti, xi, yi, zi in zip(t, x, y, z):
            us = int(round(ti * 1e6))
            self.w.packet(ptype, us, instance, us, float(xi), float(yi), float(zi))
        return np.asarray(x, dtype=np.float32).astype(float)

    def add_params(self, params, t=0.0):
        """PARM packets of each name and value, at t s."""
        for name, value in params.items():
            self.w.packet(PARM, int(round(t * 1e6)), name, float(value))

    def add_imu(self, t, x, *, instance=0):
        for ti, xi in zip(t, x):
            self.w.packet(IMU, int(round(ti * 1e6)), instance, float(xi), 0.0, 0.0, 0.0, 0.0, -9.8)
        return np.asarray(x, dtype=np.float32).astype(float)

    def data(self):
        return self.w.data()


def sine(freq, n, rate, *, amplitude=1.0, noise=0.1, phase=0.0, seed=1):
    """n samples at rate of a sine of freq Hz plus Gaussian noise."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / rate
    return amplitude * np.sin(2 * np.pi * freq * t + phase) + noise * rng.standard_normal(n)
