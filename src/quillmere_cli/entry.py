"""Where the ``quillmere`` command starts: before anything is imported, a
stop (Ctrl-C, SIGTERM) ends it with one line and no traceback; once the
command line runs, it is turned into KeyboardInterrupt there, so that
what a command was writing is cleaned up."""

import os
import signal
import sys


def _stopped_starting(signum, frame):  # nothing is written yet: nothing to clean up
    os.write(2, f"quillmere: interrupted by {signal.Signals(signum).name}\n".encode())
    os._exit(128 + signum)


def run() -> None:
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, _stopped_starting)
    from quillmere_cli.cli import main

    sys.exit(main(stop_signals=True))
