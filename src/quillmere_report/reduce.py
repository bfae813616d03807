"""Traces made small for a page: the lowest and highest value per pixel column.

A line drawn across ``columns`` pixels shows, in each column, no more than
the span from its lowest to its highest value. Keeping just those two points
of every column (at their own times, in time order) draws the same picture
from at most ``2 * columns`` points, however many the log holds: spikes stay,
as do the gaps. Where a type's time steps back or pauses (its time breaks),
the trace is cut, and the page draws the gap as a gap.
"""

from __future__ import annotations

from typing import Iterable, List, Sequence, Tuple

import numpy as np

COLUMNS = 2000


def _segment_extremes(t: np.ndarray, y: np.ndarray, lo: float, width: float,
                      columns: int) -> np.ndarray:
    """Row positions (into t and y) of the lowest and highest value of each
    pixel column, in row order, of rows whose columns come in runs: one
    unbroken stretch (its time runs forward), or rows sorted by column."""
    column = _column_of(t, lo, width, columns)
    starts = np.flatnonzero(np.r_[True, column[1:] != column[:-1]])
    group = np.cumsum(np.r_[False, column[1:] != column[:-1]])
    with np.errstate(invalid="ignore"):
        low = np.fmin.reduceat(y, starts)
        high = np.fmax.reduceat(y, starts)
    keep = []
    for extreme in (low, high):
        hits = np.flatnonzero(y == extreme[group])
        # The first row of each column holding the extreme.
        keep.append(hits[np.r_[True, group[hits][1:] != group[hits][:-1]]])
    # A column whose values are all NaN keeps its first row, as a gap.
    empty = np.flatnonzero(np.isnan(low))
    keep.append(starts[empty])
    return np.unique(np.concatenate(keep))


def _column_of(t: np.ndarray, lo: float, width: float, columns: int) -> np.ndarray:
    column = np.floor((t - lo) / width * columns).astype(np.int64)
    return np.clip(column, 0, columns - 1, out=column)


def _envelope(t: np.ndarray, y: np.ndarray, firsts: np.ndarray, lasts: np.ndarray,
              lo: float, width: float, columns: int) -> Tuple[np.ndarray, np.ndarray]:
    """The lowest and highest value of each pixel column over all stretches
    at once (stretches that overlap in time, as when a log holds several
    boots), in column order; a gap (NaN) where no stretch covers a column.
    ``firsts`` and ``lasts`` are the stretches' first and last times."""
    column = _column_of(t, lo, width, columns)
    order = np.argsort(column, kind="stable")
    t, y, column = t[order], y[order], column[order]
    rows = _segment_extremes(t, y, lo, width, columns)
    t, y, column = t[rows], y[rows], column[rows]
    # Columns some stretch runs through: from its first column to its last.
    a = _column_of(np.asarray(firsts, dtype=np.float64), lo, width, columns)
    b = _column_of(np.asarray(lasts, dtype=np.float64), lo, width, columns)
    edges = np.zeros(columns + 1, dtype=np.int64)
    np.add.at(edges, np.minimum(a, b), 1)
    np.add.at(edges, np.maximum(a, b) + 1, -1)
    uncovered = np.cumsum(np.cumsum(edges[:-1]) == 0)
    before, after = column[:-1], column[1:]
    hole = (after - before > 1) & (uncovered[np.maximum(after - 1, 0)] - uncovered[before] > 0)
    at = np.flatnonzero(hole) + 1
    return np.insert(t, at, np.nan), np.insert(y, at, np.nan)


def min_max(t: Sequence[float], y: Sequence[float], span: Tuple[float, float],
            cuts: Iterable[int] = (), columns: int = COLUMNS
            ) -> Tuple[np.ndarray, np.ndarray]:
    """The points of a trace that draw it on ``columns`` pixel columns spanning
    ``span`` (seconds): per column, the row of the lowest and of the highest
    value. ``cuts`` are row positions where the trace breaks (its time stepped
    back or paused): a NaN point is put there, so that no line bridges them.
    Rows whose time is not known (NaN) are left out. Returns float64 times
    and float32 values; a stretch of no more than ``2 * columns`` rows is
    kept whole. Where the clock restarts (stretches overlap in time, as in a
    log of many boots) in a trace of over ``4 * columns`` rows, or the
    stretches still hold more than that many points, the columns' extremes
    are taken over all of them at once.
    """
    t = np.asarray(t, dtype=np.float64)
    y = np.asarray(y, dtype=np.float64)
    cuts = np.asarray(sorted({int(c) for c in cuts}), dtype=np.int64)
    known = ~np.isnan(t)
    if not known.all():
        rows = np.flatnonzero(known)
        cuts = np.searchsorted(rows, cuts)   # the same places among the known rows
        t, y = t[rows], y[rows]
    if not len(t):
        return np.empty(0), np.empty(0, dtype=np.float32)
    lo, hi = span
    width = max(hi - lo, 1e-9)
    bounds = np.unique(np.r_[0, cuts[(cuts > 0) & (cuts < len(t))], len(t)])
    inner = bounds[1:-1]
    if len(t) > 4 * columns and np.any(t[inner] < t[inner - 1]):
        # The clock restarts: stretches overlap in time.
        out_t, out_y = _envelope(t, y, t[bounds[:-1]], t[bounds[1:] - 1], lo, width, columns)
        return out_t, out_y.astype(np.float32)
    stretches: List[Tuple[np.ndarray, np.ndarray]] = []
    for start, stop in zip(bounds[:-1], bounds[1:]):
        st, sy = t[start:stop], y[start:stop]
        if len(st) > 2 * columns:
            rows = _segment_extremes(st, sy, lo, width, columns)
            st, sy = st[rows], sy[rows]
        stretches.append((st, sy))
    if sum(len(st) for st, _ in stretches) > 4 * columns:
        # Many short stretches (many pauses): their columns' extremes at once.
        out_t, out_y = _envelope(np.concatenate([st for st, _ in stretches]),
                                 np.concatenate([sy for _, sy in stretches]),
                                 np.array([st[0] for st, _ in stretches]),
                                 np.array([st[-1] for st, _ in stretches]), lo, width, columns)
        return out_t, out_y.astype(np.float32)
    gap = np.array([np.nan])
    out_t = [part for st, _ in stretches for part in (gap, st)][1:]
    out_y = [part for _, sy in stretches for part in (gap, sy)][1:]
    return np.concatenate(out_t), np.concatenate(out_y).astype(np.float32)


def thin(count: int, limit: int) -> np.ndarray:
    """Row positions, evenly spread and including the last, that keep at most
    ``limit`` of ``count`` rows (a path drawn in the plane, where columns of
    time do not apply)."""
    if count <= limit:
        return np.arange(count)
    return np.unique(np.linspace(0, count - 1, limit).round().astype(np.int64))
