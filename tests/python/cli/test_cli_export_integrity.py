"""quillmere export keeps every log whole and to itself: logs of one name,
exports done again, interrupted and killed, type names that clean up alike,
and a target folder that holds the user's files."""
import datetime
import errno
import functools
import hashlib
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import Quillmere
from clihelpers import SAMPLE_TLOG, quillmere
from logwriters import DataFlashWriter
from test_cli_export import (counts_by_duckdb, dask_scheduler, manifest, parts,  # noqa: F401
                             same_table)

pa = pytest.importorskip("pyarrow", reason="export writes through pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
ds = pytest.importorskip("pyarrow.dataset")


@functools.lru_cache(maxsize=None)
def flight(seed, rows=40):
    """A DataFlash log of two types whose values depend on ``seed``."""
    w = DataFlashWriter().fmt(0x81, "ATT", "QfB", "TimeUS,Roll,Mode")
    w.fmt(0x82, "GPS", "Qii", "TimeUS,Lat,Lng")
    for i in range(rows):
        w.packet(0x81, 1000 * i, seed + i / 8, seed % 256)
        w.packet(0x82, 1000 * i + 500, seed * 1000 + i, -seed * 1000 - i)
    return w.data()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def expected(data, types=None):
    tables = Quillmere.read_tables(data, types=types)
    return {name: t.to_arrow() for name, t in tables.items() if t.num_rows}


def on_disk(root):
    """{log: {packet: table}} of a Parquet dataset, from its folders."""
    found = {}
    for folder in root.glob("packet=*/log=*"):
        found.setdefault(folder.name[4:], {})[folder.parent.name[7:]] = parts(folder)
    return found


def check_dataset(root, contents):
    """The dataset and its manifest agree, and every log in it is complete:
    its files are those the manifest lists, holding all its rows of the types
    it was exported with. ``contents`` maps a SHA-256 to the log's bytes.
    Returns {log: row}."""
    rows = {row["log"]: row for row in manifest(root)} \
        if (root / "_manifest.jsonl").exists() else {}
    written = on_disk(root)
    assert written.keys() == rows.keys()
    for log, row in rows.items():
        files = sorted(str(p.relative_to(root)) for p in root.glob(f"packet=*/log={log}/*"))
        assert files == sorted(row["files"]), log
        data = contents[row["sha256"]]
        assert (row["size"], row["sha256"]) == (len(data), sha256(data))
        want = expected(data, row["types_asked"])
        assert written[log].keys() == want.keys(), log
        assert all(same_table(written[log][k], t) for k, t in want.items()), log
    if rows:  # DuckDB reads every file there is; none is half-written
        assert sum(counts_by_duckdb(root).values()) == sum(
            t.num_rows for log in written.values() for t in log.values())
    return rows


# ---------------------------------------------------------------- identity

def same_names(folder):
    """Two logs under one file name in two folders, and two whose names
    clean up alike."""
    logs = [folder / "day1" / "00000001.BIN", folder / "day2" / "00000001.BIN",
            folder / "flight 1.bin", folder / "flight_1.bin"]
    for seed, log in enumerate(logs, 1):
        log.parent.mkdir(exist_ok=True)
        log.write_bytes(flight(seed))
    return logs


@pytest.mark.parametrize("runs", [
    pytest.param([[0, 1, 2, 3]], id="one-run"),
    pytest.param([[0, 2], [1, 3]], id="two-runs"),
    pytest.param([[0, 1, 2, 3, "--jobs", "2"]], id="jobs-2"),
    pytest.param([[1, 0, 3, 2, "--dask"]], id="dask"),
])
def test_logs_of_one_name_keep_their_identity(runs, tmp_path, request):
    logs = same_names(tmp_path)
    root = tmp_path / "out"
    for run in runs:
        args = [logs[i] if isinstance(i, int) else i for i in run]
        if args[-1] == "--dask":
            args.append(request.getfixturevalue("dask_scheduler"))
        proc = quillmere("export", *args, "--to", root)
        assert proc.returncode == 0, proc.stderr
    contents = {sha256(log.read_bytes()): log.read_bytes() for log in logs}
    rows = check_dataset(root, contents)
    assert sorted(r["source"] for r in rows.values()) == sorted(str(p) for p in logs)
    # Each pair: one log has the plain name, the other the name and its hash.
    for pair in (logs[:2], logs[2:]):
        plain = pair[0].name.replace(" ", "_")
        names = {row["log"] for row in rows.values() if row["source"] in map(str, pair)}
        assert plain in names and len(names) == 2
        other = (names - {plain}).pop()
        assert other in {f"{plain}~{sha256(p.read_bytes())[:8]}" for p in pair}

    # Exported again, with one type: the log replaces its own files only.
    before = on_disk(root)
    name = next(n for n, r in rows.items() if r["source"] == str(logs[1]))
    proc = quillmere("export", logs[1], "--to", root, "--types", "ATT")
    assert proc.returncode == 0, proc.stderr
    again = check_dataset(root, contents)
    assert again.keys() == rows.keys() and again[name]["types_asked"] == ["ATT"]
    after = on_disk(root)
    assert after[name].keys() == {"ATT"}
    assert all(after[n].keys() == before[n].keys() and all(
        same_table(after[n][k], t) for k, t in before[n].items()) for n in rows if n != name)


def test_the_manifest_reads_in_duckdb_and_pandas_and_hides_from_the_dataset(tmp_path):
    duckdb = pytest.importorskip("duckdb")
    logs = same_names(tmp_path)
    root = tmp_path / "out"
    assert quillmere("export", *logs, SAMPLE_TLOG, "--to", root).returncode == 0
    got = duckdb.sql(f"select log, source, size, packets, time_utc_first "
                     f"from read_json('{root}/_manifest.jsonl') order by source").fetchall()
    assert [(g[1], g[2], g[3]) for g in got] == sorted(
        [(str(p), p.stat().st_size, sum(t.num_rows for t in expected(p.read_bytes()).values()))
         for p in logs] + [(str(SAMPLE_TLOG), SAMPLE_TLOG.stat().st_size, 31)])
    pandas = pytest.importorskip("pandas")
    frame = pandas.read_json(root / "_manifest.jsonl", lines=True)
    assert frame.set_index("log")["sha256"].to_dict() == {
        r["log"]: r["sha256"] for r in manifest(root)}
    # A tlog's UTC span is that of its time stamps.
    tlog, = [r for r in manifest(root) if r["format"] == "tlog"]
    stamps = [t.to_arrow()["_timestamp_us"] for t in
              Quillmere.read_tables(str(SAMPLE_TLOG)).values()]
    first = min(pa.compute.min(s).as_py() for s in stamps)
    last = max(pa.compute.max(s).as_py() for s in stamps)
    assert (tlog["time_utc_first"], tlog["time_utc_last"]) == tuple(
        datetime.datetime.fromtimestamp(t / 1e6, datetime.timezone.utc).isoformat(
            timespec="milliseconds").replace("+00:00", "Z") for t in (first, last))
    # The damage is the decoder's own count, as info shows it.
    assert {r["source"]: r["damage_bytes"] for r in manifest(root)} == {
        str(p): Quillmere.log_stats(str(p)).bytes_skipped for p in [*logs, SAMPLE_TLOG]}
    # Neither the manifest nor the export's own folder is taken for data.
    files = ds.dataset(root, format="parquet").files
    assert sorted(os.path.relpath(f, root) for f in files) == sorted(
        f for r in manifest(root) for f in r["files"])


def test_the_manifest_counts_a_logs_damage(tmp_path):
    junk = bytes(range(1, 40))  # holds no packet header
    path = tmp_path / "damaged.bin"
    path.write_bytes(flight(7) + junk + flight(8))
    root = tmp_path / "out"
    assert quillmere("export", path, "--to", root).returncode == 0
    [row] = manifest(root)
    assert row["damage_bytes"] == len(junk) == Quillmere.log_stats(str(path)).bytes_skipped


def test_the_manifest_dates_a_dataflash_log_by_its_gps(tmp_path):
    w = DataFlashWriter().fmt(0x81, "ATT", "Qf", "TimeUS,Roll")
    w.fmt(0x82, "GPS", "QBIH", "TimeUS,Status,GMS,GWk")
    w.packet(0x81, 1_000_000, 0.5).packet(0x82, 2_000_000, 3, 390_000_000, 2200)
    w.packet(0x81, 3_000_000, 0.25)
    path = tmp_path / "dated.bin"
    path.write_bytes(w.data())
    root = tmp_path / "out"
    assert quillmere("export", path, "--to", root).returncode == 0
    [row] = manifest(root)
    # GPS week 2200 (March 2022, 18 leap seconds), 390000 s into it, 2 s after boot.
    gps_epoch = datetime.datetime(1980, 1, 6, tzinfo=datetime.timezone.utc)
    at_boot = (gps_epoch + datetime.timedelta(weeks=2200, seconds=390000 - 18)).timestamp() - 2
    utc = [datetime.datetime.fromisoformat(row[k].replace("Z", "+00:00")).timestamp()
           for k in ("time_utc_first", "time_utc_last")]
    assert (row["time_boot_first_s"], row["time_boot_last_s"]) == (1.0, 3.0)
    assert utc == pytest.approx([at_boot + 1, at_boot + 3], abs=1e-3)


# ---------------------------------------------------------------- type names

def clashing_types():
    """Types whose names clean up alike, one named like a later layout of
    another, and a type defined again with other fields."""
    w = DataFlashWriter()
    w.fmt(0x81, "A/B", "Qf", "TimeUS,V").fmt(0x82, "A_B", "Qh", "TimeUS,W")
    w.fmt(0x83, "X#2", "Qf", "TimeUS,V").fmt(0x84, "X", "Qf", "TimeUS,V")
    for i in range(30):
        w.packet(0x81, i, i / 2).packet(0x82, i, -i).packet(0x83, i, i * 3.5)
        w.packet(0x84, i, -i / 4)
    w.fmt(0x84, "X", "QfB", "TimeUS,V,N")
    for i in range(30):
        w.packet(0x84, 100 + i, i / 8, i)
    w.fmt(0x84, "X", "Qf", "TimeUS,V").packet(0x84, 200, 9.5)  # back to the first layout
    return w.data()


def test_tables_say_their_type_and_layout():
    tables = Quillmere.read_tables(clashing_types())
    assert {n: (t.base_name, t.layout_index, t.num_rows) for n, t in tables.items()} == {
        "A/B": ("A/B", 1, 30), "A_B": ("A_B", 1, 30), "X#2": ("X#2", 1, 30),
        "X": ("X", 1, 31), "X#3": ("X", 2, 30)}
    for table in tables.values():
        table.to_arrow().validate(full=True)  # no table mixes two layouts


def read_file(path):
    if path.suffix == ".parquet":
        return pq.read_table(path)
    if path.suffix == ".arrow":
        with pa.ipc.open_file(path) as f:
            return f.read_all()
    return pytest.importorskip("pyarrow.csv").read_csv(path)


@pytest.mark.parametrize("output", ["parquet", "csv", "arrow"])
def test_types_that_clean_up_alike_keep_files_of_their_own(output, tmp_path):
    from quillmere_export.dataset import relative_path, type_name

    log = tmp_path / "clash.bin"
    log.write_bytes(clashing_types())
    root = tmp_path / "out"
    proc = quillmere("export", log, "--to", root, "--output", output)
    assert proc.returncode == 0, proc.stderr
    tables = Quillmere.read_tables(str(log))
    files = {relative_path(output, log.name, type_name(t.base_name), t.layout_index): t
             for t in tables.values()}
    assert len(files) == len(tables) == 5
    assert sorted(files) == sorted(manifest(root)[0]["files"])
    for path, table in files.items():
        want = table.to_arrow()
        got = read_file(root / path)
        if output == "csv":
            got = got.cast(want.schema)
        assert got.to_pydict() == want.to_pydict(), path


# ---------------------------------------------------------------- the user's files

@pytest.mark.parametrize("output, theirs", [
    ("csv", "sample.tlog/todo.txt"),
    ("arrow", "sample.tlog/todo.txt"),
    ("parquet", "packet=heartbeat/log=sample.tlog/notes.txt"),
])
def test_the_users_files_in_the_target_stay(output, theirs, tmp_path):
    root = tmp_path / "out"
    (root / theirs).parent.mkdir(parents=True)
    (root / theirs).write_text("mine\n")
    proc = quillmere("export", SAMPLE_TLOG, "--to", root, "--output", output)
    assert proc.returncode == 0, proc.stderr
    row, = manifest(root)
    assert row["log"] == f"sample.tlog~{sha256(SAMPLE_TLOG.read_bytes())[:8]}"
    assert (root / theirs).read_text() == "mine\n"
    # Exported again with fewer types: only the export's own files go.
    ours = root / row["files"][0]
    (ours.parent / "theirs.txt").write_text("also mine\n")
    proc = quillmere("export", SAMPLE_TLOG, "--to", root, "--output", output,
                     "--types", "attitude")
    assert proc.returncode == 0, proc.stderr
    assert (ours.parent / "theirs.txt").read_text() == "also mine\n"
    assert (root / theirs).read_text() == "mine\n"
    assert sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()
                  and "_quillmere" not in p.parts and p.suffix not in (".txt", ".jsonl")) \
        == manifest(root)[0]["files"]


