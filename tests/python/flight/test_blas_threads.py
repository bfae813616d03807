"""The flight checks run numpy's BLAS on one thread and leave it with its
own count after, whether the checks finish or fail; numpy outside them keeps
every thread it had."""
import pytest

threadpoolctl = pytest.importorskip("threadpoolctl")
import numpy  # noqa: E402,F401  (loads the BLAS the checks would use)

import Quillmere  # noqa: E402
import quillmere_flight.run as checks  # noqa: E402
from flightlog import flight_log  # noqa: E402


def blas_threads():
    return [p["num_threads"] for p in threadpoolctl.threadpool_info() if p["user_api"] == "blas"]


@pytest.mark.parametrize("checks_fail", [False, True], ids=["finished", "failed"])
def test_checks_hold_blas_to_one_thread_and_give_its_count_back(monkeypatch, checks_fail):
    if not blas_threads():
        pytest.skip("numpy's BLAS is not one threadpoolctl can see")
    seen = []
    real_run = checks.check

    def run(source, **options):
        seen.append(blas_threads())
        if checks_fail:
            raise RuntimeError("a check failed")
        return real_run(source, **options)

    monkeypatch.setattr(checks, "check", run)
    # Three threads outside the checks, whatever the machine's cores.
    with threadpoolctl.threadpool_limits(limits=3, user_api="blas"):
        before = blas_threads()
        assert set(before) == {3}
        if checks_fail:
            with pytest.raises(RuntimeError, match="a check failed"):
                Quillmere.check(flight_log())
        else:
            result = Quillmere.check(flight_log())
            assert result.findings
        assert blas_threads() == before
    assert seen == [[1] * len(before)]
