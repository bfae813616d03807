"""Exporting one log: its tables decoded in batches and written as they come
(a file per packet type, or one file per log: see
:mod:`quillmere_export.outputs`), its size and SHA-256 taken as its bytes go
by, its facts gathered for the dataset's manifest, and the log put in place
in the dataset whole, or not at all.

:func:`convert_log` is what every way of running an export calls, in this
process, in worker processes or on a Dask cluster
(:mod:`quillmere_export.runners`).
"""

from __future__ import annotations

import datetime
import hashlib
import os
import threading
import warnings
from typing import Any, Callable, Dict, Iterator, NamedTuple, Optional, Tuple

from quillmere_export import one_file
from quillmere_export.dataset import Staging, commit, plain_log_name
from quillmere_export.outputs import ONE_FILE, OUTPUTS
from quillmere_export.table_files import TableFiles
from quillmere_flight.errors import ExportError, LogError, QuillmereError, interrupt_behind
from quillmere_flight.log_facts import LogFacts, flight_facts
from quillmere_flight.log_file import ChunkFile, open_log

__all__ = ["OUTPUTS", "BATCH_ROWS", "Options", "convert_log", "need_pyarrow"]

# Rows of one type decoded at a time (Parquet gathers them into row groups of
# the size table_files has). The decoder holds up to this many rows of every
# type at once: memory is bounded by it, whatever the size of the log.
BATCH_ROWS = 16384


class Options(NamedTuple):
    """How logs are exported; the same for every log of a batch.

    ``to`` is the dataset's folder; ``output`` one of :data:`OUTPUTS`;
    ``types`` the packet types exported (None: all); ``scaled`` asks for
    physical values (``Quillmere.iter_tables``' ``scaled``); ``format`` the
    logs' format (None: recognised); ``dialect`` the MAVLink dialect.
    """

    to: str
    output: str = "parquet"
    types: Optional[Tuple[str, ...]] = None
    scaled: bool = False
    format: Optional[str] = None
    dialect: str = "all"
    # Threads decoding one log (None: the module's default for its size);
    # logs exported in several processes at once take one each.
    threads: Optional[int] = None


def need_pyarrow() -> None:
    """Raises ExportError, naming the extra to install, when pyarrow is missing."""
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        raise ExportError('export writes through pyarrow: pip install '
                          '"Quillmere[arrow]" (the arrow extra)') from None


class _Identity:
    """Size and SHA-256 of a log's bytes, taken as they stream past."""

    def __init__(self):
        self.size = 0
        self.hash = hashlib.sha256()

    def counted(self, chunks: Iterator[bytes], on_bytes: Optional[Callable[[int], None]]):
        for chunk in chunks:
            self.size += len(chunk)
            self.hash.update(chunk)
            if on_bytes is not None:
                on_bytes(len(chunk))
            yield chunk

    def hashed(self) -> str:
        return self.hash.hexdigest()


class _FileIdentity:
    """Size and SHA-256 of a regular file, taken on a thread of their own
    while the log is decoded from its path (hashing and reading let go of
    the interpreter, so both go on at once)."""

    CHUNK = 1 << 20

    def __init__(self, path: str):
        self.size = 0
        self.hash = hashlib.sha256()
        self._error: Optional[OSError] = None
        self._stop = threading.Event()
        self._file = open(path, "rb")
        self._thread = threading.Thread(target=self._run, name="quillmere-export-hash", daemon=True)
        self._thread.start()

    def _run(self) -> None:
        buffer = bytearray(self.CHUNK)
        view = memoryview(buffer)
        try:
            while not self._stop.is_set():
                n = self._file.readinto(buffer)
                if not n:
                    return
                self.hash.update(view[:n])
                self.size += n
        except OSError as err:
            self._error = err

    def stop(self) -> None:
        self._stop.set()
        self._thread.join()
        self._file.close()

    def hashed(self) -> str:
        """The digest, once the whole file is hashed; raises what reading it raised."""
        self._thread.join()
        self._file.close()
        if self._error is not None:
            raise self._error
        return self.hash.hexdigest()


