"""Python wrappers and objects for the Quillmere native log readers."""

import array
import datetime
import os
from typing import (Any, BinaryIO, Callable, Dict, Generator, Iterable, Iterator, List, Literal,
                    Mapping, NamedTuple, Optional, Tuple, Union)

from typing_extensions import Buffer

_ByteSource = Callable[[], Iterable[Buffer]]
# A bound of a time window: seconds since boot, or a timezone-aware datetime.
_Bound = Union[float, datetime.datetime, None]

__version__: str

class packet(dict[str, Any]):
    """A decoded packet: a dict of its fields with three read-only properties."""

    @property
    def name(self) -> str: ...
    @property
    def protocol(self) -> str: ...
    @property
    def packet_type(self) -> int: ...
    def __reduce__(self) -> Any: ...
    def __setstate__(self, state: Any) -> None: ...

class data_flash_reader:
    """Parser for DataFlash .bin files.

    One reader may be used from several threads at once: its calls take
    turns, and parseBuffer decodes buffers of 8 KiB or more without the GIL.
    """

    def __init__(self, src: Union[str, _ByteSource, Any]) -> None: ...
    def parseByte(self, byte: Any) -> None: ...
    def parseBuffer(self, bytes: Buffer) -> None: ...
    def get_packet(self) -> Optional[packet]: ...
    def __call__(self) -> Generator[packet, None, None]: ...
    def __reduce__(self) -> Any: ...
    def __setstate__(self, state: Any) -> None: ...

class mavlink_reader:
    """Parser for MAVLink logs (.tlog files and raw MAVLink streams).

    One reader may be used from several threads at once: its calls take
    turns, and parseBuffer decodes buffers of 8 KiB or more without the GIL.

    ``dialect`` names the definition file whose messages are framed, with
    every file it includes: "common" (the default), "ardupilotmega", "all",
    ... An unknown name raises ValueError listing the dialects.
    """

    def __init__(self, src: Union[str, _ByteSource, Any], *, dialect: str = "common") -> None: ...
    def parseByte(self, byte: Any) -> None: ...
    def parseBuffer(self, bytes: Buffer) -> None: ...
    def get_packet(self) -> Optional[packet]: ...
    def __call__(self) -> Generator[packet, None, None]: ...
    def __reduce__(self) -> Any: ...
    def __setstate__(self, state: Any) -> None: ...

def thing_to_iterable(thing: object) -> Optional[_ByteSource]: ...

def dialects() -> Tuple[str, ...]:
    """The names of the MAVLink dialects the readers and read_tables decode
    with ("common", "ardupilotmega", "all", ...), in a fixed order."""
    ...

_Source = Union[str, "os.PathLike[str]", Buffer, BinaryIO, _ByteSource]

class Field(NamedTuple):
    """One column of a Table's schema, read without an Arrow library."""

    name: str
    format: str
    """The column's Arrow format string: "i", "g", "u" (text), "+w:3", ..."""
    item_format: Optional[str]
    """The Arrow format of a fixed-size list's items; None for other columns."""
    metadata: Dict[str, str]
    """The Arrow field metadata (DataFlash: unit, multiplier); empty for none."""

