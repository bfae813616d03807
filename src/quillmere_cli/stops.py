"""The stop signals (SIGINT, SIGTERM) a command receives, and how they stop
it: the first is raised as ``Stopped`` (a KeyboardInterrupt) where the
command is, so that what it was writing is cleaned up; later ones are only
noted, so that the clean-up is not stopped again. The command line's
handlers and a command's own (export sets its own, to stop its workers) keep
one record, which the entry point reads to end a stopped command at once.
"""

from __future__ import annotations

import _thread
import contextlib
import signal
import sys
import threading
import time
from typing import Iterator, List

# The stop signals received, in order.
received: List[int] = []

_hook_set = False


class Stopped(KeyboardInterrupt):
    """SIGINT or SIGTERM, raised where the command is, once."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


def stopped() -> bool:
    """Whether a stop signal came while the command ran."""
    return bool(received)


def raise_once(signum: int, frame=None) -> None:
    """A signal handler: notes the stop; raises the first one."""
    received.append(signum)
    if len(received) == 1:
        raise Stopped(signum)


def set_handlers() -> None:
    """Sets ``raise_once`` for SIGINT and SIGTERM."""
    _keep_swallowed_stops()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, raise_once)


@contextlib.contextmanager
def handlers_set() -> Iterator[List[int]]:
    """Sets ``raise_once`` for SIGINT and SIGTERM while the block runs, then
    puts back the handlers there were; yields the record of stops."""
    before = {s: signal.getsignal(s) for s in (signal.SIGINT, signal.SIGTERM)}
    set_handlers()
    try:
        yield received
    finally:
        for signum, handler in before.items():
            if handler is not None:
                signal.signal(signum, handler)


def _send_later(main_thread: int, signum: int) -> None:
    time.sleep(0.02)
    signal.pthread_kill(main_thread, signum)


def _keep_swallowed_stops() -> None:
    # The interpreter runs a handler at the next instruction, which may be
    # inside a callback whose exceptions it prints and drops (a weak
    # reference's, as the import system uses): the stop would be lost, with
    # a traceback. Such a stop is forgotten and its signal sent again, a
    # moment later from a thread of its own: sent from here, the handler
    # would run inside this hook, which drops exceptions too. (The thread is
    # started without waiting for it, which would be Python code the
    # signal could land in.)
    global _hook_set
    if _hook_set:
        return
    _hook_set = True
    previous = sys.unraisablehook

    def hook(unraisable) -> None:
        stop = unraisable.exc_value
        if isinstance(stop, Stopped) and received and received[0] == stop.signum:
            received.clear()
            try:
                _thread.start_new_thread(_send_later, (threading.main_thread().ident,
                                                       stop.signum))
            except RuntimeError:  # the interpreter is ending: no thread to send it
                pass
            return
        previous(unraisable)

    sys.unraisablehook = hook
