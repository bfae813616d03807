"""The dataset's journal: logs put in place by exporters running at once stay
whole and to themselves, the manifest lists only files there are and catches
up with the journal when an export ends, and what a stop left part way
(a compaction, a dataset written before each log had its record) is taken
up again."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from clihelpers import quillmere
from test_cli_export import manifest
from test_cli_export_integrity import check_dataset, flight, same_names, sha256

pytest.importorskip("pyarrow", reason="export writes through pyarrow")


def export_in_process(root, log, types=None):
    from quillmere_export.convert import Options, convert_log

    result = convert_log(str(log), Options(to=str(root), types=types))
    assert result["error"] is None, result
    return result


def test_exports_running_at_once_into_one_folder_stay_consistent(tmp_path):
    # Three exporters at once: logs of one name split between them, a log
    # each of them exports, one with workers of its own.
    named = same_names(tmp_path)
    others = []
    for seed in range(10, 22):
        log = tmp_path / "more" / f"m{seed}.bin"
        log.parent.mkdir(exist_ok=True)
        log.write_bytes(flight(seed))
        others.append(log)
    shared = others.pop()
    runs = [[named[0], named[2], *others[0:4], shared],
            [named[1], named[3], *others[4:8], shared],
            [*others[8:], shared, "--jobs", "3"]]
    root = tmp_path / "out"
    procs = [subprocess.Popen([sys.executable, "-m", "quillmere_cli", "export",
                               *map(str, run), "--to", str(root)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for run in runs]
    for proc in procs:
        out, err = proc.communicate(timeout=300)
        assert proc.returncode == 0, err
    logs = [*named, *others, shared]
    contents = {sha256(p.read_bytes()): p.read_bytes() for p in logs}
    rows = check_dataset(root, contents)
    assert sorted(r["sha256"] for r in rows.values()) == sorted(contents)
    for pair in (named[:2], named[2:]):
        plain = pair[0].name.replace(" ", "_")
        names = {row["log"] for row in rows.values() if row["source"] in map(str, pair)}
        assert plain in names and len(names) == 2
    assert not (root / "_quillmere" / "journal.jsonl").exists()
    assert not list((root / "_quillmere").glob("commit-*"))


def test_the_manifest_lists_only_files_there_are_until_it_catches_up(tmp_path, monkeypatch):
    from quillmere_export import dataset

    log = tmp_path / "seven.bin"
    log.write_bytes(flight(7))
    root = tmp_path / "out"
    export_in_process(root, log)
    dataset.recover(str(root))
    whole, = manifest(root)
    assert len(whole["files"]) == 2

    monkeypatch.setattr(dataset, "_due", lambda root, size: False)
    export_in_process(root, log, types=("ATT",))
    # Not compacted yet: the manifest still has the earlier export, whose
    # files are all there; the journal has the new one.
    assert manifest(root) == [whole]
    assert all((root / f).is_file() for f in whole["files"])
    again, = dataset.read_manifest(str(root))
    assert again["types_asked"] == ["ATT"] and len(again["files"]) == 1
    dataset.recover(str(root))
    assert manifest(root) == [again]
    rows = check_dataset(root, {sha256(log.read_bytes()): log.read_bytes()})
    assert rows["seven.bin"]["files"] == again["files"]


def test_a_compaction_stopped_part_way_is_finished_by_the_next(tmp_path, monkeypatch):
    from quillmere_export import dataset

    logs = []
    for seed in (1, 2, 3):
        log = tmp_path / f"log{seed}.bin"
        log.write_bytes(flight(seed))
        logs.append(log)
    root = tmp_path / "out"
    monkeypatch.setattr(dataset, "_due", lambda root, size: False)
    for log in logs[:2]:
        export_in_process(root, log)
    real = dataset._write_manifest

    def stopped(*args):
        raise KeyboardInterrupt  # the exporter is stopped as it rewrites the manifest

    monkeypatch.setattr(dataset, "_write_manifest", stopped)
    with pytest.raises(KeyboardInterrupt):
        dataset.compact(str(root))
    monkeypatch.setattr(dataset, "_write_manifest", real)
    assert (root / "_quillmere" / "journal-compacting.jsonl").exists()
    export_in_process(root, logs[2])  # into a journal of its own meanwhile
    assert not (root / "_manifest.jsonl").exists()
    assert {r["log"] for r in dataset.read_manifest(str(root))} == \
        {"log1.bin", "log2.bin", "log3.bin"}
    dataset.recover(str(root))
    contents = {sha256(p.read_bytes()): p.read_bytes() for p in logs}
    assert check_dataset(root, contents).keys() == {"log1.bin", "log2.bin", "log3.bin"}
    assert not list((root / "_quillmere").glob("journal*"))


def test_a_dataset_written_before_its_logs_had_records_keeps_their_names(tmp_path):
    # Two logs of one name; the index each log's name and files are kept in
    # is gone, as in a dataset an earlier version wrote: it is made again
    # from the manifest, and an export again replaces only its own files.
    day1, day2 = same_names(tmp_path)[:2]
    root = tmp_path / "out"
    assert quillmere("export", day1, day2, "--to", root).returncode == 0
    names = {r["source"]: r["log"] for r in manifest(root)}
    shutil.rmtree(root / "_quillmere" / "index")
    proc = quillmere("export", day2, "--to", root, "--types", "ATT")
    assert proc.returncode == 0, proc.stderr
    contents = {sha256(p.read_bytes()): p.read_bytes() for p in (day1, day2)}
    rows = check_dataset(root, contents)
    assert {r["source"]: r["log"] for r in rows.values()} == names
    assert rows[names[str(day2)]]["types_asked"] == ["ATT"]
    assert rows[names[str(day1)]]["types_asked"] is None


def test_the_manifest_is_read_and_written_far_less_often_than_logs_are_put_in_place(
        tmp_path, monkeypatch):
    # Each rewrite follows a quarter's growth: for 64 logs, about 20, not one
    # (nor two reads) per log.
    from quillmere_export import dataset

    reads = []
    real = dataset._manifest_rows
    monkeypatch.setattr(dataset, "_manifest_rows", lambda root: reads.append(1) or real(root))
    root = tmp_path / "out"
    folder = tmp_path / "logs"
    folder.mkdir()
    contents = {}
    for seed in range(64):
        log = folder / f"f{seed}.bin"
        data = flight(seed, rows=4)
        log.write_bytes(data)
        contents[sha256(data)] = data
        export_in_process(root, log)
    assert 5 < len(reads) <= 24
    dataset.recover(str(root))
    assert len(check_dataset(root, contents)) == 64
    rows = [json.loads(line) for line in
               (root / "_manifest.jsonl").read_text().splitlines()]
    assert len(rows) == 64 and not os.path.exists(root / "_quillmere" / "journal.jsonl")


@pytest.mark.parametrize("written_by", ["this-version", "an-earlier-version"])
def test_a_log_killed_while_put_in_place_is_finished_whoever_wrote_its_plan(
        written_by, tmp_path, monkeypatch):
    # An earlier version's plan holds the moves, the files to remove and the
    # row, not the log's hash nor its record: it is finished all the same.
    from quillmere_export import dataset

    data = flight(9)
    log = tmp_path / "nine.bin"
    log.write_bytes(data)
    root = tmp_path / "out"
    root.mkdir()
    real_replace = os.replace
    moved = []

    def dying_replace(src, dst):
        if str(src).endswith(".tmp") and "staging" in str(src):
            moved.append(dst)
            if len(moved) == 2:
                raise KeyboardInterrupt  # the process dies here
        return real_replace(src, dst)

    monkeypatch.setattr(dataset.os, "replace", dying_replace)
    monkeypatch.setattr(dataset.Staging, "discard", lambda self: None)  # none after a kill
    with pytest.raises(KeyboardInterrupt):
        export_in_process(root, log)
    monkeypatch.undo()
    [plan_path] = (root / "_quillmere").glob("commit-*.json")
    if written_by == "an-earlier-version":
        plan = json.loads(plan_path.read_text())
        plan_path.write_text(json.dumps({k: plan[k] for k in ("moves", "remove", "row")}))
    dataset.recover(str(root))
    rows = check_dataset(root, {sha256(data): data})
    assert list(rows) == ["nine.bin"] and len(rows["nine.bin"]["files"]) == 2
    assert not list((root / "_quillmere").glob("commit-*"))
    # Its record was made: exported again with one type, the other type goes.
    export_in_process(root, log, types=("ATT",))
    dataset.recover(str(root))
    assert check_dataset(root, {sha256(data): data})["nine.bin"]["types_asked"] == ["ATT"]
