"""The effect of ArduPilot's IMU filters on a spectrum, from the log's
parameters: what the vehicle's rate controllers saw after the filters, as
estimated from samples logged before them.

Modelled as the firmware documents and implements them:

* the low-pass filter (``INS_GYRO_FILTER`` for the gyro, ``INS_ACCEL_FILTER``
  for the accelerometer, in Hz; 0 is off): a second-order Butterworth biquad
  made by the bilinear transform with its cutoff prewarped (LowPassFilter2p);
* the harmonic notches (``INS_HNTCH_*``, and the second set ``INS_HNTC2_*``;
  the gyro only): when ``ENABLE`` is 1, one notch biquad at each harmonic of
  ``FREQ`` that ``HMNC`` selects (bit 0 the fundamental, bit 1 the second
  harmonic, ...), every harmonic with the attenuation ``A`` and quality ``Q``
  that ``BW`` (Hz) and ``ATT`` (dB) give at the fundamental:
  ``A = 10^(-ATT/40)``, ``Q = sqrt(2^o) / (2^o - 1)`` with
  ``o = 2 log2(FREQ / (FREQ - BW/2))`` octaves; the biquad
  ``b = [1 + αA², -2cos ω, 1 - αA²]``, ``a = [1 + α, -2cos ω, 1 - α]``,
  ``α = sin ω / 2Q``, so the notch takes exactly ``ATT`` dB at its centre.

A notch whose frequency follows throttle, RPM, ESC telemetry or the in-flight
FFT (``MODE`` 1-5) is drawn at ``FREQ``, its reference (hover) frequency: the
estimate is of the hover. The double and triple notch options (``OPTS``) are
not modelled and said so. Harmonics at or above half the sample rate cannot
be made and are left out, as the firmware leaves them out.
"""

from __future__ import annotations

import math
from typing import List, Mapping, NamedTuple, Optional

import numpy as np

NOTCH_SETS = ("INS_HNTCH_", "INS_HNTC2_")
LOW_PASS = {"gyro": "INS_GYRO_FILTER", "accel": "INS_ACCEL_FILTER"}
_MODES = {0: "fixed", 1: "throttle", 2: "RPM", 3: "ESC telemetry", 4: "in-flight FFT", 5: "RPM 2"}
_MAX_HARMONICS = 16
# Deeper than any notch the firmware offers (INS_HNTCH_ATT goes to 50 dB).
MAX_ATTENUATION_DB = 200.0


class Biquad(NamedTuple):
    """One second-order section: numerator b and denominator a (a[0] not 1)."""

    b: tuple
    a: tuple


class FilterChain(NamedTuple):
    """The filters one sensor's samples pass through, in words and as biquads."""

    sections: List[Biquad]
    described: List[str]
    """One line per filter, e.g. "low-pass 20 Hz (INS_GYRO_FILTER)"."""
    not_modelled: List[str]
    """What the parameters ask for that the estimate leaves out, and why."""


def low_pass(cutoff_hz: float, rate_hz: float) -> Biquad:
    """The second-order Butterworth low-pass at ``cutoff_hz``."""
    ohm = math.tan(math.pi * cutoff_hz / rate_hz)
    c = 1.0 + 2.0 * math.cos(math.pi / 4.0) * ohm + ohm * ohm
    b0 = ohm * ohm / c
    return Biquad((b0, 2.0 * b0, b0), (1.0, 2.0 * (ohm * ohm - 1.0) / c,
                                       (1.0 - 2.0 * math.cos(math.pi / 4.0) * ohm + ohm * ohm) / c))


def notch_a_and_q(centre_hz: float, bandwidth_hz: float, attenuation_db: float):
    """(A, Q) of a notch of that bandwidth and attenuation at ``centre_hz``;
    Q is 0 (no notch) when the band reaches down to 0 Hz."""
    a = 10.0 ** (-attenuation_db / 40.0)
    if not centre_hz > 0.5 * bandwidth_hz:
        return a, 0.0
    octaves = math.log2(centre_hz / (centre_hz - bandwidth_hz / 2.0)) * 2.0
    if not 0 < octaves < 64:  # no band at all (a bandwidth too small for the centre's float)
        return a, 0.0
    return a, math.sqrt(2.0 ** octaves) / (2.0 ** octaves - 1.0)


