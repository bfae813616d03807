"""A resonance in the gyro spectrum that the IMU filters leave through: a
strong, narrow peak above the low-frequency band where the estimated
post-filter density (the harmonic notch and the low-pass, gyro_filters.py)
is hardly below the logged one. The rate controllers see such a peak, and
motor heating, oscillation and a noisy attitude follow."""

from __future__ import annotations

import math
import warnings

from .. import spectrum as spectra_of
from ..welch import best_runs, types_read
from .common import finding, not_checked, np, r

TYPES = tuple(t for t in types_read("gyro") if not t.startswith("sensor_"))
ID = "vibration.resonance"
TOO_SLOW = "the log's gyro rate cannot show motor frequencies"


def resonance_thresholds(ctx):
    return {"min_hz": ctx.th["resonance.min_hz"], "passed_db": ctx.th["resonance.passed_db"],
            "prominence_db": ctx.th["resonance.prominence_db"]}


def _window(ctx):
    """The flight, from its first take-off to its last landing; the whole
    log where it never flew (a resonance shows on the bench too)."""
    if ctx.flying:
        return ctx.flying[0][0], ctx.flying[-1][1]
    return None, None


def _db(ratio):
    return 10.0 * math.log10(ratio) if ratio > 0 else -math.inf


def _axis_peaks(s, th):
    """The peaks of one axis the filters pass: (freq, prominence dB, dB the
    filters take there)."""
    floor = float(np.median(s.psd[1:])) if s.psd.size > 1 else 0.0
    out = []
    for peak in s.peaks:
        if not peak.freq_hz > th["min_hz"] or not floor > 0 or not peak.psd > 0:
            continue
        prominence = _db(peak.psd / floor)
        if prominence < th["prominence_db"]:
            continue
        taken = 0.0  # logged after the filters: what the controllers saw
        if s.filtered_psd is not None:
            i = int(np.argmin(np.abs(s.freq_hz - peak.freq_hz)))
            taken = -_db(float(s.filtered_psd[i]) / float(s.psd[i]))
        if taken < th["passed_db"]:
            out.append((float(peak.freq_hz), prominence, taken))
    return out


def _filters_there(s, taken):
    if s.logged == "post-filter":
        return "logged after the filters"
    named = [f for f in s.filters if not f.startswith("not modelled")]
    if s.filtered_psd is None or not named:
        return "no gyro filter in the log's parameters"
    return "the filters take %.1f dB there (%s)" % (max(taken, 0.0), "; ".join(named))


def resonance(ctx):
    th = resonance_thresholds(ctx)
    log = ctx.log
    if log.mavlink:
        return [not_checked(ID, TOO_SLOW + " (telemetry's raw_imu/scaled_imu)", th)]
    tables = {n: log.table(n) for n in TYPES + ("PARM",) if log.has(n)}
    start, end = _window(ctx)
    runs = best_runs(tables, "gyro", 0, "x", start, end)
    if runs is None:
        return [not_checked(ID, "no gyro samples", th)]
    if not spectra_of.shows_motor_noise(runs.rate_hz):
        return [not_checked(ID, "%s (%s at %.0f Hz)" % (TOO_SLOW, runs.source, runs.rate_hz),
                            th)]
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            axes = spectra_of.spectra(log.source, sensor="gyro", start=start, end=end,
                                      tables=tables)
    except (LookupError, ValueError) as e:
        return [not_checked(ID, "too few gyro samples for a spectrum (%s)" % e, th)]
    first = axes["x"]
    found = [(prominence, axis, freq, taken) for axis, s in axes.items()
             for freq, prominence, taken in _axis_peaks(s, th)]
    evidence = {"source": first.source, "rate_hz": r(first.rate_hz, 1), "logged": first.logged}
    if not found:
        return [finding(ID, "ok", "No gyro resonance the filters leave through "
                        "(%s at %.0f Hz)" % (first.source, first.rate_hz), [], evidence, th)]
    found.sort(reverse=True)
    prominence, axis, freq, taken = found[0]
    evidence.update(freq_hz=r(freq, 1), axis=axis.upper(), prominence_db=r(prominence, 1),
                    filtered_db=r(max(taken, 0.0), 1), filters=axes[axis].filters,
                    peaks=[{"axis": a.upper(), "freq_hz": r(f, 1), "prominence_db": r(p, 1),
                            "filtered_db": r(max(t, 0.0), 1)} for p, a, f, t in found])
    title = ("Gyro resonance at %.0f Hz on %s, %.0f dB above the noise floor: %s"
             % (freq, axis.upper(), prominence, _filters_there(axes[axis], taken)))
    span = [(start, end)] if start is not None else []
    return [finding(ID, "warn", title, span, evidence, th)]


JUDGES = (resonance,)
