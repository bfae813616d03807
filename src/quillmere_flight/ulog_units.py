"""Units of PX4 ULog fields, from their names.

A ULog declares no units, but uORB's convention names a field's unit in its
last word: voltage_v, accelerometer_m_s2, gyro_rad, baro_pressure_pa. The
values are stored in that unit already, so only the name of the unit is
found here, never a factor.
"""

from __future__ import annotations

from typing import Dict, Optional

# last word of a field's name -> its unit; the longest suffix that matches counts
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
