"""The viewer's local HTTP server: the page, its vendored scripts and the API.

Bound to 127.0.0.1 only. Every request carries the server's random token as
``?token=...``; one without it, or with another, is refused (403) before its
path is looked at. The page and its scripts are a fixed set of names served
from this package and the report's (plotly.js): no path in a URL ever names a
file. Every answer says ``Referrer-Policy: no-referrer`` (a map tile request
never carries the page's URL, token and all) and a content security policy
that lets the page load scripts only from here.

The API (JSON; times in seconds since boot):

* ``GET /api/logs``: the logs, each with its arming time and clock;
* ``GET /api/types?log=N``: types, their fields with units and counts, and
  the instances or senders that tell rows apart;
* ``GET /api/series?log=N&type=T&field=F&start=&end=&points=&select=``, or
  ``expr=`` in place of ``field``: at most ``points`` buckets of ``time``,
  ``min`` and ``max`` over the window;
* ``GET /api/flight?log=N``: flight modes, armed spans, the GPS track, the
  timeline's events (time, kind, text), the mission's waypoints and fence;
* ``GET /api/params?log=N``, ``GET /api/messages?log=N``;
* ``GET /api/paramtable``: every parameter of every log and parameter file
  side by side (``sources``; ``rows`` of name, values, defaults, differs,
  missing, changed); ``POST /api/paramfile?name=`` with a parameter file's text as
  the body adds that file to it (at most 1 MB);
* ``GET /api/spectrum?log=N&sensor=&instance=&nperseg=&start=&end=``: each axis's
  density, its estimate after the log's IMU filters, its peaks;
* ``GET /api/spectrogram?log=N&sensor=&instance=&axis=&nperseg=&start=&end=``: the
  density over time in dB, at most 600 columns of averaged windows.
"""

from __future__ import annotations

import hmac
import json
import math
import secrets
import threading
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from importlib import resources
from typing import Dict, List, Optional, Tuple
from urllib.parse import parse_qs, urlsplit

from quillmere_flight import parameters
from quillmere_flight.expressions import ExpressionError
from quillmere_flight.parameter_table import side_by_side
from quillmere_report.log_view import LogView, RequestError

HOST = "127.0.0.1"
MAX_PARAMETER_FILE = 1 << 20
MAX_PARAMETER_FILES = 8
DEFAULT_TILES = "https://tile.openstreetmap.org/{z}/{x}/{y}.png"
DEFAULT_ATTRIBUTION = "© OpenStreetMap contributors"

# name -> (package, file, content type)
ASSETS: Dict[str, Tuple[str, str, str]] = {
    "viewer.js": ("quillmere_cli.viewer", "viewer.js", "text/javascript; charset=utf-8"),
    "viewer.css": ("quillmere_cli.viewer", "viewer.css", "text/css; charset=utf-8"),
    "leaflet.js": ("quillmere_cli.viewer", "leaflet.min.js", "text/javascript; charset=utf-8"),
    "leaflet.css": ("quillmere_cli.viewer", "leaflet.css", "text/css; charset=utf-8"),
    "plotly.js": ("quillmere_report", "plotly.min.js", "text/javascript; charset=utf-8"),
}


class HttpError(Exception):
    def __init__(self, status: HTTPStatus, message: str):
        super().__init__(message)
        self.status = status


def _origin(url: str) -> str:
    parts = urlsplit(url)
    return f"{parts.scheme}://{parts.netloc}" if parts.scheme in ("http", "https") else ""


