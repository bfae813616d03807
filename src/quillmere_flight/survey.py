"""A log at a glance: its format and size, its time span and the breaks in
its time, its packets per type, the vehicle and firmware it names, its
parameters, its damage and, for MAVLink, each sender's link.

:func:`survey` reads a log once and returns a :class:`LogSurvey`; a caller
that decodes the log's tables for its own ends (an export) feeds them to a
:class:`Surveyor` batch by batch instead, and asks it the same facts.

Time is seconds since the autopilot booted, from the field the library finds
for each packet type (DataFlash ``TimeUS``, ``TimeMS``, or ``T`` in the GPS
packets of old logs, whose ``TimeMS`` is GPS time; MAVLink ``time_boot_ms``
or ``time_usec``), with UTC where the log tells it (DataFlash GPS week and
time; MAVLink ``system_time``). A .tlog's span is that of its own time
stamps (UTC, the ground station's clock): a stamp before 2000 or more than
a day ahead of now, and one at the start or end of a type's packets more
than a day from the next, is left out of the span, and counted. The breaks
of each type's time since boot are its steps backwards and its gaps longer
than a second and five times its usual interval (``Quillmere.time_breaks``),
the longest listed first. The vehicle comes from DataFlash ``VER`` and
``MSG`` packets, MAVLink heartbeats (of the vehicle's sender, as
``quillmere_flight.vehicle.vehicle_sender`` decides it),
``autopilot_version`` and ``statustext``.
"""

from __future__ import annotations

import bisect
import datetime
import warnings
from array import array
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple, TypedDict, Union

from quillmere_flight.log_file import Log, open_log
from quillmere_flight.vehicle import parse_firmware, read_announcement, vehicle_sender

# ---------------------------------------------------------------- time

# Time columns by format, in order of preference, with their seconds per unit.
TIME_COLUMNS = {
    "dataflash": (("TimeUS", 1e-6), ("TimeMS", 1e-3)),
    "tlog": (("_timestamp_us", 1e-6),),
    "mavlink": (("time_boot_ms", 1e-3), ("time_usec", 1e-6)),
    "ulog": (("timestamp", 1e-6),),
}


def _values(table, column: str, start: Optional[int] = None, stop: Optional[int] = None) -> list:
    """The values of rows start:stop of a table's column (the first of that
    name), or none when the table has no such column."""
    names = table.column_names
    return table.column(names.index(column), start, stop) if column in names else []


# Breaks listed in full; beyond, only counted.
BREAKS_LISTED = 10


# A type's time is judged for breaks in runs of this many rows, each gap
# against the median step of its own run: runs counted in the type's rows,
# not the decoder's batches, give the same breaks however the log was cut
# into batches (one thread or several).
BREAK_RUN_ROWS = 16384


