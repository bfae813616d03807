"""quillmere export: logs to Parquet, CSV or Arrow files, one file per packet
type; to MCAP, or their flight paths to GPX, KML or GeoJSON, one file per log."""

from __future__ import annotations

import contextlib
import datetime
import hashlib
import os
import signal
import threading
import sys
import warnings
from typing import Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

from quillmere_flight.text import escape
from quillmere_export.dataset import (MANIFEST, Staging, commit, plain_log_name, recover,
                                      type_name)
from quillmere_cli.errors import CommandError, LogError, QuillmereError, UsageError
from quillmere_flight.log_facts import LogFacts, flight_facts
from quillmere_cli.logs import add_log_options, split_names
from quillmere_flight.log_file import ChunkFile, open_log, progress_bar
from quillmere_cli import stops
from quillmere_export import one_file
from quillmere_export.table_files import TableFiles
from quillmere_export.workers import INTERRUPTED, process_count, run_in_processes

NAME = "export"
HELP = "write logs as Parquet, CSV, Arrow, MCAP files or flight paths"
DESCRIPTION = """\
Writes the packets of each LOG as tables, one per packet type, decoded in
batches and written as they come (in constant memory, so logs of any size
stream through).

layout in DIR:
  parquet  DIR/packet=<type>/log=<log>/part-0.parquet: one Hive-partitioned
           dataset for all the logs, which pyarrow, DuckDB and polars
           open with the columns `packet` and `log` added
  csv      DIR/<log>/<type>.csv, a header line and one line per packet
  arrow    DIR/<log>/<type>.arrow, Arrow IPC files
  mcap     DIR/<log>.mcap, for Foxglove and the robotics tools: a channel
           /<type> per packet type (JSON schema, JSON messages), and the
           well-known foxglove.LocationFix (/foxglove/location, from GPS
           3D fixes), foxglove.FrameTransform (/foxglove/attitude, ATT or
           attitude) and foxglove.Log (/foxglove/log, MSG or statustext);
           times in UTC nanoseconds where the log tells UTC, else since boot
  gpx, kml, geojson
           DIR/<log>.gpx (.kml, .geojson): the flight path, one track per
           log, a new segment at every GPS fix loss (status below 3D fix);
           positions from DataFlash GPS (instance 0) or MAVLink gps_raw_int
           (its first sender), altitude above mean sea level, UTC times
  DIR/_manifest.jsonl lists the logs, one JSON object a line (DuckDB:
  read_json('DIR/_manifest.jsonl'); pandas: read_json(..., lines=True)):
  log, source, size, sha256, format, time span, vehicle, firmware, packets,
  files, and the flight as `quillmere check` finds it (flight_s, distance_m,
  max_alt_m, max_speed_mps, verdict, findings: the id, severity and title of
  each warning or failure; null without numpy); DIR/_quillmere/ holds the
  export's own lock and unfinished files.

<log> is the log's file name (characters other than letters, digits and
._+- become _); when another log already has that name, ~ and the first 8
hex digits of the log's SHA-256 are added. A log is known by its bytes:
exporting the same log again as the same output replaces that output's files
and no other's; as another output it adds those files (the manifest has a row
per log and output); two different logs never replace each other. A log's files are written apart and
put in place only once all are complete: an export that fails or is
interrupted (Ctrl-C, a kill) leaves each log as it was or complete, and
removes only files it wrote itself. A type that changes its fields part way
through a log goes on in a file of its own (part-1, <type>~2.csv, ...); a
type name that had to be cleaned gets ~ and a hash of the name. DataFlash
fields keep the log's units and multipliers as Arrow field metadata (`unit`,
`multiplier`); MAVLink tables begin with _sysid, _compid and, for a .tlog,
_timestamp_us.

Logs are converted one after another, in N processes with --jobs N, or as one
task per log on a Dask cluster with --dask (each worker writes its own files,
so DIR must be the same folder for all of them). A log that fails is
reported and skipped; the others are converted, and the exit status is 1.

MCAP and the flight paths always hold physical values (as --scaled gives).
Every output is written through pyarrow (pip install "Quillmere[arrow]"),
MCAP with foxglove-sdk (pip install "Quillmere[mcap]");
--dask needs dask.distributed (pip install "Quillmere[dask]").

examples:
  quillmere export flight.bin --to flight
  quillmere export logs/*.bin --to dataset --jobs 2
  quillmere export logs/*.tlog --to dataset --types heartbeat,gps_raw_int
  quillmere export flight.bin --to out --output mcap
  quillmere export logs/*.bin --to tracks --output gpx
  quillmere export logs/*.bin --to /shared/dataset --dask tcp://scheduler:8786
"""

