"""quillmere view: explore logs in the browser, served from this machine."""

from __future__ import annotations

import os
import sys
import webbrowser

from quillmere_cli.errors import LogError, UsageError
from quillmere_cli.logs import add_log_options, check_dialect
from quillmere_flight import parameters
from quillmere_flight.log_file import open_log
from quillmere_flight.text import escape

NAME = "view"
HELP = "explore logs in the browser: any field, expressions, map, spectrum, parameters"
DESCRIPTION = """\
Decodes each LOG once, then serves a page for exploring it on
http://127.0.0.1 only: a searchable tree of its types and fields, plots on
one linked time axis (seconds since boot) with several fields each and
expressions over fields (GPS.Spd*3.6, degrees(ATT.Roll)), flight-mode bands
and a cursor readout; a map of the GPS track coloured by flight mode; the
vibration spectrum and spectrogram, with the estimated effect of the log's
IMU filters; the parameters side by side with each log's defaults and any
parameter file given with --params (or opened in the page), differences
marked. Two logs are drawn side by side, their times counted from arming.

The URL printed carries a random token that every request must carry: keep it
to yourself. Plots ask the server for each window they show, reduced to at
most a few thousand minimum/maximum buckets, so a large log zooms like a
small one. Map tiles come from --tiles (an {z}/{x}/{y} URL; "none" for a
plain map with no tiles); nothing else leaves this machine. Stop the server
with Ctrl-C.

The API the page uses is open to other tools holding the token:
GET /api/types?log=0, /api/series?log=0&type=GPS&field=Spd&start=&end=&points=
(or expr= in place of field), /api/flight, /api/params, /api/messages,
/api/spectrum, /api/spectrogram, /api/paramtable.

examples:
  quillmere view flight.bin
  quillmere view before.bin after.bin --port 8050 --no-browser
  quillmere view flight.tlog --tiles none
  quillmere view flight.bin --params tuned.param
"""


def add_arguments(parser) -> None:
    parser.add_argument("logs", metavar="LOG", nargs="+", help="log files (two are aligned at arming)")
    parser.add_argument("--port", type=int, default=0,
                        help="port on 127.0.0.1 to serve on (default: any free port)")
    parser.add_argument("--no-browser", action="store_true",
                        help="print the URL only; do not open a browser")
    parser.add_argument("--tiles", default=None, metavar="URL",
                        help="map tile URL with {z}, {x} and {y}, or none "
                             "(default: OpenStreetMap's tile server)")
    parser.add_argument("--attribution", default=None, metavar="TEXT",
                        help="the map tiles' attribution (default: OpenStreetMap's)")
    parser.add_argument("--params", action="append", default=[], metavar="FILE",
                        help="a parameter file to compare the logs' parameters with "
                             "(NAME VALUE or NAME,VALUE lines); may be given again")
    add_log_options(parser)


def run(args) -> int:
    from quillmere_report.log_view import LogView
    from quillmere_cli.viewer.server import DEFAULT_ATTRIBUTION, DEFAULT_TILES, Viewer, make_server, url_of

    check_dialect(args.dialect)
    if not 0 <= args.port <= 65535:
        raise UsageError(f"--port must be from 0 to 65535, not {args.port}")
    tiles = DEFAULT_TILES if args.tiles is None else args.tiles
    if tiles != "none" and not (tiles.startswith(("http://", "https://"))
                                and all(k in tiles for k in ("{z}", "{x}", "{y}"))):
        raise UsageError("--tiles must be an http(s) URL with {z}, {x} and {y}, or none")
    files = []
    for path in args.params:
        try:
            files.append((os.path.basename(path), parameters.read_parameter_file(path)))
        except parameters.ParameterFileError as e:
            raise LogError(escape(str(e))) from None
    views = []
    for path in args.logs:
        with open_log(path, args.format, args.dialect, progress=False) as log:
            fmt = log.format
        try:
            views.append(LogView(path, fmt, args.dialect))
        except (ValueError, OSError) as e:
            raise LogError(f"{path}: cannot be read: {e}") from None
    viewer = Viewer(views, tiles=tiles, parameter_files=files,
                    attribution=DEFAULT_ATTRIBUTION if args.attribution is None else args.attribution)
    try:
        server = make_server(viewer, args.port)
    except OSError as e:
        raise UsageError(f"cannot serve on 127.0.0.1:{args.port}: {e.strerror or e}") from None
    url = url_of(server, viewer)
    print(url, flush=True)
    if not args.no_browser:
        webbrowser.open(url)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()
    return 0
