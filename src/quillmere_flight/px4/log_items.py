"""What a ULog log says about itself beside its topics: its information and
multi-information messages, default parameters, dropouts and logged
strings, as the reader hands them out (packets of their own, no table's
rows), gathered in one pass."""

from __future__ import annotations

import warnings
from typing import Dict, List, NamedTuple, Optional, Tuple

INFORMATION, DEFAULTS, DROPOUT, STRINGS = "information", "default_parameter", "dropout", "logging"
ITEM_TYPES = (INFORMATION, DEFAULTS, DROPOUT, STRINGS)

# Logged strings' levels: ASCII '0' ... '7', as in the Linux kernel.
LEVEL_NAMES = {ord("0") + i: n for i, n in enumerate(
    ("EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"))}


def level_name(level: int) -> str:
    return LEVEL_NAMES.get(int(level), "UNKNOWN")


class LoggedString(NamedTuple):
    time: float
    """Seconds since boot."""
    level: int
    """ASCII '0' (emergency) ... '7' (debug)."""
    tag: int
    text: str

    @property
    def level_name(self) -> str:
        return level_name(self.level)


class LogItems(NamedTuple):
    info: Dict[str, object]
    """Information messages by key: text for a char array, else the number."""
    multi_info: Dict[str, List[List[object]]]
    """Multi-information by key: each value a list of its continued parts."""
    default_parameters: Dict[int, Dict[str, float]]
    """Defaults by kind: 0 the system's, 1 the current configuration's."""
    dropouts: List[Tuple[float, float]]
    """(seconds since boot, duration in seconds) of each dropout."""
    strings: List[LoggedString]
    """Logged strings, tagged or not, in log order."""

    @property
    def dropout_s(self) -> float:
        return float(sum(d for _, d in self.dropouts))


_UNSIGNED_64 = 1 << 64


def info_value(p) -> Optional[object]:
    """An information packet's value as its type says: text, int, float, bool,
    or the bytes of an array (as pyulog gives them)."""
    kind = p["type"]
    if kind.startswith("char["):
        return p["text"]
    if kind == "bool":
        return bool(p["integer"])
    if kind in ("float", "double"):
        return float(p["number"])
    if kind.endswith("_t") and "[" not in kind:
        value = int(p["integer"])
        return value % _UNSIGNED_64 if kind == "uint64_t" else value
    try:  # any other value: its bytes, which the reader gives in hex
        return bytes.fromhex(p["text"])
    except ValueError:
        return None


def read_items(source) -> LogItems:
    """The items of a ULog log (path, bytes or a file object)."""
    import Quillmere

    info: Dict[str, object] = {}
    multi: Dict[str, List[List[object]]] = {}
    defaults: Dict[int, Dict[str, float]] = {0: {}, 1: {}}
    dropouts: List[Tuple[float, float]] = []
    strings: List[LoggedString] = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        stream = Quillmere.packets(source, format="ulog", types=list(ITEM_TYPES))
        try:
            for p in stream:
                name = p.name
                if name == STRINGS:
                    strings.append(LoggedString(p["timestamp"] / 1e6, int(p["level"]), int(p["tag"]),
                                                p["message"]))
                elif name == INFORMATION:
                    value = info_value(p)
                    if not p["multi"]:
                        info[p["key"]] = value
                    elif p["continued"] and multi.get(p["key"]):
                        multi[p["key"]][-1].append(value)
                    else:
                        multi.setdefault(p["key"], []).append([value])
                elif name == DEFAULTS:
                    value = int(p["value"]) if p["integer"] else float(p["value"])
                    for bit in (0, 1):
                        if int(p["default_types"]) & (1 << bit):
                            defaults[bit][p["name"]] = value
                elif name == DROPOUT:
                    dropouts.append((p["timestamp"] / 1e6, p["duration_ms"] / 1e3))
        finally:
            stream.close()
    return LogItems(info, multi, defaults, dropouts, strings)
