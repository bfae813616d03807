"""Time helpers of the PX4 judges: sustained runs of a condition."""

from __future__ import annotations

from typing import List, Tuple

from ...flight import spans_from_mask

Span = Tuple[float, float]


def held(t, mask, end: float, at_least: float) -> List[Span]:
    """Spans where ``mask`` holds, each sample held until the next (the last
    until ``end``), kept when they last ``at_least`` seconds."""
    return [(a, b) for a, b in spans_from_mask(t, mask, end) if b - a >= at_least]


def longest(spans: List[Span]) -> float:
    return max((b - a for a, b in spans), default=0.0)
