"""One log as the flight checks see it: the tables of the types they need,
read once with ``Quillmere.read_tables(..., scaled=True)``, as numpy arrays
on the library's time base (seconds since boot).

In a MAVLink log only the vehicle's own messages count: those of the system
whose HEARTBEAT vehicle.vehicle_sender names (and, of HEARTBEAT, only its
component's), not a ground station's or a companion's.

A telemetry log can hold several boots of the vehicle (it rebooted while the
ground station kept recording); each keeps its own clock from zero, so one
boot is judged at a time: the one whose heartbeats say armed most often,
else the one with the most heartbeats, the later on a tie (``boot``). Every
boot's span and whether it ended armed is in ``boots``.
"""

from __future__ import annotations

import os
import warnings
from typing import Dict, Iterable, List, Optional, Tuple

try:
    import numpy as np
except ImportError:  # pragma: no cover - exercised where numpy is absent
    np = None

from .vehicle import vehicle_sender


def need_numpy():
    if np is None:
        raise ImportError("Quillmere.check needs numpy: pip install 'Quillmere[check]'")
    return np


def source_label(source) -> str:
    if isinstance(source, (str, os.PathLike)):
        return os.fspath(source)
    name = getattr(source, "name", None)
    if isinstance(name, str):
        return name
    return "<%s>" % type(source).__name__


def tables_by_type(tables, types: Iterable[str], fmt: str) -> Dict[str, object]:
    """{type asked for: its table} of read_tables' result, a name meeting a
    table as the library's ``types`` match it (Quillmere.type_key): MAVLink
    names in any case, DataFlash names exactly (ATT and Att stay two types).
    A type's later layouts ("ATT#2") are not its table."""
    from Quillmere import type_key

    keyed = {type_key(name, fmt): t for name, t in tables.items()}
    out = {}
    for name in types:
        table = keyed.get(type_key(name, fmt))
        if table is not None:
            out[name] = table
    return out


def read(source, types: Iterable[str], format=None):
    """(format, tables by the names in ``types``) of a log; missing types are
    no error."""
    import Quillmere

    types = list(types)
    with warnings.catch_warnings():
        # "no packet of type X": a missing type is what "not checked" reports.
        warnings.simplefilter("ignore", UserWarning)
        tables = Quillmere.read_tables(source, types=types, format=format, scaled=True)
    if format is None:
        format = _infer_format(source, tables)
    return format, tables_by_type(tables, types, format)


def _infer_format(source, tables) -> str:
    """The format the library read: any table says it; a log with none of
    the types asked for is framed once more to tell it (when it can be read
    again)."""
    import Quillmere

    for t in tables.values():
        return t.format
    if isinstance(source, (str, os.PathLike, bytes, bytearray, memoryview)):
        try:
            return Quillmere.log_stats(source).format
        except (OSError, ValueError):
            pass
    return "dataflash"


def is_ulog(source, format=None, tables=None) -> bool:
    """Whether a log is PX4 ULog: by the format given, its tables' instance
    column, or its first bytes (a path, bytes, or a seekable file, which is
    put back where it was)."""
    if format is not None:
        return format == "ulog"
    if tables:
        return any("_multi_id" in t.column_names for t in tables.values())
    import Quillmere

    head = None
    if isinstance(source, (str, os.PathLike)):
        try:
            with open(source, "rb") as f:
                head = f.read(16)
        except OSError:
            return False
    elif isinstance(source, (bytes, bytearray, memoryview)):
        head = bytes(source[:16])
    elif hasattr(source, "read") and hasattr(source, "seek") and hasattr(source, "tell"):
        try:
            at = source.tell()
            head = source.read(16)
            source.seek(at)
        except (OSError, ValueError):
            return False
    return bool(head) and isinstance(head, bytes) and Quillmere.detect_format(head) == "ulog"


