"""A packet's values as the lines and files written of them hold them: a
float32 as its shortest float, a value as text, a value JSON can hold."""

from __future__ import annotations

import json
import math
import struct
from typing import Any

from quillmere_flight.text import escape

_FLOAT32 = struct.Struct("<f")


def shortest_float32(value: float) -> float:
    """The float with the fewest significant digits that is stored as the
    same float32 as ``value`` (itself a float32 value): its repr is the
    shortest text that gives back the stored value."""
    if not math.isfinite(value):
        return value
    for digits in range(1, 10):
        short = float(f"{value:.{digits}g}")
        try:
            if _FLOAT32.unpack(_FLOAT32.pack(short))[0] == value:
                return short
        except OverflowError:  # rounded past the largest float32
            continue
    return value


def value_text(value) -> str:
    """A value as one field of a text line or a CSV cell: a string as JSON
    text (quoted, escaped, its unprintable characters as backslash
    sequences), a list as ``[a,b,c]`` of its values' texts, a number as its
    repr."""
    if isinstance(value, str):
        return escape(json.dumps(value, ensure_ascii=False))
    if isinstance(value, list):
        return "[" + ",".join(value_text(v) for v in value) + "]"
    return repr(value)


def finite_or_none(value: Any) -> Any:
    """The value as JSON holds it: NaN and infinities (also inside a list)
    as None."""
    if isinstance(value, float):
        return value if value - value == 0 else None  # NaN and infinities
    if isinstance(value, list):
        return [finite_or_none(v) for v in value]
    return value
