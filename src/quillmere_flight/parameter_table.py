"""Parameters of several logs and parameter files side by side: one row per
name, each source's value and default, and whether they differ, compared as
the autopilot stores values (parameters.same_value: as 32-bit floats)."""

from __future__ import annotations

from typing import List, NamedTuple, Optional, Sequence

from .parameters import ParameterSet, format_value, same_value


class ParameterRow(NamedTuple):
    name: str
    values: List[Optional[str]]
    """Each source's value as written in a parameter file, None where it has none."""
    defaults: List[Optional[str]]
    """Each source's default for the name, None where it records none."""
    differs: bool
    """Two sources that hold the name hold different values."""
    missing: bool
    """A source lacks the name (a parameter file of a few values, a firmware
    without the parameter)."""
    changed: List[bool]
    """Each source's value differs from that source's own default."""


def side_by_side(sets: Sequence[ParameterSet]) -> List[ParameterRow]:
    """Every name any of ``sets`` holds, sorted, with each set's value."""
    names = sorted({n for s in sets for n in s.values})
    rows = []
    for name in names:
        values = [s.values.get(name) for s in sets]
        defaults = [(s.defaults or {}).get(name) for s in sets]
        present = [v for v in values if v is not None]
        differs = any(not same_value(v, present[0]) for v in present)
        changed = [v is not None and d is not None and not same_value(v, d)
                   for v, d in zip(values, defaults)]
        rows.append(ParameterRow(
            name, [None if v is None else format_value(v) for v in values],
            [None if d is None else format_value(d) for d in defaults], differs,
            len(present) < len(values), changed))
    return rows
