"""The options every subcommand that reads logs shares.

Each such subcommand adds them with :func:`add_log_options` and opens each
log with :func:`quillmere_flight.log_file.open_log`, which checks that the
file can be read and settles its format before any output is written.
"""

from __future__ import annotations

from typing import List, Optional

from quillmere_cli.errors import UsageError
from quillmere_flight.log_file import DEFAULT_DIALECT, FORMATS


def add_log_options(parser) -> None:
    """Adds --format and --dialect to a subcommand that reads logs."""
    parser.add_argument(
        "--format", choices=FORMATS, default=None,
        help="the log's format; recognised from its first bytes when not given")
    parser.add_argument(
        "--dialect", default=DEFAULT_DIALECT, metavar="NAME",
        help=f"MAVLink dialect whose messages are decoded (default: {DEFAULT_DIALECT}, every "
             "catalogued message; with a narrower one such as common, frames of the "
             "messages it lacks are counted and reported)")


def check_dialect(dialect: str) -> None:
    """Refuses an unknown dialect name as bad usage, listing the known ones."""
    import Quillmere

    known = Quillmere.dialects()
    if dialect not in known:
        raise UsageError(f"unknown MAVLink dialect {dialect!r}; the dialects are: {', '.join(known)}")


def split_names(values: Optional[List[str]]) -> List[str]:
    """Comma-separated names from a repeatable option, in order, without repeats."""
    names: List[str] = []
    for value in values or []:
        for name in value.split(","):
            name = name.strip()
            if name and name not in names:
                names.append(name)
    return names

