"""RC loss: the receiver's signal lost while flying (input_rc.rc_lost, or
vehicle_status.rc_signal_lost in logs without input_rc). A loss held longer
than COM_RC_LOSS_T (px4.rc_loss_s without it) fails: PX4 then counts the RC
as lost and runs its failsafe; a shorter one warns. Not judged where the
vehicle takes no RC (COM_RC_IN_MODE 1, MAVLink only, or 4, disabled), or
where the signal was never there (a log without a receiver)."""

from __future__ import annotations

from ...flight import intersect
from ...judges.common import finding, no_flight, not_checked, r
from .spans import held, longest

TOPICS = ("input_rc", "vehicle_status")
ID = "rc.loss"
NO_RC_MODES = {1: "MAVLink joystick only", 4: "stick input disabled"}


def _signal(log):
    lost = log.col("input_rc", "rc_lost")
    if lost is not None and lost.size:
        return log.times("input_rc"), lost > 0, "input_rc.rc_lost"
    lost = log.col("vehicle_status", "rc_signal_lost")
    if lost is not None and lost.size:
        return log.times("vehicle_status"), lost > 0, "vehicle_status.rc_signal_lost"
    return None


def rc_loss(ctx):
    log = ctx.log
    limit = log.param("COM_RC_LOSS_T")
    limit = float(limit) if limit and limit > 0 else ctx.th["px4.rc_loss_s"]
    th = {"loss_s": limit}
    mode = log.param("COM_RC_IN_MODE")
    if mode is not None and int(mode) in NO_RC_MODES:
        return [not_checked(ID, "the vehicle takes no RC (COM_RC_IN_MODE %d: %s)"
                            % (int(mode), NO_RC_MODES[int(mode)]), th)]
    signal = _signal(log)
    if signal is None:
        return [not_checked(ID, "the log has neither input_rc nor vehicle_status.rc_signal_lost", th)]
    t, lost, source = signal
    if lost.all():
        return [not_checked(ID, "no RC signal anywhere in the log (%s always set): no "
                                "receiver in use" % source, th)]
    gone = no_flight(ctx, ID, th)
    if gone:
        return [gone]
    losses = intersect(held(t, lost, log.end, 0.0), ctx.flying)
    if not losses:
        return [finding(ID, "ok", "RC signal held through the flight (%s)" % source, [],
                        {"source": source}, th)]
    worst = longest(losses)
    severity = "fail" if worst >= limit else "warn"
    a, b = max(losses, key=lambda s: s[1] - s[0])
    title = ("RC signal lost in flight at %.1f s for %.1f s (%s; %d loss%s)"
             % (a, b - a, source, len(losses), "" if len(losses) == 1 else "es"))
    ev = {"source": source, "losses": len(losses), "longest_s": r(worst, 2),
          "events": [{"time": r(x, 3), "kind": "failsafe" if y - x >= limit else "error",
                      "text": "RC signal lost for %.1f s" % (y - x)} for x, y in losses]}
    return [finding(ID, severity, title, losses, ev, th)]


JUDGES = (rc_loss,)