class _BootSpan:
    """The earliest and latest time of the packet types, the fields they come
    from, and the breaks in each type's time, in runs of BREAK_RUN_ROWS rows."""

    def __init__(self, fmt: str):
        self.fmt = fmt
        self.fields: List[str] = []
        self.boot: Optional[Tuple[float, float]] = None
        self.utc: Optional[Tuple[float, float]] = None
        self.offset: Optional[float] = None
        # By type and (MAVLink) sender: the last known time before a run, and
        # the times not judged yet.
        self.last: Dict[Tuple[str, Any], float] = {}
        self.run: Dict[Tuple[str, Any], array] = {}
        # The longest breaks of each kind (by length, then time, type, time
        # after): the same set whatever order the types' batches came in.
        self.listed: Dict[str, List[Tuple[float, float, str, float]]] = {"backwards": [], "gaps": []}
        self.counts = {"backwards": 0, "gaps": 0}

    @staticmethod
    def _widen(span, more):
        if more is None:
            return span
        return more if span is None else (min(span[0], more[0]), max(span[1], more[1]))

    def add(self, name: str, table) -> None:
        if table.utc_offset is not None:
            self.offset = table.utc_offset
        if self.fmt == "tlog":  # every frame is stamped
            self.utc = self._widen(self.utc, table.time_span(utc=True))
        if table.time_field is None:
            return
        boot = table.time_span()
        if boot is None:
            return
        times = table.times()
        if self.fmt == "ulog":
            # A ULog topic whose timestamp was never set logs 0: no time.
            times = [t for t in times if t != 0.0]
            if not times:
                return
            boot = (min(times), max(times))
        if table.time_field not in self.fields:
            self.fields.append(table.time_field)
        self.boot = self._widen(self.boot, boot)
        if "_multi_id" in table.column_names:
            # A ULog topic's instances are logged apart: each its own run.
            by_instance: Dict[int, array] = {}
            for t, instance in zip(times, table.column("_multi_id")):
                by_instance.setdefault(instance, array("d")).append(t)
            groups = [((name, instance), rows) for instance, rows in by_instance.items()]
        elif table.format in ("tlog", "mavlink"):
            # Each MAVLink sender keeps its own clock: its rows are judged apart.
            by_sender: Dict[Tuple[int, int], array] = {}
            for t, sysid, compid in zip(times, table.column("_sysid"), table.column("_compid")):
                by_sender.setdefault((sysid, compid), array("d")).append(t)
            groups: List[Tuple[Tuple[str, Any], Any]] = [
                ((name, sender), rows) for sender, rows in by_sender.items()]
        else:
            groups = [((name, None), times)]
        for key, rows in groups:
            run = self.run.setdefault(key, array("d"))
            run.extend(rows)
            while len(run) >= BREAK_RUN_ROWS:
                self._judge(key, run[:BREAK_RUN_ROWS])
                del run[:BREAK_RUN_ROWS]

    def _judge(self, key, times) -> None:
        import Quillmere

        name = key[0]
        previous = self.last.get(key)
        for _, before, after, backwards in Quillmere.time_breaks(times, previous):
            kind = "backwards" if backwards else "gaps"
            self.counts[kind] += 1
            listed = self.listed[kind]
            key = (-round(abs(after - before), 6), round(before, 6), name, round(after, 6))
            if len(listed) < BREAKS_LISTED:
                bisect.insort(listed, key)
            elif key < listed[-1]:
                listed.pop()
                bisect.insort(listed, key)
        for t in reversed(times):
            if t == t:
                self.last[key] = t
                break

    def result(self) -> Optional[Dict[str, Any]]:
        for key, run in self.run.items():  # the last, shorter runs
            if run:
                self._judge(key, run)
        self.run.clear()
        if self.boot is None:
            return None
        first, last = self.boot
        # Microseconds are the finest any log stamps.
        out: Dict[str, Any] = {"source": ", ".join(self.fields), "first": round(first, 6),
                               "last": round(last, 6), "duration": round(last - first, 6)}
        utc = self.utc
        if utc is None and self.offset is not None:
            utc = (first + self.offset, last + self.offset)
        if utc is not None:
            out["first_utc"] = _utc(utc[0])
            out["last_utc"] = _utc(utc[1])
        out["backwards"] = self.counts["backwards"]
        out["gaps"] = self.counts["gaps"]
        out["breaks"] = [{"type": name, "from": before, "to": after}
                         for kind in ("backwards", "gaps")
                         for _, before, name, after in self.listed[kind]]
        return out


