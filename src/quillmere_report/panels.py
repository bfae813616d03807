"""The report's time-series panels: which fields of which packets each draws,
for DataFlash, MAVLink and PX4 ULog logs, and the reading of those fields as
physical values against seconds since boot.

Each panel names its traces by the packet type and field they come from
(``ATT.DesRoll``, ``attitude.roll``), so that what a reader sees says where
it comes from. A type logged once per instance (``MAG`` with ``I``, ``VIBE``
with ``IMU``, ``XKF4`` with ``C``...) gives one trace per instance.
"""

from __future__ import annotations

import math
from typing import Dict, Iterable, List, NamedTuple, Optional, Tuple

import numpy as np

from quillmere_report.reduce import min_max
from quillmere_flight.log_file import type_key


class Trace(NamedTuple):
    """One line of a panel: a field (or the length of a vector of fields)."""

    type: str                     # packet type, as the log names it
    fields: Tuple[str, ...]       # one field, or the components of a vector
    scale: float = 1.0            # to the panel's unit
    invalid: Optional[float] = None   # a value, as the table holds it, that means "not known"
    label: Optional[str] = None   # shown instead of TYPE.FIELD


class Panel(NamedTuple):
    """One panel of time lines, and the fields it draws."""

    id: str          # the page anchor: panel-<id>
    title: str
    unit: str        # of the y axis
    traces: Tuple[Trace, ...]
    skip_zero: bool = False   # leave out lines that are zero throughout (unused outputs)


def _t(kind: str, *fields: str, scale: float = 1.0, invalid: Optional[float] = None,
       label: Optional[str] = None) -> Trace:
    return Trace(kind, fields, scale, invalid, label)


def _each(kind: str, fields: Iterable[str], **kw) -> Tuple[Trace, ...]:
    return tuple(_t(kind, f, **kw) for f in fields)


RAD = 180.0 / math.pi
MAG_LABEL = "|{0}| (field strength)"

# Columns that number a packet type's instances, as ArduPilot names them.
INSTANCE_COLUMNS = ("I", "Instance", "Inst", "IMU", "C", "port", "_multi_id")

DATAFLASH: Tuple[Panel, ...] = (
    Panel("attitude", "Roll and pitch against desired", "deg",
          _each("ATT", ("Roll", "DesRoll", "Pitch", "DesPitch"))),
    Panel("yaw", "Yaw against desired", "deg", _each("ATT", ("Yaw", "DesYaw"))),
    Panel("altitude", "Altitudes", "m",
          _each("CTUN", ("Alt", "DAlt")) + _each("BARO", ("Alt",))
          + _each("POS", ("RelHomeAlt",))),
    Panel("speed", "Speeds", "m/s",
          _each("GPS", ("Spd",)) + _each("GPS2", ("Spd",)) + _each("ARSP", ("Airspeed",))),
    Panel("battery-voltage", "Battery voltage", "V",
          _each("BAT", ("Volt",)) + _each("BAT2", ("Volt",)) + _each("CURR", ("Volt",))),
    Panel("battery-current", "Battery current", "A",
          _each("BAT", ("Curr",)) + _each("BAT2", ("Curr",)) + _each("CURR", ("Curr",))),
    Panel("board", "Board voltage", "V", _each("POWR", ("Vcc",)) + _each("CURR", ("Vcc",))),
    Panel("vibration", "Vibration", "m/s/s", _each("VIBE", ("VibeX", "VibeY", "VibeZ"))),
    Panel("clipping", "Accelerometer clipping counters", "count",
          _each("VIBE", ("Clip", "Clip0", "Clip1", "Clip2"))),
    Panel("ekf", "Estimator variances", "test ratio",
          _each("XKF4", ("SV", "SP", "SH", "SM", "SVT"))
          + _each("NKF4", ("SV", "SP", "SH", "SM", "SMX", "SVT"))),
    Panel("gps-sats", "GPS satellites", "count",
          _each("GPS", ("NSats",)) + _each("GPS2", ("NSats",))),
    Panel("gps-hdop", "GPS horizontal dilution of precision", "HDop",
          _each("GPS", ("HDop",)) + _each("GPS2", ("HDop",))),
    Panel("motors", "Motor and servo PWM outputs", "us",
          _each("RCOU", tuple(f"C{i}" for i in range(1, 15))), skip_zero=True),
    Panel("compass", "Compass field strength", "mGauss",
          tuple(_t(m, "MagX", "MagY", "MagZ", label=MAG_LABEL.format(m))
                for m in ("MAG", "MAG2", "MAG3"))),
)

