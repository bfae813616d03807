"""The ways a command fails, each with its exit status."""

from typing import Optional


class CommandError(Exception):
    """A failure reported as one line on standard error.

    ``prog`` is the command that failed, as it is named on that line
    ("quillmere dump"); by default the subcommand being run.
    """

    status = 1

    def __init__(self, message: str, prog: Optional[str] = None):
        super().__init__(message)
        self.prog = prog


class UsageError(CommandError):
    """The command line itself is wrong: exit status 2."""

    status = 2


class LogError(CommandError):
    """A log could not be read or recognised: exit status 1."""

    status = 1


def note(args, message: str) -> None:
    """Tells the user something on standard error without failing the command
    (text from a log in ``message`` escaped)."""
    import sys

    from quillmere_cli.text import escape

    print(f"quillmere {args.command}: {escape(message)}", file=sys.stderr)
