"""The files report, plot and cut write for the user: put in place whole, never
over their own log, never over an existing file without --force, and a
write that fails (a full disk) or a command stopped part way leaves what was
there before."""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

import pytest

from clihelpers import quillmere
from logwriters import DataFlashWriter

pytest.importorskip("numpy")


def small_flight(rows=400):
    w = DataFlashWriter()
    w.fmt(0x81, "ATT", "Qff", "TimeUS,Roll,Pitch")
    w.fmt(0x82, "GPS", "QBBfLLff", "TimeUS,Status,NSats,HDop,Lat,Lng,Alt,Spd")
    for i in range(rows):
        w.packet(0x81, 100_000 + i * 20_000, (i % 50) / 10, -(i % 30) / 10)
        if i % 10 == 0:
            w.packet(0x82, 100_000 + i * 20_000, 3, 12, 0.8, 473977000 + i * 10, 85456000, 500.0, 2.0)
    return w.data()


def has_matplotlib():
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        return False
    return True


PLOT = pytest.mark.skipif(not has_matplotlib(), reason="plot needs matplotlib")

# command, its arguments after LOG, the default output's name for log.bin
COMMANDS = [
    pytest.param("report", [], "log.bin.html", ".html", id="report"),
    pytest.param("plot", ["ATT.Roll"], "log.bin.png", ".png", id="plot", marks=PLOT),
    pytest.param("cut", ["--to", "5"], None, ".bin", id="cut"),
]


def run(command, log, extra, out=None, *more, cwd=None):
    args = [command, log, *extra] + (["-o", out] if out is not None else []) + list(more)
    return quillmere(*args, cwd=cwd)


def leftovers(folder):
    return sorted(n for n in os.listdir(folder) if n.endswith(".part"))


def _same(tmp_path, log):
    return log


def _relative(tmp_path, log):
    return os.path.relpath(log)


def _symlink(tmp_path, log):
    link = tmp_path / f"link{log.suffix}"
    os.symlink(log, link)
    return link


def _hard_link(tmp_path, log):
    link = tmp_path / f"hard{log.suffix}"
    os.link(log, link)
    return link


