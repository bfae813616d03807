"""Python wrappers and objects for the Quillmere native log readers."""

import os
from typing import (Any, BinaryIO, Callable, Dict, Generator, Iterable, Iterator, List, Literal,
                    NamedTuple, Optional, Tuple, Union)

from typing_extensions import Buffer

_ByteSource = Callable[[], Iterable[Buffer]]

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

_Source = Union[str, "os.PathLike[str]", Buffer, BinaryIO]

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

def read_tables(
    source: _Source,
    *,
    types: Optional[Iterable[str]] = None,
    format: Optional[Literal["dataflash", "tlog", "mavlink"]] = None,
    dialect: str = "common",
    scaled: bool = False,
) -> Dict[str, Table]: ...
def iter_tables(
    source: _Source,
    *,
    types: Optional[Iterable[str]] = None,
    format: Optional[Literal["dataflash", "tlog", "mavlink"]] = None,
    dialect: str = "common",
    scaled: bool = False,
    batch_rows: int = 65536,
) -> Iterator[Tuple[str, Table]]: ...
