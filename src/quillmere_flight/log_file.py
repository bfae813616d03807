"""Opening a log file: its format, its bytes (with a progress bar) and its
packets and tables.

:func:`open_log` checks that the file can be read and settles its format
before anything is decoded, so that a caller can refuse a log before it
writes any output. :attr:`Log.chunks` is a byte source of the kind the
module's readers take: a callable returning an iterable of ``bytes``.
Failures are :class:`quillmere_flight.errors.LogError`, saying which file and why.
"""

from __future__ import annotations

import os
import stat
import sys
from typing import Callable, Iterator, List, Optional

from quillmere_flight.errors import LogError

FORMATS = ("dataflash", "tlog", "mavlink", "ulog")
DEFAULT_DIALECT = "all"

CHUNK_SIZE = 1 << 16
# Bytes read before anything else: the module's format detection looks at
# the first 8 KiB of them.
SAMPLE_SIZE = 1 << 16
# Logs smaller than this are read without a progress bar.
PROGRESS_MIN_BYTES = 4 << 20


def type_key(name: str, fmt: str) -> str:
    """The key by which a type asked for meets the packets of that type: the
    module's own rule (``Quillmere.type_key``), by which ``types`` matches."""
    import Quillmere

    return Quillmere.type_key(name, fmt)


# ---------------------------------------------------------------- recognising

def _describe_unrecognised(head: bytes) -> str:
    shown = " ".join(f"{b:02x}" for b in head[:8])
    return (f"unrecognised log format (it begins {shown}): no DataFlash header (a3 95), "
            f"no MAVLink frames (fe/fd), with or without tlog time stamps; "
            f"give --format to read it anyway")


# ---------------------------------------------------------------- progress

def _progress_bar(total: int, label: str, minimum: int = PROGRESS_MIN_BYTES):
    """A tqdm bar in bytes on standard error, or None where it would not help
    (not a terminal, fewer than ``minimum`` bytes to read, no tqdm)."""
    if total < minimum or not sys.stderr.isatty():
        return None
    try:
        from tqdm import tqdm
    except ImportError:
        return None  # the 'progress' extra is not installed
    return tqdm(total=total, unit="B", unit_scale=True, unit_divisor=1024,
                desc=label, file=sys.stderr, leave=False, dynamic_ncols=True)


progress_bar = _progress_bar


# ---------------------------------------------------------------- logs

def _reason(err: OSError) -> str:
    return err.strerror or str(err)


class Log:
    """One log file, opened and recognised, ready to be decoded.

    ``format`` is one of FORMATS; ``size`` is in bytes (0 for a pipe).
    Use it as a context manager, or call :meth:`close`.
    """

    def __init__(self, path: str, file, head: bytes, fmt: str, dialect: str,
                 progress: bool):
        self.path = path
        self.format = fmt
        self.dialect = dialect
        self._file = file
        self._head = head
        self._progress = progress
        self._started = False
        info = os.fstat(file.fileno())
        self.size = info.st_size if stat.S_ISREG(info.st_mode) else 0

    def __enter__(self) -> "Log":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        self._file.close()

    @property
    def protocol(self) -> str:
        """The packets' protocol text: "data_flash" or "mavlink"."""
        return "data_flash" if self.format == "dataflash" else "mavlink"

    def chunks(self) -> Iterator[bytes]:
        """The log's bytes from its start, in chunks, advancing the progress bar.

        A file can be read again; a pipe only once. Read errors are LogErrors.
        """
        head = self._head
        if self._started:
            if not self._file.seekable():
                raise LogError(f"{self.path}: a pipe can be read only once")
            self._file.seek(0)
            head = b""
        self._started = True
        bar = _progress_bar(self.size, os.path.basename(self.path)) if self._progress else None
        try:
            if head:
                if bar is not None:
                    bar.update(len(head))
                yield head
            while True:
                try:
                    chunk = self._file.read(CHUNK_SIZE)
                except OSError as err:
                    raise LogError(f"{self.path}: read failed: {_reason(err)}") from None
                if not chunk:
                    return
                if bar is not None:
                    bar.update(len(chunk))
                yield chunk
        finally:
            if bar is not None:
                bar.close()

    def reader(self):
        """A reader of the module for this log's format, fed from :meth:`chunks`."""
        import Quillmere

        if self.format == "dataflash":
            return Quillmere.data_flash_reader(self.chunks)
        return Quillmere.mavlink_reader(self.chunks, dialect=self.dialect)

    def packets(self, types: Optional[List[str]] = None, scaled: bool = False):
        """The log's packets, decoded as far as the log goes, in constant memory:
        a ``Quillmere.PacketStream``, which also tells each packet's sender and
        time. ``types`` and ``scaled`` are those of ``Quillmere.packets``. A
        regular file is given by its path (as :meth:`table_source`), so that
        the stream can read it a first time for a UTC told late in the log."""
        import Quillmere

        return Quillmere.packets(self.table_source(), format=self.format, dialect=self.dialect,
                                 types=types, scaled=scaled)

    def table_source(self):
        """The log as a source for ``Quillmere.read_tables`` and
        ``iter_tables``: its path when it is a regular file and no progress
        bar would be shown, so that a large log is mapped and decoded on
        several threads; else :meth:`as_file`, which moves the bar and reads
        a pipe only once."""
        shows_bar = (self._progress and self.size >= PROGRESS_MIN_BYTES and sys.stderr.isatty())
        if self.size > 0 and not shows_bar:
            return self.path
        return self.as_file()

    def table_batches(self, on_bytes: Optional[Callable[[int], None]] = None, **options):
        """The log's tables in batches, as ``Quillmere.iter_tables(source,
        **options)`` gives them, with their ``stats``.

        A regular file is read by its path, so that a large log is mapped and
        decoded on several threads; the progress bar (or ``on_bytes``, given
        the bytes decoded since it was last called) moves as the batches come.
        A pipe is read once, through :meth:`chunks`, which moves the bar as it
        reads (a caller that counts a pipe's bytes itself feeds
        ``iter_tables`` its own chunks).
        """
        import Quillmere

        options.setdefault("format", self.format)
        options.setdefault("dialect", self.dialect)
        if self.size == 0:
            if on_bytes is not None:
                raise ValueError("on_bytes is told a regular file's progress only")
            return Quillmere.iter_tables(self.as_file(), **options)
        bar = None
        if on_bytes is None and self._progress:
            bar = _progress_bar(self.size, os.path.basename(self.path))
            on_bytes = bar.update if bar is not None else None
        return DecodedBatches(Quillmere.iter_tables(self.path, **options), on_bytes, bar)

    def as_file(self) -> "ChunkFile":
        """The log's bytes from its start as a binary file object, advancing
        the progress bar: a source for ``Quillmere.read_tables`` and
        ``iter_tables``."""
        return ChunkFile(self.chunks(), self.path)


