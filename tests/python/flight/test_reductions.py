"""Judges written as reductions over batches: fed a log's samples in any
split, in time order, they find what one pass over the whole finds."""

import pytest

from conftest import real_log_params
from flightlog import FAULT_END, FAULT_START, flight_log

np = pytest.importorskip("numpy")


def splits(n, rng, pieces):
    cuts = sorted(rng.sample(range(1, n), pieces - 1)) if n > pieces else []
    bounds = [0] + cuts + [n]
    return [(a, b) for a, b in zip(bounds[:-1], bounds[1:])]


@pytest.mark.parametrize("pieces", [1, 2, 7, 50])
def test_runs_over_batches_are_the_runs_of_the_whole(rng, pieces):
    from quillmere_flight.judges.common import Runs, runs
    t = np.arange(400) / 10.0
    mask = np.array([rng.random() < 0.6 for _ in t])
    mask[100:140] = True  # one run surely long
    whole = [s for s in runs(t, mask) if s[1] - s[0] >= 1.0]
    fed = Runs(1.0)
    for a, b in splits(t.size, rng, pieces):
        fed.add(t[a:b], mask[a:b])
    assert fed.finish() == whole
    assert any(a <= 10.0 and b >= 13.9 for a, b in whole)  # the long run is among them


@pytest.mark.parametrize("fault", [None, "compass2_field"])
@pytest.mark.parametrize("pieces", [2, 9, 40])
def test_compass_field_over_batches_is_the_whole_logs(rng, fault, pieces):
    from quillmere_flight.judges import compass
    from quillmere_flight.logdata import Log
    from quillmere_flight.run import TYPES_READ, facts
    from quillmere_flight.thresholds import merged
    log = Log(flight_log(fault), TYPES_READ)
    _, ctx = facts(log, merged(None))
    whole = compass.field(ctx)[0]
    reduction = compass.FieldReduction(ctx, compass.field_thresholds(ctx))
    for inst, t, f in compass._fields(ctx):
        for a, b in splits(t.size, rng, pieces):
            reduction.add(inst, t[a:b], f[a:b])
    batched = reduction.finding()
    assert batched == whole
    if fault:
        assert batched.severity == "warn"
        assert batched.times[0][0] == pytest.approx(FAULT_START, abs=0.3)
        assert batched.times[-1][1] == pytest.approx(FAULT_END, abs=0.3)


def _vibe_steps(spans):
    """A flight (flightlog's) whose VibeZ is raised over (start, end, level) spans."""
    from quillmere_flight.logdata import Log
    from quillmere_flight.run import TYPES_READ, facts
    from quillmere_flight.thresholds import merged
    log = Log(flight_log(), TYPES_READ)
    _, ctx = facts(log, merged(None))
    t = log.times("VIBE")
    z = np.full(t.shape, 10.0)
    for a, b, v in spans:
        z[(t >= a) & (t < b)] = v
    return ctx, t, {"VibeX": log.col("VIBE", "VibeX"), "VibeY": log.col("VIBE", "VibeY"),
                    "VibeZ": z}


@pytest.mark.parametrize("spans", [
    [], [(20.0, 22.0, 40.0), (70.0, 71.0, 80.0)], [(30.0, 30.5, 35.0), (31.0, 33.0, 65.0)],
    [(50.0, 50.15, 45.0)]])
@pytest.mark.parametrize("pieces", [1, 3, 25, 200])
def test_vibration_over_batches_is_the_whole_logs(rng, spans, pieces):
    from quillmere_flight.judges import vibration
    ctx, t, columns = _vibe_steps(spans)
    th = vibration.vibration_thresholds(ctx)
    whole = vibration.VibrationReduction(ctx, th, "VIBE")
    whole.add(t, columns)
    expected = whole.finding()
    fed = vibration.VibrationReduction(ctx, th, "VIBE")
    for a, b in splits(t.size, rng, pieces):
        fed.add(t[a:b], {k: v[a:b] for k, v in columns.items()})
    assert fed.finding() == expected
    # and the severity's spans first, as the whole-table judge always gave them
    if len(spans) == 2 and spans[1][2] > 60 and spans[1][0] - spans[0][1] > 1.0:
        assert expected.severity == "fail" and expected.times[0][0] == pytest.approx(
            spans[1][0], abs=0.15)


@pytest.mark.parametrize("path", real_log_params(".bin"))
def test_real_logs_vibration_and_compass_over_batches(rng, path):
    from quillmere_flight.judges import compass, vibration
    from quillmere_flight.logdata import Log
    from quillmere_flight.run import TYPES_READ, facts
    from quillmere_flight.thresholds import merged
    log = Log(str(path), TYPES_READ)
    _, ctx = facts(log, merged(None))
    if log.has("VIBE") and ctx.flying:
        th = vibration.vibration_thresholds(ctx)
        fed = vibration.VibrationReduction(ctx, th, "VIBE")
        t = log.times("VIBE")
        columns = {f: log.col("VIBE", f) for f in vibration.AXES["VIBE"]}
        for a, b in splits(t.size, rng, 13):
            fed.add(t[a:b], {k: None if v is None else v[a:b] for k, v in columns.items()})
        assert fed.finding() == vibration.vibration(ctx)[0]
    if compass._fields(ctx) and ctx.armed:
        fed = compass.FieldReduction(ctx, compass.field_thresholds(ctx))
        for inst, t, f in compass._fields(ctx):
            for a, b in splits(t.size, rng, 13):
                fed.add(inst, t[a:b], f[a:b])
        assert fed.finding() == compass.field(ctx)[0]


@pytest.mark.parametrize("fault", [None, "clipping", "clipping_fast"])
@pytest.mark.parametrize("pieces", [2, 11, 120])
def test_clipping_over_batches_is_the_whole_logs(rng, fault, pieces):
    from quillmere_flight.judges import vibration
    from quillmere_flight.logdata import Log
    from quillmere_flight.run import TYPES_READ, facts
    from quillmere_flight.thresholds import merged
    log = Log(flight_log(fault), TYPES_READ)
    _, ctx = facts(log, merged(None))
    whole = vibration.clipping(ctx)[0]
    fed = vibration.ClippingReduction(ctx, vibration.clipping_thresholds(ctx))
    t = log.times("VIBE")
    counters = {f: log.col("VIBE", f) for f in ("Clip0", "Clip1", "Clip2")}
    for a, b in splits(t.size, rng, pieces):
        fed.add(None, t[a:b], {k: v[a:b] for k, v in counters.items()})
    assert fed.finding() == whole
    if fault:
        assert whole.severity == {"clipping": "warn", "clipping_fast": "fail"}[fault]
