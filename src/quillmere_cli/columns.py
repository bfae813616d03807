"""Column values of a ``Quillmere.Table`` in plain Python, with no extra installed.

A Table is an Arrow data source (the Arrow C stream interface). pyarrow and
numpy read it best, but ``quillmere info`` must work without either, so this
module reads the few columns it needs through ``ctypes``: integers and
floating-point numbers, text, and fixed-size lists of numbers. Values are
copied out before the Arrow data is released.
"""

from __future__ import annotations

import ctypes
import struct
from typing import Dict, Iterable, List, Optional, Sequence

__all__ = ["read_columns", "first_and_last", "field_metadata"]


class _Schema(ctypes.Structure):
    pass


_Schema._fields_ = [
    ("format", ctypes.c_char_p),
    ("name", ctypes.c_char_p),
    ("metadata", ctypes.c_void_p),
    ("flags", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("children", ctypes.POINTER(ctypes.POINTER(_Schema))),
    ("dictionary", ctypes.c_void_p),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(_Schema))),
    ("private_data", ctypes.c_void_p),
]


class _Array(ctypes.Structure):
    pass


_Array._fields_ = [
    ("length", ctypes.c_int64),
    ("null_count", ctypes.c_int64),
    ("offset", ctypes.c_int64),
    ("n_buffers", ctypes.c_int64),
    ("n_children", ctypes.c_int64),
    ("buffers", ctypes.POINTER(ctypes.c_void_p)),
    ("children", ctypes.POINTER(ctypes.POINTER(_Array))),
    ("dictionary", ctypes.c_void_p),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(_Array))),
    ("private_data", ctypes.c_void_p),
]


class _Stream(ctypes.Structure):
    pass


_Stream._fields_ = [
    ("get_schema", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(_Stream),
                                    ctypes.POINTER(_Schema))),
    ("get_next", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(_Stream),
                                  ctypes.POINTER(_Array))),
    ("get_last_error", ctypes.CFUNCTYPE(ctypes.c_char_p, ctypes.POINTER(_Stream))),
    ("release", ctypes.CFUNCTYPE(None, ctypes.POINTER(_Stream))),
    ("private_data", ctypes.c_void_p),
]

_capsule_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_capsule_pointer.restype = ctypes.c_void_p
_capsule_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]

# Arrow format string -> struct code of one value.
_NUMBERS = {b"c": "b", b"C": "B", b"s": "h", b"S": "H", b"i": "i", b"I": "I",
            b"l": "q", b"L": "Q", b"f": "f", b"g": "d"}