@pytest.mark.parametrize("listed", ["../outside.txt", "/elsewhere/outside.txt",
                                    "_quillmere/lock", "_manifest.jsonl"])
def test_files_the_manifest_names_outside_the_dataset_are_never_removed(listed, tmp_path):
    import json

    root = tmp_path / "out"
    assert quillmere("export", SAMPLE_TLOG, "--to", root).returncode == 0
    target = (root / listed) if not listed.startswith("/") else tmp_path / listed[1:]
    target.parent.mkdir(parents=True, exist_ok=True)
    if not target.exists():
        target.write_text("keep\n")
    kept = target.read_bytes()
    row, = manifest(root)
    row["files"].append(str(target) if listed.startswith("/") else listed)
    (root / "_manifest.jsonl").write_text(json.dumps(row) + "\n")
    assert quillmere("export", SAMPLE_TLOG, "--to", root).returncode == 0
    assert target.read_bytes() == kept or listed == "_manifest.jsonl"
    assert target.exists()


def test_a_failed_export_leaves_an_empty_target_in_place(tmp_path):
    root = tmp_path / "empty"
    root.mkdir()
    junk = tmp_path / "junk.bin"
    junk.write_bytes(bytes(range(256)) * 16)
    proc = quillmere("export", junk, "--to", root, "--output", "csv")
    assert proc.returncode == 1
    assert root.is_dir() and not list(root.iterdir())


