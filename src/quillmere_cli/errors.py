"""The ways a command fails, each with its exit status.

The library's own failures (:class:`quillmere_flight.errors.QuillmereError`:
a log that cannot be read, an export that cannot be written) end a command
as a CommandError does, with status 1.
"""

from typing import Optional

from quillmere_flight.errors import LogError, QuillmereError

__all__ = ["CommandError", "UsageError", "LogError", "QuillmereError", "note", "exit_status"]


class CommandError(QuillmereError):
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


def exit_status(err: QuillmereError) -> int:
    """The exit status of a command that ends on ``err``."""
    return err.status if isinstance(err, CommandError) else 1


def note(args, message: str) -> None:
    """Tells the user something on standard error without failing the command
    (text from a log in ``message`` escaped)."""
    import sys

    from quillmere_flight.text import escape

    print(f"quillmere {args.command}: {escape(message)}", file=sys.stderr)
