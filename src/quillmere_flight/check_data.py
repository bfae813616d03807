"""A flight check as plain data: what ``Quillmere.check`` finds of a log, as
JSON holds it (the object ``quillmere check --json`` prints for each log)."""

from __future__ import annotations

import math
from typing import Any, Dict, Optional

from quillmere_flight.errors import QuillmereError
from quillmere_flight.log_file import open_log

def plain(value: Any) -> Any:
    """A finding's value as JSON has it: non-finite numbers as null, tuples as lists."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    if hasattr(value, "isoformat"):
        return value.isoformat()
    if hasattr(value, "item"):  # a numpy scalar
        return plain(value.item())
    return value


def as_dict(path: str, result) -> Dict[str, Any]:
    """One log's check (a ``FlightCheck``) as plain data: its path, format,
    verdict, summary (with its mode spans), findings and timeline, as JSON
    holds them."""
    s = result.summary
    summary = s._asdict()
    summary["modes"] = [m._asdict() for m in s.modes]
    return plain({
        "path": path, "format": result.format, "verdict": result.verdict,
        "summary": summary,
        "findings": [f._asdict() for f in result.findings],
        "timeline": [e._asdict() for e in result.timeline],
    })


def check_log(path: str, fmt: Optional[str] = None) -> Dict[str, Any]:
    """Checks the log at ``path`` (of format ``fmt``, recognised when None)
    and returns :func:`as_dict` of the check; ``{"path", "error"}`` when the
    log cannot be read. Never raises for a log, so that a batch of logs
    checked in worker processes goes on past one that fails."""
    import Quillmere

    try:
        with open_log(path, fmt, progress=False, ulog=True) as log:
            result = Quillmere.check(log.table_source(), format=log.format)
    except QuillmereError as err:
        return {"path": path, "error": str(err)}
    except ValueError as err:  # the module refused the log
        return {"path": path, "error": f"{path}: {err}"}
    return as_dict(path, result)