# ---------------------------------------------------------------- interruptions

def long_flight(seed):
    """A log whose first half already fills more than a batch of each type."""
    from quillmere_export.convert import BATCH_ROWS

    return flight(seed, rows=BATCH_ROWS * 5 // 2)


class Feeder(threading.Thread):
    """Writes a log into a named pipe: its first half at once, the rest when
    ``rest`` is set. The export reads the pipe as it would a file."""

    def __init__(self, path, data):
        super().__init__(daemon=True)
        self.path, self.data = path, data
        self.rest = threading.Event()
        self.stop = threading.Event()
        os.mkfifo(path)

    def run(self):
        while not self.stop.is_set():
            try:  # a pipe opens for writing once a reader has it open
                fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
                break
            except OSError as err:
                if err.errno != errno.ENXIO:
                    raise
                time.sleep(0.02)
        else:
            return
        os.set_blocking(fd, True)
        half = len(self.data) // 2
        try:
            self._write(fd, self.data[:half])
            while not self.rest.wait(0.05):
                if self.stop.is_set():
                    return
            self._write(fd, self.data[half:])
        except BrokenPipeError:
            pass  # the export is gone
        finally:
            os.close(fd)

    @staticmethod
    def _write(fd, data):
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]


def wait_for(condition, what, timeout=120):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)


