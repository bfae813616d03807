"""The folder an export writes to: names that never collide, each log's files
put in place only once they are complete, and the manifest of its logs.

What the folder holds besides the logs' files::

  _manifest.jsonl           one JSON object per line, one line per log
  _quillmere/lock           held (flock) while a log is put in place
  _quillmere/staging/<id>/  the files of a log being written (named *.tmp)
  _quillmere/commit-*.json  a log being put in place; redone by the next
                            exporter when its writer died part way

None of them matches ``**/*.parquet``, ``*.csv`` or ``*.arrow``, and pyarrow's
dataset discovery skips names that begin with ``_``: readers of the dataset
never see a file being written.

A log is known by the SHA-256 of its bytes. It keeps the partition name it
was first given: its file name where that is free, else the file name with
``~`` and the first 8 hex digits of the hash. The manifest has one row per
log and output: a log exported again (the same bytes) as the same output
replaces that output's files and no other's; exported as another output, it
adds that output's files and row, under the same name. A name from a packet type is
the type's name where it is one a folder can hold as it is; a type whose name
had to be cleaned (or shortened) gets ``~`` and a hash of its full name, so
that two types never share a file. Cleaned names never hold ``~``.
"""

from __future__ import annotations

import contextlib
import fcntl
import hashlib
import json
import os
import re
import secrets
import shutil
import signal
import socket
import tempfile
import threading
import time
from typing import Dict, Iterator, List, Optional, Sequence, Tuple

from quillmere_cli.errors import CommandError
from quillmere_cli.text import json_line

MANIFEST = "_manifest.jsonl"
WORK = "_quillmere"
MARK = "~"
# Bytes of one name in a path: below the 255 most file systems allow, with
# room for "packet=", "log=", a layout index and an extension.
MAX_NAME = 200
SUFFIX = {"parquet": ".parquet", "csv": ".csv", "arrow": ".arrow"}
# Outputs of one file per log, DIR/<log><suffix>.
ONE_FILE = {"mcap": ".mcap", "gpx": ".gpx", "kml": ".kml", "geojson": ".geojson"}
# A staging folder that never got its owner's lock is abandoned after this long.
ABANDONED_AFTER_S = 600

_UNSAFE = re.compile(r"[^A-Za-z0-9._+-]")


# ---------------------------------------------------------------- names

def clean(text: str) -> str:
    """``text`` with every character other than letters, digits and ``._+-``
    turned into ``_`` (and never only dots)."""
    text = _UNSAFE.sub("_", text)
    return text if text.strip(".") else text.replace(".", "_") or "_"


def digest(text: str, length: int = 8) -> str:
    return hashlib.sha256(text.encode("utf-8", "surrogatepass")).hexdigest()[:length]


def _with_hash(name: str, hash_hex: str) -> str:
    return name[:MAX_NAME - len(hash_hex) - 1] + MARK + hash_hex


def type_name(base: str) -> str:
    """The name a packet type's files carry: unique to ``base``."""
    name = clean(base)
    if name != base or len(name) > MAX_NAME:
        name = _with_hash(name, digest(base))
    return name


def plain_log_name(path: str) -> str:
    """The name a log gets when it is free: its file name, cleaned and, when
    too long for a file system, shortened with a hash."""
    base = os.path.basename(os.path.abspath(path))
    name = clean(base)
    if len(name) > MAX_NAME:
        name = _with_hash(name, digest(base))
    return name


def relative_path(output: str, log: str, kind: str, layout: int) -> str:
    """Where a layout of a packet type of a log goes, from the dataset's root.

    Parquet: ``packet=<kind>/log=<log>/part-<layout - 1>.parquet``; CSV and
    Arrow: ``<log>/<kind>.csv`` for the first layout, ``<kind>~2.csv`` for the
    next (``~`` is in no cleaned name). MCAP, GPX, KML and GeoJSON: one file,
    ``<log>.mcap`` (``.gpx``...).
    """
    if output == "parquet":
        return os.path.join(f"packet={kind}", f"log={log}", f"part-{layout - 1}.parquet")
    if output in ONE_FILE:
        return log + ONE_FILE[output]
    return os.path.join(log, kind + (f"{MARK}{layout}" if layout > 1 else "") + SUFFIX[output])


# ---------------------------------------------------------------- staging