def autopilot_sender(heartbeat) -> Optional[Tuple[int, int]]:
    """(system, component) of the vehicle among a HEARTBEAT table's senders,
    by vehicle.vehicle_sender's rule."""
    if heartbeat is None or heartbeat.num_rows == 0:
        return None
    columns = [heartbeat.column(k) if k in heartbeat.column_names else [None] * heartbeat.num_rows
               for k in ("_sysid", "_compid", "type", "autopilot")]
    return vehicle_sender(zip(*columns))


# Types old DataFlash firmware wrote without a time of their own.
UNTIMED_TYPES = ("MODE", "EV", "ERR", "MSG", "ARM")


def _untimed_placement(source, format, names: List[str]):
    """{type: per packet of that type in log order, the time of the latest
    timed packet before it (the first timed packet's for those before any)},
    or None when the source cannot be read again."""
    import Quillmere

    if not isinstance(source, (str, os.PathLike, bytes, bytearray, memoryview)):
        return None
    placed: Dict[str, List[Optional[float]]] = {n: [] for n in names}
    last = first = None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        stream = Quillmere.packets(source, format=format)
        try:
            for packet in stream:
                now = stream.time
                if packet.name in placed:
                    placed[packet.name].append(now if now is not None else last)
                if now is not None:
                    last = now
                    if first is None:
                        first = now
        finally:
            stream.close()
    return {n: np.array([first if v is None else v for v in values], dtype=float)
            for n, values in placed.items()}


