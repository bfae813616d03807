"""quillmere sql: DuckDB's answers over logs against the same computation
made on the tables read_tables gives."""
import json
from collections import Counter

import numpy as np
import pytest

pytest.importorskip("duckdb")

import Quillmere  # noqa: E402
from clihelpers import SAMPLE_TLOG, quillmere  # noqa: E402
from conftest import real_logs  # noqa: E402
from logwriters import DataFlashWriter, redefined_type_log  # noqa: E402


def flight_log(volts, lats, extra_field=False):
    """A DataFlash log with a BAT (volts, as 'c' centivolts) and a GPS (lat,
    as 'L' 1e-7 degrees) packet per value; with extra_field, BAT has a
    field Curr more."""
    w = DataFlashWriter()
    if extra_field:
        w.fmt(0x81, "BAT", "Qcf", "TimeUS,Volt,Curr")
    else:
        w.fmt(0x81, "BAT", "Qc", "TimeUS,Volt")
    w.fmt(0x82, "GPS", "QBL", "TimeUS,Status,Lat")
    for i, (v, lat) in enumerate(zip(volts, lats)):
        if extra_field:
            w.packet(0x81, 1000 * i, v, 2.5 * i)
        else:
            w.packet(0x81, 1000 * i, v)
        w.packet(0x82, 1000 * i + 1, 3, lat)
    return w.data()


def rows(result):
    assert result.returncode == 0, result.stderr
    return [json.loads(line) for line in result.stdout.splitlines()]


def col(table, name):
    return np.asarray(table.to_arrow().column(name).to_numpy(zero_copy_only=False))


# Each query and how the same answer comes out of read_tables' tables.
QUERIES = [
    ("SELECT count(*) AS n, max(Volt) AS a, min(Volt) AS b FROM BAT",
     lambda t: {"n": t["BAT"].num_rows, "a": col(t["BAT"], "Volt").max(),
                "b": col(t["BAT"], "Volt").min()}),
    ("SELECT avg(Lat) AS a FROM gps WHERE Lat > 0",
     lambda t: {"a": col(t["GPS"], "Lat")[col(t["GPS"], "Lat") > 0].mean()}),
    ("SELECT sum(TimeUS) AS s FROM BAT WHERE Volt < (SELECT avg(Volt) FROM BAT)",
     lambda t: {"s": int(col(t["BAT"], "TimeUS")[col(t["BAT"], "Volt")
                                                  < col(t["BAT"], "Volt").mean()].sum())}),
]


@pytest.mark.parametrize("raw", [False, True], ids=["physical", "raw"])
@pytest.mark.parametrize("query,oracle", QUERIES, ids=[q[0] for q in QUERIES])
def test_one_log_equals_read_tables(tmp_path, query, oracle, raw):
    log = tmp_path / "f.bin"
    log.write_bytes(flight_log([1510, 1495, 1402, 1388, 1450], [-158401148, 301541402, 0, 5, -7]))
    tables = Quillmere.read_tables(str(log), scaled=not raw)
    got = rows(quillmere("sql", log, query, "--output", "jsonl", *(["--raw"] if raw else [])))
    assert len(got) == 1
    expected = oracle(tables)
    assert got[0].keys() == expected.keys()
    for key, value in expected.items():
        assert got[0][key] == pytest.approx(float(value), rel=1e-12)


def test_physical_values_by_default(tmp_path):
    log = tmp_path / "f.bin"
    log.write_bytes(flight_log([1510], [-158401148]))
    got = rows(quillmere("sql", log, "SELECT Volt, Lat FROM BAT, GPS", "--output", "jsonl"))
    assert got == [{"Volt": 15.10, "Lat": -15.8401148}]
    raw = rows(quillmere("sql", log, "SELECT Volt, Lat FROM BAT, GPS", "--output", "jsonl",
                         "--raw"))
    assert raw == [{"Volt": 1510, "Lat": -158401148}]


def test_several_logs_have_a_log_column(tmp_path):
    a, b, c = tmp_path / "a.bin", tmp_path / "b.bin", tmp_path / "c.bin"
    a.write_bytes(flight_log([1600, 1500], [1, 2]))
    b.write_bytes(flight_log([1400, 1300, 1200], [3, 4, 5], extra_field=True))
    w = DataFlashWriter()  # a log without BAT
    w.fmt(0x82, "GPS", "QBL", "TimeUS,Status,Lat").packet(0x82, 1, 3, 7)
    c.write_bytes(w.data())
    query = ("SELECT log, count(*) AS n, min(Volt) AS v, max(Curr) AS c FROM BAT "
             "GROUP BY log ORDER BY log")
    got = rows(quillmere("sql", a, b, c, query, "--output", "jsonl"))
    expected = []
    for path in (a, b):
        t = Quillmere.read_tables(str(path), scaled=True)["BAT"]
        curr = float(col(t, "Curr").max()) if "Curr" in t.column_names else None
        expected.append({"log": str(path), "n": t.num_rows,
                         "v": float(col(t, "Volt").min()), "c": curr})
    assert got == expected
    gps = rows(quillmere("sql", a, b, c, "SELECT log, count(*) AS n FROM GPS GROUP BY log "
                         "ORDER BY log", "--output", "jsonl"))
    assert gps == [{"log": str(p), "n": Quillmere.read_tables(str(p))["GPS"].num_rows}
                   for p in (a, b, c)]


