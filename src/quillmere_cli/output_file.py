"""A file a command writes for the user (a report page, a figure, a cut) put
in place whole or not at all.

The file is written in its own folder under a hidden temporary name,
``.<name>.<12 hex digits>.part``, and renamed onto its name once complete,
so that a full disk, a failed write or a stop part way leaves whatever was
there before untouched. The target is refused when it is one of the
command's own inputs (the same path, a symbolic link to it or a hard link of
it), and when something already has its name, unless the command was given
``--force``: then only that file is replaced, by the rename.

A temporary file is locked (flock) while it is written. One left by a
process that was killed is removed by the next write to the same name, which
can take its lock; one still being written cannot be locked and stays.
"""

from __future__ import annotations

import contextlib
import errno
import fcntl
import os
import re
import secrets
from typing import Iterator, Sequence

from quillmere_cli.errors import CommandError, UsageError

_HEX = 12


def _parts(base: str) -> "re.Pattern[str]":
    # Ours, and the one the library's cut writes beside a path it is given;
    # the group is the name of ours, whose lock tells whether it is in use.
    ours = rf"\.{re.escape(base)}\.[0-9a-f]{{{_HEX}}}\.part"
    return re.compile(rf"({ours})|\.({ours})\.[0-9a-f]{{{_HEX}}}\.part")


def _is(path: str, other: str) -> bool:
    if os.path.abspath(path) == os.path.abspath(other):
        return True
    try:
        return os.path.samefile(path, other)  # follows links; hard links share an inode
    except OSError:
        return False


def check_target(out: str, sources: Sequence[str], force: bool, option: str = "-o") -> None:
    """Refuses ``out`` before any work is done: a folder, one of ``sources``,
    or an existing file without ``force`` (UsageError)."""
    if not out:
        raise UsageError(f"{option}: names no file")
    if os.path.isdir(out):
        raise UsageError(f"{option} {out}: is a directory; {option} names the file to write")
    for source in sources:
        if _is(out, source):
            raise UsageError(f"{option} {out}: is LOG itself; write to another file")
    if os.path.lexists(out) and not force:
        raise UsageError(f"{option} {out}: exists; give --force to replace it")


def _sweep(folder: str, base: str) -> None:
    # Temporary files of this name whose writer is gone: nobody holds their lock.
    pattern = _parts(base)
    try:
        found = [m for m in map(pattern.fullmatch, os.listdir(folder)) if m]
    except OSError:
        return
    for match in found:
        path = os.path.join(folder, match.group(0))
        owner = match.group(1) or match.group(2)
        try:
            fd = os.open(os.path.join(folder, owner), os.O_RDONLY | os.O_NOFOLLOW)
        except FileNotFoundError:
            with contextlib.suppress(OSError):
                os.unlink(path)
            continue
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            continue  # still being written
        else:
            with contextlib.suppress(OSError):
                os.unlink(path)
        finally:
            os.close(fd)


def _put_in_place(temporary: str, out: str, force: bool) -> None:
    if force:
        os.replace(temporary, out)
        return
    # A link is made only where nothing has the name: a file that appeared
    # since the command started is not replaced either.
    try:
        os.link(temporary, out)
    except FileExistsError:
        raise UsageError(f"{out}: exists; give --force to replace it") from None
    except OSError as err:
        if err.errno not in (errno.EPERM, errno.EOPNOTSUPP, errno.EXDEV, errno.EMLINK):
            raise
        if os.path.lexists(out):  # a file system without hard links
            raise UsageError(f"{out}: exists; give --force to replace it") from None
        os.replace(temporary, out)
        return
    os.unlink(temporary)


@contextlib.contextmanager
def staged(out: str, sources: Sequence[str] = (), force: bool = False,
           option: str = "-o") -> Iterator[str]:
    """The path to write ``out``'s content to; renamed onto ``out`` when the
    block ends without an exception, removed when it raises (or the command
    is stopped). A failure to write is a CommandError naming ``out``."""
    check_target(out, sources, force, option)
    folder, base = os.path.split(os.path.abspath(out))
    _sweep(folder, base)
    temporary = os.path.join(folder, f".{base}.{secrets.token_hex(_HEX // 2)}.part")
    try:
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
    except OSError as err:
        raise CommandError(f"{option} {out}: cannot write: {err.strerror or err}") from None
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield temporary
        with open(temporary, "rb") as written:
            os.fsync(written.fileno())
        for source in sources:  # a link made to a source while we wrote
            if _is(out, source):
                raise UsageError(f"{option} {out}: is LOG itself; write to another file")
        _put_in_place(temporary, out, force)
    except OSError as err:
        raise CommandError(f"{option} {out}: cannot write: {err.strerror or err}") from None
    finally:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        os.close(fd)


def write_text(out: str, text: str, sources: Sequence[str] = (), force: bool = False,
               option: str = "-o") -> None:
    """``text`` as ``out``, UTF-8, put in place whole."""
    with staged(out, sources, force, option) as temporary:
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(text)
