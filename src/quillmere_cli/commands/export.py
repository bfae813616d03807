"""quillmere export: logs to Parquet, CSV or Arrow files, one file per packet
type; to MCAP, or their flight paths to GPX, KML or GeoJSON, one file per log."""

from __future__ import annotations

import os
import signal
import sys
from typing import Dict, List

from quillmere_cli import stops
from quillmere_cli.errors import CommandError, UsageError
from quillmere_cli.logs import add_log_options, split_names
from quillmere_export import one_file
from quillmere_export.convert import Options, need_pyarrow
from quillmere_export.dataset import MANIFEST, recover
from quillmere_export.outputs import ONE_FILE, OUTPUTS, TRACKS
from quillmere_export.runners import (DASK_TIMEOUT_S, export_bar, in_process, in_processes,
                                      need_distributed, on_dask, sizes_of)
from quillmere_export.workers import process_count
from quillmere_flight.text import escape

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
type name that had to be cleaned gets ~ and a hash of the name. Fields
keep their units and multipliers as Arrow field metadata (`unit`,
`multiplier`: DataFlash the log's own, MAVLink the definitions'); MAVLink tables begin with _sysid, _compid and, for a .tlog,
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


def add_arguments(parser) -> None:
    parser.add_argument("logs", metavar="LOG", nargs="+", help="log files")
    parser.add_argument("--to", required=True, metavar="DIR",
                        help="the folder written to (made when missing)")
    parser.add_argument("--output", choices=tuple(OUTPUTS), default="parquet",
                        help="file format (default: parquet)")
    parser.add_argument("--types", action="append", metavar="A,B",
                        help="only these packet types (comma-separated; may be repeated)")
    parser.add_argument("--scaled", action="store_true",
                        help="fields stored in small units (DataFlash centi-units and "
                             "1e7 degrees, MAVLink mm, cdeg, mV...) as float64 physical values")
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


def _timeout(text: str) -> float:
    import argparse

    try:
        seconds = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not seconds > 0 or seconds == float("inf"):
        raise argparse.ArgumentTypeError(f"needs a time above 0 seconds, not {text}")
    return seconds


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
    if args.output in ONE_FILE:
        if args.output in TRACKS and types:
            raise UsageError(f"--output {args.output} writes the flight path: --types does "
                             f"not apply")
        missing = one_file.need_modules(args.output)
        if missing:
            raise CommandError(missing)
    if args.dask is None:
        need_pyarrow()  # every output is written through pyarrow
    else:
        need_distributed()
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
                      scaled=args.scaled or args.output in ONE_FILE,
                      format=args.format, dialect=args.dialect)
    try:
        os.makedirs(options.to, exist_ok=True)
        recover(options.to)  # what an exporter killed part way left
    except OSError as err:
        raise CommandError(f"--to {args.to}: cannot make the folder: "
                           f"{err.strerror or err}") from None
    sizes = sizes_of(paths)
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
                results = on_dask(paths, options, args.dask, None, sizes, args.dask_timeout)
            elif args.jobs > 1 and len(paths) > 1:
                results = in_processes(paths, options, min(args.jobs, len(paths)), None,
                                       sizes)
            else:
                results = in_process(paths, options, export_bar(sizes))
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
