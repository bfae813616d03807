"""What a PX4 log says went wrong in its own words: logged strings by level
(events.messages), and the data its logger lost (logging.dropped: dropout
messages, each the milliseconds of messages the logger could not write).

A logged string at CRITICAL or worse ('2' and below) while flying fails; at
WARNING or ERROR anywhere, or CRITICAL on the ground (preflight checks
report there), it warns. Any dropout warns: the log misses that stretch."""

from __future__ import annotations

from collections import Counter

from ...judges.common import finding, merge_close, r
from ..log_items import level_name

TOPICS = ()
WARNING, CRITICAL = ord("4"), ord("2")
SHOWN = 5


def messages(ctx):
    strings = ctx.log.items.strings
    th = {"warn_level": "WARNING", "fail_level_in_flight": "CRITICAL"}
    bad = [s for s in strings if s.level <= WARNING]
    if not bad:
        return [finding("events.messages", "ok", "No warning or error messages (%d logged)"
                        % len(strings), [], {"messages": len(strings)}, th)]
    counts = Counter(level_name(s.level) for s in bad)
    flying = [s for s in bad if s.level <= CRITICAL and ctx.in_flight(ctx.log.np.array([s.time]))[0]]
    severity = "fail" if flying else "warn"
    first = flying[0] if flying else bad[0]
    ev = {"by_level": dict(counts),
          "first": [{"time": r(s.time, 3), "level": s.level_name, "text": s.text} for s in bad[:SHOWN]],
          "events": [{"time": r(s.time, 3), "kind": "error", "text": "%s: %s" % (s.level_name, s.text)}
                     for s in flying]}
    title = "%s logged%s, first at %.1f s: %s" % (
        ", ".join("%d %s" % (n, level) for level, n in counts.items()),
        " (%d in flight at CRITICAL or worse)" % len(flying) if flying else "", first.time, first.text)
    return [finding("events.messages", severity, title, [(s.time, s.time) for s in (flying or bad)],
                    ev, th)]


def dropped(ctx):
    drops = ctx.log.items.dropouts
    th = {"warn": 1}
    if not drops:
        return [finding("logging.dropped", "ok", "No log data dropped", [], {"dropouts": 0}, th)]
    total = sum(d for _, d in drops)
    spans = merge_close([(t, t + d) for t, d in drops], 5.0)
    return [finding("logging.dropped", "warn", "%d dropouts: %.3f s of log data lost" % (len(drops), total),
                    spans, {"dropouts": len(drops), "lost_s": r(total, 3)}, th)]


JUDGES = (messages, dropped)
