"""An export keeps a bounded number of files open whatever the number of
packet types: a log of 1,100 types exports under the common limit of 1,024
open files (the test lowers its own limit), and every layout is still one
file holding all its rows, in order."""
import json
import resource
import subprocess
import sys

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

import Quillmere
from logwriters import DataFlashWriter

TYPES = 1100


def many_types_log():
    # Type numbers are one byte: each is defined again under new names, and
    # the packets of every type come round again after all are defined, so
    # that every file is written to early and late.
    w = DataFlashWriter()
    for k in range(TYPES):
        w.fmt(0x81 + k % 100, f"T{k:03X}", "Qf", "TimeUS,V")
        w.packet(0x81 + k % 100, k, float(k))
    for k in range(TYPES - 100, TYPES):  # the last definitions hold again
        w.packet(0x81 + k % 100, 10_000 + k, -float(k))
    return w.data()


def limited(limit):
    def lower():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return lower


def read(path, output):
    if output == "parquet":
        return pq.read_table(path)
    if output == "arrow":
        with pa.ipc.open_file(path) as f:
            return f.read_all()
    import pyarrow.csv as pc
    return pc.read_csv(path)


@pytest.mark.parametrize("output", ["parquet", "csv", "arrow"])
@pytest.mark.parametrize("limit", [1024, 64])
def test_an_export_of_more_types_than_open_files(output, limit, tmp_path):
    log = tmp_path / "many.bin"
    log.write_bytes(many_types_log())
    root = tmp_path / "set"
    proc = subprocess.run([sys.executable, "-m", "quillmere_cli", "export", str(log), "--to",
                           str(root), "--output", output], capture_output=True, text=True,
                          preexec_fn=limited(limit), timeout=600)
    assert proc.returncode == 0, proc.stderr
    [row] = [json.loads(line) for line in (root / "_manifest.jsonl").read_text().splitlines()]
    tables = Quillmere.read_tables(str(log))
    assert len(tables) == TYPES and len(row["files"]) == TYPES
    staging = root / "_quillmere" / "staging"
    assert not staging.exists() or not any(staging.rglob("*.tmp"))
    from quillmere_export.dataset import relative_path, type_name

    for table in tables.values():
        path = root / relative_path(output, row["log"], type_name(table.base_name),
                                    table.layout_index)
        got = read(path, output)
        want = table.to_arrow()
        assert got.column("TimeUS").to_pylist() == want.column("TimeUS").to_pylist(), path
        assert got.column("V").to_pylist() == want.column("V").to_pylist(), path


def test_the_bound_follows_the_process_limit():
    proc = subprocess.run([sys.executable, "-c", "from quillmere_export.table_files import "
                           "max_open; print(max_open())"], capture_output=True, text=True,
                          preexec_fn=limited(1024))
    assert proc.returncode == 0, proc.stderr
    assert 8 <= int(proc.stdout) <= 1024 // 2