def notch(centre_hz: float, a: float, q: float, rate_hz: float) -> Biquad:
    omega = 2.0 * math.pi * centre_hz / rate_hz
    alpha = math.sin(omega) / (2.0 * q)
    return Biquad((1.0 + alpha * a * a, -2.0 * math.cos(omega), 1.0 - alpha * a * a),
                  (1.0 + alpha, -2.0 * math.cos(omega), 1.0 - alpha))


def response(sections: List[Biquad], freq_hz, rate_hz: float) -> np.ndarray:
    """The chain's gain |H| at each frequency."""
    z = np.exp(-1j * 2.0 * np.pi * np.asarray(freq_hz, dtype=float) / rate_hz)
    gain = np.ones(z.shape, dtype=complex)
    for s in sections:
        gain *= (s.b[0] + s.b[1] * z + s.b[2] * z * z) / (s.a[0] + s.a[1] * z + s.a[2] * z * z)
    return np.abs(gain)


def _number(params: Mapping[str, float], name: str) -> Optional[float]:
    value = params.get(name)
    try:
        value = float(value)
    except (TypeError, ValueError):
        return None
    return value if math.isfinite(value) else None


def chain(params: Mapping[str, float], sensor: str, rate_hz: float) -> FilterChain:
    """The filters ``params`` (a log's parameters by name) set for ``sensor``
    ("gyro" or "accel") running at ``rate_hz``."""
    sections: List[Biquad] = []
    described: List[str] = []
    not_modelled: List[str] = []
    nyquist = rate_hz / 2.0
    name = LOW_PASS[sensor]
    cutoff = _number(params, name)
    if cutoff is not None and 0 < cutoff < nyquist:
        sections.append(low_pass(cutoff, rate_hz))
        described.append(f"low-pass {cutoff:g} Hz ({name})")
    if sensor != "gyro":
        return FilterChain(sections, described, not_modelled)
    for prefix in NOTCH_SETS:
        if _number(params, prefix + "ENABLE") != 1:
            continue
        freq = _number(params, prefix + "FREQ")
        bandwidth = _number(params, prefix + "BW")
        attenuation = _number(params, prefix + "ATT")
        if freq is None or bandwidth is None or attenuation is None or not freq > 0 \
                or not 0 <= attenuation <= MAX_ATTENUATION_DB:
            not_modelled.append(f"{prefix}*: FREQ, BW or ATT missing or out of range")
            continue
        a, q = notch_a_and_q(freq, bandwidth, attenuation)
        if not q > 0:
            not_modelled.append(f"{prefix}*: a bandwidth of {bandwidth:g} Hz reaches 0 Hz "
                                f"from {freq:g} Hz")
            continue
        bits = int(_number(params, prefix + "HMNC") or 1)
        harmonics = [n for n in range(1, _MAX_HARMONICS + 1) if bits & (1 << (n - 1))]
        made = [n for n in harmonics if n * freq < nyquist]
        for n in made:
            sections.append(notch(n * freq, a, q, rate_hz))
        mode = int(_number(params, prefix + "MODE") or 0)
        tracking = "" if mode == 0 else f", following {_MODES.get(mode, 'mode %d' % mode)}: " \
                                        "drawn at its reference"
        described.append(f"notch {freq:g} Hz, harmonics {', '.join(map(str, made)) or 'none'}, "
                         f"{bandwidth:g} Hz wide, {attenuation:g} dB ({prefix}*{tracking})")
        if len(made) < len(harmonics):
            not_modelled.append(f"{prefix}*: harmonics at or above {nyquist:g} Hz")
        options = int(_number(params, prefix + "OPTS") or 0)
        if options & 0b10001:
            not_modelled.append(f"{prefix}OPTS: double or triple notches drawn as single ones")
    return FilterChain(sections, described, not_modelled)