_MAV_MAG = tuple(_t(m, "xmag", "ymag", "zmag", label=MAG_LABEL.format(m))
                 for m in ("raw_imu", "scaled_imu", "scaled_imu2", "scaled_imu3"))

# MAVLink tables are read scaled: a field the definitions give in a small
# unit (mm, mV, cA...) holds the physical value, and its unit is the
# column's (_in_unit). The markers of "not known" are the definitions'
# (UINT16_MAX mV, -1 cA) as the table holds them: divided by the divisor
# as the library divides them.
MAVLINK: Tuple[Panel, ...] = (
    Panel("attitude", "Roll and pitch against desired", "deg",
          (_t("attitude", "roll"), _t("nav_controller_output", "nav_roll"),
           _t("attitude", "pitch"), _t("nav_controller_output", "nav_pitch"))),
    Panel("yaw", "Yaw against desired", "deg",
          (_t("attitude", "yaw"), _t("nav_controller_output", "nav_bearing"))),
    Panel("altitude", "Altitudes", "m", (_t("global_position_int", "relative_alt"),)),
    Panel("speed", "Speeds", "m/s", _each("vfr_hud", ("groundspeed", "airspeed"))),
    Panel("battery-voltage", "Battery voltage", "V",
          (_t("sys_status", "voltage_battery", invalid=65535 / 1000),
           _t("battery_status", "voltages", invalid=65535 / 1000,
              label="battery_status.voltages[0]"))),
    Panel("battery-current", "Battery current", "A",
          (_t("sys_status", "current_battery", invalid=-1 / 100),
           _t("battery_status", "current_battery", invalid=-1 / 100))),
    Panel("board", "Board voltage", "V", (_t("power_status", "Vcc"),)),
    Panel("vibration", "Vibration", "m/s/s",
          _each("vibration", ("vibration_x", "vibration_y", "vibration_z"))),
    Panel("clipping", "Accelerometer clipping counters", "count",
          _each("vibration", ("clipping_0", "clipping_1", "clipping_2"))),
    Panel("ekf", "Estimator variances", "test ratio",
          _each("ekf_status_report", ("velocity_variance", "pos_horiz_variance",
                                      "pos_vert_variance", "compass_variance",
                                      "terrain_alt_variance"))),
    Panel("gps-sats", "GPS satellites", "count",
          (_t("gps_raw_int", "satellites_visible", invalid=255),)),
    Panel("gps-hdop", "GPS horizontal dilution of precision", "HDop",
          (_t("gps_raw_int", "eph", scale=1e-2, invalid=65535,
              label="gps_raw_int.eph / 100"),)),
    Panel("motors", "Motor and servo PWM outputs", "us",
          _each("servo_output_raw", tuple(f"servo{i}_raw" for i in range(1, 17))),
          skip_zero=True),
    Panel("compass", "Compass field strength", "mGauss", _MAV_MAG),
)