class _Span:
    """The earliest first and the latest last time stamp of each time column."""

    def __init__(self, fmt: str):
        self.columns = TIME_COLUMNS[fmt]
        self.first: Dict[str, float] = {}
        self.last: Dict[str, float] = {}
        self.started: set = set()
        self.left_out = 0  # implausible .tlog stamps
        self.now_us = datetime.datetime.now(datetime.timezone.utc).timestamp() * 1e6

    def add(self, name: str, table) -> None:
        present = table.column_names
        for column, scale in self.columns:
            if column not in present:
                continue
            if column == "TimeMS" and "Week" in present:
                return  # old GPS packets: GPS time of week, not time since boot
            if column == "_timestamp_us":
                ends = _plausible_ends(_values(table, column), self)
            else:
                ends = _values(table, column, 0, 1) + _values(table, column, -1)
            if not ends:
                return
            first, last = ends[0] * scale, ends[1] * scale
            if name not in self.started:
                self.started.add(name)
                self.first[column] = min(self.first.get(column, first), first)
            self.last[column] = max(self.last.get(column, last), last)
            return  # one time column per type, the first one present

    def result(self, fmt: str) -> Optional[Dict[str, Any]]:
        used = [c for c, _ in self.columns if c in self.first]
        if not used:
            if not self.left_out:
                return None
            return {"source": "_timestamp_us", "first": None, "last": None,
                    "duration": None, "first_utc": None, "last_utc": None,
                    "stamps_left_out": self.left_out}
        if fmt == "mavlink":
            used = used[:1]  # boot times and other clocks do not mix
        first = min(self.first[c] for c in used)
        last = max(self.last[c] for c in used)
        # Microseconds are the finest any log stamps.
        out: Dict[str, Any] = {"source": ", ".join(used), "first": round(first, 6),
                               "last": round(last, 6), "duration": round(last - first, 6)}
        if fmt == "tlog":
            out["first_utc"] = _utc(first)
            out["last_utc"] = _utc(last)
            out["stamps_left_out"] = self.left_out
        return out


EARLIEST_STAMP_US = 946684800 * 10**6  # 2000-01-01 UTC
STAMP_SLACK_US = 86400 * 10**6  # a day


def _plausible_ends(stamps: List[int], span: _Span) -> Optional[List[int]]:
    """The first and the last plausible stamp of one type's .tlog stamps (in
    log order), counting in ``span.left_out`` those left out: stamps outside
    2000 to a day ahead of now, and those at either end more than a day from
    every plausible neighbour while some other stamp has one near."""
    low, high = EARLIEST_STAMP_US, span.now_us + STAMP_SLACK_US
    n = len(stamps)

    def near(i: int) -> bool:
        return any(0 <= j < n and low <= stamps[j] <= high
                   and abs(stamps[j] - stamps[i]) <= STAMP_SLACK_US for j in (i - 1, i + 1))

    def end(indices) -> Optional[int]:
        alone = None  # the first plausible stamp, should none have a neighbour near
        for i in indices:
            if low <= stamps[i] <= high:
                if near(i):
                    return i
                if alone is None:
                    alone = i
        return alone

    out_of_range = 0
    # The smallest and the largest stamp settle, quickly, the common case of none out.
    if stamps and not low <= min(stamps) <= max(stamps) <= high:
        out_of_range = sum(1 for t in stamps if not low <= t <= high)
    first = end(range(n))
    if first is None:
        span.left_out += out_of_range
        return None
    last = end(range(n - 1, first - 1, -1))
    assert last is not None
    far = sum(1 for i in list(range(first)) + list(range(last + 1, n))
              if low <= stamps[i] <= high)
    span.left_out += out_of_range + far
    return [stamps[first], stamps[last]]


def _time(fmt: str, stamps: "_Span", boot: "_BootSpan") -> Optional[Dict[str, Any]]:
    """The time span: of a .tlog's stamps, else of boot times (with UTC where
    known); with the breaks in the types' boot times either way."""
    out = boot.result()
    if fmt == "tlog":
        span = stamps.result(fmt)
        if span is not None and out is not None:
            span.update({k: out[k] for k in ("backwards", "gaps", "breaks")})
        return span
    return out


def _utc(seconds: float) -> Optional[str]:
    try:
        moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    except (OverflowError, OSError, ValueError):
        return None
    return moment.isoformat(timespec="milliseconds").replace("+00:00", "Z")


# ---------------------------------------------------------------- vehicle

def read_text_lines(lines: List[str], vehicle: Dict[str, Any]) -> None:
    """What MSG (or statustext) lines say of the vehicle (firmware, board,
    operating system, frame; the first of each), as the flight model reads
    them."""
    said = read_announcement(lines)
    if said.firmware is not None and "firmware" not in vehicle:
        vehicle["firmware"] = said.firmware.text
        vehicle.setdefault("type", said.firmware.product)
        if said.firmware.git_hash:
            vehicle.setdefault("git_hash", said.firmware.git_hash)
    for key, value in (("os", said.os), ("board", said.board), ("frame", said.frame)):
        if value is not None and key not in vehicle:
            vehicle[key] = value