class Log:
    """The tables of one log, for the checks."""

    def __init__(self, source, types: Iterable[str], format=None, tables=None, reread=None):
        """Reads ``types`` of ``source``; or, given ``tables`` (read_tables'
        result, scaled, of a log whose ``format`` is given), keeps those of
        ``types`` among them, so that a caller reading more types at once
        sees the checks judge exactly what they would have read; ``reread``
        is then the log itself (path or bytes), if the caller has it, for
        placed_times."""
        need_numpy()
        self.source = source_label(source)
        self._reread = reread
        if tables is None:
            self.format, self._tables = read(source, types, format)
            self._reread = source
        else:
            self.format = format if format is not None else _infer_format(reread, tables)
            self._tables = tables_by_type(tables, types, self.format)
        if self.format == "ulog":
            raise ValueError(f"{self.source}: a PX4 ULog log is read by quillmere_flight.px4")
        self.mavlink = self.format in ("tlog", "mavlink")
        self.sender = autopilot_sender(self._tables.get("HEARTBEAT")) if self.mavlink else None
        self._rows: Dict[str, "np.ndarray"] = {}
        self._cache: Dict[Tuple[str, str], "np.ndarray"] = {}
        self.boot: Optional[int] = None
        """The vehicle's boot segment judged, where the log holds several (else None)."""
        self.boots: List[Dict[str, object]] = self._boots() if self.mavlink else []
        """Each boot segment of the vehicle: {"boot", "start", "end", "armed_at_end"}."""
        if len(self.boots) > 1:
            self.boot = self._judged_boot()
            self._rows.clear()
            self._cache.clear()
        spans = [self.times(n) for n in self._tables]
        spans = [t[np.isfinite(t)] for t in spans]
        spans = [t for t in spans if t.size]
        self.start = float(min(t.min() for t in spans)) if spans else 0.0
        self.end = float(max(t.max() for t in spans)) if spans else 0.0
        self.params = self._params()

    # -- what is there
    def has(self, name: str) -> bool:
        return self.rows(name).size > 0

    def has_cols(self, name: str, *fields: str) -> bool:
        """Whether a type has rows and every one of the numeric fields (a
        damaged format can lose some)."""
        return self.has(name) and all(self.col(name, f) is not None for f in fields)

    def table(self, name: str):
        return self._tables.get(name)

    def fields(self, name: str) -> List[str]:
        t = self._tables.get(name)
        return list(t.column_names) if t is not None else []

    def rows(self, name: str) -> "np.ndarray":
        """Indices of the rows that count (the autopilot's, in a MAVLink log)."""
        if name in self._rows:
            return self._rows[name]
        t = self._tables.get(name)
        if t is None:
            rows = np.zeros(0, dtype=np.int64)
        elif self.mavlink and self.sender is not None and "_sysid" in t.column_names:
            keep = np.asarray(t.column_numpy("_sysid")) == self.sender[0]
            if name == "HEARTBEAT":
                keep &= np.asarray(t.column_numpy("_compid")) == self.sender[1]
            if self.boot is not None:
                keep &= self._segments(name) == self.boot
            rows = np.flatnonzero(keep)
        else:
            rows = np.arange(t.num_rows)
        self._rows[name] = rows
        return rows

    # -- boots
    def _segments(self, name: str) -> "np.ndarray":
        """Each row's boot segment of its sender (-1 where not known)."""
        t = self._tables[name]
        found = t.boot_segments() if hasattr(t, "boot_segments") else None
        if found is None or len(found) != t.num_rows:
            return np.zeros(t.num_rows, dtype=np.int64)
        return np.asarray(found, dtype=np.int64)

    def _boots(self) -> List[Dict[str, object]]:
        """Each boot of the vehicle, where its heartbeats show more than one
        (else [], and no other table is looked at)."""
        if self.sender is None or "HEARTBEAT" not in self._tables:
            return []
        if not (self._segments("HEARTBEAT")[self.rows("HEARTBEAT")] > 0).any():
            return []
        spans: Dict[int, List[float]] = {}
        for name in self._tables:
            rows = self.rows(name)
            if not rows.size:
                continue
            t = np.asarray(self._tables[name].times(), dtype=float)[rows]
            seg = self._segments(name)[rows]
            ok = np.isfinite(t) & (seg >= 0)
            for s in np.unique(seg[ok]):
                mine = t[ok][seg[ok] == s]
                lo, hi = spans.get(int(s), [np.inf, -np.inf])
                spans[int(s)] = [min(lo, float(mine.min())), max(hi, float(mine.max()))]
        out = []
        beats = self._tables.get("HEARTBEAT")
        rows = self.rows("HEARTBEAT")
        if beats is not None and "base_mode" not in beats.column_names:
            beats = None  # (a damaged definition)
        if beats is not None and rows.size:
            seg = self._segments("HEARTBEAT")[rows]
            base = np.asarray(beats.column_numpy("base_mode"), dtype=np.int64)[rows]
        for s in sorted(spans):
            entry = {"boot": s, "start": spans[s][0], "end": spans[s][1], "armed_at_end": False,
                     "armed_beats": 0, "beats": 0}
            if beats is not None and rows.size:
                mine = base[seg == s]
                entry["beats"] = int(mine.size)
                entry["armed_beats"] = int(((mine & 128) != 0).sum())
                entry["armed_at_end"] = bool(mine.size and mine[-1] & 128)
            out.append(entry)
        return out

    def _judged_boot(self) -> int:
        best = max(self.boots, key=lambda b: (b["armed_beats"], b["beats"], b["boot"]))
        return int(best["boot"])

    # -- values
    def times(self, name: str) -> "np.ndarray":
        """Seconds since boot of the rows that count; NaN where a row has no
        time (see placed_times for the events of old DataFlash logs)."""
        key = (name, "\0times")
        if key not in self._cache:
            t = self._tables.get(name)
            if t is None:
                self._cache[key] = np.zeros(0)
            else:
                self._cache[key] = np.asarray(t.times(), dtype=float)[self.rows(name)]
        return self._cache[key]

    def placed_times(self, name: str) -> "np.ndarray":
        """times(name), with each untimed row of a DataFlash log placed at the
        time of the latest timed packet before it (of any type), as the time
        windows place it; a row before every timed packet at the first one.
        Old firmware (Copter 3.1-3.2) wrote MODE, EV and MSG without a time.
        Only a log this Log read itself can be read again for the order; the
        rows stay NaN otherwise."""
        t = self.times(name)
        if self.mavlink or not t.size or np.isfinite(t).all() or self._reread is None:
            return t
        key = (name, "\0placed")
        if key not in self._cache:
            if "\0placement" not in self._cache:
                self._cache["\0placement"] = _untimed_placement(
                    self._reread, self.format,
                    [n for n in UNTIMED_TYPES if n in self._tables]) or {}
            placed = self._cache["\0placement"].get(name)
            out = t.copy()
            if placed is not None and placed.size == self._tables[name].num_rows:
                placed = placed[self.rows(name)]
                out = np.where(np.isfinite(t), t, placed)
            self._cache[key] = out
        return self._cache[key]

    def col(self, name: str, field: str) -> Optional["np.ndarray"]:
        """A numeric column as float64 (None when the type or field is absent)."""
        t = self._tables.get(name)
        if t is None or field not in t.column_names:
            return None
        key = (name, field)
        if key not in self._cache:
            values = np.asarray(t.column_numpy(field))
            if values.ndim != 1 or values.dtype.kind not in "biuf":
                return None
            self._cache[key] = values.astype(float)[self.rows(name)]
        return self._cache[key]

    def physical_col(self, name: str, field: str, unit: str) -> Optional["np.ndarray"]:
        """A MAVLink field whose definitions give it in ``unit`` ("mG",
        "mgauss", ...), or that a firmware sends in it without saying so
        (RAW_IMU), in the physical unit the library scales it to
        (Quillmere.physical_unit: "g", "gauss"): as the table holds it where
        the table's own unit is that already (read scaled), else converted by
        the library's multiplier."""
        from Quillmere import physical_unit

        v = self.col(name, field)
        if v is None:
            return None
        factor, target = physical_unit(unit) or (1.0, unit)
        held, _ = self.field_unit(name, field)
        return v if held == target else v * factor

    def stored_as_integer(self, name: str, field: str) -> bool:
        """Whether a field is stored as an integer (old layouts kept volts and
        amps in hundredths as integers, newer ones as floats in true units)."""
        t = self._tables.get(name)
        if t is None or field not in t.column_names:
            return False
        return np.asarray(t.column_numpy(field)[:1]).dtype.kind in "biu"

    def field_unit(self, name: str, field: str) -> Tuple[Optional[str], Optional[float]]:
        """(unit, multiplier) the log's own FMTU gives a field, None where it
        gives none (logs before Copter 3.5 / Plane 3.8 carry no units)."""
        t = self._tables.get(name)
        if t is None:
            return None, None
        for f in t.fields:
            if f.name == field:
                meta = f.metadata or {}
                mult = meta.get("multiplier")
                return meta.get("unit"), (float(mult) if mult is not None else None)
        return None, None

    def first_col(self, name: str, *fields: str) -> Tuple[Optional[str], Optional["np.ndarray"]]:
        for f in fields:
            v = self.col(name, f)
            if v is not None:
                return f, v
        return None, None

    def text(self, name: str, field: str) -> List[str]:
        t = self._tables.get(name)
        if t is None or field not in t.column_names:
            return []
        values = t.column(field)
        return [values[i] for i in self.rows(name)]

    def _params(self) -> Dict[str, float]:
        out: Dict[str, float] = {}
        # (a damaged format may have lost a column: no parameters from it)
        if self.has("PARM") and self.col("PARM", "Value") is not None:
            for n, v in zip(self.text("PARM", "Name"), self.col("PARM", "Value")):
                out[n] = float(v)
        elif self.has("PARAM_VALUE") and self.col("PARAM_VALUE", "param_value") is not None:
            for n, v in zip(self.text("PARAM_VALUE", "param_id"),
                            self.col("PARAM_VALUE", "param_value")):
                out[n] = float(v)
        return out
