"""SQL names never collide: types equal but for case, a type named like
another's later layout, a field called log, labels repeated or equal but for
case each get a name of their own, and --tables lists them."""
import json

import pytest

import Quillmere
from clihelpers import quillmere
from logwriters import DataFlashWriter

from quillmere_export.sql_names import candidate_types, column_names, table_names

pytest.importorskip("duckdb")


def rows(proc):
    assert proc.returncode == 0, proc.stderr
    return [json.loads(line) for line in proc.stdout.splitlines()]


def clashing_log(offset=0.0):
    """A (first layout), A_2 (a type of its own), A again with other fields
    (A's second layout), gps beside GPS, and a type with fields log, V, v, V."""
    w = DataFlashWriter()
    w.fmt(0x81, "A", "Qf", "TimeUS,X").fmt(0x82, "A_2", "Qf", "TimeUS,Y")
    w.fmt(0x83, "GPS", "Qf", "TimeUS,Alt").fmt(0x84, "gps", "Qf", "TimeUS,alt")
    w.fmt(0x85, "LOGF", "Qffff", "TimeUS,log,V,v,V")
    for i in range(3):
        w.packet(0x81, i, 1.0 + i + offset).packet(0x82, i, 10.0 + i + offset)
        w.packet(0x83, i, 100.0 + i).packet(0x84, i, 200.0 + i)
        w.packet(0x85, i, 7.0, 1.0, 2.0, 3.0)
    w.fmt(0x81, "A", "Qff", "TimeUS,X,Z")
    for i in range(2):
        w.packet(0x81, 10 + i, 50.0 + i + offset, -1.0)
    return w.data()


def test_the_mapping():
    names = table_names([("A", 2), ("A_2", 1), ("A", 1), ("gps", 1), ("GPS", 1)])
    assert names == {("A", 1): "A", ("A_2", 1): "A_2", ("A", 2): "A_2_2",
                     ("GPS", 1): "GPS", ("gps", 1): "gps_2"}
    assert column_names(["TimeUS", "log", "V", "v", "V", ""], with_log=True) == [
        "TimeUS", "log_2", "V", "v_2", "V_3", "field_6"]
    assert column_names(["log", "V"], with_log=False) == ["log", "V"]
    assert {"A_2", "A"} <= set(candidate_types("A_2_2"))


@pytest.mark.parametrize("several", [False, True])
def test_every_table_and_field_is_reachable(several, tmp_path):
    a, b = tmp_path / "a.bin", tmp_path / "b.bin"
    a.write_bytes(clashing_log())
    b.write_bytes(clashing_log(offset=1000.0))
    logs = [a, b] if several else [a]
    tables = Quillmere.read_tables(str(a))

    def values(sql_table, column):
        got = rows(quillmere("sql", *logs, f'SELECT {column} AS v FROM "{sql_table}" '
                             f"ORDER BY {'log, ' if several else ''}TimeUS",
                             "--output", "jsonl"))
        return [r["v"] for r in got]

    def expected(name, column):
        one = [float(v) for v in tables[name].column(column)]
        return one + [v + 1000.0 for v in one] if several and column != "log" else one

    assert values("A", "X") == expected("A", "X")
    assert values("A_2", "Y") == expected("A_2", "Y")
    assert values("A_2_2", "Z") == [-1.0] * (4 if several else 2)
    assert values("GPS", "Alt") == [100.0, 101.0, 102.0] * (2 if several else 1)
    assert values("gps_2", "alt") == [200.0, 201.0, 202.0] * (2 if several else 1)
    field = "log_2" if several else "log"
    assert values("LOGF", f'"{field}"') == [7.0] * (6 if several else 3)
    assert values("LOGF", "v_2") == [2.0] * (6 if several else 3)
    assert values("LOGF", "V_3") == [3.0] * (6 if several else 3)
    if several:
        got = rows(quillmere("sql", a, b, "SELECT DISTINCT log FROM LOGF ORDER BY log",
                             "--output", "jsonl"))
        assert got == [{"log": str(a)}, {"log": str(b)}]


def test_tables_lists_the_names(tmp_path):
    a = tmp_path / "a.bin"
    a.write_bytes(clashing_log())
    proc = quillmere("sql", a, a, "--tables")  # the same log twice: the log column is added
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].split() == ["table", "type", "layout", "rows", "fields", "renamed"]
    listed = {line.split()[0]: line.split()[1:4] for line in lines[2:]}
    assert listed == {"A": ["A", "1", "6"], "A_2": ["A_2", "1", "6"],
                      "A_2_2": ["A", "2", "4"], "GPS": ["GPS", "1", "6"],
                      "gps_2": ["gps", "1", "6"], "LOGF": ["LOGF", "1", "6"]}
    assert "log as log_2, v as v_2, V as V_3" in proc.stdout
    one = quillmere("sql", a, "--tables")
    assert one.returncode == 0 and "log as log_2" not in one.stdout
