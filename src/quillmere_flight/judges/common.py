"""Helpers the judges share."""

from __future__ import annotations

from typing import Iterator, List, Optional, Tuple

from ..flight import motion_word
from ..context import Context, merge_close, not_checked, r, runs  # noqa: F401
from ..logdata import np
from ..model import Finding

LEVELS = ("ok", "warn", "fail")


def level(value: float, warn: float, fail: float) -> str:
    """ok / warn / fail for a value judged against rising thresholds."""
    if value > fail:
        return "fail"
    if value > warn:
        return "warn"
    return "ok"


def instances(ctx: Context, name: str, *fields: str) -> Iterator[Tuple[Optional[int], "np.ndarray"]]:
    """(instance, row mask) per instance of a type (a single None for a type
    without an instance field)."""
    n = ctx.log.rows(name).size
    for f in fields:
        inst = ctx.log.col(name, f)
        if inst is not None:
            for i in np.unique(inst):
                yield int(i), inst == i
            return
    yield None, np.ones(n, dtype=bool)


def no_flight(ctx: Context, id: str, threshold=None) -> Optional[Finding]:
    """The "not checked" finding of a check judged in flight, when there was none."""
    if ctx.flying:
        return None
    never = {"underway": "was never underway", "moving": "never moved"}.get(
        motion_word(ctx.vehicle), "never flew")
    return not_checked(id, "the vehicle %s in this log (armed spans from %s)"
                       % (never, ctx.armed_from), threshold)


def not_armed(ctx: Context, id: str, threshold=None) -> Optional[Finding]:
    if ctx.armed:
        return None
    return not_checked(id, "the vehicle was never armed in this log", threshold)


class Runs:
    """Runs of consecutive samples where a condition holds (as ``runs``
    finds them), fed batch by batch in time order, keeping only the run
    still open between batches; ``finish`` gives those lasting ``least_s``
    or longer. Given ``values`` too, each run's largest value is kept
    (``peaks``, beside the runs)."""

    def __init__(self, least_s: float = 0.0):
        self.least_s = least_s
        self.open: Optional[Tuple[float, float]] = None
        self.open_peak = -np.inf
        self.done: List[Tuple[float, float]] = []
        self.peaks: List[float] = []

    def add(self, t, mask, values=None) -> None:
        mask = np.asarray(mask, dtype=bool)
        if not mask.size:
            return
        found = runs(t, mask)
        peaks = []
        if values is not None and found:
            edges = np.diff(np.concatenate(([0], mask.astype(np.int8), [0])))
            starts, stops = np.flatnonzero(edges == 1), np.flatnonzero(edges == -1)
            peaks = [float(np.max(values[a:b])) for a, b in zip(starts, stops)]
        else:
            peaks = [-np.inf] * len(found)
        if self.open is not None:
            if mask[0]:  # the open run goes on into this batch
                found[0] = (self.open[0], found[0][1])
                peaks[0] = max(peaks[0], self.open_peak)
            else:
                self._close(self.open, self.open_peak)
            self.open, self.open_peak = None, -np.inf
        if found and mask[-1]:
            self.open, self.open_peak = found.pop(), peaks.pop()
        for span, peak in zip(found, peaks):
            self._close(span, peak)

    def _close(self, span, peak=-np.inf) -> None:
        if span[1] - span[0] >= self.least_s:
            self.done.append(span)
            self.peaks.append(peak)

    def finish(self) -> List[Tuple[float, float]]:
        if self.open is not None:
            self._close(self.open, self.open_peak)
            self.open, self.open_peak = None, -np.inf
        return self.done


def finding(id: str, severity: str, title: str, times: List[Tuple[float, float]],
            evidence: dict, threshold: dict) -> Finding:
    """A judged finding. Time ranges of packets the log gives no time (a
    MAVLink packet before its sender's first timed one) are left out: a
    finding concerns only times it can name."""
    return Finding(id, severity, title,
                   [(r(a, 3), r(b, 3)) for a, b in times if np.isfinite(a) and np.isfinite(b)],
                   evidence, threshold, None)


def err_rows(ctx: Context, subsystems) -> List[Tuple[float, int, int]]:
    """(time, subsystem, code) of the ERR packets of some subsystems that
    report a fault (code 0 is the fault clearing)."""
    log = ctx.log
    if not log.has("ERR"):
        return []
    t, sub, code = log.placed_times("ERR"), log.col("ERR", "Subsys"), log.col("ERR", "ECode")
    if sub is None or code is None:
        return []
    return [(float(a), int(s), int(c)) for a, s, c in zip(t, sub, code)
            if int(s) in subsystems and int(c) != 0]


def err_source(ctx: Context) -> Optional[str]:
    """Why ERR-based parts cannot be judged (a MAVLink log has no ERR), else None."""
    if ctx.log.mavlink:
        return "ERR packets exist only in DataFlash logs"
    return None


def throttle(ctx) -> Optional[Tuple["np.ndarray", "np.ndarray", str]]:
    """(times, throttle 0..1, label) of the throttle output: CTUN ThO (0..1),
    CTUN ThrOut of older firmware (0..1000 on copters, percent on planes,
    recognised by its largest value) or VFR_HUD throttle (percent)."""
    log = ctx.log
    if log.has("CTUN"):
        field, v = log.first_col("CTUN", "ThO", "ThrOut")
        if v is not None:
            top = np.nanmax(np.abs(v)) if v.size else 0.0
            scale = 1.0 if top <= 1.5 else (100.0 if top <= 100.0 else 1000.0)
            return log.times("CTUN"), v / scale, "CTUN." + field
    if log.has("VFR_HUD"):
        v = log.col("VFR_HUD", "throttle")
        if v is not None:
            return log.times("VFR_HUD"), v / 100.0, "VFR_HUD.throttle"
    return None