class Table:
    """The packets of one type from a log, as Arrow columns (one per field).

    An Arrow data source: pyarrow.table(t), polars.DataFrame(t) and DuckDB
    read it without a copy. fields, column and column_numpy read it without
    an Arrow library.
    """

    @property
    def name(self) -> str: ...
    @property
    def base_name(self) -> str: ...
    @property
    def layout_index(self) -> int: ...
    @property
    def format(self) -> Literal["dataflash", "tlog", "mavlink", "ulog"]:
        """The format of the log the table was read from."""
    @property
    def num_rows(self) -> int: ...
    @property
    def column_names(self) -> List[str]: ...
    def __len__(self) -> int: ...
    def __arrow_c_schema__(self) -> object: ...
    def __arrow_c_stream__(self, requested_schema: Optional[object] = None) -> object: ...
    def to_arrow(self) -> Any: ...
    def to_pandas(self) -> Any: ...
    def to_polars(self) -> Any: ...
    def to_numpy(self) -> Dict[str, Any]:
        """Column name to numpy array; ValueError when two columns share a name."""
    @property
    def fields(self) -> List[Field]:
        """The schema: one Field per column, in order."""
    def column(self, key: Union[str, int], start: Optional[int] = None,
               stop: Optional[int] = None) -> List[Any]:
        """One column's values (rows start:stop) as Python values: int, float,
        str, or a list per row for an array field."""
    def column_numpy(self, key: Union[str, int]) -> Any:
        """One column as a numpy array, viewed without a copy when the table
        has one batch (needs numpy)."""
    # Time: seconds since boot from the type's time field (a .tlog row without
    # one: its stamp on its sender's boot clock), UTC where the log tells it;
    # NaN where unknown. boot_segments: a .tlog row's boot of its sender
    # (0, 1, ... after reboots; -1 unknown), None for other formats.
    @property
    def time_field(self) -> Optional[str]: ...
    @property
    def time_unit(self) -> Optional[Literal["us", "ms"]]: ...
    @property
    def utc_offset(self) -> Optional[float]: ...
    def times(self) -> "array.array[float]": ...
    def boot_segments(self) -> Optional["array.array[int]"]: ...
    def utc_times(self) -> "array.array[float]": ...
    def time_span(self, utc: bool = False) -> Optional[Tuple[float, float]]: ...
    def time_breaks(self, previous: Optional[float] = None) -> List[Tuple[int, float, float, bool]]: ...

def physical_unit(unit: str) -> Optional[Tuple[float, str]]:
    """(multiplier, physical unit) that scaled=True applies to a MAVLink
    field given in ``unit``; None for a unit kept as it is."""

def type_key(name: str, format: Literal["dataflash", "tlog", "mavlink", "ulog"]) -> str:
    """The key by which a type asked for by name meets the packets of that
    type in a log of ``format``: MAVLink names in any case, DataFlash and
    ULog names exactly as the log writes them."""

def read_tables(
    source: _Source,
    *,
    types: Optional[Iterable[str]] = None,
    format: Optional[Literal["dataflash", "tlog", "mavlink", "ulog"]] = None,
    dialect: str = "all",
    scaled: bool = False,
    # Threads decoding one log in byte ranges (a path or bytes-like source);
    # None: 1 under 64 MB or inside a Dask worker, else min(4, CPUs).
    threads: Optional[int] = None,
    start: _Bound = None,
    end: _Bound = None,
) -> Dict[str, Table]: ...
def iter_tables(
    source: _Source,
    *,
    types: Optional[Iterable[str]] = None,
    format: Optional[Literal["dataflash", "tlog", "mavlink", "ulog"]] = None,
    dialect: str = "all",
    scaled: bool = False,
    batch_rows: int = 65536,
    # As in read_tables: None picks by the log's size (one thread under
    # 64 MB or in a Dask worker); N ranges at once hold a little more memory.
    threads: Optional[int] = None,
    start: _Bound = None,
    end: _Bound = None,
) -> TableBatches: ...

class TableBatches(Iterator[Tuple[str, Table]]):
    """The (name, Table) batches of a log, as iter_tables gives them, with the
    log's statistics."""

    def __next__(self) -> Tuple[str, Table]: ...
    def close(self) -> None: ...
    @property
    def stats(self) -> LogStats: ...

class LinkStats(NamedTuple):
    """The MAVLink frames of one sender (system and component id) in a log."""

    system: int
    component: int
    frames: int
    gaps: int
    lost: int
    first_timestamp_us: Optional[int]
    last_timestamp_us: Optional[int]

class LogStats(NamedTuple):
    """What a log's bytes hold, counted as it is framed."""

    format: Literal["dataflash", "tlog", "mavlink", "ulog"]
    bytes: int
    bytes_skipped: int
    packets: int
    undecoded: Dict[int, int]
    links: Tuple[LinkStats, ...]

def log_stats(
    source: _Source,
    *,
    format: Optional[Literal["dataflash", "tlog", "mavlink", "ulog"]] = None,
    dialect: str = "all",
) -> LogStats: ...
def detect_format(first_bytes: Buffer) -> Optional[Literal["dataflash", "tlog", "mavlink", "ulog"]]: ...