OUTPUTS = ("parquet", "csv", "arrow") + one_file.OUTPUTS
# Rows of one type decoded at a time (Parquet gathers them into row groups of
# the size table_files has). The decoder holds up to this many rows of every
# type at once: memory is bounded by it, whatever the size of the log.
BATCH_ROWS = 16384


def add_arguments(parser) -> None:
    parser.add_argument("logs", metavar="LOG", nargs="+", help="log files")
    parser.add_argument("--to", required=True, metavar="DIR",
                        help="the folder written to (made when missing)")
    parser.add_argument("--output", choices=OUTPUTS, default="parquet",
                        help="file format (default: parquet)")
    parser.add_argument("--types", action="append", metavar="A,B",
                        help="only these packet types (comma-separated; may be repeated)")
    parser.add_argument("--scaled", action="store_true",
                        help="DataFlash centi-unit and 1e7-degree fields as float64 "
                             "physical values")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--jobs", type=process_count, default=1, metavar="N",
                       help="convert logs in N processes (default: 1)")
    where.add_argument("--dask", metavar="ADDRESS",
                       help="send one task per log to the Dask scheduler at ADDRESS "
                            "(tcp://host:port)")
    parser.add_argument("--dask-timeout", type=_timeout, default=DASK_TIMEOUT_S,
                        metavar="S", help="with --dask: how long to wait for the scheduler "
                        "to answer, and for a worker while it has none, in seconds "
                        f"(default: {DASK_TIMEOUT_S:g})")
    add_log_options(parser)


class Options(NamedTuple):
    """How logs are exported; the same for every log of a batch."""

    to: str
    output: str = "parquet"
    types: Optional[Tuple[str, ...]] = None
    scaled: bool = False
    format: Optional[str] = None
    dialect: str = "all"
    # Threads decoding one log (None: the module's default for its size);
    # logs exported in several processes at once take one each.
    threads: Optional[int] = None


# ---------------------------------------------------------------- writing