def _enum(names, enum: str, value: int) -> str:
    if names is None:
        return str(value)
    return names.ENUMS[enum].get(value, str(value))


def _mavlink_tables():
    try:
        from quillmere_flight import _mavlink
    except ImportError:
        return None  # a source tree never built: names as numbers
    return _mavlink


def _custom_version(raw: List[int]) -> Optional[str]:
    data = bytes(b for b in raw if b)
    if not data:
        return None
    text = data.decode("ascii", "replace")
    return text if text.isalnum() else data.hex()


class _Gatherer:
    """Collects, batch by batch, what info shows beside the counts."""

    def __init__(self, fmt: str):
        self.fmt = fmt
        self.lines: List[str] = []
        self.ver: Optional[Dict[str, Any]] = None
        self.params: set = set()
        self.heartbeats: Dict[Tuple[int, int, int, int], int] = {}
        self.version: Optional[Dict[str, Any]] = None

    def add(self, name: str, table) -> None:
        if self.fmt == "dataflash":
            if name == "MSG":
                self._keep_lines(_values(table, "Message"))
            elif name == "VER":
                if table.num_rows:
                    self.ver = {k: _values(table, k, -1)[0] for k in table.column_names}
            elif name == "PARM":
                self.params.update(_values(table, "Name"))
            return
        if name == "heartbeat":
            cols = [_values(table, k) for k in ("_sysid", "_compid", "type", "autopilot")]
            for key in zip(*cols):
                self.heartbeats[key] = self.heartbeats.get(key, 0) + 1
        elif name == "autopilot_version" and table.num_rows:
            self.version = {k: _values(table, k, -1)[0]
                            for k in ("_sysid", "flight_sw_version", "flight_custom_version")
                            if k in table.column_names}
        elif name == "param_value":
            self.params.update(_values(table, "param_id"))
        elif name == "statustext":
            self._keep_lines(_values(table, "text"))

    def _keep_lines(self, lines: List[str]) -> None:
        # The vehicle announces itself in its first few lines; keep no more.
        room = 200 - len(self.lines)
        if room > 0:
            self.lines.extend(lines[:room])

    def vehicle(self, names) -> Optional[Dict[str, Any]]:
        vehicle: Dict[str, Any] = {}
        if self.fmt == "dataflash":
            ver = self.ver or {}
            if ver.get("FWS"):
                vehicle["firmware"] = ver["FWS"]
                firmware = parse_firmware(ver["FWS"])
                if firmware is not None:
                    vehicle["type"] = firmware.product
            if all(isinstance(ver.get(k), int) for k in ("Maj", "Min", "Pat")):
                vehicle["version"] = f"{ver['Maj']}.{ver['Min']}.{ver['Pat']}"
            if isinstance(ver.get("GH"), int) and ver["GH"]:
                vehicle["git_hash"] = f"{ver['GH']:08x}"
            read_text_lines(self.lines, vehicle)
            return vehicle or None
        beats = sorted(self.heartbeats.items(), key=lambda kv: (-kv[1], kv[0]))
        if beats:
            vehicle["heartbeats"] = [
                {"system": s, "component": c, "type": _enum(names, "MAV_TYPE", t),
                 "autopilot": _enum(names, "MAV_AUTOPILOT", a), "count": n}
                for (s, c, t, a), n in beats]
            sender = vehicle_sender(key + (n,) for key, n in beats)
            for (s, c, t, a), _ in beats:
                if (s, c) == sender:
                    vehicle.update(type=_enum(names, "MAV_TYPE", t),
                                   autopilot=_enum(names, "MAV_AUTOPILOT", a),
                                   system=s, component=c)
                    break
        if self.version is not None:
            v = self.version.get("flight_sw_version") or 0
            vehicle["version"] = f"{v >> 24}.{(v >> 16) & 0xFF}.{(v >> 8) & 0xFF}"
            vehicle["release"] = _enum(names, "FIRMWARE_VERSION_TYPE", v & 0xFF)
            custom = _custom_version(self.version.get("flight_custom_version") or [])
            if custom:
                vehicle["git_hash"] = custom
        found: Dict[str, Any] = {}
        read_text_lines(self.lines, found)
        if "firmware" in found:
            vehicle["firmware"] = found["firmware"]
            if "git_hash" in found:
                vehicle.setdefault("git_hash", found["git_hash"])
        return vehicle or None


