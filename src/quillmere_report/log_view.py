"""One log as the viewer serves it: its decoded tables, held once, and the
answers of the viewer's API over them (types, series, track, modes, the
timeline's events, mission and fence, parameters, messages, spectrum).

A series is reduced before it is sent: at most ``points`` buckets of equal
time over the window asked for, each with the time of its first sample and
the minimum and maximum of its samples, so every extreme of the window
reaches the page however many rows the log holds.
"""

from __future__ import annotations

import math
import os
import warnings
from typing import Dict, List, Optional, Tuple

import numpy as np

from quillmere_flight import expressions, parameters

MAX_POINTS = 20000
# The columns that tell one instance of a DataFlash type from another.
INSTANCE_COLUMNS = ("I", "C", "Instance")
_NUMERIC = set("cCsSiIlLefgb")
MAX_TRACK_POINTS = 5000
MAX_MESSAGES = 2000
MAX_SPECTROGRAM_COLUMNS = 600
MAX_EVENTS = 2000


class RequestError(ValueError):
    """A request the log cannot answer; its text says why."""


def buckets(t: np.ndarray, v: np.ndarray, start: float, end: float, points: int):
    """(time, min, max) of at most ``points`` equal-time buckets of the
    samples (t ascending) inside [start, end]; each finite sample counted."""
    lo, hi = np.searchsorted(t, start, "left"), np.searchsorted(t, end, "right")
    t, v = t[lo:hi], v[lo:hi]
    finite = np.isfinite(v)
    if not finite.all():
        t, v = t[finite], v[finite]
    if t.size <= points:
        return t, v, v
    edges = np.linspace(t[0], t[-1], points + 1)[:-1]
    first = np.unique(np.searchsorted(t, edges, "left"))
    return t[first], np.minimum.reduceat(v, first), np.maximum.reduceat(v, first)


def _finite(value):
    return value if value is None or math.isfinite(value) else None


