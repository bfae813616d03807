"""Worker processes that stop cleanly: a task interrupted (SIGINT, SIGTERM)
gets KeyboardInterrupt and cleans up after itself; an idle worker just ends;
and every worker ends when its parent dies, even by SIGKILL, so that no
worker is left holding the parent's pipes open.
"""

from __future__ import annotations

import os
import signal
import threading
import time
from typing import Any, Callable, Dict, Iterator, Sequence, Tuple

# What a task gives back when it was interrupted.
INTERRUPTED = "interrupted"
# Seconds a worker is given to clean up after an interruption before it is killed.
GRACE_S = 10.0

_parent = 0
_busy = False
_stopping = False


# The signals that stop a worker, and the one that wakes its main thread.
STOP = (signal.SIGINT, signal.SIGTERM)
WAKE = signal.SIGUSR1


def process_count(text: str) -> int:
    """--jobs N: a number of worker processes, at least 1."""
    import argparse

    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of processes: {text!r}") from None
    if n < 1:
        raise argparse.ArgumentTypeError(f"needs at least 1 process, not {n}")
    return n


def _die_with_parent() -> None:
    # Linux sends a process the signal asked for here when its parent dies.
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        PR_SET_PDEATHSIG = 1
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)
    except (OSError, AttributeError):
        pass  # not Linux: the watch below ends the worker


def _watch(main: int) -> None:
    # A signal sent to the process may be delivered to any of its threads
    # (pyarrow starts some), and Python runs handlers in the main thread only
    # once it runs again: a main thread blocked reading a pipe would never
    # see it. So every thread but this one blocks the stop signals; this one
    # takes them, and the parent's death, and wakes the main thread.
    while True:
        got = signal.sigtimedwait(STOP, 1.0)
        if got is not None or os.getppid() != _parent:
            signal.pthread_kill(main, WAKE)


def _watch_parent() -> None:
    while True:
        time.sleep(1.0)
        if os.getppid() != _parent:
            os.kill(os.getpid(), signal.SIGTERM)
            return


def _on_signal(signum, frame) -> None:
    global _stopping
    if not _busy:
        os._exit(128 + signal.SIGTERM)  # between tasks: nothing to clean up
    if not _stopping:
        _stopping = True
        raise KeyboardInterrupt  # once: the clean-up is not interrupted again


def _start(parent: int) -> None:
    global _parent
    _parent = parent
    if hasattr(signal, "sigtimedwait"):
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP)  # threads made later inherit it
        signal.signal(WAKE, _on_signal)
        watch = threading.Thread(target=_watch, args=(threading.get_ident(),), daemon=True)
    else:
        for stop in STOP:
            signal.signal(stop, _on_signal)
        watch = threading.Thread(target=_watch_parent, daemon=True)
    _die_with_parent()
    if os.getppid() != parent:  # it died before the worker could ask
        os._exit(1)
    watch.start()


def _call(function: Callable[..., Any], args: Tuple[Any, ...]) -> Any:
    global _busy
    try:
        _busy = True
        if _stopping:
            return INTERRUPTED
        return function(*args)
    except KeyboardInterrupt:
        if os.getppid() != _parent:
            os._exit(1)  # nobody is left to tell
        return INTERRUPTED
    finally:
        _busy = False


def run_in_processes(function: Callable[..., Any], tasks: Sequence[Tuple[Any, ...]],
                     workers: int, preload: Callable[[], None] = lambda: None
                     ) -> Iterator[Tuple[Tuple[Any, ...], Any]]:
    """Runs ``function(*task)`` for each task in ``workers`` processes and
    yields (task, result) as each ends; the result is INTERRUPTED for a task
    interrupted, an exception for a worker that died.

    Interrupted itself (KeyboardInterrupt, or closed early), it stops every
    worker with SIGTERM, lets each clean up for GRACE_S seconds, kills those
    still running, and raises on. ``preload`` imports, before the workers
    are forked, what every task needs.
    """
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor, as_completed

    # Workers are forked where that is possible: they start at once, with the
    # modules every task needs imported here once. The caller must not have
    # started a thread that forking could harm.
    methods = multiprocessing.get_all_start_methods()
    context = multiprocessing.get_context("fork" if "fork" in methods else None)
    if "fork" in methods:
        preload()
    pool = ProcessPoolExecutor(max_workers=workers, mp_context=context,
                               initializer=_start, initargs=(os.getpid(),))
    futures: Dict[Any, Tuple[Any, ...]] = {}
    try:
        futures = {pool.submit(_call, function, task): task for task in tasks}
        for future in as_completed(futures):
            try:
                result = future.result()
            except Exception as err:  # the worker process died
                result = err
            yield futures[future], result
    except BaseException:
        for future in futures:
            future.cancel()
        processes = list((getattr(pool, "_processes", None) or {}).values())
        for process in processes:
            try:
                os.kill(process.pid, signal.SIGTERM)
            except OSError:
                pass
        deadline = time.monotonic() + GRACE_S
        for process in processes:
            process.join(max(0.0, deadline - time.monotonic()))
        for process in processes:
            if process.is_alive():
                process.kill()
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    pool.shutdown(wait=True)
