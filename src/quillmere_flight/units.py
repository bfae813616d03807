"""Physical values of fields stored in small units.

MAVLink messages carry many values as integers in a small unit (altitude in
mm, speed in cm/s, headings in cdeg, latitude in degE7, voltage in mV,
current in cA) where the message definitions name the unit. Shown to a
person, a value is better in the unit it is thought in: metres, degrees,
volts, amperes. ``physical`` gives the factor and the unit, as
``read_tables(scaled=True)`` applies a DataFlash log's own multipliers.

Radians stay radians: a conversion to degrees is the reader's to ask for
(``degrees()`` in an expression). Units not listed here (s, ms, rad, Pa,
m/s...) are already physical or have no better form, and are kept.
"""

from __future__ import annotations

from typing import Dict, Optional, Tuple

# unit as the MAVLink definitions write it -> (factor to the physical unit, that unit)
PHYSICAL_UNITS: Dict[str, Tuple[float, str]] = {
    "mm": (1e-3, "m"),
    "cm": (1e-2, "m"),
    "dm": (1e-1, "m"),
    "dam": (10.0, "m"),
    "mm/s": (1e-3, "m/s"),
    "cm/s": (1e-2, "m/s"),
    "dm/s": (1e-1, "m/s"),
    "cdeg": (1e-2, "deg"),
    "cdeg/s": (1e-2, "deg/s"),
    "degE5": (1e-5, "deg"),
    "degE7": (1e-7, "deg"),
    "mrad/s": (1e-3, "rad/s"),
    "mV": (1e-3, "V"),
    "cV": (1e-2, "V"),
    "mA": (1e-3, "A"),
    "cA": (1e-2, "A"),
    "cdegC": (1e-2, "degC"),
    "mG": (1e-3, "g"),          # milli standard gravity (scaled_imu's accelerations)
    "mgauss": (1e-3, "gauss"),
    "cs": (1e-2, "s"),
    "ds": (1e-1, "s"),
    "hJ": (1e2, "J"),
    "c%": (1e-2, "%"),
    "d%": (1e-1, "%"),
}


def physical(unit: Optional[str]) -> Tuple[float, Optional[str]]:
    """(factor, unit) that turns a value in ``unit`` into a physical one:
    (1, unit) where ``unit`` is already physical, unknown or None."""
    if unit in PHYSICAL_UNITS:
        return PHYSICAL_UNITS[unit]
    return 1.0, unit


# PX4 names a field's unit in its last word (uORB's convention):
# voltage_v, accelerometer_m_s2, gyro_rad, baro_pressure_pa. The longest
# suffix that matches counts.
ULOG_SUFFIX_UNITS: Dict[str, str] = {
    "_m_s2": "m/s/s", "_m_s": "m/s", "_rad_s": "rad/s", "_rad": "rad", "_deg": "deg",
    "_m": "m", "_v": "V", "_a": "A", "_mah": "mAh", "_pa": "Pa", "_celcius": "degC",
    "_celsius": "degC", "_ga": "gauss", "_hz": "Hz", "_us": "us", "_ms": "ms",
}


def ulog_unit(field: str) -> Optional[str]:
    """The unit a PX4 field's name gives (``output[0]``'s array index and a
    nested field's path left out), None where its name gives none."""
    name = field.rsplit(".", 1)[-1].split("[", 1)[0].lower()
    for suffix in sorted(ULOG_SUFFIX_UNITS, key=len, reverse=True):
        if name.endswith(suffix) and len(name) > len(suffix):
            return ULOG_SUFFIX_UNITS[suffix]
    return None
