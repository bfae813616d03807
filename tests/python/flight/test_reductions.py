"""Judges written as reductions over batches: fed a log's samples in any
split, in time order, they find what one pass over the whole finds."""

import pytest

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
