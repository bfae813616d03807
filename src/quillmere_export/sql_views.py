"""A query's view of logs: the packet types a SQL query's table names may
stand for, the logs' tables read for them, and a DuckDB connection where
each type and layout is a table (with a ``log`` column when there are
several logs), named as :mod:`quillmere_export.sql_names` names them."""

from __future__ import annotations

import re
import warnings
from typing import Dict, Iterable, List, Optional, Sequence, Set, Tuple

from quillmere_export.sql_names import (LOG_COLUMN, Key, candidate_types, column_names,
                                        table_names)
from quillmere_flight.log_file import open_log, type_key

_WORDS = re.compile(r'"((?:[^"]|"")+)"|([A-Za-z_][A-Za-z0-9_$]*)')


def table_key(table) -> Key:
    """The (type, layout) a table of a log is."""
    return table.base_name, table.layout_index


def named_tables(duckdb, query: str) -> Tuple[Set[str], bool]:
    """The table names the query reads, and whether they are sure: DuckDB's
    parser where it can tell them; else every word of the query (a superset
    that only widens what is decoded)."""
    try:
        return set(duckdb.get_table_names(query)), True
    except Exception:
        # The parser binds table functions (read_parquet of a file that is
        # not there...) or the query is not valid: every word may be a name.
        words = set()
        for quoted, plain in _WORDS.findall(query):
            words.add(quoted.replace('""', '"') if quoted else plain)
        return words, False


def wanted_types(names: Iterable[str], fmt: str) -> List[str]:
    """The packet types to decode for table names of a query: every type the
    name may stand for (DataFlash names are matched exactly, SQL names are
    not; GPS_2 is a layout of GPS)."""
    wanted: List[str] = []
    for name in names:
        for form in candidate_types(name):
            key = type_key(form, fmt)
            if key not in wanted:
                wanted.append(key)
    return wanted


def read_named(path: str, names: Iterable[str], format: Optional[str] = None,
               dialect: str = "all", scaled: bool = True):
    """The tables of the log at ``path`` that the table names ``names`` (of
    a query) may refer to, by packet type; the frames the dialect does not
    decode are warned of (UndecodedFramesWarning), naming the log."""
    import Quillmere

    with open_log(path, format, dialect, progress=True, ulog=True) as log:
        wanted = wanted_types(names, log.format)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            tables = Quillmere.read_tables(log.table_source(), types=wanted, format=log.format,
                                           dialect=log.dialect, scaled=scaled)
    # A word of the query that is no type of this log is no news; frames the
    # dialect does not decode are.
    for w in caught:
        if issubclass(w.category, Quillmere.UndecodedFramesWarning):
            warnings.warn(f"{path}: {w.message}", stacklevel=1)
    return tables


def types_present(path: str, format: Optional[str] = None,
                  dialect: str = "all") -> Dict[Key, Tuple[int, List[str]]]:
    """Every (type, layout) of the log at ``path``: its rows and its fields."""
    import Quillmere

    found: Dict[Key, Tuple[int, List[str]]] = {}
    with open_log(path, format, dialect, progress=True, ulog=True) as log:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            stream = Quillmere.iter_tables(log.table_source(), format=log.format,
                                           dialect=log.dialect, batch_rows=1 << 16)
            for _, table in stream:
                rows, _ = found.get(table_key(table), (0, []))
                found[table_key(table)] = (rows + table.num_rows, table.column_names)
    return found


def _quote(name: str) -> str:
    return '"' + name.replace('"', '""') + '"'


def _string(value: str) -> str:
    return "'" + value.replace("'", "''") + "'"


def _with_sql_columns(table, several: bool):
    # The Table itself where its names are SQL's already: no copy either way.
    names = column_names(table.column_names, several)
    if names == table.column_names:
        return table
    return table.to_arrow().rename_columns(names)


def connect(duckdb, per_log: Sequence[Tuple[str, Dict[str, object]]]):
    """A DuckDB connection with each type and layout a table (a view over the
    logs' Arrow streams, with a `log` column when there are several logs).
    Returns (connection, {(type, layout): SQL name})."""
    con = duckdb.connect()
    by_key: Dict[Key, List[Tuple[int, object]]] = {}
    for number, (_, tables) in enumerate(per_log):
        for table in tables.values():
            by_key.setdefault(table_key(table), []).append((number, table))
    shown = table_names(by_key)
    several = len(per_log) > 1
    sources = 0
    for key, parts in by_key.items():
        if not several:
            con.register(shown[key], _with_sql_columns(parts[0][1], False))
            continue
        selects = []
        for number, table in parts:
            source = f"__quillmere_{sources}"
            sources += 1
            con.register(source, _with_sql_columns(table, True))
            path = per_log[number][0]
            selects.append(f"SELECT {_string(path)} AS {LOG_COLUMN}, * FROM {_quote(source)}")
        con.execute(f"CREATE TEMP VIEW {_quote(shown[key])} AS "
                    + " UNION ALL BY NAME ".join(selects))
    return con, shown


# ---------------------------------------------------------------- output