def staged(root):
    return [p for p in (root / "_quillmere" / "staging").rglob("*.tmp") if p.stat().st_size]


def listed(root, name, types):
    if not (root / "_manifest.jsonl").exists():
        return False
    return any(r["log"] == name and r["types_asked"] == types for r in manifest(root))


KILLS = [
    (signal.SIGINT, 1, "first-log-midway"),
    (signal.SIGINT, 1, "second-log-midway"),
    (signal.SIGINT, 2, "first-log-midway"),
    (signal.SIGINT, 2, "second-log-midway"),
    (signal.SIGTERM, 1, "second-log-midway"),
    (signal.SIGTERM, 2, "second-log-midway"),
    (signal.SIGKILL, 1, "first-log-midway"),
    (signal.SIGKILL, 1, "second-log-midway"),
    (signal.SIGKILL, 2, "second-log-midway"),
]


@pytest.mark.parametrize("signum, jobs, moment", [
    pytest.param(*k, id=f"{k[0].name}-jobs{k[1]}-{k[2]}") for k in KILLS])
def test_a_killed_export_leaves_each_log_as_it_was_or_complete(signum, jobs, moment,
                                                                 tmp_path):
    # Logs 2 and 3 were exported whole before; the run that is stopped
    # exports logs 1, 2 and 3 again with one type only, reading them from
    # pipes fed half way, then in full one by one.
    logs = {n: long_flight(n) for n in (1, 2, 3)}
    contents = {sha256(d): d for d in logs.values()}
    root = tmp_path / "out"
    earlier = tmp_path / "earlier"
    earlier.mkdir()
    for n in (2, 3):
        (earlier / f"log{n}.bin").write_bytes(logs[n])
    assert quillmere("export", earlier / "log2.bin", earlier / "log3.bin",
                     "--to", root).returncode == 0
    before = check_dataset(root, contents)

    pipes = tmp_path / "pipes"
    pipes.mkdir()
    feeders = {n: Feeder(pipes / f"log{n}.bin", logs[n]) for n in logs}
    for feeder in feeders.values():
        feeder.start()
    proc = subprocess.Popen(
        [sys.executable, "-m", "quillmere_cli", "export", *(str(f.path) for f in
                                                            feeders.values()),
         "--to", str(root), "--types", "ATT", "--jobs", str(jobs)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        if moment == "second-log-midway":
            feeders[1].rest.set()
            wait_for(lambda: listed(root, "log1.bin", ["ATT"]), "the first log in place")
        wait_for(lambda: staged(root), "files being written")
        if signum == signal.SIGINT:
            os.killpg(proc.pid, signum)  # Ctrl-C on a terminal: the whole group
        else:
            os.kill(proc.pid, signum)
        out, err = proc.communicate(timeout=60)  # every worker let go of the pipes
    finally:
        for feeder in feeders.values():
            feeder.stop.set()
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()

    wait_for(lambda: not _group_alive(proc.pid), "the workers to end", timeout=30)
    assert proc.returncode == {signal.SIGINT: 130, signal.SIGTERM: 143,
                               signal.SIGKILL: -9}[signum], err
    if signum != signal.SIGKILL:
        # One line says so; any before it are the logs' own notes (a pipe
        # is not read again for the flight checks), never a traceback.
        lines = err.splitlines()
        assert lines[-1].startswith(f"quillmere export: interrupted by {signum.name}: "), err
        assert all(line.startswith("quillmere export: ") for line in lines), err
        assert not staged(root)  # cleaned up at once
    after = check_dataset(root, contents)
    assert after.keys() <= {"log1.bin", "log2.bin", "log3.bin"}
    assert after.keys() >= before.keys()
    if moment == "second-log-midway":
        assert after["log1.bin"]["types_asked"] == ["ATT"]
    else:
        assert "log1.bin" not in after
    assert after["log3.bin"] == before["log3.bin"]  # never reached
    # The next export finishes what a kill left: nothing staged remains.
    assert quillmere("export", SAMPLE_TLOG, "--to", root).returncode == 0
    assert not list((root / "_quillmere" / "staging").iterdir())
    assert not list((root / "_quillmere").glob("commit-*"))
    tlog = SAMPLE_TLOG.read_bytes()
    assert check_dataset(root, dict(contents, **{sha256(tlog): tlog})).keys() == \
        after.keys() | {"sample.tlog"}


def _group_alive(pgid):
    try:
        os.killpg(pgid, 0)
    except ProcessLookupError:
        return False
    return True


def test_a_log_killed_while_put_in_place_is_finished_by_the_next_export(tmp_path,
                                                                         monkeypatch):
    # The moment a kill can still catch: some files moved, not all. The
    # commit's journal lets the next exporter finish it.
    from quillmere_export import dataset
    from quillmere_export.convert import Options, convert_log

    data = flight(7)
    log = tmp_path / "seven.bin"
    log.write_bytes(data)
    root = tmp_path / "out"
    root.mkdir()
    moves = []
    real_replace = os.replace

    def dying_replace(src, dst):
        if str(src).endswith(".tmp") and "staging" in str(src):
            moves.append(dst)
            if len(moves) == 2:
                raise KeyboardInterrupt  # the process dies here
        return real_replace(src, dst)

    monkeypatch.setattr(dataset.os, "replace", dying_replace)
    monkeypatch.setattr(dataset.Staging, "discard", lambda self: None)  # none after a kill
    with pytest.raises(KeyboardInterrupt):
        convert_log(str(log), Options(to=str(root)))
    monkeypatch.setattr(dataset.os, "replace", real_replace)
    assert list((root / "_quillmere").glob("commit-*.json"))
    dataset.recover(str(root))
    rows = check_dataset(root, {sha256(data): data})
    assert list(rows) == ["seven.bin"] and len(rows["seven.bin"]["files"]) == 2


@pytest.mark.parametrize("when", ["folder-made", "owner-not-locked"])
def test_a_stop_while_a_staging_folder_is_made_leaves_none_without_its_owner(when, tmp_path,
                                                                            monkeypatch):
    # Ctrl-C raised in the main thread (its signal taken by another thread,
    # so holding signals here does not stop it) just after the folder
    # exists, or after its owner file is opened but before it is locked: no
    # folder may be left without its owner, which sweeps would have to keep
    # as one still being made.
    from quillmere_export import dataset

    real_mkdir, real_flock = os.mkdir, dataset.fcntl.flock

    def mkdir_then_stop(*args, **kwargs):
        real_mkdir(*args, **kwargs)
        raise KeyboardInterrupt

    def stop_before_lock(*args, **kwargs):
        raise KeyboardInterrupt

    root = tmp_path / "out"
    (root / "_quillmere" / "staging").mkdir(parents=True)
    if when == "folder-made":
        monkeypatch.setattr(dataset.os, "mkdir", mkdir_then_stop)
    else:
        monkeypatch.setattr(dataset.fcntl, "flock", stop_before_lock)
    with pytest.raises(KeyboardInterrupt):
        dataset.Staging(str(root))
    monkeypatch.undo()
    assert os.mkdir is real_mkdir and dataset.fcntl.flock is real_flock
    assert not list((root / "_quillmere" / "staging").iterdir())