class LogView:
    def __init__(self, path: str, fmt: str, dialect: str = "all"):
        import Quillmere

        self.path = path
        self.name = os.path.basename(path)
        self.format = fmt
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            self.tables = Quillmere.read_tables(path, format=fmt, dialect=dialect, scaled=True)
        # The pages kept from the read's released tables (the unscaled ones)
        # would sit beside these for as long as the viewer serves, unused.
        Quillmere.release_memory()
        self._sorted: Dict[Tuple[str, Optional[str]], Tuple[np.ndarray, np.ndarray]] = {}
        self._flight = None
        self._spectrum_tables: Dict[str, dict] = {}

    # -- what is there
    def _numeric_fields(self, table):
        return [f for f in table.fields if f.format in _NUMERIC and f.name != table.time_field
                and not f.name.startswith("_")]

    def selectors(self, table) -> Tuple[Optional[str], List[str]]:
        """(what tells rows apart: "instance" or "sender", the values), or (None, [])."""
        names = table.column_names
        if "_sysid" in names and "_compid" in names:
            pairs = np.stack([np.asarray(table.column_numpy("_sysid")),
                              np.asarray(table.column_numpy("_compid"))], axis=1)
            return "sender", ["%d:%d" % tuple(p) for p in np.unique(pairs, axis=0)]
        for column in INSTANCE_COLUMNS:
            if column in names:
                values = np.asarray(table.column_numpy(column))
                if values.ndim == 1 and values.dtype.kind in "iu":
                    return "instance", ["%s=%d" % (column, v) for v in np.unique(values)]
        return None, []

    def types(self) -> List[dict]:
        out = []
        for name, table in self.tables.items():
            fields = self._numeric_fields(table)
            if not fields or table.time_field is None:
                continue
            kind, values = self.selectors(table)
            out.append({
                "name": name, "count": table.num_rows, "select": kind, "selectors": values,
                "fields": [{"name": f.name, "unit": f.metadata.get("unit", ""),
                            "count": table.num_rows} for f in fields],
            })
        return sorted(out, key=lambda x: x["name"])

    def has_field(self, type_name: str, field: str) -> bool:
        table = self.tables.get(type_name)
        return table is not None and any(f.name == field for f in self._numeric_fields(table))

    # -- series
    def _rows(self, type_name: str, select: Optional[str]) -> np.ndarray:
        table = self.tables[type_name]
        rows = np.arange(table.num_rows)
        if select:
            kind, values = self.selectors(table)
            if select not in values:
                raise RequestError(f"{type_name} has no {kind or 'selector'} {select!r}")
            if kind == "sender":
                sysid, compid = (int(x) for x in select.split(":"))
                rows = rows[(np.asarray(table.column_numpy("_sysid")) == sysid)
                            & (np.asarray(table.column_numpy("_compid")) == compid)]
            else:
                column, value = select.split("=")
                rows = rows[np.asarray(table.column_numpy(column)) == int(value)]
        return rows

    def _times(self, type_name: str, select: Optional[str]) -> Tuple[np.ndarray, np.ndarray]:
        """(rows ordered by time, their times) of one type and selector, finite times only."""
        key = (type_name, select)
        if key not in self._sorted:
            rows = self._rows(type_name, select)
            t = np.asarray(self.tables[type_name].times(), dtype=float)[rows]
            ok = np.isfinite(t)
            rows, t = rows[ok], t[ok]
            order = np.argsort(t, kind="stable")
            self._sorted[key] = (rows[order], t[order])
        return self._sorted[key]

    def _column(self, type_name: str, field: str) -> np.ndarray:
        return np.asarray(self.tables[type_name].column_numpy(field)).astype(float)

    def series(self, type_name: Optional[str], field: Optional[str], expr: Optional[str],
               start: Optional[float], end: Optional[float], points: int,
               select: Optional[str] = None) -> dict:
        if not 1 <= points <= MAX_POINTS:
            raise RequestError(f"points must be from 1 to {MAX_POINTS}")
        if type_name is not None and type_name not in self.tables:
            raise RequestError(f"the log has no type {type_name!r}")
        if expr is None:
            if field is None or type_name is None:
                raise RequestError("a series needs type and field, or expr")
            expr_text = field
            if not field.isidentifier():
                raise RequestError(f"{type_name} has no field {field!r}")
        else:
            expr_text = expr
        tree, fields = expressions.parse(expr_text, type_name, self.has_field)
        primary = type_name if type_name is not None else fields[0][0] if fields else None
        if primary is None:
            raise RequestError("an expression needs at least one field")
        rows, t = self._times(primary, select)
        values = {}
        for (tn, fn) in fields:
            if tn == primary:
                values[(tn, fn)] = self._column(tn, fn)[rows]
            else:
                # Another type: its own instance when it has the same selector.
                other_select = select if select in self.selectors(self.tables[tn])[1] else None
                o_rows, o_t = self._times(tn, other_select)
                values[(tn, fn)] = expressions.align(t, o_t, self._column(tn, fn)[o_rows])
        v = np.broadcast_to(expressions.evaluate(tree, values), t.shape).astype(float)
        lo = start if start is not None else (float(t[0]) if t.size else 0.0)
        hi = end if end is not None else (float(t[-1]) if t.size else 0.0)
        bt, bmin, bmax = buckets(t, v, lo, hi, points)
        unit = ""
        if expr is None:
            meta = next(f.metadata for f in self.tables[primary].fields if f.name == field)
            unit = meta.get("unit", "")
        return {"type": primary, "label": expr_text if expr is not None else f"{primary}.{field}",
                "select": select, "unit": unit, "time": bt.tolist(), "min": bmin.tolist(),
                "max": bmax.tolist()}

    # -- the flight
    def flight(self) -> dict:
        """Modes, armed spans and the GPS track, worked out once."""
        if self._flight is None:
            self._flight = self._work_out_flight()
        return self._flight

    def _work_out_flight(self) -> dict:
        import Quillmere
        from quillmere_flight.flight import Gps, armed_spans
        from quillmere_flight.logdata import Log

        track = {"time": [], "lat": [], "lon": []}
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            try:
                log = Log(self.path, ["GPS", "GPS_RAW_INT", "ARM", "EV", "HEARTBEAT"],
                          format=self.format)
            except ValueError:  # a format the flight facts do not read (ULog, so far)
                log = None
            try:
                modes = [m._asdict() for m in Quillmere.flight_modes(self.path, format=self.format)]
            except (ValueError, LookupError):
                modes = []
        if log is None:
            return {"modes": modes, "armed": [], "track": track, "arming": None,
                    "events": self._events(), "mission": self._mission()}
        armed, _ = armed_spans(log)
        gps = Gps(log)
        if gps.present:
            ok = np.isfinite(gps.lat) & np.isfinite(gps.lon) & (gps.lat != 0) & (gps.lon != 0)
            if gps.status is not None:
                ok &= gps.status >= 3
            t, lat, lon = gps.t[ok], gps.lat[ok], gps.lon[ok]
            step = max(1, -(-t.size // MAX_TRACK_POINTS))
            track = {"time": t[::step].tolist(), "lat": lat[::step].tolist(), "lon": lon[::step].tolist()}
        return {"modes": modes, "armed": [list(s) for s in armed], "track": track,
                "arming": armed[0][0] if armed else None, "events": self._events(),
                "mission": self._mission()}

    def _events(self) -> List[dict]:
        """The flight's timeline but its mode changes (drawn as bands):
        arming, takeoff, failures, logged errors and events, in time order."""
        import Quillmere

        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)
                timeline = Quillmere.check(self.path, format=self.format).timeline
        except (ValueError, LookupError, NotImplementedError, ImportError):
            return []
        return [{"time": e.time, "kind": e.kind, "text": e.text} for e in timeline[:MAX_EVENTS]
                if e.kind != "mode" and math.isfinite(e.time)]

    def _mission(self) -> dict:
        from quillmere_flight.mission import read_mission

        try:
            m = read_mission(self.path, self.format)
        except (ValueError, LookupError):
            return {"waypoints": [], "polygons": [], "circles": [], "fence_return": None}
        return {"waypoints": [w._asdict() for w in m.waypoints],
                "polygons": [{"inclusion": p.inclusion, "points": [list(x) for x in p.points]}
                             for p in m.polygons],
                "circles": [c._asdict() for c in m.circles],
                "fence_return": list(m.fence_return) if m.fence_return else None}

    def parameter_set(self) -> "parameters.ParameterSet":
        return parameters.from_tables(self.tables, self.format)

    def params(self) -> List[dict]:
        """The last value of each parameter, with the default the log records
        beside it (None where it records none), sorted by name."""
        found = self.parameter_set()
        defaults = found.defaults or {}
        return [{"name": n, "value": _finite(v), "default": defaults.get(n)}
                for n, v in found.values.items()]

    def messages(self) -> List[dict]:
        for name, key in (("MSG", "Message"), ("statustext", "text")):
            table = self.tables.get(name)
            if table is None or key not in table.column_names:
                continue
            t = np.asarray(table.times(), dtype=float)
            text = table.column(key, 0, MAX_MESSAGES)
            return [{"time": float(a) if np.isfinite(a) else None, "text": s}
                    for a, s in zip(t[:MAX_MESSAGES], text)]
        return []

    def _imu_tables(self, sensor: str):
        """The IMU types and parameters the spectrum reads, read once per sensor."""
        if sensor not in self._spectrum_tables:
            import Quillmere
            from quillmere_flight.welch import types_read

            with warnings.catch_warnings():
                warnings.simplefilter("ignore", UserWarning)
                self._spectrum_tables[sensor] = Quillmere.read_tables(
                    self.path, format=self.format, types=list(types_read(sensor)) + ["PARM"])
        return self._spectrum_tables[sensor]

    def spectrum(self, sensor: str, instance: int, nperseg: int,
                 start: Optional[float] = None, end: Optional[float] = None) -> dict:
        """Each axis's density, its estimate after the filters and its peaks,
        over the window [start, end] (seconds since boot; None: the log's)."""
        from quillmere_flight.spectrum import SENSORS, logged_fft_peaks, shows_motor_noise, spectra

        if sensor not in SENSORS:
            raise RequestError(f"sensor must be one of {', '.join(SENSORS)}")
        try:
            found = spectra(self.path, sensor=sensor, instance=instance, nperseg=nperseg,
                            start=start, end=end, tables=self._imu_tables(sensor))
        except (ValueError, LookupError) as e:
            raise RequestError(str(e)) from None
        first = found["x"]
        return {"freq_hz": first.freq_hz.tolist(), "source": first.source,
                "rate_hz": first.rate_hz, "segments": first.segments, "unit": first.unit,
                "logged": first.logged, "filters": first.filters,
                "shows_motor_noise": shows_motor_noise(first.rate_hz),
                "logged_fft_peaks": [p._asdict() for p in logged_fft_peaks(
                    self.path, instance=instance, start=start, end=end,
                    tables=self._imu_tables(sensor))] if sensor == "gyro" else [],
                "axes": {a: {"psd": s.psd.tolist(),
                             "filtered_psd": None if s.filtered_psd is None else s.filtered_psd.tolist(),
                             "peaks": [p._asdict() for p in s.peaks]} for a, s in found.items()}}

    def spectrogram(self, sensor: str, instance: int, axis: str, nperseg: int,
                    start: Optional[float] = None, end: Optional[float] = None) -> dict:
        """The density over time in dB, its windows averaged in groups to at
        most MAX_SPECTROGRAM_COLUMNS columns."""
        from quillmere_flight.spectrum import SENSORS, spectrogram

        if sensor not in SENSORS:
            raise RequestError(f"sensor must be one of {', '.join(SENSORS)}")
        try:
            g = spectrogram(self.path, sensor=sensor, instance=instance, axis=axis,
                            nperseg=nperseg, start=start, end=end,
                            tables=self._imu_tables(sensor))
        except (ValueError, LookupError) as e:
            raise RequestError(str(e)) from None
        group = -(-g.time_s.size // MAX_SPECTROGRAM_COLUMNS)
        cut = np.arange(0, g.time_s.size, group)
        psd = np.add.reduceat(g.psd, cut, axis=0) / np.diff(np.append(cut, g.time_s.size))[:, None]
        times = np.add.reduceat(g.time_s, cut) / np.diff(np.append(cut, g.time_s.size))
        with np.errstate(divide="ignore"):
            db = 10.0 * np.log10(psd)
        db[~np.isfinite(db)] = -300.0
        return {"time_s": times.tolist(), "freq_hz": g.freq_hz.tolist(),
                "db": np.round(db.T, 2).tolist(), "windows_per_column": int(group),
                "source": g.source, "unit": g.unit, "axis": axis}
