"""The report's vibration spectrum: the gyro's density on each axis from the
best source the log has (Quillmere.spectrum's), with the estimate after the
log's IMU filters where the samples were logged before them, and the peaks.

A source too slow to show motor and propeller noise (IMU rows at 25-50 Hz,
say; quillmere_flight.spectrum.shows_motor_noise) is drawn and said so.
"""

from __future__ import annotations

import math
from typing import Dict, List, NamedTuple, Optional

import numpy as np

from quillmere_report.figures import LINE_COLOURS, _AXIS, _LAYOUT, plot_text

NPERSEG = 1024
SHORT_NPERSEG = 128  # a slow source's runs are short: fewer samples a window
HEIGHT_PX = 320
AXIS_COLOURS = {"x": LINE_COLOURS[3], "y": LINE_COLOURS[2], "z": LINE_COLOURS[0]}
# Decades drawn below the least logged density: the estimate's zero at half
# the sample rate would otherwise squash the logged curves to a line.
DECADES_BELOW = 3


class SpectrumOut(NamedTuple):
    """What the page says about the spectrum, and its figure (None: no data)."""

    note: str
    filters: List[str]
    figure: Optional[dict]
    estimated: bool = False
    """The figure holds estimates after the filters (dashed)."""


def read(name: str, tables) -> SpectrumOut:
    """The gyro spectrum of the log ``name``'s tables (read with the IMU
    types quillmere_flight.welch.types_read("gyro") names, and PARM)."""
    from quillmere_flight.spectrum import shows_motor_noise, spectra

    found: Optional[Dict[str, object]] = None
    error = "no gyro samples in this log"
    for nperseg in (NPERSEG, SHORT_NPERSEG):
        try:
            found = spectra(name, sensor="gyro", nperseg=nperseg, tables=tables)
            break
        except LookupError:
            break
        except ValueError as e:  # runs shorter than the window
            error = str(e).split(": ", 1)[-1]
    if found is None:
        return SpectrumOut(f"no data: {error}", [], None)
    first = found["x"]
    note = (f"Gyro, instance 0, from {first.source} at {first.rate_hz:.1f} Hz: "
            f"{first.segments} Hann window{'' if first.segments == 1 else 's'} of {first.nperseg} samples averaged, "
            f"samples logged {first.logged}.")
    if not shows_motor_noise(first.rate_hz):
        note += (f" Not checked for motor noise: at {first.rate_hz:.0f} Hz the log shows "
                 f"nothing above {first.rate_hz / 2:.0f} Hz, where motor and propeller "
                 "frequencies lie.")
    peaks = "; ".join(f"{a}: " + (", ".join(f"{p.freq_hz:.1f} Hz" for p in s.peaks) or "none")
                      for a, s in found.items())
    note += f" Peaks {peaks}."
    estimated = any(s.filtered_psd is not None for s in found.values())
    return SpectrumOut(note, list(first.filters), _figure(found), estimated)


def _figure(found) -> dict:
    data = []
    for axis, s in found.items():
        colour = AXIS_COLOURS[axis]
        data.append({"type": "scatter", "mode": "lines", "name": f"{axis} ({s.logged})",
                     "x": s.freq_hz, "y": s.psd, "line": {"width": 1.2, "color": colour},
                     "hovertemplate": "%{x:.1f} Hz: %{y:.3g}"})
        if s.filtered_psd is not None:
            data.append({"type": "scatter", "mode": "lines", "name": f"{axis} after filters (estimate)",
                         "x": s.freq_hz, "y": s.filtered_psd,
                         "line": {"width": 1.2, "color": colour, "dash": "dash"},
                         "hovertemplate": "%{x:.1f} Hz: %{y:.3g}"})
        if s.peaks:
            data.append({"type": "scatter", "mode": "markers", "name": f"{axis} peaks",
                         "x": [p.freq_hz for p in s.peaks], "y": [p.psd for p in s.peaks],
                         "marker": {"symbol": "triangle-down", "size": 8, "color": colour},
                         "hovertemplate": "%{x:.1f} Hz"})
    unit = found["x"].unit
    logged = np.concatenate([s.psd[1:] for s in found.values()])
    logged = logged[np.isfinite(logged) & (logged > 0)]
    y_range = {}
    if logged.size:
        y_range = {"range": [math.log10(float(logged.min())) - DECADES_BELOW,
                             math.log10(float(logged.max())) + 0.5]}
    layout = dict(_LAYOUT)
    layout.update({
        "height": HEIGHT_PX,
        "margin": {"l": 70, "r": 24, "t": 8, "b": 44},
        "xaxis": dict(_AXIS, title={"text": "frequency (Hz)"}),
        "yaxis": dict(_AXIS, type="log", title={"text": plot_text(f"({unit})²/Hz")}, **y_range),
        "legend": {"orientation": "h", "x": 0, "y": 1.0, "yanchor": "bottom",
                   "font": {"size": 11}},
        "hovermode": "closest",
    })
    return {"data": data, "layout": layout}