def _need_pyarrow():
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        raise CommandError('export writes through pyarrow: pip install '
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
    staging = writers = None
    try:
        _need_pyarrow()
        import Quillmere

        with open_log(path, options.format, options.dialect, progress=False) as log:
            staging = Staging(options.to)
            types = options.types
            if options.output in one_file.OUTPUTS:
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
                batches = identity = None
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


# ---------------------------------------------------------------- running

def _sizes(paths: Sequence[str]) -> Dict[str, int]:
    sizes = {}
    for p in paths:
        try:
            sizes[p] = os.path.getsize(p) if os.path.isfile(p) else 0
        except OSError:
            sizes[p] = 0
    return sizes


def _in_process(paths, options, bar):
    for path in paths:
        yield convert_log(path, options, bar.update if bar is not None else None)


def _preload() -> None:
    import pyarrow.csv  # noqa: F401
    import pyarrow.parquet  # noqa: F401


def _in_processes(paths, options, workers: int, bar, sizes):
    # This process has started no thread (the progress bar comes later) that
    # forking the workers could harm.
    options = options._replace(threads=1)  # the processes share the cores
    results = run_in_processes(convert_log, [(path, options) for path in paths], workers,
                               _preload)
    if bar is None:
        bar = _bar(sizes)
    try:
        for (path, _), result in results:
            if result == INTERRUPTED:
                result = {"path": path, "interrupted": True}
            elif isinstance(result, BaseException):
                result = {"path": path, "error": f"{path}: the worker failed: {result}"}
            if bar is not None:
                bar.update(sizes.get(path, 0))
            yield result
    finally:
        results.close()  # stopped early: the workers are stopped too


def _need_distributed():
    try:
        import distributed  # noqa: F401
    except ImportError:
        raise CommandError('--dask needs dask.distributed: pip install "Quillmere[dask]" '
                           "(the dask extra)") from None


# How long --dask waits for the scheduler to answer, and for a worker while
# the cluster has none; how often it looks at the cluster while tasks run.
DASK_TIMEOUT_S = 30.0
DASK_POLL_S = 1.0


def _timeout(text: str) -> float:
    import argparse

    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not seconds > 0 or seconds == float("inf"):
        raise argparse.ArgumentTypeError(f"needs a time above 0 seconds, not {text}")
    return seconds


def _dask_client(address: str, timeout: float):
    """A client of the scheduler at ``address``, or a CommandError within
    about ``timeout`` seconds, whatever answers at that address."""
    import logging
    import threading

    from distributed import Client
    from distributed.security import Security

    # What the client logs (a lost scheduler, reconnections) is said here, once.
    for name in list(logging.root.manager.loggerDict):
        if name.split(".")[0] == "distributed":
            logging.getLogger(name).setLevel(logging.CRITICAL + 1)

    if address.startswith("tls://") and \
            Security().get_connection_args("client").get("ssl_context") is None:
        raise CommandError(f"--dask {address}: a tls:// scheduler needs the client's TLS "
                           "files in the Dask configuration (distributed.comm.tls.ca-file, "
                           ".client.cert and .client.key)")
    # The client's own timeout bounds the connection, not the handshake that
    # follows: a peer that accepts and never answers would hold it for ever.
    got: Dict[str, object] = {}

    def connect() -> None:
        try:
            got["client"] = Client(address, timeout=timeout)
        except Exception as err:
            got["error"] = err

    thread = threading.Thread(target=connect, name="dask-connect", daemon=True)
    thread.start()
    thread.join(timeout + 1)
    if thread.is_alive():
        raise CommandError(f"--dask {address}: no Dask scheduler answered within "
                           f"{timeout:g} s (is one listening there?)")
    err = got.get("error")
    if isinstance(err, (OSError, TimeoutError, ValueError)):
        raise CommandError(f"cannot reach the Dask scheduler at {address}: {err}")
    if err is not None:
        raise CommandError(f"cannot reach the Dask scheduler at {address}: "
                           f"{type(err).__name__}: {err}")
    return got["client"]


def _on_dask(paths, options, address: str, bar, sizes, timeout: float = DASK_TIMEOUT_S):
    import time
    from concurrent.futures import CancelledError

    from distributed import wait

    client = _dask_client(address, timeout)
    futures: Dict[object, str] = {}
    try:
        try:
            client.wait_for_workers(1, timeout=timeout)
        except TimeoutError:
            raise CommandError(f"the Dask scheduler at {address} has no worker "
                               f"(waited {timeout:g} s)") from None
        # A task decodes and writes on one thread: the cluster's workers
        # share its cores, as --jobs processes do.
        options = options._replace(threads=1)
        for path in paths:
            future = client.submit(convert_log, path, options, pure=False)
            futures[future] = path
        if bar is None:
            bar = _bar(sizes)
        pending = set(futures)
        alone_since: Optional[float] = None  # when the cluster was last seen with no worker
        lost = f"the connection to the Dask scheduler at {address} was lost"
        while pending:
            reason = None
            try:
                done = wait(pending, timeout=min(DASK_POLL_S, timeout),
                            return_when="FIRST_COMPLETED").done
            except TimeoutError:
                done = set()
            except (CancelledError, OSError):  # the scheduler went: every task cancelled
                done, reason = set(), lost
            pending -= done
            for future in done:
                path = futures[future]
                try:
                    result = future.result()
                except Exception as err:  # the task failed on the worker
                    result = {"path": path, "error": f"{path}: the Dask task failed: "
                                                     f"{type(err).__name__}: {err}"}
                if bar is not None:
                    bar.update(sizes.get(path, 0))
                yield result
            if reason is None and pending and not done:
                try:
                    workers = client.scheduler_info(n_workers=1).get("n_workers", 1)
                except (CancelledError, OSError):
                    workers, reason = 1, lost
                if workers:
                    alone_since = None
                elif alone_since is None:
                    alone_since = time.monotonic()
                elif time.monotonic() - alone_since >= timeout:
                    reason = f"the Dask scheduler at {address} has had no worker " \
                             f"for {timeout:g} s"
            if reason is not None:
                for future in pending:  # never run, and never will be
                    path = futures[future]
                    yield {"path": path, "error": f"{path}: not converted: {reason}"}
                return
    except BaseException:
        # Interrupted: tasks not started are dropped; one already running on a
        # worker finishes its log (it is put in place whole) or leaves nothing.
        client.cancel(list(futures))
        raise
    finally:
        client.close()


def _bar(sizes):
    # Every export shows its progress on a terminal, however small the logs.
    return progress_bar(sum(sizes.values()), "export", minimum=0)


class Interrupted(CommandError):
    """The export was stopped by a signal; exit status 128 + its number."""

    def __init__(self, message: str, signum: int):
        super().__init__(message)
        self.status = 128 + signum


def run(args) -> int:
    types = split_names(args.types)
    if args.types is not None and not types:
        raise UsageError("--types names no type")
    if os.path.exists(args.to) and not os.path.isdir(args.to):
        raise UsageError(f"--to {args.to}: not a folder")
    if args.output in one_file.OUTPUTS:
        if args.output in one_file.TRACKS and types:
            raise UsageError(f"--output {args.output} writes the flight path: --types does "
                             f"not apply")
        missing = one_file.need_modules(args.output)
        if missing:
            raise CommandError(missing)
    if args.dask is None:
        _need_pyarrow()  # every output is written through pyarrow
    else:
        _need_distributed()
    paths = []
    seen = set()
    for path in args.logs:
        real = os.path.realpath(path)
        if real in seen:
            raise UsageError(f"{path} is given twice")
        seen.add(real)
        paths.append(path)
    options = Options(to=os.path.abspath(args.to), output=args.output,
                      types=tuple(types) if types else None,
                      scaled=args.scaled or args.output in one_file.OUTPUTS,
                      format=args.format, dialect=args.dialect)
    try:
        os.makedirs(options.to, exist_ok=True)
        recover(options.to)  # what an exporter killed part way left
    except OSError as err:
        raise CommandError(f"--to {args.to}: cannot make the folder: "
                           f"{err.strerror or err}") from None
    sizes = _sizes(paths)
    failures: List[Dict[str, object]] = []
    rows = files = done = 0
    order = {os.path.abspath(p): i for i, p in enumerate(paths)}
    # SIGINT and SIGTERM both stop it, however it is run (the workers are
    # stopped and their logs removed), once: the clean-up is not stopped again.
    with stops.handlers_set() as received:
        results = None
        try:
            if args.dask is not None:
                # Paths as the workers see them, when they share this file system.
                paths = [os.path.abspath(p) for p in paths]
                sizes = {os.path.abspath(p): s for p, s in sizes.items()}
                results = _on_dask(paths, options, args.dask, None, sizes, args.dask_timeout)
            elif args.jobs > 1 and len(paths) > 1:
                results = _in_processes(paths, options, min(args.jobs, len(paths)), None,
                                        sizes)
            else:
                results = _in_process(paths, options, _bar(sizes))
            for result in results:
                if result.get("interrupted"):
                    continue
                for note in result.get("notes") or []:
                    print(f"quillmere export: {escape(note)}", file=sys.stderr)
                if result.get("error"):
                    failures.append(result)
                    print(f"quillmere export: {escape(result['error'])}", file=sys.stderr)
                    continue
                done += 1
                rows += int(result["rows"])  # type: ignore[call-overload]
                files += int(result["files"])  # type: ignore[call-overload]
            recover(options.to)  # the manifest lists every log put in place
        except KeyboardInterrupt:
            if results is not None:
                results.close()  # workers stop and clean up
            try:
                # What a worker stopped before its own clean-up left behind.
                recover(options.to)
            except OSError:
                pass
            signum = received[0] if received else signal.SIGINT
            raise Interrupted(
                f"interrupted by {signal.Signals(signum).name}: logs not finished were "
                f"removed, their earlier exports kept; {os.path.join(args.to, MANIFEST)} "
                f"lists the logs exported", signum) from None
    sys.stdout.write(f"exported {done} of {len(paths)} logs: {rows} rows in {files} files "
                     f"under {escape(args.to)}\n")
    if failures:
        failures.sort(key=lambda f: order.get(os.path.abspath(str(f["path"])), 0))
        listed = ", ".join(str(f["path"]) for f in failures)
        print(f"quillmere export: {len(failures)} of {len(paths)} logs failed: {escape(listed)}",
              file=sys.stderr)
        return 1
    return 0
