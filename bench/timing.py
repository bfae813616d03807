"""Timing shared by the Python benchmarks."""
import time


def best_of(repeat, fn):
    """The shortest of `repeat` runs of fn() in seconds, and fn's last result."""
    best, result = None, None
    for _ in range(repeat):
        t = time.perf_counter()
        result = fn()
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best, result
