"""numpy's BLAS held to one thread while the flight checks run."""

from __future__ import annotations

import contextlib


def one_blas_thread():
    """A context in which numpy's BLAS (OpenBLAS, MKL, BLIS) runs on one
    thread, with its own count restored on leaving; where threadpoolctl is
    not installed it changes nothing.

    The checks work on short arrays, a few at a time: a BLAS's worker
    threads (one per core) only spin beside them, several times the CPU the
    checks need. Only the checks are held: numpy elsewhere in the process
    keeps every thread it had."""
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return contextlib.nullcontext()
    return threadpool_limits(limits=1, user_api="blas")