class Staging:
    """A folder of its own under ``_quillmere/staging`` for the files of one
    log being written. Its owner holds a lock on it while it lives, so that
    an exporter that died is told from one still writing."""

    def __init__(self, root: str):
        work = os.path.join(root, WORK, "staging")
        os.makedirs(work, exist_ok=True)
        self.root = root
        # A folder without its locked owner cannot be told by a sweep from one
        # being made, so none is left: a stop (Ctrl-C, SIGTERM, a worker told
        # to stop) waits while this thread holds the signals, and one that
        # another thread takes (it raises here all the same) removes the
        # folder again, its name known before it exists.
        folder = None
        with _quiet_signals():
            try:
                while True:
                    folder = os.path.join(work, f"{socket.gethostname()}-{os.getpid()}-"
                                                f"{secrets.token_hex(4)}")
                    try:
                        os.mkdir(folder, 0o700)
                        break
                    except FileExistsError:
                        folder = None
                owner = os.path.join(folder, "owner.new")
                self._owner = open(owner, "w")
                fcntl.flock(self._owner, fcntl.LOCK_EX)
                os.rename(owner, os.path.join(folder, "owner"))  # locked before it is seen
            except BaseException:
                if folder is not None:
                    shutil.rmtree(folder, ignore_errors=True)
                raise
        self.folder = folder
        self._count = 0

    def new_file(self) -> str:
        """A path for one more file, named *.tmp."""
        path = os.path.join(self.folder, f"f{self._count}.tmp")
        self._count += 1
        return path

    def discard(self) -> None:
        """Removes the folder and all it still holds."""
        shutil.rmtree(self.folder, ignore_errors=True)
        self._owner.close()


def _sweep(root: str) -> None:
    # Staging folders whose owner is gone: no lock held on them.
    work = os.path.join(root, WORK, "staging")
    try:
        entries = os.listdir(work)
    except FileNotFoundError:
        return
    for entry in entries:
        folder = os.path.join(work, entry)
        try:
            with open(os.path.join(folder, "owner"), "r") as owner:
                try:
                    fcntl.flock(owner, fcntl.LOCK_EX | fcntl.LOCK_NB)
                except OSError:
                    continue  # still being written
                shutil.rmtree(folder, ignore_errors=True)
        except FileNotFoundError:
            try:
                if time.time() - os.path.getmtime(folder) > ABANDONED_AFTER_S:
                    shutil.rmtree(folder, ignore_errors=True)
            except OSError:
                pass
        except OSError:
            pass


# ---------------------------------------------------------------- manifest

def read_manifest(root: str) -> List[Dict[str, object]]:
    """The manifest's rows, one per log (none when there is no manifest)."""
    path = os.path.join(root, MANIFEST)
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    rows = []
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            row = json.loads(line)
        except ValueError:
            row = None
        if not isinstance(row, dict) or not isinstance(row.get("log"), str):
            raise CommandError(f"{path}: line {number} is not a log's entry; "
                               f"move the file away to start a new manifest")
        rows.append(row)
    return rows


def _write_atomically(path: str, text: str, work: str) -> None:
    fd, temporary = tempfile.mkstemp(prefix="write-", suffix=".tmp", dir=work)
    try:
        # Readable as any file the user makes: mkstemp's own file is private.
        os.fchmod(fd, 0o666 & ~_umask())
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(temporary)
        raise


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _write_manifest(root: str, rows: Sequence[Dict[str, object]]) -> None:
    rows = sorted(rows, key=lambda r: (str(r["log"]), output_of(r)))
    text = "".join(json_line(r) + "\n" for r in rows)
    _write_atomically(os.path.join(root, MANIFEST), text, os.path.join(root, WORK))


# ---------------------------------------------------------------- putting in place

@contextlib.contextmanager
def _quiet_signals() -> Iterator[None]:
    # A log is put in place whole: SIGINT and SIGTERM (and SIGUSR1, by which
    # a worker process is told to stop) wait until it is.
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    held = {signal.SIGINT, signal.SIGTERM, signal.SIGUSR1}
    before = signal.pthread_sigmask(signal.SIG_BLOCK, held)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, before)


@contextlib.contextmanager
def locked(root: str) -> Iterator[None]:
    """Holds the dataset's lock: one exporter at a time puts logs in place."""
    work = os.path.join(root, WORK)
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def _prune(root: str, relative: str) -> None:
    # Folders our files were in, once empty; never the root, never one with
    # anything left in it.
    folder = os.path.dirname(relative)
    while folder:
        try:
            os.rmdir(os.path.join(root, folder))
        except OSError:
            return
        folder = os.path.dirname(folder)


def _inside(relative: str) -> bool:
    # A path the manifest or a journal names, checked before it is touched:
    # nothing outside the dataset, nothing of the export's own folder.
    parts = relative.split(os.sep)
    return (relative == os.path.normpath(relative) and not os.path.isabs(relative)
            and ".." not in parts and parts[0] not in (MANIFEST, WORK))