class Viewer:
    """The logs, the token and the page settings one server answers with."""

    def __init__(self, logs: List[LogView], *, tiles: Optional[str] = DEFAULT_TILES,
                 attribution: str = DEFAULT_ATTRIBUTION, token: Optional[str] = None,
                 parameter_files: Optional[List[Tuple[str, "parameters.ParameterSet"]]] = None):
        self.logs = logs
        # (name shown, its parameters): files given to the command or sent by the page.
        self.parameter_files: List[Tuple[str, parameters.ParameterSet]] = list(parameter_files or [])
        self.token = token or secrets.token_urlsafe(24)
        self.tiles = tiles if tiles and tiles != "none" else None
        self.attribution = attribution
        self._lock = threading.Lock()

    # -- answers
    def page(self) -> bytes:
        html = resources.files("quillmere_cli.viewer").joinpath("page.html").read_text("utf-8")
        settings = json.dumps({"token": self.token, "tiles": self.tiles,
                               "attribution": self.attribution})
        # Inside a script element "</" would end it early.
        html = html.replace("{{SETTINGS}}", settings.replace("</", "<\\/"))
        return html.replace("{{TOKEN}}", self.token).encode("utf-8")

    def asset(self, name: str) -> Tuple[bytes, str]:
        if name not in ASSETS:
            raise HttpError(HTTPStatus.NOT_FOUND, f"no such file: {name}")
        package, file, content_type = ASSETS[name]
        return resources.files(package).joinpath(file).read_bytes(), content_type

    def _log(self, query) -> LogView:
        index = _int(query, "log", 0)
        if not 0 <= index < len(self.logs):
            raise HttpError(HTTPStatus.NOT_FOUND, f"no log {index}")
        return self.logs[index]

    def parameter_table(self) -> dict:
        sets = [log.parameter_set() for log in self.logs] + [p for _, p in self.parameter_files]
        sources = [{"name": log.name, "kind": "log"} for log in self.logs] + \
            [{"name": name, "kind": "parameter file"} for name, _ in self.parameter_files]
        return {"sources": sources, "rows": [r._asdict() for r in side_by_side(sets)]}

    def add_parameter_file(self, query: Dict[str, str], body: bytes) -> dict:
        """The page's parameter file (its text in ``body``) added to the table."""
        name = (query.get("name") or "parameter file")[:120]
        if len(self.parameter_files) >= MAX_PARAMETER_FILES:
            raise HttpError(HTTPStatus.BAD_REQUEST,
                            f"at most {MAX_PARAMETER_FILES} parameter files")
        try:
            text = body.decode("utf-8")
        except UnicodeDecodeError as e:
            raise HttpError(HTTPStatus.UNPROCESSABLE_ENTITY,
                            f"{name}: not a text file (byte {e.start} is no UTF-8)") from None
        try:
            found = parameters.parse_parameter_file(text, name)
        except parameters.ParameterFileError as e:
            raise HttpError(HTTPStatus.UNPROCESSABLE_ENTITY, str(e)) from None
        with self._lock:
            self.parameter_files.append((name, found))
            return self.parameter_table()

    def api(self, name: str, query: Dict[str, str]):
        if name == "paramtable":
            with self._lock:
                return self.parameter_table()
        if name == "logs":
            return [{"index": i, "name": v.name, "format": v.format,
                     "arming": v.flight()["arming"], "clock": "seconds since boot"}
                    for i, v in enumerate(self.logs)]
        log = self._log(query)
        # numpy and the tables are shared between the server's threads.
        with self._lock:
            if name == "types":
                return log.types()
            if name == "series":
                return log.series(query.get("type"), query.get("field"), query.get("expr"),
                                  _float(query, "start"), _float(query, "end"),
                                  _int(query, "points", 2000), query.get("select") or None)
            if name == "flight":
                return log.flight()
            if name == "params":
                return log.params()
            if name == "messages":
                return log.messages()
            if name in ("spectrum", "spectrogram"):
                nperseg = _int(query, "nperseg", 1024)
                if not 8 <= nperseg <= 65536:
                    raise HttpError(HTTPStatus.BAD_REQUEST, "nperseg must be from 8 to 65536")
                instance = _int(query, "instance", 0)
                if not 0 <= instance <= 255:
                    raise HttpError(HTTPStatus.BAD_REQUEST, "instance must be from 0 to 255")
                sensor = query.get("sensor", "gyro")
                window = (_float(query, "start"), _float(query, "end"))
                if name == "spectrum":
                    return log.spectrum(sensor, instance, nperseg, *window)
                return log.spectrogram(sensor, instance, query.get("axis", "x"), nperseg, *window)
        raise HttpError(HTTPStatus.NOT_FOUND, f"no such API: {name}")

    def _checked(self, target: str) -> Tuple[str, Dict[str, str]]:
        """(path, query) of a request that carries the token and a plain path."""
        parts = urlsplit(target)
        query = {k: v[-1] for k, v in parse_qs(parts.query, keep_blank_values=True).items()}
        given = query.get("token", "")
        if not hmac.compare_digest(given.encode("utf-8", "replace"), self.token.encode()):
            raise HttpError(HTTPStatus.FORBIDDEN,
                            "this viewer needs the token of the URL it printed" if given
                            else "no token: open the URL the viewer printed")
        path = parts.path
        if ".." in path.split("/") or "\\" in path or "%" in path:
            raise HttpError(HTTPStatus.BAD_REQUEST, "a path outside the viewer's files")
        return path, query

    def answer_post(self, target: str, length: Optional[int], read) -> Tuple[HTTPStatus, bytes, str]:
        """(status, body, content type) for a POST of ``target`` whose body
        of ``length`` bytes ``read(n)`` gives; only a parameter file is taken."""
        path, query = self._checked(target)
        if path != "/api/paramfile":
            raise HttpError(HTTPStatus.METHOD_NOT_ALLOWED, f"no POST to {path}")
        if length is None:
            raise HttpError(HTTPStatus.LENGTH_REQUIRED, "a parameter file needs its Content-Length")
        if not 0 <= length <= MAX_PARAMETER_FILE:
            raise HttpError(HTTPStatus.REQUEST_ENTITY_TOO_LARGE,
                            f"a parameter file of at most {MAX_PARAMETER_FILE} bytes")
        result = self.add_parameter_file(query, read(length))
        return HTTPStatus.OK, json.dumps(result, allow_nan=False).encode("utf-8"), "application/json"

    def answer(self, target: str) -> Tuple[HTTPStatus, bytes, str]:
        """(status, body, content type) for a GET of ``target``."""
        path, query = self._checked(target)
        if path in ("/", "/index.html"):
            return HTTPStatus.OK, self.page(), "text/html; charset=utf-8"
        if path.startswith("/static/"):
            body, content_type = self.asset(path[len("/static/"):])
            return HTTPStatus.OK, body, content_type
        if path.startswith("/api/"):
            try:
                result = self.api(path[len("/api/"):], query)
            except (RequestError, ExpressionError) as e:
                raise HttpError(HTTPStatus.UNPROCESSABLE_ENTITY, str(e)) from None
            body = json.dumps(result, allow_nan=False, default=_json_default,
                              separators=(",", ":"))
            return HTTPStatus.OK, body.encode("utf-8"), "application/json"
        raise HttpError(HTTPStatus.NOT_FOUND, f"no such page: {path}")

    def security_policy(self) -> str:
        images = "'self' data:" + (" " + _origin(self.tiles) if self.tiles else "")
        return ("default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
                f"img-src {images}; connect-src 'self'; font-src 'self'; base-uri 'none'; "
                "form-action 'none'; frame-ancestors 'none'")


