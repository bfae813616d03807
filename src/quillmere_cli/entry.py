"""Where the ``quillmere`` command starts: from its first line, a stop
(Ctrl-C, SIGTERM) ends it with one line and no traceback; once the command
line runs, the stop is turned into KeyboardInterrupt there, so that what a
command was writing is cleaned up.

The first handlers are set with ``_signal``, built into the interpreter:
importing ``signal`` (and the enum module it needs) takes long enough for a
Ctrl-C to land inside it.
"""

import os

import _signal

_NAMES = {_signal.SIGINT: "SIGINT", _signal.SIGTERM: "SIGTERM"}


def _stopped_starting(signum, frame):  # nothing is written yet: nothing to clean up
    os.write(2, f"quillmere: interrupted by {_NAMES.get(signum, signum)}\n".encode())
    os._exit(128 + signum)


for _stop in _NAMES:
    _signal.signal(_stop, _stopped_starting)

# The command's matrices are small (a fit over one flight's samples, a few
# statistics per type): a BLAS thread pool only costs it. OpenBLAS starts a
# thread per core when numpy is imported, and each spins before it sleeps:
# 2.9x the CPU `check` needs on 15 cores, whatever is limited later. So one
# thread, set before anything imports numpy, unless the environment says
# otherwise; the command's worker processes inherit it.
for _blas in ("OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
    os.environ.setdefault(_blas, "1")


def run() -> None:
    import sys

    from quillmere_cli import cli

    try:
        try:
            status = cli.main(stop_signals=True)
        finally:
            # The command is done: a stop now, while the interpreter ends,
            # changes nothing.
            for stop in _NAMES:
                _signal.signal(stop, _signal.SIG_IGN)
    except KeyboardInterrupt as err:
        # The one stop raised after the command's own handling, before the
        # line above: said here, as the command would have said it.
        status = cli.stopped_status(err)
    if cli.stopped():
        # Stopped, it has cleaned up and said so: it ends with its status,
        # not with what the interpreter's own ending makes of the stop.
        for stream in (sys.stdout, sys.stderr):
            try:
                stream.flush()
            except (OSError, ValueError):
                pass
        os._exit(status)
    sys.exit(status)
