"""The folder an export writes to: names that never collide, each log's files
put in place only once they are complete, and the manifest of its logs.

What the folder holds besides the logs' files::

  _manifest.jsonl           one JSON object per line, one line per log and output
  _quillmere/journal.jsonl  rows of logs put in place since the manifest was
                            written, appended; compacted into the manifest
                            when it holds a quarter of the manifest's size and
                            when an export ends
  _quillmere/lock           held (flock) while the manifest is compacted
  _quillmere/index/logs/<sha256>  a log's name and files by output; locked
                            (flock) while the log is put in place
  _quillmere/index/names/<name>   the hash of the log with the name
  _quillmere/staging/<id>/  the files of a log being written (named *.tmp)
  _quillmere/commit-*.json  a log being put in place; redone by the next
                            exporter when its writer died part way

Putting a log in place costs the same however many logs the dataset holds:
no lock is shared by all exporters but while the manifest is rewritten, and
the manifest is rewritten as often as it grows by a quarter. Files a log
exported again no longer has are removed once the manifest stops listing them.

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

from quillmere_export.outputs import OUTPUTS
from quillmere_flight.errors import ExportError
from quillmere_flight.text import json_line

MANIFEST = "_manifest.jsonl"
WORK = "_quillmere"
MARK = "~"
# Bytes of one name in a path: below the 255 most file systems allow, with
# room for "packet=", "log=", a layout index and an extension.
MAX_NAME = 200
# A staging folder that never got its owner's lock is abandoned after this long.
ABANDONED_AFTER_S = 600
# Rows of logs put in place since the manifest was last written, and the
# journal being written into it.
JOURNAL = "journal.jsonl"
COMPACTING = "journal-compacting.jsonl"
# Each log's record (its name and files, by output) and the names taken.
INDEX = "index"
# Hex digits of a log's hash in the name of its commit's plan.
PLAN_HASH = 16

_UNSAFE = re.compile(r"[^A-Za-z0-9._+-]")


# ---------------------------------------------------------------- names

def clean(text: str) -> str:
    """``text`` with every character other than letters, digits and ``._+-``
    turned into ``_`` (and never only dots)."""
    text = _UNSAFE.sub("_", text)
    return text if text.strip(".") else text.replace(".", "_") or "_"


def digest(text: str, length: int = 8) -> str:
    """The first ``length`` hex digits of the SHA-256 of ``text``."""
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
    suffix = OUTPUTS[output].suffix
    if OUTPUTS[output].per_log:
        return log + suffix
    return os.path.join(log, kind + (f"{MARK}{layout}" if layout > 1 else "") + suffix)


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

def _rows_of(path: str, lines: Sequence[str]) -> List[Dict[str, object]]:
    rows = []
    for number, line in enumerate(lines, 1):
        if not line.strip():
            continue
        try:
            row = json.loads(line)
        except ValueError:
            row = None
        if not isinstance(row, dict) or not isinstance(row.get("log"), str):
            raise ExportError(f"{path}: line {number} is not a log's entry; "
                              f"move the file away to start a new manifest")
        rows.append(row)
    return rows


def _manifest_rows(root: str) -> List[Dict[str, object]]:
    path = os.path.join(root, MANIFEST)
    try:
        with open(path, encoding="utf-8") as f:
            return _rows_of(path, f.read().splitlines())
    except FileNotFoundError:
        return []


def _journal_entries(path: str) -> List[Dict[str, object]]:
    # A line is written whole by one write(); one that does not read (a
    # system that stopped mid-write) lists nothing.
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    entries = []
    for line in lines:
        try:
            entry = json.loads(line)
        except ValueError:
            continue
        if isinstance(entry, dict) and isinstance(entry.get("row"), dict) \
                and isinstance(entry["row"].get("log"), str):
            entries.append(entry)
    return entries


def _merged(rows: Sequence[Dict[str, object]],
            entries: Sequence[Dict[str, object]]) -> List[Dict[str, object]]:
    # The last row of a log and output is the one that counts.
    by_export = {(str(r["log"]), output_of(r)): r for r in rows}
    for entry in entries:
        row = entry["row"]
        by_export[(str(row["log"]), output_of(row))] = row  # type: ignore[index]
    return [by_export[k] for k in sorted(by_export)]


def read_manifest(root: str) -> List[Dict[str, object]]:
    """The dataset's rows, one per log and output: the manifest's and those
    the journal holds still (none when there is neither)."""
    work = os.path.join(root, WORK)
    if not os.path.isdir(work):
        return _manifest_rows(root)
    with _held(os.path.join(work, "lock"), fcntl.LOCK_SH):
        return _merged(_manifest_rows(root),
                       _journal_entries(os.path.join(work, COMPACTING))
                       + _journal_entries(os.path.join(work, JOURNAL)))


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


# ---------------------------------------------------------------- the journal

def _append(root: str, entry: Dict[str, object]) -> int:
    """Adds a line to the journal; returns the journal's size after it.

    Appenders share a lock on the journal, which compaction takes whole only
    on a journal it has already renamed away: the append never waits on one
    another, and a line lands in the journal compaction reads or the next.
    """
    path = os.path.join(root, WORK, JOURNAL)
    data = (json_line(entry) + "\n").encode("utf-8", "surrogatepass")
    while True:
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_SH)
            try:
                current = os.stat(path).st_ino == os.fstat(fd).st_ino
            except FileNotFoundError:
                current = False
            if current:
                view = memoryview(data)
                while view:
                    view = view[os.write(fd, view):]
                return os.fstat(fd).st_size
        finally:
            os.close(fd)


def _due(root: str, journal_size: int) -> bool:
    # Compacted once the journal holds a quarter of the manifest's size: each
    # log's share of the rewrites stays the same however many logs there are.
    try:
        manifest = os.path.getsize(os.path.join(root, MANIFEST))
    except FileNotFoundError:
        manifest = 0
    return journal_size * 4 >= manifest


def compact(root: str, wait: bool = True) -> bool:
    """Writes the journal's rows into the manifest and removes the files the
    logs exported again no longer have. Without ``wait``, does nothing while
    another exporter compacts. Returns whether it compacted."""
    work = os.path.join(root, WORK)
    flags = fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB)
    try:
        with _held(os.path.join(work, "lock"), flags), _quiet_signals():
            _compact_locked(root)
    except BlockingIOError:
        return False
    return True


def _compact_locked(root: str) -> None:
    work = os.path.join(root, WORK)
    journal = os.path.join(work, JOURNAL)
    rotated = os.path.join(work, COMPACTING)
    # One left by a compaction that died is merged first: its rows are older.
    for _ in range(2):
        if not os.path.exists(rotated):
            try:
                os.rename(journal, rotated)
            except FileNotFoundError:
                return
        with open(rotated, "rb") as f:
            fcntl.flock(f, fcntl.LOCK_EX)  # appenders that had it open are done
        entries = _journal_entries(rotated)
        if entries:
            _write_manifest(root, _merged(_manifest_rows(root), entries))
        _remove_replaced(root, entries)
        os.unlink(rotated)


def _remove_replaced(root: str, entries: Sequence[Dict[str, object]]) -> None:
    # The files an export no longer has go once the manifest no longer lists
    # them; under the log's lock, never one that the log has now.
    replaced: Dict[str, set] = {}
    for entry in entries:
        sha256 = entry["row"].get("sha256")  # type: ignore[union-attr]
        if isinstance(sha256, str) and entry.get("remove"):
            replaced.setdefault(sha256, set()).update(map(str, entry["remove"]))  # type: ignore
    for sha256, files in sorted(replaced.items()):
        with _log_record(root, sha256) as (_, record):
            kept = {str(f) for listed in record.get("files", {}).values() for f in listed}
            for old in sorted(files - kept):
                if not _inside(old):
                    continue
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(os.path.join(root, old))
                _prune(root, old)


# ---------------------------------------------------------------- each log's record

@contextlib.contextmanager
def _held(path: str, flags: int) -> Iterator[None]:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "a") as lock:
        fcntl.flock(lock, flags)
        yield


def locked(root: str):
    """Holds the dataset's lock: one exporter at a time compacts or recovers."""
    return _held(os.path.join(root, WORK, "lock"), fcntl.LOCK_EX)


