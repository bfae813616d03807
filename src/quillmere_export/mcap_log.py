"""A log as an MCAP file that Foxglove opens with no set-up.

Every packet type is a channel ``/<type>`` (a type defined again with other
fields: ``/<type>#2``) with a JSON schema made from its columns and one JSON
message per packet, its fields by name (values physical, as ``--scaled``
gives them; NaN and infinities as null). Where the log holds
the data, three channels carry Foxglove's well-known schemas:

* ``/foxglove/location``  ``foxglove.LocationFix`` from each 3D fix of the
  GPS (DataFlash GPS, MAVLink gps_raw_int; see ``gps_fixes``);
* ``/foxglove/attitude``  ``foxglove.FrameTransform`` from DataFlash ATT or
  MAVLink attitude: frame ``base_link`` in ``world``, its rotation the
  vehicle's roll, pitch and yaw (north-east-down) as a quaternion, no
  translation;
* ``/foxglove/log``  ``foxglove.Log`` from DataFlash MSG and MAVLink
  statustext (its severity as the level).

Message times (log and publish time, and the ``timestamp`` of the Foxglove
messages) are UTC in nanoseconds since 1970 where the log tells its UTC,
else nanoseconds since boot. A packet without a time of its own takes the
time of the packet before it in its channel (the time of boot for the
first); a channel's times never go back (a clock stepping backwards holds
at the latest time, the packet keeps its own time fields). A time, a
position or an angle the rules of ``quillmere_flight.bad_values`` refuse is
left out (a packet's message keeps its place at the time before it; a fix
or an attitude is not shown) and counted; a column with an empty name or the
name of one before it is renamed as those rules say.
"""

from __future__ import annotations

import json
import math
from typing import Dict, List, Optional, Tuple

from quillmere_flight.gps_fixes import GPS_TYPE, fixes_of, seconds
from quillmere_flight.bad_values import LeftOut, distinct_names, usable_angle, usable_times

SCHEMA_ENCODING = "jsonschema"
MESSAGE_ENCODING = "json"

_TIME = {"type": "object", "title": "time", "description": "Timestamp of the message",
         "properties": {"sec": {"type": "integer", "minimum": 0},
                        "nsec": {"type": "integer", "minimum": 0, "maximum": 999999999}}}
_VECTOR3 = {"type": "object", "properties": {k: {"type": "number"} for k in "xyz"}}
_QUATERNION = {"type": "object", "properties": {k: {"type": "number"} for k in "xyzw"}}

