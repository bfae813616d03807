"""The command line: options, subcommands, exit statuses and error reporting.

Exit statuses: 0 on success, 1 when a log could not be read, 2 for bad
usage. Every failure is one line on standard error; none shows a traceback.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import signal
import sys
import warnings
from typing import List, Optional, Sequence

from quillmere_cli import stops
from quillmere_cli.commands import COMMANDS
from quillmere_cli.errors import CommandError, QuillmereError, UsageError, exit_status
from quillmere_cli.logs import check_dialect
from quillmere_flight.text import escape

PROG = "quillmere"

EPILOG = ("The format of each log is recognised from its first bytes unless --format "
          "names it. Exit status: 0 on success, 1 when a log could not be read, "
          "2 for bad usage.")


class _Parser(argparse.ArgumentParser):
    """An argument parser whose errors are one line, raised as UsageError."""

    def error(self, message: str):  # type: ignore[override]
        raise UsageError(f"{message}; see '{self.prog} --help'", prog=self.prog)


def _version() -> str:
    import Quillmere

    return f"{PROG} {Quillmere.__version__}"


def build_parser() -> argparse.ArgumentParser:
    """The parser of the whole command line, one subparser per command."""
    parser = _Parser(
        prog=PROG, allow_abbrev=False, epilog=EPILOG,
        description="Reads DataFlash .bin logs and MAVLink logs (.tlog or raw streams).")
    parser.add_argument("--version", action="version", version=_version())
    commands = parser.add_subparsers(dest="command", metavar="COMMAND",
                                     parser_class=_Parser)
    for command in COMMANDS:
        sub = commands.add_parser(command.NAME, help=command.HELP,
                                  description=command.DESCRIPTION, epilog=EPILOG,
                                  allow_abbrev=False,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
        command.add_arguments(sub)
        sub.set_defaults(run=command.run)
    return parser


def _check_command_name(argv: Sequence[str]) -> None:
    # argparse words an unknown command differently from one version to the
    # next; this says it plainly. Every global option is a flag, so the first
    # argument that is not one names the command.
    names = [c.NAME for c in COMMANDS]
    for arg in argv:
        if arg == "--":
            return
        if not arg.startswith("-"):
            if arg not in names:
                raise UsageError(f"unknown command '{arg}' (the commands are: "
                                 f"{', '.join(names)}); see '{PROG} --help'")
            return


def _stdout_gone() -> None:
    # The reader of standard output has left (a pager quit, `head` had its
    # lines). Later writes, and the flush at exit, go nowhere instead of failing.
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError):
        pass


def stopped() -> bool:
    """Whether SIGINT or SIGTERM came while the command ran (with stop_signals)."""
    return stops.stopped()


def _stopped_status(err: BaseException) -> int:
    signum = getattr(err, "signum", None)
    if signum is None:  # raised by a command itself, or Python's own SIGINT
        signum = stops.received[0] if stops.received else signal.SIGINT
    return 128 + signum


def stopped_status(err: BaseException) -> int:
    """Says that ``err`` (a stop raised outside a command) stopped the command,
    in one line, and returns its exit status."""
    return _interrupted(PROG, _stopped_status(err))


def _interrupted(where: str, status: int) -> int:
    with contextlib.suppress(Exception):
        print(f"{where}: interrupted by {signal.Signals(status - 128).name}", file=sys.stderr)
    return status


def main(argv: Optional[List[str]] = None, stop_signals: bool = False) -> int:
    """Runs the command line ``argv`` (default: the process's) and returns its exit status.

    With ``stop_signals`` (the command run as a process of its own), SIGTERM
    stops it as Ctrl-C does: one line, status 128 + the signal's number, and
    what it was writing removed."""
    if argv is None:
        argv = sys.argv[1:]
    # Text from a log must never stop the output for want of an encoding.
    for stream in (sys.stdout, sys.stderr):
        if hasattr(stream, "reconfigure"):
            stream.reconfigure(errors="backslashreplace")
    where = PROG
    stops.received.clear()  # a command run in this process before was stopped
    try:
        if stop_signals:
            # Inside the try: a stop that came while the handlers were being
            # set is raised by the first of them, and ends here in one line.
            stops.set_handlers()
        try:
            import Quillmere  # noqa: F401
        except ImportError as err:
            raise CommandError(f"the Quillmere module cannot be imported: {err}") from None
        _check_command_name(argv)
        args, extra = build_parser().parse_known_args(argv)
        if args.command is None:
            raise UsageError(f"no command given (the commands are: "
                             f"{', '.join(c.NAME for c in COMMANDS)}); see '{PROG} --help'")
        where = f"{PROG} {args.command}"
        if extra:
            raise UsageError(f"unknown option or extra argument: {' '.join(extra)}; "
                             f"see '{where} --help'")
        if getattr(args, "dialect", None) is not None:
            check_dialect(args.dialect)
        with warnings.catch_warnings():
            # What the module warns of (a type asked for that no packet has,
            # frames the dialect does not decode) is one line, as any note.
            def show(message, category, filename, lineno, file=None, line=None):
                print(f"{where}: {message}", file=sys.stderr)
            warnings.showwarning = show
            status = args.run(args)
        sys.stdout.flush()
        return status
    except BrokenPipeError:
        _stdout_gone()
        return 0
    except KeyboardInterrupt as err:
        return _interrupted(where, _stopped_status(err))
    except QuillmereError as err:  # one line, whatever text from a log it quotes
        status = exit_status(err)
        if stops.stopped() and status < 128:
            # A failure the stop caused (an import cut short): the stop is the news.
            return _interrupted(where, _stopped_status(err))
        prog = err.prog if isinstance(err, CommandError) else None
        print(f"{prog or where}: {escape(str(err))}", file=sys.stderr)
        return status
    except Exception as err:
        if stops.stopped():  # a library that took the stop for its own failure (DuckDB)
            return _interrupted(where, _stopped_status(err))
        # A fault of ours: still one line, never a traceback.
        print(f"{where}: unexpected error: {type(err).__name__}: {escape(str(err))}",
              file=sys.stderr)
        return 1
