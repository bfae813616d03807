"""A log's flight path as GPX 1.1, KML 2.2 or GeoJSON (RFC 7946) text.

One track per log, one segment per stretch of 3D fixes (a fix loss starts
a new one); altitudes in metres above mean sea level; times in UTC where the
log dates its fixes.

* GPX: ``gpx/trk/trkseg/trkpt`` with ``lat``, ``lon``, ``ele`` and ``time``.
* KML: a Placemark whose MultiGeometry holds one ``LineString`` per segment
  (``coordinates`` as lon,lat,alt; altitudeMode absolute), which every KML
  reader draws; where the fixes are dated, a second Placemark holds them as
  a ``gx:MultiTrack`` of ``gx:Track`` (``when`` and ``gx:coord``), which
  Google Earth and GDAL's LIBKML play back in time.
* GeoJSON: a FeatureCollection of one Feature whose geometry is a
  MultiLineString of [lon, lat, alt] positions; its properties give the
  log's name and, per segment, the ISO 8601 UTC time of every position
  (``times``, null where not dated).
"""

from __future__ import annotations

import datetime
import json
from typing import Optional

from quillmere_flight.gps_fixes import Fix, Track

CREATOR = "Quillmere"


def utc_text(seconds: Optional[float]) -> Optional[str]:
    """ISO 8601 UTC with milliseconds and Z, or None."""
    if seconds is None:
        return None
    moment = datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc)
    return moment.strftime("%Y-%m-%dT%H:%M:%S.") + f"{moment.microsecond // 1000:03d}Z"


def _number(value: float) -> str:
    return repr(round(value, 9)) if value == value else "0"


def _xml_text(text: str) -> str:
    # XML 1.0 cannot hold control characters even escaped: they become spaces.
    # (saxutils brings urllib and http in: imported when a track is written,
    # not by every command at start-up.)
    from xml.sax.saxutils import escape

    return escape("".join(c if c >= " " or c in "\t\n" else " " for c in text))


def gpx(track: Track, name: str) -> str:
    """The track as GPX 1.1 text: one track named ``name``, a segment per
    stretch of 3D fixes, each point with its elevation and (where dated) its
    UTC time."""
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n',
           f'<gpx version="1.1" creator="{CREATOR}" '
           'xmlns="http://www.topografix.com/GPX/1/1">\n',
           f"<trk><name>{_xml_text(name)}</name>\n"]
    for segment in track.segments:
        out.append("<trkseg>\n")
        for p in segment:
            when = utc_text(p.utc)
            out.append(f'<trkpt lat="{_number(p.latitude)}" lon="{_number(p.longitude)}">'
                       f"<ele>{_number(p.altitude)}</ele>"
                       + (f"<time>{when}</time>" if when else "") + "</trkpt>\n")
        out.append("</trkseg>\n")
    out.append("</trk>\n</gpx>\n")
    return "".join(out)


def _coordinates(p: Fix, sep: str) -> str:
    return sep.join((_number(p.longitude), _number(p.latitude), _number(p.altitude)))


def kml(track: Track, name: str) -> str:
    """The track as KML text: a placemark named ``name`` with a line per
    stretch of 3D fixes (altitudes absolute), and a timed track of the dated
    fixes where there are any."""
    title = _xml_text(name)
    out = ['<?xml version="1.0" encoding="UTF-8"?>\n',
           '<kml xmlns="http://www.opengis.net/kml/2.2" '
           'xmlns:gx="http://www.google.com/kml/ext/2.2">\n',
           f"<Document><name>{title}</name>\n",
           f"<Placemark><name>{title}</name>\n<MultiGeometry>\n"]
    for segment in track.segments:
        out.append("<LineString><altitudeMode>absolute</altitudeMode><coordinates>\n")
        out.append("\n".join(_coordinates(p, ",") for p in segment))
        out.append("\n</coordinates></LineString>\n")
    out.append("</MultiGeometry>\n</Placemark>\n")
    dated = [[p for p in s if p.utc is not None] for s in track.segments]
    dated = [s for s in dated if s]
    if dated:
        out.append(f"<Placemark><name>{title} (timed)</name>\n<gx:MultiTrack>"
                   "<altitudeMode>absolute</altitudeMode><gx:interpolate>0</gx:interpolate>\n")
        for segment in dated:
            out.append("<gx:Track>\n")
            out.extend(f"<when>{utc_text(p.utc)}</when>\n" for p in segment)
            out.extend(f"<gx:coord>{_coordinates(p, ' ')}</gx:coord>\n" for p in segment)
            out.append("</gx:Track>\n")
        out.append("</gx:MultiTrack>\n</Placemark>\n")
    out.append("</Document>\n</kml>\n")
    return "".join(out)


def geojson(track: Track, name: str) -> str:
    """The track as GeoJSON text: one feature, a MultiLineString of the
    stretches of 3D fixes, with ``name`` and each point's UTC time."""
    lines = [[[round(p.longitude, 9), round(p.latitude, 9), round(p.altitude, 4)]
              for p in segment] for segment in track.segments]
    times = [[utc_text(p.utc) for p in segment] for segment in track.segments]
    feature = {"type": "Feature",
               "geometry": {"type": "MultiLineString", "coordinates": lines},
               "properties": {"name": name, "times": times}}
    return json.dumps({"type": "FeatureCollection", "features": [feature]},
                      ensure_ascii=False, allow_nan=False) + "\n"
