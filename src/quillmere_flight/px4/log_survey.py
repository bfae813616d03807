"""What ``quillmere info`` tells of a ULog log beside its topics: the
system that wrote it, its information and multi-information messages,
parameters and defaults, logged strings by level, and dropouts, as
JSON-ready data."""

from __future__ import annotations

from collections import Counter
from typing import Any, Dict

from . import facts
from .log import PX4Log
from .log_items import LEVEL_NAMES, read_items

# Information keys that name the system, and what info calls them.
SYSTEM_KEYS = (("sys_name", "name"), ("ver_hw", "hardware"), ("ver_hw_subtype", "hardware subtype"),
               ("sys_mcu", "processor"), ("sys_os_name", "os"), ("sys_os_ver_release", "os release"),
               ("ver_sw", "software"), ("ver_sw_branch", "branch"), ("sys_uuid", "uuid"),
               ("sys_toolchain", "toolchain"), ("sys_toolchain_ver", "toolchain version"))


def plain(value) -> Any:
    """A value JSON carries: bytes as a count, since they are no text."""
    if isinstance(value, bytes):
        return "<%d bytes>" % len(value)
    return value


def survey(source) -> Dict[str, Any]:
    items = read_items(source)
    log = PX4Log(source, ("vehicle_gps_position", "sensor_gps"), items=items)
    info = items.info
    system = {label: plain(info[key]) for key, label in SYSTEM_KEYS if key in info}
    release = facts.release_text(info.get("ver_sw_release"))
    if release:
        system["release"] = release
    firmware = facts.firmware_of(info)
    if firmware:
        system["firmware"] = firmware
    utc = facts.utc_start(log, facts.gps_fixes(log))
    levels = Counter(s.level for s in items.strings)
    return {
        "system": system,
        "start_utc": None if utc is None else utc.isoformat(timespec="milliseconds").replace("+00:00", "Z"),
        "information": {k: plain(v) for k, v in info.items()},
        # Each value as the parts the log continued it in (a part may be a
        # line, or a piece of one).
        "multi_information": {k: [[plain(p) for p in parts] for parts in values]
                              for k, values in items.multi_info.items()},
        "parameters": {"initial": len(log.initial_params), "changes": len(log.param_changes)},
        "default_parameters": {"system": len(items.default_parameters[0]),
                               "configuration": len(items.default_parameters[1])},
        "messages": {
            "by_level": {LEVEL_NAMES.get(level, "UNKNOWN"): levels[level] for level in sorted(levels)},
            "list": [{"time": round(s.time, 6), "level": s.level_name, "tag": s.tag, "text": s.text}
                     for s in items.strings],
        },
        "dropouts": {"count": len(items.dropouts), "total_s": round(items.dropout_s, 3),
                     "list": [{"time": round(t, 6), "duration_s": d} for t, d in items.dropouts]},
    }