FOXGLOVE_SCHEMAS = {
    "foxglove.LocationFix": {
        "title": "foxglove.LocationFix",
        "description": "A navigation satellite fix for any Global Navigation Satellite System",
        "type": "object",
        "properties": {
            "timestamp": _TIME,
            "frame_id": {"type": "string"},
            "latitude": {"type": "number", "description": "Latitude in degrees"},
            "longitude": {"type": "number", "description": "Longitude in degrees"},
            "altitude": {"type": "number",
                         "description": "Altitude in meters above mean sea level"},
            "position_covariance": {"type": "array", "items": {"type": "number"},
                                    "minItems": 9, "maxItems": 9},
            "position_covariance_type": {
                "type": "integer",
                "oneOf": [{"title": t, "const": i} for i, t in enumerate(
                    ("UNKNOWN", "APPROXIMATED", "DIAGONAL_KNOWN", "KNOWN"))]},
        },
    },
    "foxglove.FrameTransform": {
        "title": "foxglove.FrameTransform",
        "description": "A transform between two reference frames in 3D space",
        "type": "object",
        "properties": {
            "timestamp": _TIME,
            "parent_frame_id": {"type": "string"},
            "child_frame_id": {"type": "string"},
            "translation": _VECTOR3,
            "rotation": _QUATERNION,
        },
    },
    "foxglove.Log": {
        "title": "foxglove.Log",
        "description": "A log message",
        "type": "object",
        "properties": {
            "timestamp": _TIME,
            "level": {"type": "integer", "oneOf": [{"title": t, "const": i} for i, t in enumerate(
                ("UNKNOWN", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"))]},
            "message": {"type": "string"},
            "name": {"type": "string"},
            "file": {"type": "string"},
            "line": {"type": "integer", "minimum": 0},
        },
    },
}

LOCATION_TOPIC = "/foxglove/location"
ATTITUDE_TOPIC = "/foxglove/attitude"
LOG_TOPIC = "/foxglove/log"
ATTITUDE_TYPE = {"dataflash": ("ATT", ("Roll", "Pitch", "Yaw"), math.pi / 180),
                 "tlog": ("attitude", ("roll", "pitch", "yaw"), 1.0),
                 "mavlink": ("attitude", ("roll", "pitch", "yaw"), 1.0),
                 # PX4: a quaternion (w, x, y, z), no angles to convert
                 "ulog": ("vehicle_attitude", ("q[0]", "q[1]", "q[2]", "q[3]"), None)}
TEXT_TYPE = {"dataflash": ("MSG", "Message", None),
             "tlog": ("statustext", "text", "severity"),
             "mavlink": ("statustext", "text", "severity"),
             # ULog logged strings are packets, no table's rows: none reach here
             "ulog": ("logging", "message", None)}
# MAVLink severities (0 emergency ... 7 debug) as foxglove.Log levels.
_LEVELS = (5, 5, 5, 4, 3, 2, 2, 1)
_INFO = 2


def _json_type(field) -> dict:
    import pyarrow as pa

    t = field.type
    if pa.types.is_integer(t):
        out = {"type": "integer"}
    elif pa.types.is_floating(t):
        out = {"type": "number"}
    elif pa.types.is_boolean(t):
        out = {"type": "boolean"}
    elif pa.types.is_list(t) or pa.types.is_fixed_size_list(t) or pa.types.is_large_list(t):
        out = {"type": "array", "items": _json_type(t.value_field)}
    else:
        out = {"type": "string"}
    unit = (field.metadata or {}).get(b"unit")
    if unit:
        out["description"] = "unit: " + unit.decode("utf-8", "backslashreplace")
    return out


def json_schema(name: str, schema) -> dict:
    """A JSON schema of the messages of a packet type with these Arrow columns."""
    return {"title": name, "type": "object",
            "properties": {f.name: _json_type(f) for f in schema}}


def _finite(value):
    if isinstance(value, float):
        return value if value - value == 0 else None
    if isinstance(value, list):
        return [_finite(v) for v in value]
    if isinstance(value, bytes):
        return value.decode("utf-8", "backslashreplace")
    return value


def _encode(row: dict) -> bytes:
    try:
        return json.dumps(row, ensure_ascii=False, allow_nan=False).encode("utf-8")
    except (ValueError, TypeError):  # NaN, infinities, bytes
        return json.dumps({k: _finite(v) for k, v in row.items()},
                          ensure_ascii=False).encode("utf-8")


def _messages(table, arrow) -> List[bytes]:
    """One JSON object per row of ``arrow`` (``table``'s rows, its columns
    named as the name rule has them). polars writes them natively (20 times as fast,
    NaN as null, float32 in its shortest digits); else json, row by row."""
    try:
        import polars
    except ImportError:
        return [_encode(row) for row in arrow.to_pylist()]
    lines = polars.DataFrame(arrow).write_ndjson().encode("utf-8").split(b"\n")
    if lines and not lines[-1]:
        lines.pop()
    return lines


def _stamp(ns: int) -> dict:
    return {"sec": ns // 1_000_000_000, "nsec": ns % 1_000_000_000}


def quaternion(roll: float, pitch: float, yaw: float) -> Tuple[float, float, float, float]:
    """(x, y, z, w) of the rotation by yaw about z, then pitch about y, then
    roll about x (radians)."""
    cr, sr = math.cos(roll / 2), math.sin(roll / 2)
    cp, sp = math.cos(pitch / 2), math.sin(pitch / 2)
    cy, sy = math.cos(yaw / 2), math.sin(yaw / 2)
    return (sr * cp * cy - cr * sp * sy,
            cr * sp * cy + sr * cp * sy,
            cr * cp * sy - sr * sp * cy,
            cr * cp * cy + sr * sp * sy)


class McapLog:
    """The MCAP file of one log, written batch by batch (tables from
    ``iter_tables``, decoded scaled): memory holds one batch.

    foxglove-sdk writes it (records, zstd chunks and indexes in native
    code): a message costs a few microseconds from Python, where a writer
    in Python spends some fifty."""

    def __init__(self, path: str, fmt: str, utc_offset: Optional[float], name: str,
                 left_out: Optional[LeftOut] = None, gps_sender: Optional[int] = None):
        import foxglove

        self.left_out = left_out if left_out is not None else LeftOut()
        self.format = fmt
        self.offset = utc_offset
        # One time base for the whole file: UTC where the log tells it.
        self.utc = utc_offset is not None or fmt == "tlog"
        self.start_ns = int(utc_offset * 1e9) if utc_offset is not None else 0
        # A context of its own: the file gets this log's channels only,
        # whatever else the process writes.
        self._context = foxglove.Context()
        self.writer = foxglove.open_mcap(path, allow_overwrite=True, context=self._context)
        self.writer.write_metadata("log", {"name": name, "format": fmt,
                                           "time": "utc" if self.utc else "boot"})
        self.channels: Dict[str, object] = {}
        self.last: Dict[str, int] = {}
        self.messages = 0
        # the GPS receiver followed: the vehicle's (gps_fixes.vehicle_sender_of)
        self._gps: dict = {} if gps_sender is None else {"sender": gps_sender}

    def _channel(self, topic: str, schema_name: str, schema: dict):
        channel = self.channels.get(topic)
        if channel is None:
            from foxglove import Channel, Schema

            channel = Channel(topic, message_encoding=MESSAGE_ENCODING, context=self._context,
                              schema=Schema(name=schema_name, encoding=SCHEMA_ENCODING,
                                            data=json.dumps(schema).encode("utf-8")))
            self.channels[topic] = channel
        return channel

    def _times_ns(self, table, topic: str) -> List[int]:
        # Each row's log time, never earlier than the channel's last.
        last = self.last.get(topic, self.start_ns)
        out = []
        times = seconds(table, self.offset, self.utc)
        usable = usable_times(times)
        self.left_out.add("time", int((~usable & (times == times)).sum()))
        for t, ok in zip(times.tolist(), usable.tolist()):
            if ok and t * 1e9 > last:
                last = int(round(t * 1e9))
            out.append(last)
        return out

    def _put_foxglove(self, topic: str, schema: str, time_ns: int, message: dict) -> None:
        # A channel of a well-known schema exists from its first message on.
        channel = self._channel(topic, schema, FOXGLOVE_SCHEMAS[schema])
        time_ns = max(time_ns, self.last.get(topic, 0))
        message["timestamp"] = _stamp(time_ns)
        channel.log(_encode(message), log_time=time_ns)
        self.last[topic] = time_ns
        self.messages += 1

    def add(self, table) -> None:
        """Writes a batch: its packets, then what Foxglove's schemas show of them."""
        arrow = table.to_arrow()
        names = distinct_names(arrow.column_names)
        if names != arrow.column_names:
            arrow = arrow.rename_columns(names)
        topic = "/" + table.name
        channel = self._channel(topic, table.name, json_schema(table.name, arrow.schema))
        times = self._times_ns(table, topic)
        log = channel.log
        for time_ns, data in zip(times, _messages(table, arrow)):
            log(data, log_time=time_ns)
        if times:
            self.last[topic] = times[-1]
            self.messages += len(times)
        base = table.base_name
        if base == GPS_TYPE[self.format]:
            self._locations(table, times)
        if base == ATTITUDE_TYPE[self.format][0]:
            self._attitudes(arrow, times)
        if base == TEXT_TYPE[self.format][0]:
            self._logs(arrow, times)

    def _locations(self, table, times: List[int]) -> None:
        rows, fixes, good = fixes_of(table, self.format, self.offset, self._gps,
                                     self.left_out, dated=False)
        for row, fix, is_fix in zip(rows, fixes, good):
            if is_fix:
                self._put_foxglove(LOCATION_TOPIC, "foxglove.LocationFix", times[row], {
                    "frame_id": "gps", "latitude": fix.latitude,
                    "longitude": fix.longitude, "altitude": fix.altitude,
                    "position_covariance": [0.0] * 9, "position_covariance_type": 0})

    def _attitudes(self, arrow, times: List[int]) -> None:
        _, names, to_radians = ATTITUDE_TYPE[self.format]
        if not all(n in arrow.column_names for n in names):
            return
        columns = [arrow.column(n).to_pylist() for n in names]
        if to_radians is None:
            self._quaternions(arrow, times, columns)
            return
        for t, roll, pitch, yaw in zip(times, *columns):
            if None in (roll, pitch, yaw):
                continue
            if not (usable_angle(roll) and usable_angle(pitch) and usable_angle(yaw)):
                self.left_out.add("angle")
                continue
            x, y, z, w = quaternion(roll * to_radians, pitch * to_radians, yaw * to_radians)
            self._put_foxglove(ATTITUDE_TOPIC, "foxglove.FrameTransform", t, {
                "parent_frame_id": "world",
                "child_frame_id": "base_link",
                "translation": {"x": 0.0, "y": 0.0, "z": 0.0},
                "rotation": {"x": x, "y": y, "z": z, "w": w}})

    def _quaternions(self, arrow, times: List[int], columns) -> None:
        """Attitudes logged as unit quaternions (w, x, y, z); of instance 0 of a topic with several."""
        instance = (arrow.column("_multi_id").to_pylist() if "_multi_id" in arrow.column_names
                    else [0] * len(times))
        for t, w, x, y, z, i in zip(times, *columns, instance):
            if i != 0 or None in (w, x, y, z):
                continue
            norm = math.sqrt(w * w + x * x + y * y + z * z)
            if not math.isfinite(norm) or abs(norm - 1.0) > 0.01:
                self.left_out.add("angle")
                continue
            self._put_foxglove(ATTITUDE_TOPIC, "foxglove.FrameTransform", t, {
                "parent_frame_id": "world",
                "child_frame_id": "base_link",
                "translation": {"x": 0.0, "y": 0.0, "z": 0.0},
                "rotation": {"x": x, "y": y, "z": z, "w": w}})

    def _logs(self, arrow, times: List[int]) -> None:
        kind, text, severity = TEXT_TYPE[self.format]
        if text not in arrow.column_names:
            return
        texts = arrow.column(text).to_pylist()
        levels = (arrow.column(severity).to_pylist()
                  if severity and severity in arrow.column_names else [None] * len(texts))
        for t, message, level in zip(times, texts, levels):
            if isinstance(message, bytes):
                message = message.decode("utf-8", "backslashreplace")
            self._put_foxglove(LOG_TOPIC, "foxglove.Log", t, {
                "level": _LEVELS[level] if isinstance(level, int) and 0 <= level < 8 else _INFO,
                "message": message or "", "name": kind, "file": "", "line": 0})

    def close(self) -> None:
        self.writer.close()
        self._let_go()

    def abort(self) -> None:
        # The file is discarded with its staging folder; closing ends it.
        self.writer.close()
        self._let_go()

    def _let_go(self) -> None:
        for channel in self.channels.values():
            channel.close()
        self.channels.clear()
