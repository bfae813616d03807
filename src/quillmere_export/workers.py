"""Worker processes that stop cleanly: a task interrupted (SIGINT, SIGTERM)
gets KeyboardInterrupt and cleans up after itself; an idle worker just ends;
and every worker ends when its parent dies, even by SIGKILL, so that no
worker is left holding the parent's pipes open.
"""

from __future__ import annotations

import contextlib
import os
import signal
import threading
import time
from typing import Any, Callable, Dict, Iterator, Optional, Sequence, Tuple

# What a task gives back when it was interrupted.
INTERRUPTED = "interrupted"
# Seconds a worker is given to clean up after an interruption before it is
# killed. Short: a stop ends the command within half a second, and what a
# worker killed part way leaves (a staging folder whose lock died with it) is
# removed by the parent's recovery, as after any kill. An idle worker can be
# stuck for good on the task queue's lock, held by one that ended while
# waiting for a task: only the kill ends it.
GRACE_S = 0.3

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
        signal.pthread_sigmask(signal.SIG_UNBLOCK, STOP)  # held while it was forked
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


@contextlib.contextmanager
def _stops_held() -> Iterator[None]:
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    before = signal.pthread_sigmask(signal.SIG_BLOCK, STOP)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


def run_in_processes(function: Callable[..., Any], tasks: Sequence[Tuple[Any, ...]],
                     workers: int, preload: Callable[[], None] = lambda: None
                     ) -> Iterator[Tuple[Tuple[Any, ...], Any]]:
    """Runs ``function(*task)`` for each task in ``workers`` processes; the
    object returned yields (task, result) as each ends: the result is
    INTERRUPTED for a task interrupted, an exception for a worker that died.

    The workers are forked here, before the caller starts any thread (a
    progress bar's) that a fork could copy holding a lock. Interrupted
    (KeyboardInterrupt while iterating, or closed early), it stops every
    worker with SIGTERM, lets each clean up for GRACE_S seconds, kills those
    still running, and raises on. ``preload`` imports, before the workers
    are forked, what every task needs.
    """
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor

    # Workers are forked where that is possible: they start at once, with the
    # modules every task needs imported here once. The caller must not have
    # started a thread that forking could harm.
    methods = multiprocessing.get_all_start_methods()
    context = multiprocessing.get_context("fork" if "fork" in methods else None)
    if "fork" in methods:
        preload()
    pool = ProcessPoolExecutor(max_workers=workers, mp_context=context,
                               initializer=_start, initargs=(os.getpid(),))
    running = Running(pool)
    try:
        # The workers are forked as the first task is handed out: a stop that
        # came then would be raised inside the fork hooks, which swallow it.
        # It waits until they are made, and is raised here.
        with _stops_held():
            running.futures = {pool.submit(_call, function, task): task for task in tasks}
    except BaseException:
        running.close()
        raise
    return _iterate(running)


def _iterate(running: "Running") -> Iterator[Tuple[Tuple[Any, ...], Any]]:
    # A generator, so that one left early (closed, or dropped) stops the workers.
    try:
        yield from running
    finally:
        running.close()


class Running:
    """The tasks of run_in_processes, as they end."""

    def __init__(self, pool) -> None:
        self.pool = pool
        self.futures: Dict[Any, Tuple[Any, ...]] = {}
        self._done = False
        self._results: Optional[Iterator[Any]] = None

    def __iter__(self) -> "Running":
        return self

    def __next__(self) -> Tuple[Tuple[Any, ...], Any]:
        from concurrent.futures import as_completed

        if self._done:
            raise StopIteration
        if self._results is None:
            self._results = as_completed(self.futures)
        try:
            future = next(self._results)
        except StopIteration:
            self._done = True
            self.pool.shutdown(wait=True)
            raise
        try:
            result = future.result()
        except Exception as err:  # the worker process died
            result = err
        return self.futures[future], result

    def close(self) -> None:
        """Stops every worker: those cleaning up after a task are given
        GRACE_S seconds, then killed."""
        if self._done:
            return
        self._done = True
        pool = self.pool
        for future in self.futures:
            future.cancel()
        processes = list((getattr(pool, "_processes", None) or {}).values())
        # Each worker is told there is no more work before it is stopped: one
        # that cleans up after its task then ends, instead of waiting for
        # the next task until its grace period is over.
        pool.shutdown(wait=False, cancel_futures=True)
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
