"""How export writes a log's tables: row groups of a size readers like, not one
per decoded batch, the same rows as read_tables, and no pandas on the way."""
import subprocess
import sys

import pytest

import Quillmere
from test_cli_export_integrity import long_flight, same_table

pa = pytest.importorskip("pyarrow", reason="export writes through pyarrow")
pq = pytest.importorskip("pyarrow.parquet")


def test_batches_are_gathered_into_row_groups_readers_like(tmp_path, monkeypatch):
    from quillmere_export import table_files
    from quillmere_export.convert import BATCH_ROWS, Options, convert_log

    log = tmp_path / "long.bin"
    log.write_bytes(long_flight(3))  # 2.5 batches of each type
    # A row group of two batches: the first two go together, the half last alone.
    monkeypatch.setattr(table_files, "ROW_GROUP_ROWS", 2 * BATCH_ROWS)
    root = tmp_path / "out"
    result = convert_log(str(log), Options(to=str(root)))
    assert result["error"] is None, result
    want = {name: t.to_arrow() for name, t in Quillmere.read_tables(str(log)).items()}
    for kind in ("ATT", "GPS"):
        [part] = (root / f"packet={kind}" / "log=long.bin").iterdir()
        meta = pq.ParquetFile(part).metadata
        assert [meta.row_group(i).num_rows for i in range(meta.num_row_groups)] == \
            [2 * BATCH_ROWS, BATCH_ROWS // 2]
        assert same_table(pq.read_table(part), want[kind])


@pytest.mark.parametrize("output", ["parquet", "csv", "arrow"])
def test_export_never_imports_pandas(output, tmp_path):
    log = tmp_path / "long.bin"
    log.write_bytes(long_flight(4))
    code = ("import sys\n"
            "from quillmere_export.convert import Options, convert_log\n"
            f"r = convert_log({str(log)!r}, Options(to={str(tmp_path / 'out')!r}, "
            f"output={output!r}))\n"
            "assert r['error'] is None, r\n"
            "print('pandas' in sys.modules)\n")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "False"
