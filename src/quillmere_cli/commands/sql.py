"""quillmere sql: a SQL query over the packets of logs, run by DuckDB."""

from __future__ import annotations

import csv
import re
import sys
from typing import Dict, List, Sequence, Set

from quillmere_cli.errors import CommandError, UsageError
from quillmere_cli.logs import add_log_options
from quillmere_export.sql_names import Key, column_names, table_names
from quillmere_export.sql_views import connect, named_tables, read_named, table_key, types_present
from quillmere_export.values import finite_or_none, shortest_float32, value_text
from quillmere_flight.text import escape, json_line

NAME = "sql"
HELP = "ask a SQL question of logs (DuckDB)"
DESCRIPTION = """\
Runs QUERY with DuckDB over the packets of the LOGs: every packet type is a
table named as the type, whose columns are its fields.

table names:
  DataFlash types as the log names them (GPS, BAT, ATT), MAVLink messages
  in lower case (gps_raw_int, heartbeat). A DataFlash type defined again with
  other fields part way through a log (the library's "GPS#2") is the table
  GPS_2, GPS_3, ... SQL names are not case-sensitive, even quoted, so a name
  equal to one before it but for case, or already taken (a type named A_2
  beside the second layout of A), gets _2, _3, ... the first one free (gps_2,
  A_2_2); first layouts are named first. --tables lists every table of the
  LOGs with the type and layout it holds. A name that is not a plain SQL
  word goes in double quotes.
  With several logs, each table gets a first column `log` (the log's path
  as given) and holds the rows of every log that has the type and layout; a
  log without a field that another has gives NULL there. A field named as
  one before it (log, a repeated label, V beside v) gets _2, _3, ...; an
  empty label is field_<position>.

Only the types the query names are decoded. Values are physical by default:
DataFlash fields stored in centi-units or degrees times 1e7, and MAVLink
fields the definitions give in a small unit (gps_raw_int lat in degE7, alt
in mm, sys_status voltage_battery in mV), come as float64 degrees, metres,
volts... (--raw keeps the stored integers). MAVLink tables begin with _sysid, _compid and, for a .tlog,
_timestamp_us (UTC microseconds).

output formats:
  table  columns aligned under a header (default), on the first 1000 rows
  csv    a header line, then one line per row
  jsonl  one JSON object per row (NaN and infinities as null)

The tables are handed to DuckDB through the Arrow C stream interface, with
no copy. Needs DuckDB: pip install "Quillmere[sql]".

examples:
  quillmere sql flight.bin "SELECT max(Alt) FROM GPS"
  quillmere sql flight.tlog "SELECT count(*) FROM heartbeat GROUP BY _sysid"
  quillmere sql logs/*.bin "SELECT * FROM (SELECT log, max(Alt) AS alt FROM GPS
      GROUP BY log) JOIN (SELECT log, min(Volt) AS volt FROM BAT GROUP BY log)
      USING (log) ORDER BY log"
"""

OUTPUTS = ("table", "csv", "jsonl")
# Rows fetched from DuckDB at a time: the output streams.
FETCH_ROWS = 4096
# Rows --output table aligns its columns on, held before the first is shown.
ALIGNED_ROWS = 1000

_NO_TABLE = re.compile(r"Table with name (.+?) does not exist")


def add_arguments(parser) -> None:
    parser.add_argument("logs", metavar="LOG", nargs="+", help="log files")
    parser.add_argument("query", metavar="QUERY", nargs="?",
                        help="the SQL query (DuckDB's dialect); none with --tables")
    parser.add_argument("--tables", action="store_true",
                        help="list the tables of the LOGs, with the type and layout each holds")
    parser.add_argument("--output", choices=OUTPUTS, default="table",
                        help="how the result is written (default: table)")
    parser.add_argument("--raw", action="store_true",
                        help="values as stored (DataFlash centi-units, degrees times 1e7; "
                             "MAVLink mm, cdeg, degE7, mV...) instead of physical values")
    add_log_options(parser)


def _need_duckdb():
    try:
        import duckdb
    except ImportError:
        raise CommandError('sql runs its queries with DuckDB: pip install "Quillmere[sql]" '
                           "(the sql extra)") from None
    return duckdb


def _missing_error(missing: Sequence[str], paths: Sequence[str], args) -> CommandError:
    keys: Set[Key] = set()
    for path in paths:
        keys.update(types_present(path, args.format, args.dialect))
    present = set(table_names(keys).values())
    where = paths[0] if len(paths) == 1 else f"none of the {len(paths)} logs"
    listed = ", ".join(sorted(present, key=str.lower)) or "none"
    what = "no such packet type" if len(missing) == 1 else "no such packet types"
    names = ", ".join(missing)
    if len(paths) == 1:
        return UsageError(f"{where}: {what}: {names}; the types present are: {listed}")
    return UsageError(f"{what} in {where}: {names}; the types present are: {listed}")


def _is_float32(kind) -> bool:
    return str(kind).upper() in ("FLOAT", "FLOAT[]", "REAL")