def _values(fmt: bytes, schema: _Schema, array: _Array, first: int, count: int) -> list:
    """``count`` values of one column from row ``first`` (nulls as None)."""
    start = array.offset + first
    buffers = array.buffers
    if fmt in _NUMBERS:
        code = _NUMBERS[fmt]
        size = struct.calcsize(code)
        raw = ctypes.string_at(buffers[1] + start * size, count * size) if count else b""
        values: list = list(memoryview(raw).cast(code))
    elif fmt in (b"u", b"U"):
        code = "i" if fmt == b"u" else "q"
        size = struct.calcsize(code)
        offsets = memoryview(ctypes.string_at(buffers[1] + start * size,
                                              (count + 1) * size)).cast(code)
        chars = ctypes.string_at(buffers[2] + offsets[0], offsets[count] - offsets[0]) \
            if count else b""
        base = offsets[0]
        values = [chars[offsets[i] - base:offsets[i + 1] - base].decode("utf-8", "replace")
                  for i in range(count)]
    elif fmt.startswith(b"+w:"):
        width = int(fmt[3:])
        child_fmt = schema.children[0].contents.format
        flat = _values(child_fmt, schema.children[0].contents, array.children[0].contents,
                       start * width, count * width)
        values = [flat[i * width:(i + 1) * width] for i in range(count)]
    elif fmt == b"b":
        bits = ctypes.string_at(buffers[1], (start + count + 7) // 8) if count else b""
        values = [bool(bits[(start + i) >> 3] >> ((start + i) & 7) & 1) for i in range(count)]
    else:
        raise TypeError(f"column of Arrow type {fmt.decode()!r} is not read here")
    if array.null_count and buffers[0]:
        valid = ctypes.string_at(buffers[0], (start + count + 7) // 8)
        values = [v if valid[(start + i) >> 3] >> ((start + i) & 7) & 1 else None
                  for i, v in enumerate(values)]
    return values


def _batches(table, names: Sequence[str], rows) -> Iterable[Dict[str, list]]:
    capsule = table.__arrow_c_stream__()
    stream = _Stream.from_address(_capsule_pointer(capsule, b"arrow_array_stream"))
    schema = _Schema()
    try:
        if stream.get_schema(ctypes.byref(stream), ctypes.byref(schema)) != 0:
            raise RuntimeError("the table's Arrow schema cannot be read")
        try:
            fields = {schema.children[i].contents.name.decode("utf-8", "replace"): i
                      for i in range(schema.n_children)}
            wanted = [(n, fields[n]) for n in names if n in fields]
            while True:
                array = _Array()
                if stream.get_next(ctypes.byref(stream), ctypes.byref(array)) != 0:
                    raise RuntimeError("the table's Arrow data cannot be read")
                if not array.release:
                    return  # the end of the stream
                try:
                    out = {}
                    for name, i in wanted:
                        child_schema = schema.children[i].contents
                        child = array.children[i].contents
                        for first, count in rows(child.length):
                            out.setdefault(name, []).extend(
                                _values(child_schema.format, child_schema, child, first, count))
                    yield out
                finally:
                    array.release(ctypes.byref(array))
        finally:
            schema.release(ctypes.byref(schema))
    finally:
        if stream.release:
            stream.release(ctypes.byref(stream))


def read_columns(table, names: Sequence[str]) -> Dict[str, list]:
    """The values of the columns ``names`` of ``table`` that exist, as lists."""
    present = set(table.column_names)
    out: Dict[str, list] = {n: [] for n in names if n in present}
    for batch in _batches(table, list(out), lambda n: [(0, n)]):
        for name, values in batch.items():
            out[name].extend(values)
    return out


def first_and_last(table, name: str) -> Optional[List]:
    """The first and the last value of one column, or None when it has no rows
    or no such column."""
    if name not in table.column_names:
        return None
    values: list = []
    for batch in _batches(table, [name], lambda n: [(0, 1), (n - 1, 1)] if n else []):
        got = batch.get(name, [])
        if got:
            if not values:
                values = [got[0], got[-1]]
            else:
                values[1] = got[-1]
    return values or None


def _metadata(address: Optional[int]) -> Dict[str, str]:
    # Arrow's encoding: an int32 count, then each key and value as an int32
    # length and its bytes, in the machine's byte order.
    if not address:
        return {}
    (count,) = struct.unpack("=i", ctypes.string_at(address, 4))
    at = address + 4
    out = {}
    for _ in range(count):
        pair = []
        for _ in range(2):
            (length,) = struct.unpack("=i", ctypes.string_at(at, 4))
            pair.append(ctypes.string_at(at + 4, length).decode("utf-8", "replace"))
            at += 4 + length
        out[pair[0]] = pair[1]
    return out


def field_metadata(table) -> Dict[str, Dict[str, str]]:
    """Each column's Arrow field metadata (DataFlash: ``unit``, ``multiplier``),
    for the columns that have any."""
    capsule = table.__arrow_c_schema__()
    schema = _Schema.from_address(_capsule_pointer(capsule, b"arrow_schema"))
    out = {}
    for i in range(schema.n_children):
        child = schema.children[i].contents
        found = _metadata(child.metadata)
        if found:
            out[child.name.decode("utf-8", "replace")] = found
    return out