def test_mavlink_tables_are_lower_case_names():
    tables = Quillmere.read_tables(str(SAMPLE_TLOG))
    name = next(iter(tables))
    senders = Counter(tables[name].column("_sysid"))
    got = rows(quillmere("sql", SAMPLE_TLOG, f"SELECT _sysid AS s, count(*) AS n FROM {name} "
                         "GROUP BY _sysid ORDER BY _sysid", "--output", "jsonl"))
    assert name == name.lower()
    assert got == [{"s": s, "n": n} for s, n in sorted(senders.items())]


def test_later_layouts_are_name_underscore_number(tmp_path):
    log = tmp_path / "r.bin"
    log.write_bytes(redefined_type_log(3))
    tables = Quillmere.read_tables(str(log))
    for k, name in enumerate(["RDEF", "RDEF#2", "RDEF#3"]):
        table = "RDEF" if k == 0 else f"RDEF_{k + 1}"
        got = rows(quillmere("sql", log, f"SELECT * FROM {table}", "--output", "jsonl"))
        assert got == [dict(zip(tables[name].column_names,
                                [tables[name].column(c)[0] for c in tables[name].column_names]))]


@pytest.mark.parametrize("query,missing", [
    ("SELECT * FROM NOPE", "NOPE"),
    ("SELECT count(*) FROM BAT JOIN XYZW USING (TimeUS)", "XYZW"),
])
def test_unknown_type_names_the_types_present(tmp_path, query, missing):
    a, b = tmp_path / "a.bin", tmp_path / "b.bin"
    a.write_bytes(flight_log([1500], [1]))
    w = DataFlashWriter()
    w.fmt(0x83, "ATT", "Qc", "TimeUS,Roll").packet(0x83, 1, 5)
    b.write_bytes(w.data())
    for logs in ([a], [a, b]):
        result = quillmere("sql", *logs, query)
        assert result.returncode == 2
        assert result.stdout == ""
        line = result.stderr.strip()
        assert "\n" not in line and missing in line
        present = line.split("the types present are: ")[1]
        assert present.split(", ") == sorted(
            {n for p in logs for n in Quillmere.read_tables(str(p))}, key=str.lower)


def test_csv_and_table_outputs(tmp_path):
    log = tmp_path / "f.bin"
    log.write_bytes(flight_log([1510, 1495], [1, 2]))
    csv_out = quillmere("sql", log, "SELECT TimeUS, Volt FROM BAT ORDER BY TimeUS",
                        "--output", "csv")
    assert csv_out.stdout.splitlines() == ["TimeUS,Volt", "0,15.1", "1000,14.95"]
    table = quillmere("sql", log, "SELECT TimeUS, Volt FROM BAT ORDER BY TimeUS")
    lines = table.stdout.splitlines()
    assert lines[0].split() == ["TimeUS", "Volt"] and lines[2].split() == ["0", "15.1"]


@pytest.mark.parametrize("path", real_logs(".bin", ".tlog") or [None],
                         ids=lambda p: p.name if p else "absent")
def test_real_logs(path):
    if path is None:
        pytest.skip("no shared logs")
    tables = Quillmere.read_tables(str(path), scaled=True)
    if not tables:
        pytest.skip(f"no packets in {path.name}")
    floats = {n: [f.name for f in t.fields if f.format in ("f", "g") and f.name != "TimeUS"]
              for n, t in tables.items() if "#" not in n}
    with_floats = [n for n in floats if floats[n]]
    if not with_floats:
        pytest.skip(f"no float field in {path.name}")
    name = max(with_floats, key=lambda n: tables[n].num_rows)
    numeric = floats[name]
    field = numeric[0]
    values = col(tables[name], field)
    got = rows(quillmere("sql", path, f'SELECT count(*) AS n, sum("{field}") AS s '
                         f'FROM "{name}"', "--output", "jsonl"))
    assert got[0]["n"] == tables[name].num_rows
    assert got[0]["s"] == pytest.approx(float(np.nansum(values.astype(float))), rel=1e-6)