def _value(value, float32: bool):

    if isinstance(value, float) and float32:
        return shortest_float32(value)
    if isinstance(value, list):
        return [_value(v, float32) for v in value]
    if isinstance(value, (bytes, bytearray)):
        return value.decode("utf-8", "backslashreplace")
    return value


def _cell(value) -> str:

    if value is None:
        return "NULL"
    if isinstance(value, str):
        return escape(value)
    if isinstance(value, (int, float, list)):
        return value_text(value)
    return escape(str(value))


def _rows(result, floats: List[bool]):
    while True:
        rows = result.fetchmany(FETCH_ROWS)
        if not rows:
            return
        for row in rows:
            yield [_value(v, f) for v, f in zip(row, floats)]


def _write_table(out, columns: List[str], rows) -> int:
    # Aligned on the first ALIGNED_ROWS rows, which alone are held: the
    # others stream, a longer cell pushing the rest of its line right.
    head = [escape(c) for c in columns]
    first = []
    for row in rows:
        first.append([_cell(v) for v in row])
        if len(first) == ALIGNED_ROWS:
            break
    widths = [max([len(h)] + [len(r[i]) for r in first]) for i, h in enumerate(head)]

    def line(cells) -> str:
        return "  ".join(c.ljust(w) for c, w in zip(cells, widths)).rstrip() + "\n"

    out.write(line(head))
    out.write("  ".join("-" * w for w in widths) + "\n")
    for cells in first:
        out.write(line(cells))
    count = len(first)
    for row in rows:
        out.write(line([_cell(v) for v in row]))
        count += 1
    return count


def _write_csv(out, columns: List[str], rows) -> int:

    # Text escaped as dump's CSV has it: a control byte from a log never
    # reaches the terminal or the program reading the output.
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow([escape(c) for c in columns])
    count = 0
    for row in rows:
        writer.writerow(["" if v is None else escape(v) if isinstance(v, str)
                         else value_text(v) if isinstance(v, (int, float, list)) else escape(str(v))
                         for v in row])
        count += 1
    return count


def _write_jsonl(out, columns: List[str], rows) -> int:

    count = 0
    for row in rows:
        values = [finite_or_none(v) if isinstance(v, (int, float, list, str)) or v is None
                  else str(v) for v in row]
        out.write(json_line(dict(zip(columns, values)), allow_nan=False) + "\n")
        count += 1
    return count


WRITERS = {"table": _write_table, "csv": _write_csv, "jsonl": _write_jsonl}


def _list_tables(paths: Sequence[str], args) -> int:
    found: Dict[Key, List[object]] = {}
    for path in paths:
        for key, (rows, fields) in types_present(path, args.format, args.dialect).items():
            entry = found.setdefault(key, [0, fields])
            entry[0] += rows  # type: ignore[operator]
    names = table_names(found)
    listed = []
    for key in sorted(found, key=lambda k: names[k].lower()):
        rows, fields = found[key]
        renamed = [f"{a} as {b}" for a, b in zip(fields, column_names(fields, len(paths) > 1))
                   if a != b]
        listed.append([names[key], key[0], key[1], rows, ", ".join(renamed)])
    _write_table(sys.stdout, ["table", "type", "layout", "rows", "fields renamed"], listed)
    return 0


def run(args) -> int:
    duckdb = _need_duckdb()
    paths = list(args.logs)
    if args.tables:
        if args.query is not None:
            paths.append(args.query)
        return _list_tables(paths, args)
    if args.query is None:
        if len(paths) < 2:
            raise UsageError("the following arguments are required: QUERY "
                             "(or --tables to list the tables)")
        args.query = paths.pop()
    if not args.query.strip():
        raise UsageError("the query is empty")
    names, sure = named_tables(duckdb, args.query)
    per_log = [(path, read_named(path, names, args.format, args.dialect, not args.raw))
               for path in paths]
    keys = {table_key(t) for _, tables in per_log for t in tables.values()}
    present = {n.lower() for n in table_names(keys).values()}
    if sure:
        missing = sorted(n for n in names if n.lower() not in present)
        if missing:
            raise _missing_error(missing, paths, args)
    con, _ = connect(duckdb, per_log)
    try:
        try:
            result = con.execute(args.query)
        except duckdb.CatalogException as err:
            unknown = _NO_TABLE.search(str(err))
            if unknown and unknown.group(1).lower() not in present:
                raise _missing_error([unknown.group(1)], paths, args) from None
            raise UsageError(f"the query failed: {str(err).splitlines()[0]}") from None
        except duckdb.Error as err:
            raise UsageError(f"the query failed: {str(err).splitlines()[0]}") from None
        if result.description is None:  # a statement with no rows (SET, ...)
            return 0
        columns = [d[0] for d in result.description]
        floats = [_is_float32(d[1]) for d in result.description]
        WRITERS[args.output](sys.stdout, columns, _rows(result, floats))
    finally:
        con.close()
    return 0
