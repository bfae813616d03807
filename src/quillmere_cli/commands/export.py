"""quillmere export: logs to Parquet, CSV or Arrow files, one file per packet type."""

from __future__ import annotations

import os
import re
import shutil
import sys
import warnings
from typing import Callable, Dict, Iterator, List, NamedTuple, Optional, Sequence, Tuple

from quillmere_cli.errors import CommandError, UsageError
from quillmere_cli.logs import ChunkFile, add_log_options, open_log, progress_bar, split_names

NAME = "export"
HELP = "write logs as Parquet, CSV or Arrow files, one per packet type"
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

<log> is the log's file name, with parent folders added when two logs of the
batch share a name; characters other than letters, digits and ._+- become _.
Exporting a log again replaces what an earlier export wrote for it. A type
that changes its fields part way through a log goes on in a new part (part-1,
<type>.1.csv, ...). DataFlash fields keep the log's units and multipliers as
Arrow field metadata (`unit`, `multiplier`); MAVLink tables begin with
_sysid, _compid and, for a .tlog, _timestamp_us.

Logs are converted one after another, in N processes with --jobs N, or as one
task per log on a Dask cluster with --dask (each worker writes its own files,
so DIR must be the same folder for all of them). A log that fails is
reported and skipped; the others are converted, and the exit status is 1.

Every output is written through pyarrow (pip install "Quillmere[arrow]");
--dask needs dask.distributed (pip install "Quillmere[dask]").

