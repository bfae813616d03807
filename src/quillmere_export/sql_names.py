"""The SQL names of a log's tables and columns, which never collide.

DuckDB compares identifiers without case, even quoted ones: ``gps`` and
``"GPS"`` are one table, ``V`` and ``v`` one column. So every name is
chosen against those before it with case ignored:

* Tables: the first layout of every type is named first, as the type is
  (DataFlash as the log names it, MAVLink in lower case), types in the
  order of their names; then every later layout, as ``<type>_<layout>``
  (``GPS_2``). A name already taken (a type ``gps`` beside ``GPS``, a type
  ``A_2`` beside the second layout of ``A``) gets ``_2``, ``_3``... the first
  free one (``gps_2``, ``A_2_2``). The same type and layout of several logs
  is one table, with their rows.
* Columns: with several logs, ``log`` (the log's path) comes first; the
  type's fields follow, a name already taken (a field called ``log``, two of
  one name, ``V`` beside ``v``) getting ``_2``, ``_3``... and an empty one
  ``field_<position>``.

``quillmere sql --tables`` lists them.
"""

from __future__ import annotations

import re
from typing import Dict, Iterable, List, Sequence, Tuple

from quillmere_flight.bad_values import distinct_names

LOG_COLUMN = "log"
_SUFFIX = re.compile(r"^(.*)_([2-9]|[1-9][0-9]+)$")

Key = Tuple[str, int]  # (the type's name, its layout index)


def _free(name: str, taken: set) -> str:
    if name.lower() not in taken:
        return name
    k = 2
    while f"{name}_{k}".lower() in taken:
        k += 1
    return f"{name}_{k}"


def table_names(keys: Iterable[Key]) -> Dict[Key, str]:
    """Each (type, layout) its SQL table name."""
    taken: set = set()
    out: Dict[Key, str] = {}
    for base, layout in sorted(set(keys), key=lambda k: (k[1] > 1, k[1], k[0])):
        name = _free(base if layout == 1 else f"{base}_{layout}", taken)
        taken.add(name.lower())
        out[(base, layout)] = name
    return out


def column_names(fields: Sequence[str], with_log: bool) -> List[str]:
    """The SQL names of a table's fields (the ``log`` column not included)."""
    if not with_log:
        return distinct_names(fields, ignore_case=True)
    # Empty labels named by their own position, before log is put first.
    named = [f or f"field_{i}" for i, f in enumerate(fields, 1)]
    return distinct_names([LOG_COLUMN] + named, ignore_case=True)[1:]


def candidate_types(name: str) -> List[str]:
    """The type names a table name of a query may stand for: the name
    itself and each name it may have been made from, by a layout or a
    free-name suffix (``A_2_2``: ``A_2``, ``A``), each as written and in
    upper and lower case."""
    out: List[str] = []
    while True:
        for form in (name, name.upper(), name.lower()):
            if form not in out:
                out.append(form)
        match = _SUFFIX.match(name)
        if not match or not match.group(1):
            return out
        name = match.group(1)
