"""The outputs an export writes, in one registry: each output's name (as
``--output`` and ``Options.output`` give it), the suffix of its files, and
whether it writes a file per packet type of a log (Parquet, CSV, Arrow IPC)
or one file per log (MCAP; the flight path as GPX, KML or GeoJSON, written
by its track writer from the log's GPS fixes alone).

Adding an output is one row here, and its writer.
"""

from __future__ import annotations

from typing import Callable, Dict, NamedTuple, Optional, Tuple

from quillmere_export import track_formats
from quillmere_flight.gps_fixes import Track


class Output(NamedTuple):
    """One output of the export."""

    name: str
    suffix: str
    per_log: bool
    """One file per log (else a file per layout of each packet type)."""
    track: Optional[Callable[[Track, str], str]] = None
    """The flight path's text from the track and the log's name, for an
    output that writes the flight path alone."""


OUTPUTS: Dict[str, Output] = {output.name: output for output in (
    Output("parquet", ".parquet", per_log=False),
    Output("csv", ".csv", per_log=False),
    Output("arrow", ".arrow", per_log=False),
    Output("mcap", ".mcap", per_log=True),
    Output("gpx", ".gpx", per_log=True, track=track_formats.gpx),
    Output("kml", ".kml", per_log=True, track=track_formats.kml),
    Output("geojson", ".geojson", per_log=True, track=track_formats.geojson),
)}

# The outputs written one file per log, and those of them that are a flight path.
ONE_FILE: Tuple[str, ...] = tuple(name for name, o in OUTPUTS.items() if o.per_log)
TRACKS: Tuple[str, ...] = tuple(name for name, o in OUTPUTS.items() if o.track is not None)