@contextlib.contextmanager
def _log_record(root: str, sha256: str) -> Iterator[Tuple[int, Dict[str, object]]]:
    """Holds a log's own lock and yields (its record's descriptor, the record):
    {"log": its name, "files": {output: files}}, {} for a log never put in place."""
    if not re.fullmatch(r"[0-9a-f]{64}", sha256):
        raise ExportError(f"not a log's SHA-256: {sha256!r}")
    fd = os.open(os.path.join(root, WORK, INDEX, "logs", sha256), os.O_RDWR | os.O_CREAT, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield fd, _read_record(fd)
    finally:
        os.close(fd)


def _read_record(fd: int) -> Dict[str, object]:
    data = b""
    while True:
        chunk = os.pread(fd, 1 << 16, len(data))
        if not chunk:
            break
        data += chunk
    try:
        record = json.loads(data) if data else {}
    except ValueError:
        record = {}  # cut short by a stop: the log's commit is redone
    return record if isinstance(record, dict) else {}


def _write_record(fd: int, record: Dict[str, object]) -> None:
    data = json.dumps(record).encode("utf-8", "surrogatepass")
    os.ftruncate(fd, 0)
    view = memoryview(data)
    offset = 0
    while offset < len(data):
        offset += os.pwrite(fd, view[offset:], offset)


def _build_index(root: str) -> None:
    # A dataset written before the index: each log's record and name taken
    # from its manifest, once; made aside and put in place whole.
    work = os.path.join(root, WORK)
    if os.path.isdir(os.path.join(work, INDEX)):
        return
    for entry in os.listdir(work):
        if entry.startswith(INDEX + ".new-"):
            shutil.rmtree(os.path.join(work, entry), ignore_errors=True)
    new = os.path.join(work, f"{INDEX}.new-{secrets.token_hex(4)}")
    os.makedirs(os.path.join(new, "logs"))
    os.makedirs(os.path.join(new, "names"))
    records: Dict[str, Dict[str, object]] = {}
    for row in _manifest_rows(root):
        sha256 = row.get("sha256")
        name = str(row["log"])
        if isinstance(sha256, str) and re.fullmatch(r"[0-9a-f]{64}", sha256):
            record = records.setdefault(sha256, {"log": name, "files": {}})
            if record["log"] == name:
                record["files"][output_of(row)] = [str(f) for f in row.get("files") or []]  # type: ignore
        if name and "/" not in name and name not in (".", ".."):
            _make_whole(os.path.join(new, "names", name),
                        sha256 if isinstance(sha256, str) else "-")
    for sha256, record in records.items():
        with open(os.path.join(new, "logs", sha256), "w", encoding="utf-8") as f:
            json.dump(record, f)
    os.rename(new, os.path.join(work, INDEX))


def _make_whole(path: str, text: str) -> bool:
    """Makes ``path`` holding ``text``, whole or not at all (a link to a file
    written aside); False when it is there already."""
    temporary = os.path.join(os.path.dirname(os.path.dirname(path)),
                             f"claim-{secrets.token_hex(8)}.tmp")
    with open(temporary, "x", encoding="utf-8") as f:
        f.write(text)
    try:
        os.link(temporary, path)
        return True
    except FileExistsError:
        return False
    finally:
        os.unlink(temporary)


def _claimed_by(path: str) -> Optional[str]:
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def _claim_name(root: str, output: str, plain: str, sha256: str) -> str:
    # A name is taken by making names/<name>, holding the log's hash: made
    # whole or not at all, by one exporter of all those that try at once.
    names = os.path.join(root, WORK, INDEX, "names")
    for length in (0, 8, 16, 64):
        name = _with_hash(plain, sha256[:length]) if length else plain
        claim = os.path.join(names, name)
        for _ in range(2):
            owner = _claimed_by(claim)
            if owner is not None:
                if owner == sha256:
                    return name  # taken by this log, before its commit was done
                break
            if _taken_on_disk(root, output, name):
                break
            if _make_whole(claim, sha256):
                return name
            # another exporter took it just now: whose log?
    raise ExportError(f"{plain}: no free name in the dataset for this log")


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


def _apply(root: str, fd: int, plan: Dict[str, object]) -> int:
    # Every step can be done again: a commit redone after a crash finishes
    # it. Returns the journal's size after the log's row.
    for source, target in plan["moves"]:  # type: ignore[union-attr]
        if not _inside(target) or ".." in source.split(os.sep) \
                or not source.startswith(os.path.join(WORK, "staging", "")):
            continue
        src = os.path.join(root, source)
        dst = os.path.join(root, target)
        if os.path.exists(src):
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            os.replace(src, dst)
    row = plan["row"]
    record = plan.get("record")
    if not isinstance(record, dict):  # a plan an earlier version wrote
        record = _read_record(fd)
        outputs = dict(record.get("files") or {})  # type: ignore[call-overload]
        outputs[output_of(row)] = row.get("files") or []  # type: ignore[union-attr]
        record = {"log": row["log"], "files": outputs}  # type: ignore[index]
    _write_record(fd, record)
    return _append(root, {"row": row, "remove": plan["remove"]})


def _plans(root: str, sha256: str = "") -> List[str]:
    work = os.path.join(root, WORK)
    return sorted(os.path.join(work, e) for e in os.listdir(work)
                  if e.startswith("commit-" + sha256[:PLAN_HASH]) and e.endswith(".json"))


def _redo(root: str, fd: int, path: str) -> None:
    # Under the log's lock: a plan still there is one whose writer died.
    try:
        with open(path, encoding="utf-8") as f:
            plan = json.load(f)
    except FileNotFoundError:
        return  # finished by its writer while this one waited for the lock
    except ValueError:
        plan = None  # cut short before anything was moved
    if isinstance(plan, dict):
        _apply(root, fd, plan)
    os.unlink(path)


def recover(root: str) -> None:
    """Finishes what exporters that died left half done (logs being put in
    place are put in place, files being written are removed) and brings the
    manifest up to date with the journal."""
    if not os.path.isdir(os.path.join(root, WORK)):
        return
    with locked(root), _quiet_signals():
        _build_index(root)
        for path in _plans(root):
            sha256 = _json_field(path, "sha256")
            if not isinstance(sha256, str) or not re.fullmatch(r"[0-9a-f]{64}", sha256):
                with contextlib.suppress(FileNotFoundError):
                    os.unlink(path)  # cut short before anything was moved
                continue
            with _log_record(root, sha256) as (fd, _):
                _redo(root, fd, path)
        _compact_locked(root)
        _sweep(root)


def _json_field(path: str, key: str) -> Optional[str]:
    # The log's hash in a plan: its own, or its row's in one an earlier
    # version wrote.
    try:
        with open(path, encoding="utf-8") as f:
            plan = json.load(f)
        value = plan.get(key) or plan["row"].get(key)
    except (OSError, ValueError, AttributeError, KeyError, TypeError):
        return None
    return value if isinstance(value, str) else None


def _taken_on_disk(root: str, output: str, name: str) -> bool:
    # Something not in the manifest already uses the name: leave it alone.
    if name in (MANIFEST, WORK):
        return True
    if OUTPUTS[output].per_log:
        return os.path.lexists(os.path.join(root, name + OUTPUTS[output].suffix))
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


def commit(root: str, staging: Staging, staged: Sequence[Tuple[str, int, str]],
           output: str, plain: str, row: Dict[str, object]) -> Tuple[str, bool]:
    """Puts a finished log in place and lists it in the journal (and, when
    due, the manifest).

    ``staged`` holds (type name, layout index, staging file) for each file of
    the log; ``row`` its manifest entry, to which ``log`` (the partition name
    chosen) and ``files`` are added. The files of an earlier export of the same
    log (the same ``row["sha256"]``) as the same output that the new one does
    not overwrite are removed once the manifest no longer lists them; its
    other outputs stay. Returns the partition name, and whether the log had it
    already from another file name (the same bytes, exported before from a
    file named so).

    Only the log's own lock is held: what it costs does not grow with the
    number of logs in the dataset, and logs of other exporters are put in
    place at the same time.
    """
    sha256 = str(row["sha256"])
    work = os.path.join(root, WORK)
    if not os.path.isdir(os.path.join(work, INDEX)):
        with locked(root), _quiet_signals():
            _build_index(root)
    with _quiet_signals():
        with _log_record(root, sha256) as (fd, record):
            for path in _plans(root, sha256):
                _redo(root, fd, path)
                record = _read_record(fd)
            name = record.get("log")
            # Known by another file name: not its own name with a hash added.
            known = isinstance(name, str) and not name.startswith(plain + MARK)
            if not isinstance(name, str):
                name = _claim_name(root, output, plain, sha256)
            moves = [(os.path.relpath(path, root), relative_path(output, name, kind, layout))
                     for kind, layout, path in staged]
            files = sorted(target for _, target in moves)
            outputs = dict(record.get("files") or {})  # type: ignore[call-overload]
            old = {str(f) for f in outputs.get(output) or []}
            outputs[output] = files
            plan = {"sha256": sha256, "moves": moves, "remove": sorted(old - set(files)),
                    "row": {"log": name, **row, "files": files},
                    "record": {"log": name, "files": outputs}}
            journal = os.path.join(
                work, f"commit-{sha256[:PLAN_HASH]}-{os.path.basename(staging.folder)}.json")
            _write_new(journal, json.dumps(plan))
            size = _apply(root, fd, plan)
            os.unlink(journal)
        if _due(root, size):
            compact(root, wait=False)
    return name, known


def _write_new(path: str, text: str) -> None:
    # Written whole before anything is moved, and on the disk.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
    try:
        data = text.encode("utf-8", "surrogatepass")
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.fsync(fd)
    finally:
        os.close(fd)
