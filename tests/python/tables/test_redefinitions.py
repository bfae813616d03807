"""A log that redefines its packet types again and again: every layout keeps
its own table, a layout that returns goes on filling its table, and the
memory a decoding holds stays bounded however many layouts there are."""
import json
import os
import subprocess
import sys

import pytest

import Quillmere
from conftest import DataFlashWriter, redefined_type_log

pa = pytest.importorskip("pyarrow")


def cycled_layouts_log(layouts, rounds):
    """Type 0x81 redefined with `layouts` column sets in turn, `rounds` times
    over, one packet after each definition; type 0x82 keeps one layout and
    gets a packet each time."""
    w = DataFlashWriter()
    w.fmt(0x82, "KEEP", "I", "n")
    n = 0
    for r in range(rounds):
        for k in range(layouts):
            w.fmt(0x81, "CYC", "IH", f"a{k},b{k}")
            w.packet(0x81, r * layouts + k, k).packet(0x82, n)
            n += 1
    return w.data()


def table_values(tables):
    return {name: t.to_arrow().to_pydict() for name, t in tables.items()}


def streamed_values(source):
    out = {}
    for name, batch in Quillmere.iter_tables(source, batch_rows=7):
        batch.to_arrow().validate(full=True)
        for column, values in batch.to_arrow().to_pydict().items():
            out.setdefault(name, {}).setdefault(column, []).extend(values)
    return out


@pytest.mark.parametrize("layouts,rounds", [(3, 4), (300, 3)],
                         ids=["few-layouts", "more-layouts-than-live-tables"])
def test_layouts_that_return_fill_their_own_table(layouts, rounds):
    # Past 256 layouts the least recently used tables are retired between
    # their rows; each must come back under its own name, rows in order.
    data = cycled_layouts_log(layouts, rounds)
    expected = {}
    for k in range(layouts):
        name = "CYC" if k == 0 else f"CYC#{k + 1}"
        expected[name] = {f"a{k}": [r * layouts + k for r in range(rounds)], f"b{k}": [k] * rounds}
        if k == 0:
            expected["KEEP"] = {"n": list(range(layouts * rounds))}
    tables = Quillmere.read_tables(data)
    for t in tables.values():
        t.to_arrow().validate(full=True)
    assert list(tables) == list(expected)  # in order of first appearance
    assert table_values(tables) == expected
    assert streamed_values(data) == expected
    # The dict reader, the reference: the same rows of each layout.
    cyc = [dict(p) for p in Quillmere.data_flash_reader(lambda: [data])() if p.name == "CYC"]
    assert len(cyc) == layouts * rounds
    assert cyc[-1] == {f"a{layouts - 1}": layouts * rounds - 1, f"b{layouts - 1}": layouts - 1}


def test_a_type_named_like_a_later_layout_keeps_a_table_of_its_own():
    w = DataFlashWriter()
    w.fmt(0x81, "X", "B", "a").packet(0x81, 1)
    w.fmt(0x81, "X", "B", "b").packet(0x81, 2)
    w.fmt(0x82, "X#2", "B", "c").packet(0x82, 3)
    tables = Quillmere.read_tables(w.data())
    assert {n: t.column_names for n, t in tables.items()} == {"X": ["a"], "X#2": ["b"], "X#2#2": ["c"]}
    assert table_values(tables)["X#2#2"] == {"c": [3]}


MEMORY_CHILD = r"""
import json, sys
import Quillmere

path, how = sys.argv[1], sys.argv[2]
if how == "read_tables":
    tables = Quillmere.read_tables(path)
    rows, count = sum(t.num_rows for t in tables.values()), len(tables)
else:
    names = set()
    rows = 0
    for name, t in Quillmere.iter_tables(path):
        names.add(name)
        rows += t.num_rows
    count = len(names)
# The peak of this process's own memory since it started: getrusage's
# ru_maxrss would also count the parent's peak, inherited across the fork.
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
print(json.dumps({"rows": rows, "tables": count, "peak_kb": peak}))
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads VmHWM of Linux")
@pytest.mark.parametrize("how", ["read_tables", "iter_tables"])
def test_twenty_thousand_redefinitions_stay_within_100_mb(how, tmp_path):
    # Each redefinition gives a table of its own (8 columns, one row), and
    # used to reserve its buffers and a stage of rows up front: close to a
    # gigabyte for this log. Peak resident memory of a fresh process that
    # imports the module only.
    count = 20000
    path = tmp_path / "redefined.bin"
    path.write_bytes(redefined_type_log(count))
    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, str(path), how],
                         capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, out.stderr
    r = json.loads(out.stdout)
    assert (r["rows"], r["tables"]) == (count, count)
    assert r["peak_kb"] < 100 * 1024, r


def test_redefined_type_log_names_every_layout():
    tables = Quillmere.read_tables(redefined_type_log(5, columns=2))
    assert {n: t.column_names for n, t in tables.items()} == {
        "RDEF": ["c0_0", "c0_1"], "RDEF#2": ["c1_0", "c1_1"], "RDEF#3": ["c2_0", "c2_1"],
        "RDEF#4": ["c3_0", "c3_1"], "RDEF#5": ["c4_0", "c4_1"]}
    assert table_values(tables)["RDEF#4"] == {"c3_0": [3], "c3_1": [4]}