examples:
  quillmere export flight.bin --to flight
  quillmere export logs/*.bin --to dataset --jobs 2
  quillmere export logs/*.tlog --to dataset --types heartbeat,gps_raw_int
  quillmere export logs/*.bin --to /shared/dataset --dask tcp://scheduler:8786
"""

OUTPUTS = ("parquet", "csv", "arrow")
# Rows of one type decoded before they are written (a Parquet row group). The
# decoder holds up to this many rows of every type at once: memory is bounded
# by it, whatever the size of the log.
BATCH_ROWS = 16384
SUFFIX = {"parquet": ".parquet", "csv": ".csv", "arrow": ".arrow"}
PARTITION_KEYS = ("packet", "log")


def _jobs(text: str) -> int:
    import argparse

    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of processes: {text!r}") from None
    if n < 1:
        raise argparse.ArgumentTypeError(f"needs at least 1 process, not {n}")
    return n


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
    where.add_argument("--jobs", type=_jobs, default=1, metavar="N",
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


# ---------------------------------------------------------------- names

_UNSAFE = re.compile(r"[^A-Za-z0-9._+-]")
_REDEFINED = re.compile(r"(.+)#\d+")


def safe_name(text: str) -> str:
    """``text`` as one folder name that every dataset reader takes as it is."""
    text = _UNSAFE.sub("_", text)
    return text if text.strip(".") else text.replace(".", "_") or "_"


def log_names(paths: Sequence[str]) -> List[str]:
    """A distinct name per log: its file name, with as many parent folders as
    it takes to tell apart logs of the same name (joined by _)."""
    parts = [os.path.abspath(p).split(os.sep)[1:] or [""] for p in paths]
    depth = [1] * len(paths)
    while True:
        names = [safe_name("_".join(p[-d:])) for p, d in zip(parts, depth)]
        seen: Dict[str, List[int]] = {}
        for i, name in enumerate(names):
            seen.setdefault(name, []).append(i)
        clashes = [ids for ids in seen.values() if len(ids) > 1]
        if not clashes:
            return names
        grew = False
        for ids in clashes:
            for i in ids:
                if depth[i] < len(parts[i]):
                    depth[i] += 1
                    grew = True
        if not grew:  # only the same file given twice gets here
            raise UsageError(f"{paths[clashes[0][1]]} is given twice")


# ---------------------------------------------------------------- writing

def _need_pyarrow():
    try:
        import pyarrow  # noqa: F401
    except ImportError:
        raise CommandError('export writes through pyarrow: pip install '
                           '"Quillmere[arrow]" (the arrow extra)') from None


def log_outputs(root: str, name: str, output: str) -> List[str]:
    """The folders an export of log ``name`` writes to, as they are now."""
    if output != "parquet":
        return [os.path.join(root, name)]
    found = []
    try:
        entries = os.listdir(root)
    except FileNotFoundError:
        return []
    for entry in entries:
        if entry.startswith("packet="):
            folder = os.path.join(root, entry, f"log={name}")
            if os.path.isdir(folder):
                found.append(folder)
    return found


def _remove(folders: Sequence[str]) -> None:
    for folder in folders:
        shutil.rmtree(folder, ignore_errors=True)
        parent = os.path.dirname(folder)
        try:
            os.rmdir(parent)  # a packet folder left empty
        except OSError:
            pass


def _csv_ready(table):
    """The table with list columns as text, "[1,2,3]", which CSV can hold."""
    import pyarrow as pa

    from quillmere_cli.commands.dump import _text

    for i, field in enumerate(table.schema):
        if pa.types.is_list(field.type) or pa.types.is_fixed_size_list(field.type) \
                or pa.types.is_large_list(field.type):
            text = pa.array([None if v is None else _text(v)
                             for v in table.column(i).to_pylist()], pa.string())
            table = table.set_column(i, pa.field(field.name, pa.string(),
                                                 metadata=field.metadata), text)
    return table


class _Writers:
    """The open files of one log's export, one per packet type."""

    def __init__(self, root: str, log: str, output: str):
        self.root = root
        self.log = log
        self.output = output
        self.open: Dict[str, Tuple[object, object]] = {}  # type -> (writer, schema)
        self.parts: Dict[str, int] = {}
        self.files = 0
        self.renamed: List[str] = []

    def _path(self, packet: str, part: int) -> str:
        kind = safe_name(packet)
        if self.output == "parquet":
            folder = os.path.join(self.root, f"packet={kind}", f"log={self.log}")
            name = f"part-{part}.parquet"
        else:
            folder = os.path.join(self.root, self.log)
            name = kind + (f".{part}" if part else "") + SUFFIX[self.output]
        os.makedirs(folder, exist_ok=True)
        return os.path.join(folder, name)

    def _new(self, path: str, schema):
        if self.output == "parquet":
            import pyarrow.parquet as pq

            return pq.ParquetWriter(path, schema)
        if self.output == "arrow":
            import pyarrow as pa

            return pa.ipc.new_file(path, schema)
        import pyarrow.csv as pc

        return pc.CSVWriter(path, schema)

    def write(self, packet: str, table) -> None:
        if self.output == "parquet":
            table = self._without_clashes(packet, table)
        elif self.output == "csv":
            table = _csv_ready(table)
        current = self.open.get(packet)
        if current is not None and not current[1].equals(table.schema):
            current[0].close()  # the type changed its fields: a new part
            current = None
            self.parts[packet] += 1
        if current is None:
            part = self.parts.setdefault(packet, 0)
            current = (self._new(self._path(packet, part), table.schema), table.schema)
            self.open[packet] = current
            self.files += 1
        current[0].write_table(table)

    def _without_clashes(self, packet: str, table):
        # A field called like a partition key would hide it; it gets a _ added.
        names = table.column_names
        clash = [n for n in names if n.lower() in PARTITION_KEYS]
        if not clash:
            return table
        if packet not in self.renamed:
            self.renamed.append(packet)
        taken = set(names)
        renamed = []
        for n in names:
            if n in clash:
                new = n + "_"
                while new in taken:
                    new += "_"
                taken.add(new)
                renamed.append(new)
            else:
                renamed.append(n)
        return table.rename_columns(renamed)

    def close(self) -> None:
        for writer, _ in self.open.values():
            writer.close()
        self.open.clear()

    def abort(self) -> None:
        for writer, _ in self.open.values():
            try:
                writer.close()
            except Exception:
                pass
        self.open.clear()


def _counted(chunks: Iterator[bytes], on_bytes: Optional[Callable[[int], None]]):
    for chunk in chunks:
        if on_bytes is not None:
            on_bytes(len(chunk))
        yield chunk


def convert_log(path: str, name: str, options: Options,
                on_bytes: Optional[Callable[[int], None]] = None) -> Dict[str, object]:
    """Exports one log; never raises for a log that cannot be converted.

    Returns a summary: ``path``, ``name``, ``rows``, ``types``, ``files``,
    ``notes`` (things to tell the user) and ``error`` (None on success).
    Called in this process, in a worker process, or on a Dask worker.
    """
    result: Dict[str, object] = {"path": path, "name": name, "rows": 0, "types": 0,
                                 "files": 0, "notes": [], "error": None}
    writers = None
    try:
        _need_pyarrow()
        import Quillmere

        with open_log(path, options.format, options.dialect, progress=False) as log:
            _remove(log_outputs(options.to, name, options.output))
            writers = _Writers(options.to, name, options.output)
            rows = 0
            kinds = set()
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                source = ChunkFile(_counted(log.chunks(), on_bytes), path)
                for packet, table in Quillmere.iter_tables(
                        source, types=options.types, format=log.format,
                        dialect=log.dialect, scaled=options.scaled, batch_rows=BATCH_ROWS):
                    # A DataFlash type defined again with other fields comes as
                    # NAME#2, NAME#3...: the same packet, in a part of its own.
                    redefined = _REDEFINED.fullmatch(packet)
                    if redefined:
                        packet = redefined.group(1)
                    writers.write(packet, table.to_arrow())
                    rows += table.num_rows
                    kinds.add(packet)
            writers.close()
            result.update(rows=rows, types=len(kinds), files=writers.files)
            notes = [str(w.message) for w in caught]
            if writers.renamed:
                notes.append(f"{path}: fields named like a partition key (packet, log) "
                             f"got a _ added in {', '.join(writers.renamed)}")
            result["notes"] = notes
    except CommandError as err:
        result["error"] = str(err)
    except Exception as err:  # the module or pyarrow refused: still one line
        result["error"] = f"{path}: {type(err).__name__}: {err}" \
            if not isinstance(err, (OSError, ValueError)) else f"{path}: {err}"
    if result["error"] is not None and writers is not None:
        writers.abort()  # no half-written log is left behind
        _remove(log_outputs(options.to, name, options.output))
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


def _in_process(jobs, options, bar):
    for path, name in jobs:
        yield convert_log(path, name, options, bar.update if bar is not None else None)


def _in_processes(jobs, options, workers: int, bar, sizes):
    import multiprocessing
    from concurrent.futures import ProcessPoolExecutor, as_completed

    # Workers are forked where that is possible: they start at once, with the
    # modules every task needs imported here once. This process has started no
    # thread (the progress bar comes later) that forking could harm.
    methods = multiprocessing.get_all_start_methods()
    context = multiprocessing.get_context("fork" if "fork" in methods else None)
    if "fork" in methods:
        import pyarrow.csv  # noqa: F401
        import pyarrow.parquet  # noqa: F401
    with ProcessPoolExecutor(max_workers=workers, mp_context=context) as pool:
        futures = {pool.submit(convert_log, path, name, options): path for path, name in jobs}
        if bar is None:
            bar = _bar(sizes)
        for future in as_completed(futures):
            path = futures[future]
            try:
                result = future.result()
            except Exception as err:  # the worker process died
                result = {"path": path, "error": f"{path}: the worker failed: {err}"}
            if bar is not None:
                bar.update(sizes.get(path, 0))
            yield result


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


def _on_dask(jobs, options, address: str, bar, sizes, timeout: float = DASK_TIMEOUT_S):
    import time
    from concurrent.futures import CancelledError

    from distributed import wait

    client = _dask_client(address, timeout)
    try:
        try:
            client.wait_for_workers(1, timeout=timeout)
        except TimeoutError:
            raise CommandError(f"the Dask scheduler at {address} has no worker "
                               f"(waited {timeout:g} s)") from None
        futures = {}
        for path, name in jobs:
            future = client.submit(convert_log, path, name, options, pure=False)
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
    finally:
        client.close()


def _bar(sizes):
    # Every export shows its progress on a terminal, however small the logs.
    return progress_bar(sum(sizes.values()), "export", minimum=0)


def run(args) -> int:
    types = split_names(args.types)
    if args.types is not None and not types:
        raise UsageError("--types names no type")
    if os.path.exists(args.to) and not os.path.isdir(args.to):
        raise UsageError(f"--to {args.to}: not a folder")
    if args.dask is None:
        _need_pyarrow()  # every output is written through pyarrow
    else:
        _need_distributed()
    paths = list(args.logs)
    names = log_names(paths)
    options = Options(to=os.path.abspath(args.to), output=args.output,
                      types=tuple(types) if types else None, scaled=args.scaled,
                      format=args.format, dialect=args.dialect)
    try:
        os.makedirs(options.to, exist_ok=True)
    except OSError as err:
        raise CommandError(f"--to {args.to}: cannot make the folder: "
                           f"{err.strerror or err}") from None
    sizes = _sizes(paths)
    if args.dask is not None:
        # Paths as the workers see them, when they share this file system.
        jobs = [(os.path.abspath(p), n) for p, n in zip(paths, names)]
        sizes = {os.path.abspath(p): s for p, s in sizes.items()}
        results = _on_dask(jobs, options, args.dask, None, sizes, args.dask_timeout)
    elif args.jobs > 1 and len(paths) > 1:
        jobs = list(zip(paths, names))
        results = _in_processes(jobs, options, min(args.jobs, len(paths)), None, sizes)
    else:
        jobs = list(zip(paths, names))
        results = _in_process(jobs, options, _bar(sizes))

    failures: List[Dict[str, object]] = []
    rows = files = done = 0
    order = {os.path.abspath(p): i for i, p in enumerate(paths)}
    for result in results:
        for note in result.get("notes") or []:
            print(f"quillmere export: {note}", file=sys.stderr)
        if result.get("error"):
            failures.append(result)
            print(f"quillmere export: {result['error']}", file=sys.stderr)
            continue
        done += 1
        rows += int(result["rows"])  # type: ignore[call-overload]
        files += int(result["files"])  # type: ignore[call-overload]
    sys.stdout.write(f"exported {done} of {len(paths)} logs: {rows} rows in {files} files "
                     f"under {args.to}\n")
    if failures:
        failures.sort(key=lambda f: order.get(os.path.abspath(str(f["path"])), 0))
        listed = ", ".join(str(f["path"]) for f in failures)
        print(f"quillmere export: {len(failures)} of {len(paths)} logs failed: {listed}",
              file=sys.stderr)
        return 1
    return 0