def convert_log(path: str, options: Options,
                on_bytes: Optional[Callable[[int], None]] = None) -> Dict[str, object]:
    """Exports one log; never raises for a log that cannot be converted.

    Returns a summary: ``path``, ``name`` (its partition name), ``rows``,
    ``types``, ``files``, ``notes`` (things to tell the user) and ``error``
    (None on success). The log's files are written in a staging folder and
    put in place, with the log's manifest entry, only once all are complete;
    whatever stops the export (an error, KeyboardInterrupt) removes them and
    leaves an earlier export of the log as it was. Called in this process, in
    a worker process, or on a Dask worker.
    """
    result: Dict[str, object] = {"path": path, "name": None, "rows": 0, "types": 0,
                                 "files": 0, "notes": [], "error": None}
    staging: Optional[Staging] = None
    writers: Any = None  # a TableFiles or a OneFile: add, close, abort, staged, notes
    try:
        need_pyarrow()
        import Quillmere

        with open_log(path, options.format, options.dialect, progress=False, ulog=True) as log:
            staging = Staging(options.to)
            types = options.types
            if options.output in ONE_FILE:
                from quillmere_flight.gps_fixes import utc_at_boot, vehicle_sender_of

                types = one_file.types_for(options.output, log.format, types)
                writers = one_file.OneFile(staging, options.output, log.format,
                                           utc_at_boot(log), plain_log_name(path),
                                           vehicle_sender_of(log))
            else:
                writers = TableFiles(staging, options.output, options.threads)
            facts = LogFacts(log.format)
            rows = 0
            kinds = set()
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                batches: Any = None
                identity: Any = None  # an _Identity or a _FileIdentity
                try:
                    if log.size > 0:
                        # A regular file: decoded from its path (mapped, a
                        # large one on several threads) while a thread hashes it.
                        batches = log.table_batches(
                            on_bytes, types=types, scaled=options.scaled, batch_rows=BATCH_ROWS,
                            threads=options.threads)
                        identity = _FileIdentity(path)
                    else:
                        identity = _Identity()
                        chunks = identity.counted(log.chunks(), on_bytes)
                        batches = Quillmere.iter_tables(
                            ChunkFile(chunks, path), types=types, format=log.format,
                            dialect=log.dialect, scaled=options.scaled, batch_rows=BATCH_ROWS)
                    for _, table in batches:
                        # A type defined again with other fields goes on in a
                        # file of its own (a part, or <type>~2.csv).
                        writers.add(table)
                        facts.add(table.name, table)
                        rows += table.num_rows
                        kinds.add(table.base_name)
                    if isinstance(identity, _Identity):
                        for _ in chunks:  # whatever the decoder left unread is hashed too
                            pass
                    try:
                        sha256 = identity.hashed()
                    except OSError as err:
                        raise LogError(f"{path}: read failed: {err.strerror or err}") from None
                finally:
                    # Whatever stopped it, the hashing and the decoder's
                    # threads end here, not when the traceback goes.
                    if isinstance(identity, _FileIdentity):
                        identity.stop()
                    if batches is not None:
                        batches.close()
            if identity.size != batches.stats.bytes:
                raise LogError(f"{path}: the file changed while it was exported "
                               f"({batches.stats.bytes} bytes decoded, {identity.size} hashed); "
                               f"export it again once it is complete")
            writers.close()
            row = {"source": os.path.abspath(path), "size": identity.size, "sha256": sha256,
                   "format": log.format, "output": options.output,
                   "scaled": options.scaled,
                   "types_asked": list(options.types) if options.types else None,
                   "packets": rows, "types": len(kinds)}
            row.update(facts.summary())
            flight, flight_note = flight_facts(path, log.format)
            row.update(flight)
            row["damage_bytes"] = batches.stats.bytes_skipped
            row["exported_utc"] = datetime.datetime.now(datetime.timezone.utc).isoformat(
                timespec="seconds").replace("+00:00", "Z")
            plain = plain_log_name(path)
            name, known = commit(options.to, staging, writers.staged, options.output, plain,
                                 row)
            result.update(name=name, rows=rows, types=len(kinds), files=len(writers.staged))
            notes = [str(w.message) for w in caught] + writers.notes
            if flight_note:
                notes.append(flight_note)
            if name != plain and known:
                notes.append(f"{path}: exported as {name}: the same bytes were exported "
                             f"before under that name")
            elif name != plain:
                notes.append(f"{path}: exported as {name}: another log has the name {plain}")
            if writers.renamed:
                notes.append(f"{path}: fields named like a partition key (packet, log) "
                             f"got a _ added in {', '.join(writers.renamed)}")
            result["notes"] = notes
    except QuillmereError as err:
        result["error"] = str(err)
    except OSError as err:  # the target cannot be written (full, read-only...)
        where = f" ({err.filename})" if err.filename else ""
        result["error"] = f"{path}: {err.strerror or err}{where}"
    except Exception as err:  # the module or pyarrow refused: still one line
        stop = interrupt_behind(err)
        if stop is not None:
            raise stop from None
        result["error"] = f"{path}: {type(err).__name__}: {err}" \
            if not isinstance(err, ValueError) else f"{path}: {err}"
    finally:
        # Nothing half-written is left behind, whatever stopped the export
        # (KeyboardInterrupt included); a log put in place left nothing here.
        if writers is not None:
            writers.abort()
        if staging is not None:
            staging.discard()
    return result