@pytest.mark.parametrize("force", [False, True])
@pytest.mark.parametrize("name_it", [_same, _relative, _symlink, _hard_link])
@pytest.mark.parametrize("command, extra, default, suffix", COMMANDS)
def test_a_command_never_writes_its_own_log(command, extra, default, suffix, name_it, force,
                                            tmp_path):
    # The log is named with the command's own suffix, so that only its being
    # the log can refuse it.
    log = tmp_path / f"log{suffix}"
    data = small_flight()
    log.write_bytes(data)
    out = name_it(tmp_path, log)
    proc = run(command, log, extra, out, *(["--force"] if force else []))
    assert proc.returncode == 2, proc.stderr
    assert "LOG itself" in proc.stderr
    assert log.read_bytes() == data
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("command, extra, default, suffix", COMMANDS)
def test_an_existing_file_is_replaced_only_with_force(command, extra, default, suffix,
                                                      tmp_path):
    log = tmp_path / "log.bin"
    log.write_bytes(small_flight())
    out = tmp_path / (default or "out.bin")
    out.write_bytes(b"the user's own file")
    # The default output name too (report and plot write LOG's name + suffix).
    named = [] if default else ["-o", out]
    proc = quillmere(command, log, *extra, *named, cwd=tmp_path)
    assert proc.returncode == 2 and "--force" in proc.stderr, proc.stderr
    assert out.read_bytes() == b"the user's own file"
    proc = quillmere(command, log, *extra, *named, "--force", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert out.read_bytes() != b"the user's own file" and out.stat().st_size > 100
    assert leftovers(tmp_path) == []
    # The page and the figure are readable by others, as any file the user makes.
    assert out.stat().st_mode & 0o044 == 0o044 & ~current_umask()


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


# ---------------------------------------------------------------- a full disk

def can_mount_tmpfs():
    if not shutil.which("unshare"):
        return False
    proc = subprocess.run(["unshare", "-rm", "sh", "-c", "mount -t tmpfs -o size=8k tmpfs /mnt"],
                          capture_output=True)
    return proc.returncode == 0


SMALL_DISK = pytest.mark.skipif(not can_mount_tmpfs(),
                                reason="needs unshare and a tmpfs mount in a user namespace")

# Runs inside a mount namespace with a small tmpfs at sys.argv[1]: lays the
# files given out, runs the commands, and prints what became of each.
ON_SMALL_DISK = r"""
import hashlib, json, os, subprocess, sys
disk, plan = sys.argv[1], json.loads(sys.argv[2])
for name, text in plan["files"].items():
    with open(os.path.join(disk, name), "w") as f:
        f.write(text)
results = []
for argv in plan["runs"]:
    proc = subprocess.run([sys.executable, "-m", "quillmere_cli", *argv], cwd=disk,
                          capture_output=True, text=True)
    results.append([proc.returncode, proc.stderr])
files = {}
for folder, _, names in os.walk(disk):
    for name in names:
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            files[os.path.relpath(path, disk)] = hashlib.sha256(f.read()).hexdigest()
print(json.dumps({"runs": results, "files": files}))
"""


def on_small_disk(tmp_path, kib, files, runs):
    disk = tmp_path / "disk"
    disk.mkdir()
    script = (f'mount -t tmpfs -o size={kib}k tmpfs "$0" && '
              f'exec "{sys.executable}" -c "$1" "$0" "$2"')
    proc = subprocess.run(["unshare", "-rm", "sh", "-c", script, str(disk), ON_SMALL_DISK,
                           json.dumps({"files": files, "runs": runs})],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def sha256_text(text):
    import hashlib
    return hashlib.sha256(text.encode()).hexdigest()


@SMALL_DISK
@pytest.mark.parametrize("command, extra, default, suffix", COMMANDS)
def test_a_full_disk_leaves_the_old_file_whole(command, extra, default, suffix, tmp_path):
    log = tmp_path / "log.bin"
    log.write_bytes(small_flight(rows=3000))  # a cut of it outgrows the disk too
    out = default or "out.bin"
    old = "the page, figure or cut written before\n"
    # 8 KiB: the old file and a page of room; none of the outputs fits in it.
    got = on_small_disk(tmp_path, 8, {out: old},
                        [[command, str(log), *extra, "-o", out, "--force"]])
    [(status, stderr)] = got["runs"]
    assert status == 1, stderr
    assert f"{out}: cannot write: No space left on device" in stderr
    assert len(stderr.strip().splitlines()) == 1 and "Traceback" not in stderr
    assert got["files"] == {out: sha256_text(old)}  # nothing else left behind


@SMALL_DISK
@pytest.mark.parametrize("output", ["parquet", "csv", "arrow", "mcap", "gpx"])
def test_a_full_disk_fails_an_export_and_keeps_the_dataset(output, tmp_path):
    if output == "mcap":
        pytest.importorskip("foxglove")
    small, large = tmp_path / "small.bin", tmp_path / "large.bin"
    small.write_bytes(small_flight(rows=20))
    large.write_bytes(small_flight(rows=40000))
    runs = [["export", str(small), "--to", "set", "--output", output],
            ["export", str(large), "--to", "set", "--output", output]]
    got = on_small_disk(tmp_path, 128, {}, runs)
    (first, _), (second, stderr) = got["runs"]
    assert first == 0
    assert second == 1 and "No space left on device" in stderr, stderr
    assert "Traceback" not in stderr
    manifest = [f for f in got["files"] if f.endswith("_manifest.jsonl")]
    assert manifest == ["set/_manifest.jsonl"]
    data = sorted(f for f in got["files"] if not f.startswith(("set/_quillmere", "set/_manifest")))
    assert data and all("small.bin" in f for f in data)
    assert not [f for f in got["files"] if f.startswith("set/_quillmere/staging")
                and f.endswith(".tmp")]


# ---------------------------------------------------------------- stopped part way

def start(command, log, extra, out, force, cwd):
    args = [command, str(log), *extra, "-o", str(out)] + (["--force"] if force else [])
    return subprocess.Popen([sys.executable, "-m", "quillmere_cli", *args], cwd=cwd,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL],
                         ids=lambda s: s.name)
@pytest.mark.parametrize("command, extra, default, suffix", COMMANDS)
def test_a_stopped_command_leaves_the_old_file_or_the_new_one(command, extra, default, suffix,
                                                              signum, tmp_path):
    log = tmp_path / "log.bin"
    log.write_bytes(small_flight(rows=20000))
    out = tmp_path / (default or "out.bin")
    old = b"written before"
    out.write_bytes(old)
    proc = quillmere(command, log, *extra, "-o", out.with_name("whole" + suffix),
                     cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    whole = out.with_name("whole" + suffix).read_bytes()
    rng = random.Random(f"{command}-{signum}")
    for attempt in range(6):
        child = start(command, log, extra, out, True, tmp_path)
        time.sleep(rng.uniform(0.0, 1.5))  # any moment: start-up, reading, writing
        child.send_signal(signum)
        _, stderr = child.communicate(timeout=120)
        assert "Traceback" not in stderr
        data = out.read_bytes()
        # The old file whole, or the new one complete.
        assert data in (old, whole), attempt
        if signum != signal.SIGKILL:
            assert leftovers(tmp_path) == [], attempt
        out.write_bytes(old)
    # Whatever a killed run left is gone after the next run to that name.
    proc = quillmere(command, log, *extra, "-o", out, "--force", cwd=tmp_path)
    assert proc.returncode == 0, proc.stderr
    assert leftovers(tmp_path) == []


# ---------------------------------------------------------------- one log, several outputs

def manifest_rows(root):
    return [json.loads(line) for line in (root / "_manifest.jsonl").read_text().splitlines()]


def test_a_log_keeps_each_output_it_is_exported_as(tmp_path):
    log = tmp_path / "flight.bin"
    log.write_bytes(small_flight())
    root = tmp_path / "set"
    outputs = ["parquet", "csv", "gpx", "arrow"]
    for output in outputs:
        proc = quillmere("export", log, "--to", root, "--output", output)
        assert proc.returncode == 0, proc.stderr
    rows = manifest_rows(root)
    assert sorted(r["output"] for r in rows) == sorted(outputs)
    assert {r["log"] for r in rows} == {"flight.bin"}
    listed = {f for r in rows for f in r["files"]}
    on_disk = {str(p.relative_to(root)) for p in root.rglob("*") if p.is_file()
               and "_quillmere" not in p.parts and p.name != "_manifest.jsonl"}
    assert listed == on_disk and len(listed) == 2 + 2 + 1 + 2
    # The same output again, with one type: only that output's files change.
    proc = quillmere("export", log, "--to", root, "--output", "csv", "--types", "ATT")
    assert proc.returncode == 0, proc.stderr
    again = {r["output"]: r for r in manifest_rows(root)}
    assert again["csv"]["files"] == ["flight.bin/ATT.csv"]
    assert {o: r["files"] for o, r in again.items() if o != "csv"} == {
        r["output"]: r["files"] for r in rows if r["output"] != "csv"}
    assert all((root / f).is_file() for r in again.values() for f in r["files"])
    assert not (root / "flight.bin" / "GPS.csv").exists()
    assert (root / "_manifest.jsonl").stat().st_mode & 0o044 == 0o044 & ~current_umask()