# ---------------------------------------------------------------- the survey

# A break in one type's time since boot, in seconds: a step backwards (``to``
# below ``from``) or a gap.
Break = TypedDict("Break", {"type": str, "from": float, "to": float})


class TimeSpan(TypedDict, total=False):
    """The log's time span. ``source`` names the time fields (or
    ``_timestamp_us``, a .tlog's own stamps); ``first``, ``last`` and
    ``duration`` are seconds (since boot, or UTC seconds since 1970 for a
    .tlog, None where no stamp is plausible); ``first_utc``/``last_utc`` are
    ISO 8601 texts where the log tells UTC; ``stamps_left_out`` counts the
    implausible .tlog stamps; ``backwards`` and ``gaps`` count the breaks,
    ``breaks`` lists the longest of each kind."""
    source: str
    first: Optional[float]
    last: Optional[float]
    duration: Optional[float]
    first_utc: Optional[str]
    last_utc: Optional[str]
    stamps_left_out: int
    backwards: int
    gaps: int
    breaks: List[Break]


class Heartbeat(TypedDict):
    """One sender's heartbeats of one vehicle type and autopilot."""
    system: int
    component: int
    type: str
    autopilot: str
    count: int


class Vehicle(TypedDict, total=False):
    """What the log says of the vehicle, each key only where it says it:
    ``type`` (ArduCopter, MAV_TYPE_QUADROTOR...), ``firmware`` (the
    firmware's own line), ``version``, ``release``, ``git_hash``, ``board``,
    ``os``, ``frame``; of a MAVLink log also the vehicle's sender
    (``system``, ``component``), its ``autopilot`` and every sender's
    ``heartbeats``, most frequent first."""
    type: str
    firmware: str
    version: str
    release: str
    git_hash: str
    board: str
    os: str
    frame: str
    autopilot: str
    system: int
    component: int
    heartbeats: List[Heartbeat]


class Undecoded(TypedDict):
    """Intact MAVLink frames of messages the dialect does not decode, by id."""
    frames: int
    message_ids: Dict[int, int]


@dataclass(frozen=True)
class LogSurvey:
    """What one log holds. ``size`` is the bytes decoded; ``types`` the
    packets per type, most frequent first (then by name); ``parameters`` the
    distinct parameter names recorded; ``bytes_skipped`` the bytes in no
    intact packet (damage). ``undecoded`` and ``links`` (each sender's frames,
    lost frames and gaps, as ``Quillmere.log_stats`` tells them) are None for
    a DataFlash log."""
    path: str
    format: str
    size: int
    time: Optional[TimeSpan]
    vehicle: Optional[Vehicle]
    parameters: int
    packets: int
    types: Dict[str, int]
    bytes_skipped: int
    undecoded: Optional[Undecoded] = None
    links: Optional[List[Dict[str, int]]] = None
    ulog: Optional[Dict[str, Any]] = None
    """Of a ULog log, what it says about itself (quillmere_flight.px4.log_survey)."""

    def as_dict(self) -> Dict[str, Any]:
        """The survey as a JSON-ready dict (``undecoded`` and ``links`` left
        out for a DataFlash log)."""
        out: Dict[str, Any] = {
            "path": self.path, "format": self.format, "size": self.size, "time": self.time,
            "vehicle": self.vehicle, "parameters": self.parameters, "packets": self.packets,
            "types": self.types, "bytes_skipped": self.bytes_skipped,
        }
        if self.format == "ulog":
            out["ulog"] = self.ulog
        elif self.format != "dataflash":
            out["undecoded"] = self.undecoded
            out["links"] = self.links
        return out