class DecodedBatches:
    """``iter_tables``' batches of a log read by its path, telling
    ``on_bytes`` after each batch how many more bytes of the log the decoder
    has gone through (its statistics' ``bytes``); ``bar`` is closed at the
    end."""

    def __init__(self, batches, on_bytes: Optional[Callable[[int], None]], bar=None):
        self._batches = batches
        self._on_bytes = on_bytes
        self._bar = bar
        self._told = 0

    @property
    def stats(self):
        return self._batches.stats

    def __iter__(self):
        try:
            for item in self._batches:
                if self._on_bytes is not None:
                    self._tell()
                yield item
            if self._on_bytes is not None:
                self._tell()
        finally:
            self.close()

    def _tell(self) -> None:
        decoded = self._batches.stats.bytes
        if decoded > self._told:
            self._on_bytes(decoded - self._told)
            self._told = decoded

    def close(self) -> None:
        """Stops the decoding (its threads end; the statistics stay)."""
        self._batches.close()
        if self._bar is not None:
            self._bar.close()


class ChunkFile:
    """A read-only binary file object over an iterator of byte chunks.

    ``read`` gives the next chunk whatever size is asked for, which is all
    the module's table readers need.
    """

    def __init__(self, chunks: Iterator[bytes], name: str):
        self._chunks = iter(chunks)
        self.name = name

    def read(self, size: int = -1) -> bytes:
        if size == 0:
            return b""
        return next(self._chunks, b"")

    def close(self) -> None:
        close = getattr(self._chunks, "close", None)
        if close is not None:
            close()


def open_log(path: str, fmt: Optional[str] = None, dialect: str = DEFAULT_DIALECT,
             progress: bool = True, ulog: bool = False) -> Log:
    """Opens ``path`` and settles its format (``fmt``, or recognised).

    Raises LogError, saying what and why, when the file is missing, is a
    directory, cannot be read, or (with no ``fmt``) is empty or of no format
    recognised; or when it is a PX4 ULog log and the command does not read
    those (``ulog`` false). ``progress`` allows a progress bar, shown only on a terminal
    for a log of a few MB or more.
    """
    try:
        file = open(path, "rb")
    except FileNotFoundError:
        raise LogError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise LogError(f"{path}: is a directory, not a log file") from None
    except OSError as err:
        raise LogError(f"{path}: cannot open: {_reason(err)}") from None
    try:
        try:
            head = file.read(SAMPLE_SIZE)
        except OSError as err:
            raise LogError(f"{path}: cannot read: {_reason(err)}") from None
        if fmt is None:
            if not head:
                raise LogError(f"{path}: the file is empty")
            import Quillmere

            fmt = Quillmere.detect_format(head)
            if fmt is None:
                raise LogError(f"{path}: {_describe_unrecognised(head)}")
        if fmt == "ulog" and not ulog:
            raise LogError(f"{path}: a PX4 ULog log, which this command does not read yet")
        return Log(path, file, head, fmt, dialect, progress)
    except BaseException:
        file.close()
        raise
