"""One PX4 ULog log as the flight checks see it: the topics they need, read
once with ``Quillmere.read_tables``, as numpy arrays per topic instance
(``_multi_id``) on the log's time base (``timestamp``, seconds since boot),
its parameters and what the log says about itself (log_items)."""

from __future__ import annotations

import warnings
from typing import Dict, Iterable, List, Optional, Tuple

from ..logdata import need_numpy, source_label
from .log_items import LogItems, read_items

PARAMETERS = "parameter"


def read(source, topics: Iterable[str]):
    import Quillmere

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # a topic the log lacks: not checked
        return Quillmere.read_tables(source, types=list(topics) + [PARAMETERS], format="ulog")


class PX4Log:
    """The topics of one ULog log, for the checks."""

    format = "ulog"
    mavlink = False

    def __init__(self, source, topics: Iterable[str], tables=None, items: Optional[LogItems] = None,
                 reread=None):
        """Reads ``topics`` of ``source`` (or keeps them from ``tables``,
        read_tables' result of the log, when ``source`` may be only its
        name; ``reread`` is then the log, if the caller has it) and its
        items (or takes ``items``; none where the log cannot be read again)."""
        self.np = need_numpy()
        self.source = source_label(source)
        if hasattr(source, "read") and tables is None:
            # A file is read twice (tables, then items): once into memory.
            source = source.read()
        wanted = set(topics) | {PARAMETERS}
        # Read here, the log is read again for its items; handed its tables,
        # the caller's ``reread`` is.
        self._source = source if tables is None else reread
        if tables is None:
            tables = read(source, wanted)
        self._tables = {n: t for n, t in tables.items() if n in wanted}
        self._items = items
        self._cache: Dict[Tuple[str, str, int], object] = {}
        spans = [self.times(n, i) for n in self._tables if n != PARAMETERS for i in self.instances(n)]
        spans = [t for t in spans if t.size]
        self.start = float(min(t[0] for t in spans)) if spans else 0.0
        self.end = float(max(t[-1] for t in spans)) if spans else 0.0
        self.initial_params, self.params, self.param_changes = self._params()

    @property
    def items(self) -> LogItems:
        """What the log says about itself (read on first use: a second pass)."""
        if self._items is None:
            self._items = (read_items(self._source) if self._source is not None
                           else LogItems({}, {}, {0: {}, 1: {}}, [], []))
        return self._items

    def has(self, topic: str, instance: int = 0) -> bool:
        return self.times(topic, instance).size > 0

    def has_cols(self, topic: str, *fields: str, instance: int = 0) -> bool:
        """Whether a topic's instance has rows and every one of the numeric fields."""
        return self.has(topic, instance) and all(self.col(topic, f, instance) is not None for f in fields)

    def fields(self, topic: str) -> List[str]:
        t = self._tables.get(topic)
        return [] if t is None else [c for c in t.column_names if c != "_multi_id"]

    def instances(self, topic: str) -> List[int]:
        key = (topic, "\0instances", 0)
        if key not in self._cache:
            t = self._tables.get(topic)
            ids = [] if t is None else sorted(set(self.np.asarray(t.column_numpy("_multi_id")).tolist()))
            self._cache[key] = [int(i) for i in ids]
        return self._cache[key]

    def _rows(self, topic: str, instance: int):
        key = (topic, "\0rows", instance)
        if key not in self._cache:
            t = self._tables.get(topic)
            if t is None:
                self._cache[key] = self.np.zeros(0, dtype=self.np.int64)
            else:
                self._cache[key] = self.np.flatnonzero(self.np.asarray(t.column_numpy("_multi_id")) == instance)
        return self._cache[key]

    def times(self, topic: str, instance: int = 0):
        """Seconds since boot of one instance's rows."""
        key = (topic, "\0times", instance)
        if key not in self._cache:
            t = self._tables.get(topic)
            rows = self._rows(topic, instance)
            self._cache[key] = (self.np.zeros(0) if t is None or not rows.size
                                else self.np.asarray(t.times(), dtype=float)[rows])
        return self._cache[key]

    def col(self, topic: str, field: str, instance: int = 0):
        """One instance's numeric field as float64, None when the topic or field is absent."""
        t = self._tables.get(topic)
        if t is None or field not in t.column_names:
            return None
        key = (topic, field, instance)
        if key not in self._cache:
            values = self.np.asarray(t.column_numpy(field))
            if values.ndim != 1 or values.dtype.kind not in "biuf":
                return None
            self._cache[key] = values.astype(float)[self._rows(topic, instance)]
        return self._cache[key]

    def first_col(self, topic: str, *fields: str, instance: int = 0):
        for f in fields:
            v = self.col(topic, f, instance)
            if v is not None:
                return f, v
        return None, None

    def _params(self):
        """(initial values, final values, [(time, name, value)] of the
        changes): the final ones are the initial values with the changes
        applied in log order."""
        t = self._tables.get(PARAMETERS)
        if t is None or t.num_rows == 0:
            return {}, {}, []
        names = t.column("name")
        values = self.np.asarray(t.column_numpy("value"), dtype=float).tolist()
        initial = self.np.asarray(t.column_numpy("initial")).astype(bool).tolist()
        times = self.np.asarray(t.times(), dtype=float).tolist()
        first_values: Dict[str, float] = {}
        final: Dict[str, float] = {}
        changes = []
        for name, value, first, when in zip(names, values, initial, times):
            final[name] = value
            if first:
                first_values[name] = value
            else:
                changes.append((when, name, value))
        return first_values, final, changes

    def param(self, *names: str) -> Optional[float]:
        """The first of some parameters the log sets (names change across versions)."""
        for n in names:
            if n in self.params:
                return self.params[n]
        return None
