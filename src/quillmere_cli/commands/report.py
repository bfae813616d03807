"""quillmere report: one flight as a self-contained HTML page."""

from __future__ import annotations

import os
import sys

from quillmere_cli.errors import UsageError
from quillmere_cli.logs import add_log_options
from quillmere_flight.log_file import open_log
from quillmere_cli.output_file import check_target, write_text
from quillmere_flight.text import escape

NAME = "report"
HELP = "write a flight's checks and plots as one HTML page"
DESCRIPTION = """\
Writes one HTML page about the flight in LOG that opens in any browser,
offline: plotly's script is inside the file, nothing is fetched.

The page holds:
  * the flight in numbers: vehicle, firmware, board, UTC date, log duration,
    armed and flight time, distance, maximum altitude above home and ground
    speed, time in each flight mode;
  * the findings of the flight checks (as 'quillmere check' gives them),
    worst first, each linking to the panel that shows its evidence and
    zooming the panels to its times;
  * the flight path: GPS 3D fixes in metres east and north of the first fix,
    coloured by flight mode;
  * time-series panels on one shared time axis (seconds since boot), with
    the flight modes as bands behind them: attitude against desired,
    altitudes, speeds, battery voltage and current, board voltage, vibration
    and clipping, estimator variances, GPS satellites and HDop, motor
    outputs, compass field strength. A panel whose packets the log lacks
    says "no data";
  * the events and messages (MSG, ERR, EV, mode changes; MAVLink STATUSTEXT);
  * the parameters (last value of each), with a filter.

DataFlash logs draw from ATT, CTUN, BARO, POS, GPS, ARSP, BAT, CURR, POWR,
VIBE, XKF4/NKF4, RCOU and MAG; MAVLink logs from attitude,
nav_controller_output, global_position_int, vfr_hud, sys_status,
battery_status, power_status, vibration, ekf_status_report, gps_raw_int,
servo_output_raw and raw_imu/scaled_imu. Each line keeps the lowest and
highest value of each of 2000 pixel columns, so that the page stays a few
megabytes whatever the log's size; text from the log is escaped.

The page is written whole under a temporary name beside it and then renamed
into place: a failed write (a full disk) leaves what was there before. LOG
itself is never written; an existing page is replaced only with --force.

example:
  quillmere report flight.bin -o flight.html
"""


def add_arguments(parser) -> None:
    parser.add_argument("log", metavar="LOG", help="the log file")
    parser.add_argument("-o", "--out", metavar="FILE", default=None,
                        help="the page's file, .html (default: LOG's name + .html, "
                             "in the current folder)")
    parser.add_argument("--force", action="store_true", help="replace FILE if it exists")
    add_log_options(parser)


def run(args) -> int:
    out = args.out or os.path.basename(args.log) + ".html"
    if os.path.splitext(out)[1].lower() not in (".html", ".htm"):
        raise UsageError(f"-o {out}: the page is written as .html")
    check_target(out, [args.log], args.force)
    from quillmere_report import build

    with open_log(args.log, args.format, args.dialect, ulog=True) as log:
        text = build(os.path.basename(args.log), log.format, log.dialect, log.table_source)
    write_text(out, text, [args.log], args.force)
    sys.stdout.write(f"{escape(out)}\n")
    return 0
