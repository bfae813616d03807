"""Small misuses told plainly: a cut of a type the log lacks, a cut to a
folder or to no name refused before the log is read, a window given as numpy
numbers, a log exported again under another path, and a large SQL result
shown as a table without holding it."""
import io

import pytest

import Quillmere
from clihelpers import quillmere
from logwriters import DataFlashWriter

np = pytest.importorskip("numpy")


def small_log():
    w = DataFlashWriter()
    w.fmt(0x81, "ATT", "Qf", "TimeUS,Roll")
    for i in range(200):
        w.packet(0x81, 1_000_000 + i * 100_000, i / 10)
    return w.data()


def test_a_cut_of_a_type_the_log_lacks_says_so(tmp_path):
    log = tmp_path / "a.bin"
    log.write_bytes(small_log())
    proc = quillmere("cut", log, "-o", tmp_path / "b.bin", "--types", "NOPE")
    assert proc.returncode == 0, proc.stderr
    assert "no packets of type NOPE in the window" in proc.stderr


class CountingSource:
    """A log given as chunks, counting how many were read."""

    def __init__(self, data):
        self.data, self.read = data, 0

    def __call__(self):
        for i in range(0, len(self.data), 1024):
            self.read += 1
            yield self.data[i:i + 1024]


@pytest.mark.parametrize("out, error", [("", ValueError), (".", IsADirectoryError)])
def test_a_cut_to_no_file_is_refused_before_the_log_is_read(out, error, tmp_path):
    source = CountingSource(small_log())
    with pytest.raises(error):
        Quillmere.cut(source, str(tmp_path) if out == "." else out)
    assert source.read == 0
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("start", [np.float32(2.0), np.int64(2), np.float64(2.0), 2, 2.0])
def test_a_window_in_numpy_numbers(start, tmp_path):
    data = small_log()
    stats = Quillmere.cut(data, str(tmp_path / "c.bin"), start=start, end=np.float32(3.0))
    assert stats.data_packets == 10
    tables = Quillmere.read_tables(data, start=start)
    assert tables["ATT"].num_rows == 190


@pytest.mark.parametrize("start", [True, np.bool_(True), "2", 2j])
def test_a_window_that_is_no_number_is_refused(start, tmp_path):
    with pytest.raises(TypeError):
        Quillmere.cut(small_log(), str(tmp_path / "c.bin"), start=start)


def test_the_same_bytes_under_another_path_are_told_as_the_same(tmp_path):
    first, again = tmp_path / "first.bin", tmp_path / "again.bin"
    first.write_bytes(small_log())
    again.write_bytes(small_log())
    root = tmp_path / "set"
    assert quillmere("export", first, "--to", root).returncode == 0
    proc = quillmere("export", again, "--to", root)
    assert proc.returncode == 0, proc.stderr
    assert "exported as first.bin: the same bytes were exported before" in proc.stderr
    assert "another log" not in proc.stderr


def test_a_sql_table_streams_past_its_first_rows():
    from quillmere_cli.commands import sql

    pulled = []

    def rows():
        for i in range(sql.ALIGNED_ROWS * 3):
            pulled.append(i)
            yield [i, "x" * (i % 7)]

    class Out(io.StringIO):
        first_write_at = None

        def write(self, text):
            if self.first_write_at is None:
                self.first_write_at = len(pulled)
            return super().write(text)

    out = Out()
    assert sql._write_table(out, ["n", "s"], rows()) == sql.ALIGNED_ROWS * 3
    assert out.first_write_at == sql.ALIGNED_ROWS  # the header after the first rows only
    lines = out.getvalue().splitlines()
    assert len(lines) == 2 + sql.ALIGNED_ROWS * 3
    assert lines[2 + 5].split() == ["5", "xxxxx"]
    assert lines[-1].split()[0] == str(sql.ALIGNED_ROWS * 3 - 1)
