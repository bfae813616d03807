"""The unit of an expression, from its fields' units, and the physical form
of MAVLink's small units."""
import pytest

from quillmere_flight import expressions
from quillmere_flight.units import physical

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


@pytest.mark.parametrize("unit,factor,physical_unit", [
    ("mm", 1e-3, "m"), ("cm", 1e-2, "m"), ("cm/s", 1e-2, "m/s"), ("cdeg", 1e-2, "deg"),
    ("degE7", 1e-7, "deg"), ("mV", 1e-3, "V"), ("cA", 1e-2, "A"), ("mG", 1e-3, "g"),
    ("rad", 1.0, "rad"), ("m/s", 1.0, "m/s"), ("us", 1.0, "us"), (None, 1.0, None),
])
def test_physical_units(unit, factor, physical_unit):
    assert physical(unit) == (factor, physical_unit)