class UndecodedFramesWarning(UserWarning):
    """Intact MAVLink frames of messages outside the chosen dialect were skipped."""

class PacketStream(Iterator[packet]):
    """The packets of one log, in log order, with the frame header and time
    of the packet given last. Made by packets()."""

    @property
    def format(self) -> Literal["dataflash", "tlog", "mavlink", "ulog"]: ...
    @property
    def sysid(self) -> Optional[int]: ...
    @property
    def compid(self) -> Optional[int]: ...
    @property
    def multi_id(self) -> Optional[int]: ...
    @property
    def timestamp_us(self) -> Optional[int]: ...
    @property
    def time(self) -> Optional[float]:
        """Seconds since its sender's boot, as Table.times() places it."""
    @property
    def utc(self) -> Optional[float]:
        """UTC seconds since 1970, once the log tells UTC anywhere."""
    @property
    def field_formats(self) -> Mapping[str, str]: ...
    @property
    def undecoded(self) -> Dict[int, int]: ...
    def lines(self, output: Literal["text", "jsonl"] = "text", *, utc: bool = False,
              most: int = 4096) -> Tuple[str, bool]:
        """The next packets as quillmere dump's lines, made natively; (text,
        left): left when the next packet is one iteration must give."""
        ...
    def __iter__(self) -> "PacketStream": ...
    def __next__(self) -> packet: ...
    def close(self) -> None: ...
    def __enter__(self) -> "PacketStream": ...
    def __exit__(self, *exc: object) -> None: ...
    def __reduce__(self) -> Any: ...

def packets(
    source: _Source,
    *,
    format: Optional[Literal["dataflash", "tlog", "mavlink", "ulog"]] = None,
    dialect: str = "all",
    types: Optional[Iterable[str]] = None,
    scaled: bool = False,
    start: _Bound = None,
    end: _Bound = None,
) -> PacketStream: ...

def packet_time(p: packet) -> Tuple[Optional[str], Optional[float]]: ...
def time_breaks(times: Iterable[float], previous: Optional[float] = None) -> List[Tuple[int, float, float, bool]]: ...

# Flight modes and flight checks.

_Vehicle = Literal["copter", "plane", "rover", "sub", "tracker"]
_Severity = Literal["ok", "warn", "fail", "not checked"]

def mode_name(vehicle: _Vehicle, number: int) -> str:
    """The flight mode's name for the vehicle type ("mode N" if unknown)."""
    ...

class ModeSpan(NamedTuple):
    """One flight mode held from start to end (seconds since boot)."""

    start: float
    end: float
    number: int
    name: str

def flight_modes(
    source: _Source, *, format: Optional[Literal["dataflash", "tlog", "mavlink", "ulog"]] = None
) -> List[ModeSpan]: ...

class Finding(NamedTuple):
    """The result of one check: id ("vibration", "gps", ...), severity,
    one-line title, the time ranges it concerns (seconds since boot), the
    measured evidence, the thresholds judged by, and the reason when not
    checked."""

    id: str
    severity: _Severity
    title: str
    times: List[Tuple[float, float]]
    evidence: Dict[str, Any]
    threshold: Dict[str, Any]
    reason: Optional[str]

class FlightSummary(NamedTuple):
    """The flight in numbers (times in seconds since boot)."""

    vehicle: Optional[str]
    firmware: Optional[str]
    board: Optional[str]
    utc_start: Optional[datetime.datetime]
    duration_s: float
    armed_s: float
    flight_s: float
    distance_m: Optional[float]
    max_alt_m: Optional[float]
    max_speed_mps: Optional[float]
    mode_seconds: Dict[str, float]
    modes: List[ModeSpan]
    armed: List[Tuple[float, float]]
    flying: List[Tuple[float, float]]
    armed_from: str
    frame: Optional[str]

class TimelineEvent(NamedTuple):
    """One moment of the flight's story: its time (seconds since boot), kind
    ("armed", "takeoff", "mode", "first sign", "failure", "impact", "error",
    "failsafe", "event", ...), what happened in words, and the id of the
    finding that tells it (None for a logged event)."""

    time: float
    kind: str
    text: str
    finding: Optional[str]