class Surveyor:
    """Takes in a log's tables batch by batch (in any order of types, cut
    into batches any way) and tells what :func:`survey` tells of them."""

    def __init__(self, log_format: str):
        if log_format not in TIME_COLUMNS:
            raise ValueError(f"no survey of {log_format!r} logs; the formats surveyed are: "
                             f"{', '.join(TIME_COLUMNS)}")
        self.format = log_format
        self.counts: Dict[str, int] = {}
        self._span = _Span(log_format)
        self._boot = _BootSpan(log_format)
        self._gatherer = _Gatherer(log_format)

    def add(self, name: str, table) -> None:
        """Takes in one batch (a ``Quillmere.Table``) of packet type ``name``."""
        self.counts[name] = self.counts.get(name, 0) + table.num_rows
        self._span.add(name, table)
        self._boot.add(name, table)
        self._gatherer.add(name, table)

    def time(self) -> Optional[TimeSpan]:
        """The time span of the batches taken in (None without time stamps);
        asked once, after the last batch."""
        return _time(self.format, self._span, self._boot)  # type: ignore[return-value]

    def vehicle(self) -> Optional[Vehicle]:
        """The vehicle, as far as the batches taken in name it."""
        return self._gatherer.vehicle(_mavlink_tables())  # type: ignore[return-value]

    def result(self, path: str, stats) -> LogSurvey:
        """The survey of the batches taken in, with the decoder's statistics
        (``iter_tables``' ``stats``: bytes, damage, undecoded frames, links)."""
        mavlink = self.format not in ("dataflash", "ulog")
        return LogSurvey(
            path=path, format=self.format, size=stats.bytes, time=self.time(),
            vehicle=self.vehicle(), parameters=len(self._gatherer.params),
            packets=sum(self.counts.values()),
            types=dict(sorted(self.counts.items(), key=lambda kv: (-kv[1], kv[0]))),
            bytes_skipped=stats.bytes_skipped,
            undecoded={"frames": sum(stats.undecoded.values()),
                       "message_ids": stats.undecoded} if mavlink else None,
            links=[link._asdict() for link in stats.links] if mavlink else None)


def survey(log: Union[str, Log], format: Optional[str] = None,
           dialect: str = "all") -> LogSurvey:
    """Surveys one log: a path (opened with ``format``, recognised when None,
    and ``dialect``), or a log already opened by
    :func:`quillmere_flight.log_file.open_log`, read with its own progress.

    Raises :class:`quillmere_flight.errors.LogError` for a file that cannot
    be opened or recognised, ValueError for one the module refuses.
    """
    if isinstance(log, str):
        with open_log(log, format, dialect, progress=False, ulog=True) as opened:
            return survey(opened)
    surveyor = Surveyor(log.format)
    with warnings.catch_warnings():
        # Frames the dialect does not decode are counted in the survey itself.
        warnings.simplefilter("ignore")
        batches = log.table_batches(batch_rows=BREAK_RUN_ROWS)
        for name, table in batches:
            surveyor.add(name, table)
    result = surveyor.result(log.path, batches.stats)
    if log.format == "ulog":
        result = _with_ulog(result, log.table_source())
    return result


def _with_ulog(result: LogSurvey, source) -> LogSurvey:
    """A ULog log's survey: what it says about itself, its initial
    parameters, its topics' rows (its parameters are no topic)."""
    from dataclasses import replace

    from .px4.log_survey import survey as ulog_survey

    told = ulog_survey(source)
    types = {k: v for k, v in result.types.items() if k != "parameter"}
    system = told["system"]
    vehicle = {k: v for k, v in (("firmware", system.get("firmware")), ("board", system.get("hardware")),
                                 ("os", system.get("os"))) if v}
    return replace(result, ulog=told, parameters=told["parameters"]["initial"], types=types,
                   packets=sum(types.values()), vehicle=vehicle or None)
