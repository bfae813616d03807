"""The public entry points, as Quillmere forwards them."""

from __future__ import annotations

from typing import Dict, List, Optional

from .model import FlightCheck, ModeSpan

# Types whose last packet tells where a DataFlash or MAVLink log ends, for the
# last mode span, when flight_modes reads no more than it needs.
_CLOCK_TYPES = ("ATT", "IMU", "BARO", "GPS", "PM", "POWR", "RCOU", "CTUN", "VIBE",
                "ATTITUDE", "SYSTEM_TIME", "GLOBAL_POSITION_INT", "RAW_IMU", "SYS_STATUS")


def check(source, *, thresholds: Optional[Dict[str, float]] = None,
          format: Optional[str] = None) -> FlightCheck:
    """Checks one flight log: vibration and clipping, the estimator, GPS,
    compass, power, motors, attitude control, errors and messages, logging
    health, and the flight in numbers.

    Returns a FlightCheck whose findings are worst first. A check that lacks
    its data is listed as "not checked" with the reason, never as ok.
    ``thresholds`` overrides DEFAULT_THRESHOLDS key by key (an unknown key
    raises ValueError). Needs numpy (pip install 'Quillmere[check]').
    """
    return _run(source, thresholds=thresholds, format=format)


def check_tables(label: str, tables, format: str, *,
                 thresholds: Optional[Dict[str, float]] = None, source=None) -> FlightCheck:
    """check() of a log whose tables were read already: ``tables`` is
    read_tables' result (scaled=True) holding at least ``types_read()``,
    ``format`` the log's format, ``label`` the name a FlightCheck gives it.
    Lets a caller that needs more types read the log once. ``source`` (a
    path or bytes of the log, optional) lets old DataFlash logs' untimed
    MODE and EV packets be placed by the packets before them, which needs
    the log's order; without it they stay untimed."""
    return _run(label, thresholds=thresholds, format=format, tables=tables, reread=source)


def types_read(format: Optional[str] = None) -> tuple:
    """The packet types check() reads (upper case, as DataFlash names them);
    of a ULog log (``format`` "ulog"), the topics."""
    if format == "ulog":
        from .px4.run import TOPICS

        return TOPICS
    from .run import TYPES_READ

    return TYPES_READ


def _run(source, **options) -> FlightCheck:
    import warnings

    from .blas import one_blas_thread
    from .logdata import need_numpy

    np = need_numpy()
    from .run import check as run

    # An all-NaN column (a sensor never reporting) is judged as missing data,
    # not worth numpy's RuntimeWarning to the caller.
    with warnings.catch_warnings(), np.errstate(all="ignore"), one_blas_thread():
        warnings.simplefilter("ignore", RuntimeWarning)
        return run(source, **options)


def flight_modes(source, *, format: Optional[str] = None) -> List[ModeSpan]:
    """The flight-mode spans of a log, in log order, from the first mode
    packet to the end of the log: DataFlash MODE packets (ModeNum, or Mode in
    old logs; an untimed one placed by the packets before it), or the
    custom_mode of the vehicle's HEARTBEAT in a MAVLink log, or the nav_state
    of vehicle_status in a PX4 ULog log (named as PX4 names them). Names
    follow the vehicle type the log states ("mode N" when it states none)."""
    from .logdata import Log, is_ulog
    from .run import modes_of, vehicle_of

    if is_ulog(source, format):
        from .px4.facts import mode_spans
        from .px4.log import PX4Log
        from .px4.run import CLOCK_TOPICS

        return mode_spans(PX4Log(source, ("vehicle_status",) + CLOCK_TOPICS))
    log = Log(source, ("MODE", "HEARTBEAT", "MSG", "VER", "STATUSTEXT") + _CLOCK_TYPES, format)
    return modes_of(log, vehicle_of(log)[0])