class FlightCheck(NamedTuple):
    """Quillmere.check's result for one log."""

    source: str
    format: Literal["dataflash", "tlog", "mavlink"]
    verdict: _Severity
    summary: FlightSummary
    findings: List[Finding]
    timeline: List[TimelineEvent]

DEFAULT_THRESHOLDS: Dict[str, float]

def check(
    source: _Source,
    *,
    thresholds: Optional[Mapping[str, float]] = None,
    format: Optional[Literal["dataflash", "tlog", "mavlink", "ulog"]] = None,
) -> FlightCheck:
    """Checks a flight log (needs numpy); findings worst first."""
    ...

# The vibration spectrum.

class SpectrumPeak(NamedTuple):
    """A local maximum of a spectrum."""

    freq_hz: float
    psd: float

class Spectrum(NamedTuple):
    """The power spectral density of one IMU axis (numpy arrays)."""

    freq_hz: Any
    psd: Any
    """unit squared per Hz (Welch, one-sided density)."""
    source: Literal["ISBD", "GYR", "ACC", "GYR1", "GYR2", "GYR3", "ACC1", "ACC2", "ACC3",
                    "IMU", "IMU2", "IMU3", "sensor_gyro_fifo", "sensor_accel_fifo",
                    "sensor_gyro", "sensor_accel"]
    rate_hz: float
    segments: int
    nperseg: int
    sensor: Literal["gyro", "accel"]
    instance: int
    axis: Literal["x", "y", "z"]
    unit: str
    peaks: List[SpectrumPeak]
    logged: Literal["pre-filter", "post-filter"]
    filtered_psd: Optional[Any]
    """The density estimated after the IMU filters the log's parameters set."""
    filters: List[str]

class Spectrogram(NamedTuple):
    """The density of each window over time (numpy arrays; psd is windows x bins)."""

    time_s: Any
    freq_hz: Any
    psd: Any
    source: str
    rate_hz: float
    nperseg: int
    sensor: Literal["gyro", "accel"]
    instance: int
    axis: Literal["x", "y", "z"]
    unit: str

def spectrum(
    source: _Source,
    *,
    sensor: Literal["gyro", "accel"] = "gyro",
    instance: int = 0,
    axis: Literal["x", "y", "z"] = "x",
    start: Optional[float] = None,
    end: Optional[float] = None,
    nperseg: int = 1024,
) -> Spectrum:
    """The spectrum from the best source the log has (ISBH/ISBD, GYR/ACC, IMU)."""
    ...

def spectrogram(
    source: _Source,
    *,
    sensor: Literal["gyro", "accel"] = "gyro",
    instance: int = 0,
    axis: Literal["x", "y", "z"] = "x",
    start: Optional[float] = None,
    end: Optional[float] = None,
    nperseg: int = 1024,
) -> Spectrogram:
    """The density of each window over time, from the source spectrum() reads."""
    ...

# Cutting a log.

class CutStats(NamedTuple):
    """What cut() read and wrote."""

    format: Literal["dataflash", "tlog", "mavlink", "ulog"]
    packets: int
    kept: int
    data_packets: int
    bytes_read: int
    bytes_written: int

def release_memory() -> int:
    """Gives back to the system the memory kept from released tables (up to a
    sixteenth of the machine's memory, at most 256 MiB of written pages, kept
    so that the next tables are written without fresh pages); returns the
    bytes given back."""
    ...

def kept_memory() -> int:
    """The bytes of memory kept from released tables for the next ones."""
    ...

def cut(
    source: _Source,
    out: Union[str, "os.PathLike[str]"],
    *,
    start: _Bound = None,
    end: _Bound = None,
    types: Optional[Iterable[str]] = None,
    spans: Optional[Iterable[Tuple[float, float]]] = None,
    format: Optional[Literal["dataflash", "tlog", "mavlink", "ulog"]] = None,
) -> CutStats:
    """Writes the packets of a time window as byte-exact copies into a log of the same format."""
    ...
