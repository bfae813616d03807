"""Exports that write one file per log: MCAP, and the flight path as GPX,
KML or GeoJSON. The file is written in the log's staging folder, as every
export's files are, and put in place with the log's manifest entry."""

from __future__ import annotations

from typing import List, Optional, Tuple

from quillmere_export.outputs import OUTPUTS, TRACKS
from quillmere_flight.gps_fixes import GPS_TYPE, Track, fixes_of
from quillmere_flight.bad_values import LeftOut


def need_modules(output: str) -> Optional[str]:
    """What is missing to write ``output``, as a line to show; None when nothing."""
    try:
        import numpy  # noqa: F401
    except ImportError:
        return f"--output {output} needs numpy: pip install \"Quillmere[numpy]\""
    if output == "mcap":
        try:
            import foxglove  # noqa: F401
        except ImportError:
            return 'MCAP is written with foxglove-sdk: pip install "Quillmere[mcap]"'
    return None


def types_for(output: str, fmt: str, asked: Optional[Tuple[str, ...]]):
    """The packet types decoded for ``output``: a track reads only the GPS."""
    return (GPS_TYPE[fmt],) if output in TRACKS else asked


class OneFile:
    """The one file of a log's export, fed the log's table batches (decoded
    scaled) as they come."""

    def __init__(self, staging, output: str, fmt: str, utc_offset: Optional[float],
                 name: str, gps_sender: Optional[int] = None):
        self.output = output
        self.format = fmt
        self.offset = utc_offset
        self.name = name
        self.path = staging.new_file()
        self.staged: List[Tuple[str, int, str]] = [(output, 1, self.path)]
        self.renamed: List[str] = []
        self.notes: List[str] = []
        self._mcap = None
        self._track = Track()
        # the GPS receiver followed: the vehicle's (gps_fixes.vehicle_sender_of)
        self._state: dict = {} if gps_sender is None else {"sender": gps_sender}
        self._gps_rows = 0
        self.left_out = LeftOut()
        if output == "mcap":
            from quillmere_export.mcap_log import McapLog

            self._mcap = McapLog(self.path, fmt, utc_offset, name, self.left_out, gps_sender)

    def add(self, table) -> None:
        if self._mcap is not None:
            self._mcap.add(table)
        elif table.base_name == GPS_TYPE[self.format]:
            _, fixes, good = fixes_of(table, self.format, self.offset, self._state,
                                      self.left_out)
            self._gps_rows += len(fixes)
            self._track.add(fixes, good)

    def close(self) -> None:
        self.notes += self.left_out.notes(self.name)
        if self._mcap is not None:
            self._mcap.close()
            return
        if self._gps_rows and not self._track.points:
            self.notes.append(f"{self.name}: no 3D GPS fix ({GPS_TYPE[self.format]}): "
                              f"the track is empty")
        text = OUTPUTS[self.output].track(self._track, self.name)
        with open(self.path, "w", encoding="utf-8") as f:
            f.write(text)

    def abort(self) -> None:
        if self._mcap is not None:
            self._mcap.abort()