# PX4 ULog: fields as its topics name them; the local position's z is down.
ULOG: Tuple[Panel, ...] = (
    Panel("altitude", "Altitudes", "m",
          (_t("vehicle_local_position", "z", scale=-1.0, label="vehicle_local_position.z (up)"),
           _t("vehicle_air_data", "baro_alt_meter"), _t("vehicle_global_position", "alt"))),
    Panel("speed", "Speeds", "m/s",
          (_t("vehicle_gps_position", "vel_m_s"), _t("airspeed_validated", "true_airspeed_m_s"))),
    Panel("battery-voltage", "Battery voltage", "V", _each("battery_status", ("voltage_v",))),
    Panel("battery-current", "Battery current", "A", _each("battery_status", ("current_a",))),
    Panel("board", "Board voltage", "V", _each("system_power", ("voltage5v_v",))),
    Panel("vibration", "Vibration metrics", "m/s/s",
          _each("vehicle_imu_status", ("accel_vibration_metric",))),
    Panel("ekf", "Estimator test ratios", "test ratio",
          _each("estimator_status", ("vel_test_ratio", "pos_test_ratio", "hgt_test_ratio",
                                     "mag_test_ratio"))),
    Panel("gps-sats", "GPS satellites", "count",
          _each("vehicle_gps_position", ("satellites_used",))),
    Panel("gps-accuracy", "GPS accuracy (EPH, EPV) and jamming", "m or indicator",
          _each("vehicle_gps_position", ("eph", "epv", "jamming_indicator"))),
    Panel("motors", "Actuator outputs", "output", _each("actuator_outputs",
          tuple(f"output[{i}]" for i in range(16))), skip_zero=True),
    Panel("rc", "RC signal lost", "flag", _each("input_rc", ("rc_lost",))),
    Panel("compass", "Compass field strength", "mGauss",
          (_t("vehicle_magnetometer", "magnetometer_ga[0]", "magnetometer_ga[1]",
              "magnetometer_ga[2]", scale=1000.0,
              label=MAG_LABEL.format("vehicle_magnetometer")),)),
)


def panels_for(log_format: str) -> Tuple[Panel, ...]:
    """The panels of a log of this format, in the page's order."""
    if log_format == "ulog":
        return ULOG
    return DATAFLASH if log_format == "dataflash" else MAVLINK


def types_for(log_format: str) -> List[str]:
    """Every packet type the panels draw from."""
    names: List[str] = []
    for panel in panels_for(log_format):
        for trace in panel.traces:
            if trace.type not in names:
                names.append(trace.type)
    return names


class Line(NamedTuple):
    """A trace ready to draw: its name and its reduced points."""

    name: str
    t: np.ndarray
    y: np.ndarray


# Units a log may declare for a field (its FMTU packets) that the panels
# show in another unit: (declared, shown) -> factor.
CONVERSIONS = {
    ("Gauss", "mGauss"): 1000.0,
    ("gauss", "mGauss"): 1000.0,  # MAVLink's mgauss, read scaled
    ("rad", "deg"): RAD,
    ("degheading", "deg"): 1.0,
    ("satellites", "count"): 1.0,
    ("m", "HDop"): 1.0,        # ArduPilot declares HDop in metres; it has no unit
}


def _metadata(table, field: str) -> Dict[str, str]:
    for f in table.fields:
        if f.name == field:
            return f.metadata
    return {}


def _in_unit(table, field: str, unit: str) -> Tuple[float, Optional[str]]:
    """The factor from a field's stored value to the panel's unit, and the
    unit the log declares for it where that is neither the panel's unit nor
    one converted to it (the line then says its own unit). A field with no
    declared unit is taken to be stored in the panel's unit."""
    meta = _metadata(table, field)
    try:
        factor = float(meta.get("multiplier", "1")) or 1.0
    except ValueError:
        factor = 1.0
    declared = meta.get("unit")
    if not declared or declared == unit:
        return factor, None
    conversion = CONVERSIONS.get((declared, unit))
    if conversion is None:
        return factor, declared
    return factor * conversion, None