def _apply(root: str, plan: Dict[str, object]) -> None:
    # Every step can be done again: a commit redone after a crash finishes it.
    for source, target in plan["moves"]:  # type: ignore[union-attr]
        if not _inside(target) or ".." in source.split(os.sep) \
                or not source.startswith(os.path.join(WORK, "staging", "")):
            continue
        src = os.path.join(root, source)
        dst = os.path.join(root, target)
        if os.path.exists(src):
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            os.replace(src, dst)
    for old in plan["remove"]:  # type: ignore[union-attr]
        if not _inside(old):
            continue
        with contextlib.suppress(FileNotFoundError):
            os.unlink(os.path.join(root, old))
        _prune(root, old)
    row = plan["row"]
    rows = [r for r in read_manifest(root) if not _same_export(r, row)]  # type: ignore[arg-type]
    rows.append(row)  # type: ignore[arg-type]
    _write_manifest(root, rows)


def _redo_unfinished(root: str) -> None:
    work = os.path.join(root, WORK)
    for entry in sorted(os.listdir(work)):
        if entry.startswith("commit-") and entry.endswith(".json"):
            path = os.path.join(work, entry)
            with open(path, encoding="utf-8") as f:
                plan = json.load(f)
            _apply(root, plan)
            os.unlink(path)


def recover(root: str) -> None:
    """Finishes what exporters that died left half done: logs being put in
    place are put in place, files being written are removed."""
    if not os.path.isdir(os.path.join(root, WORK)):
        return
    with locked(root), _quiet_signals():
        _redo_unfinished(root)
        _sweep(root)


def _taken_on_disk(root: str, output: str, name: str) -> bool:
    # Something not in the manifest already uses the name: leave it alone.
    if name in (MANIFEST, WORK):
        return True
    if output in ONE_FILE:
        return os.path.lexists(os.path.join(root, name + ONE_FILE[output]))
    if output != "parquet":
        return os.path.lexists(os.path.join(root, name))
    try:
        entries = os.listdir(root)
    except FileNotFoundError:
        return False
    return any(e.startswith("packet=") and os.path.lexists(os.path.join(root, e, f"log={name}"))
               for e in entries)


def output_of(row: Dict[str, object]) -> str:
    """The output a manifest row lists (rows written before it was kept: parquet)."""
    return str(row.get("output") or "parquet")


def _same_export(row: Dict[str, object], other: Dict[str, object]) -> bool:
    return row["log"] == other["log"] and output_of(row) == output_of(other)


def _choose_name(root: str, rows: Sequence[Dict[str, object]], output: str, plain: str,
                 sha256: str) -> Tuple[str, Optional[Dict[str, object]]]:
    known = [row for row in rows if row.get("sha256") == sha256]
    if known:
        # The same log keeps its name; as the same output, it replaces itself.
        same = [row for row in known if output_of(row) == output]
        return str(known[0]["log"]), (same[0] if same else None)
    names = {str(r["log"]) for r in rows}
    for length in (0, 8, 16, 64):
        name = _with_hash(plain, sha256[:length]) if length else plain
        if name not in names and not _taken_on_disk(root, output, name):
            return name, None
    raise CommandError(f"{plain}: no free name in the dataset for this log")


def commit(root: str, staging: Staging, staged: Sequence[Tuple[str, int, str]],
           output: str, plain: str, row: Dict[str, object]) -> Tuple[str, bool]:
    """Puts a finished log in place and lists it in the manifest.

    ``staged`` holds (type name, layout index, staging file) for each file of
    the log; ``row`` its manifest entry, to which ``log`` (the partition name
    chosen) and ``files`` are added. The files of an earlier export of the same
    log (the same ``row["sha256"]``) as the same output that the new one does
    not overwrite are removed; its other outputs stay. Returns the partition
    name, and whether the log had it already from another file name (the
    same bytes, exported before from a file named so).
    """
    with locked(root), _quiet_signals():
        _redo_unfinished(root)
        rows = read_manifest(root)
        name, before = _choose_name(root, rows, output, plain, str(row["sha256"]))
        # Known by another file name: not its own name with a hash added.
        known = any(r.get("sha256") == row["sha256"] for r in rows) \
            and not name.startswith(plain + MARK)
        moves = [(os.path.relpath(path, root), relative_path(output, name, kind, layout))
                 for kind, layout, path in staged]
        files = sorted(target for _, target in moves)
        old = [str(f) for f in (before or {}).get("files", [])]  # type: ignore[union-attr]
        plan = {"moves": moves, "remove": sorted(set(old) - set(files)),
                "row": {"log": name, **row, "files": files}}
        work = os.path.join(root, WORK)
        journal = os.path.join(work, f"commit-{os.path.basename(staging.folder)}.json")
        _write_atomically(journal, json.dumps(plan), work)
        _apply(root, plan)
        os.unlink(journal)
        _sweep(root)
    return name, known
