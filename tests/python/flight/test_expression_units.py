"""The unit of an expression, from its fields' units, bracketed ULog field
names, and the units PX4 field names give."""
import re

import numpy as np
import pytest

from quillmere_flight import expressions

UNITS = {("ATT", "Roll"): "rad", ("ATT", "DesRoll"): "rad", ("GPS", "Alt"): "m",
         ("BARO", "Alt"): "m", ("GPS", "Spd"): "m/s", ("RAW", "X"): None}


@pytest.mark.parametrize("text,unit", [
    ("GPS.Alt", "m"),
    ("degrees(ATT.Roll)", "deg"),
    ("degrees(ATT.Roll - ATT.DesRoll)", "deg"),
    ("degrees(GPS.Alt)", None),           # degrees of metres is no angle
    ("radians(degrees(ATT.Roll))", "rad"),
    ("GPS.Alt - BARO.Alt", "m"),
    ("abs(-GPS.Alt)", "m"),
    ("max(GPS.Alt, BARO.Alt)", "m"),
    ("max(GPS.Alt, GPS.Spd)", None),
    ("GPS.Alt + GPS.Spd", None),
    ("GPS.Spd * 3.6", None),              # km/h: the author knows, the library does not
    ("sqrt(GPS.Alt ** 2)", None),
    ("RAW.X + RAW.X", None),
])
def test_unit_of_an_expression(text, unit):
    tree, _ = expressions.parse(text, None, lambda t, f: (t, f) in UNITS)
    assert expressions.unit_of(tree, UNITS.get) == unit


def _known(*pairs):
    return lambda kind, name: (kind, name) in pairs


@pytest.mark.parametrize("text,default,fields", [
    ("actuator_outputs.output[0]", None, [("actuator_outputs", "output[0]")]),
    ("esc_status.esc[3].esc_rpm * 2", None, [("esc_status", "esc[3].esc_rpm")]),
    ("q[0] - vehicle_attitude.q[1]", "vehicle_attitude",
     [("vehicle_attitude", "q[0]"), ("vehicle_attitude", "q[1]")]),
    ("degrees(a.b[1].c)", None, [("a", "b[1].c")]),
])
def test_bracketed_ulog_field_names(text, default, fields):
    known = _known(*fields)
    tree, found = expressions.parse(text, default, known)
    assert found == fields
    values = {f: np.arange(3.0) + i for i, f in enumerate(fields)}
    assert expressions.evaluate(tree, values).shape == (3,)


@pytest.mark.parametrize("text,words", [
    ("t.output[-1]", "whole number"),
    ("t.output[1.5]", "whole number"),
    ("t.output[t.x]", "whole number"),
    ("t.output[0:2]", "whole number"),
    ("t.output[0]", "no field t.output[0]"),
    ("t.output[0].__class__", "may not start with _"),
    ("degrees[0]", "not allowed"),
    ("t.x.y", "only TYPE.FIELD may be written with a dot"),
])
def test_bracketed_names_that_are_refused(text, words):
    with pytest.raises(expressions.ExpressionError, match=re.escape(words)):
        expressions.parse(text, None, _known(("t", "x")))


@pytest.mark.parametrize("field,unit", [
    ("voltage_v", "V"), ("current_a", "A"), ("accelerometer_m_s2[2]", "m/s/s"),
    ("gyro_rad[0]", "rad"), ("vel_m_s", "m/s"), ("baro_pressure_pa", "Pa"),
    ("latitude_deg", "deg"), ("esc[1].esc_rpm", None), ("discharged_mah", "mAh"),
    ("baro_temp_celcius", "degC"), ("noutputs", None), ("v", None), ("output[0]", None),
])
def test_ulog_units_from_px4_field_names(field, unit):
    from quillmere_flight.ulog_units import ulog_unit

    assert ulog_unit(field) == unit