def _values(table, trace: Trace, unit: str) -> Tuple[Optional[np.ndarray], Optional[str]]:
    """The trace's values, one per row, in the panel's unit (or in the unit
    returned second, the log's own); None when the table lacks a field of it."""
    parts = []
    other_unit = None
    for field in trace.fields:
        if field not in table.column_names:
            return None, None
        raw = np.asarray(table.column_numpy(field))
        if raw.ndim == 2:          # an array field: its first element
            raw = raw[:, 0]
        if raw.dtype.kind not in "iufb":
            return None, None
        values = raw.astype(np.float64)
        if trace.invalid is not None:
            values[raw == trace.invalid] = np.nan
        factor, other_unit = _in_unit(table, field, unit)
        parts.append(values * factor)
    values = parts[0] if len(parts) == 1 else np.sqrt(sum(p * p for p in parts))
    return (values * trace.scale if trace.scale != 1.0 else values), other_unit


def _instances(table) -> List[Tuple[Optional[str], np.ndarray]]:
    """(label, row mask) per instance of a type logged once per instance;
    one entry with no label and no mask for other types."""
    for column in INSTANCE_COLUMNS:
        if column in table.column_names:
            values = np.asarray(table.column_numpy(column))
            if values.ndim != 1 or values.dtype.kind not in "iu":
                continue
            found = np.unique(values)
            if len(found) > 1:
                return [(f"{column}={v}", values == v) for v in found]
            break
    return [(None, None)]


def sender_rows(table, sender: Optional[Tuple[int, int]]) -> Optional[np.ndarray]:
    """The rows a MAVLink table holds from ``sender`` (system, component) as
    a mask; None for all rows (no sender known, or a DataFlash table)."""
    if sender is None or "_sysid" not in table.column_names:
        return None
    return ((np.asarray(table.column_numpy("_sysid")) == sender[0])
            & (np.asarray(table.column_numpy("_compid")) == sender[1]))


class Clock:
    """Each table's times (seconds since boot) and time breaks, found once
    for all the traces drawn from it."""

    def __init__(self):
        self._known: Dict[int, Tuple[object, np.ndarray, np.ndarray]] = {}

    def of(self, table) -> Tuple[np.ndarray, np.ndarray]:
        known = self._known.get(id(table))
        if known is None or known[0] is not table:
            breaks = np.array([row for row, _, _, _ in table.time_breaks()], dtype=np.int64)
            known = (table, np.asarray(table.times()), breaks)
            self._known[id(table)] = known
        return known[1], known[2]


def lines(panel: Panel, tables: Dict[str, object], log_format: str,
          span: Tuple[float, float], sender: Optional[Tuple[int, int]] = None,
          clock: Optional[Clock] = None) -> List[Line]:
    """The panel's traces found in the log, reduced to the page's pixel
    columns; in a MAVLink log, of the messages of ``sender`` only."""
    clock = clock or Clock()
    out: List[Line] = []
    for trace in panel.traces:
        table = tables.get(type_key(trace.type, log_format))
        if table is None or not table.num_rows or table.time_field is None:
            continue
        values, other_unit = _values(table, trace, panel.unit)
        if values is None or np.isnan(values).all():
            continue
        if panel.skip_zero and not np.any(values[~np.isnan(values)]):
            continue
        t, breaks = clock.of(table)
        name = trace.label or f"{trace.type}.{trace.fields[0]}"
        if other_unit:
            name += f" [{other_unit}]"
        own = sender_rows(table, sender)
        for instance, mask in _instances(table):
            if own is not None:
                mask = own if mask is None else mask & own
            if mask is None:
                it, iv, cuts = t, values, breaks
            else:
                # The type's breaks, at the same places among this instance's rows.
                rows = np.flatnonzero(mask)
                it, iv, cuts = t[rows], values[rows], np.searchsorted(rows, breaks)
                if "_multi_id" in table.column_names:
                    # A ULog topic's instances interleave: each breaks on its own times.
                    import Quillmere

                    cuts = np.asarray([row for row, _, _, _ in Quillmere.time_breaks(it.tolist())],
                                      dtype=np.int64)
            if np.isnan(iv).all():
                continue
            if panel.skip_zero and not np.any(iv[~np.isnan(iv)]):
                continue
            rt, ry = min_max(it, iv, span, cuts)
            if len(rt):
                out.append(Line(f"{name} ({instance})" if instance else name, rt, ry))
    return out