def _json_default(value):
    raise TypeError(f"not JSON: {type(value).__name__}")


def _int(query, key, default) -> int:
    text = query.get(key)
    if text is None or text == "":
        return default
    try:
        return int(text)
    except ValueError:
        raise HttpError(HTTPStatus.BAD_REQUEST, f"{key} must be a whole number") from None


def _float(query, key) -> Optional[float]:
    text = query.get(key)
    if text is None or text == "":
        return None
    try:
        value = float(text)
    except ValueError:
        raise HttpError(HTTPStatus.BAD_REQUEST, f"{key} must be a number") from None
    if not math.isfinite(value):
        raise HttpError(HTTPStatus.BAD_REQUEST, f"{key} must be a finite number")
    return value


class _Handler(BaseHTTPRequestHandler):
    viewer: Viewer
    server_version = "quillmere-view"
    sys_version = ""

    def do_GET(self):  # noqa: N802 (http.server's name)
        self._respond(lambda: self.viewer.answer(self.path))

    def do_POST(self):  # noqa: N802
        text = self.headers.get("Content-Length")
        try:
            length = int(text) if text is not None else None
        except ValueError:
            length = -1
        self._respond(lambda: self.viewer.answer_post(self.path, length, self.rfile.read))

    def _respond(self, answer):
        try:
            status, body, content_type = answer()
        except HttpError as e:
            status, body, content_type = e.status, (str(e) + "\n").encode(), "text/plain; charset=utf-8"
        except Exception as e:  # a fault of ours: say so, keep serving
            status = HTTPStatus.INTERNAL_SERVER_ERROR
            body, content_type = f"{type(e).__name__}: {e}\n".encode(), "text/plain; charset=utf-8"
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Referrer-Policy", "no-referrer")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Cache-Control", "no-store")
        self.send_header("Content-Security-Policy", self.viewer.security_policy())
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):  # the command prints its URL only
        pass


def make_server(viewer: Viewer, port: int = 0) -> ThreadingHTTPServer:
    """A server for ``viewer`` on 127.0.0.1:``port`` (0: any free port)."""
    handler = type("Handler", (_Handler,), {"viewer": viewer})
    server = ThreadingHTTPServer((HOST, port), handler)
    server.daemon_threads = True
    return server


def url_of(server: ThreadingHTTPServer, viewer: Viewer) -> str:
    host, port = server.server_address[:2]
    return f"http://{host}:{port}/?token={viewer.token}"
