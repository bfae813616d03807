"""Parameters side by side: values compared as the autopilot stores them,
names one source lacks, values changed from a source's own defaults."""
from quillmere_flight.parameter_table import side_by_side
from quillmere_flight.parameters import ParameterSet, parse_parameter_file


def test_sources_side_by_side():
    log = ParameterSet({"A": 0.10000000149011612, "B": 2.0, "C": 5.0},
                       {"A": 0.1, "B": 1.0}, "log")
    old = ParameterSet({"A": 0.2, "B": 2.0}, None, "log")
    file = parse_parameter_file("A 0.1\nB,2\nD 7 # only here\n")
    rows = {r.name: r for r in side_by_side([log, old, file])}
    assert list(rows) == ["A", "B", "C", "D"]
    # 0.1 in a file is the log's 32-bit 0.1; the old log's 0.2 is not.
    assert rows["A"].values == ["0.1", "0.2", "0.1"] and rows["A"].differs
    assert not rows["B"].differs and rows["B"].changed == [True, False, False]
    assert rows["A"].changed == [False, False, False]
    assert [(r.differs, r.missing) for r in rows.values()] == [
        (True, False), (False, False), (False, True), (False, True)]
    assert rows["C"].values == ["5", None, None] and rows["D"].defaults == [None, None, None]
    same = side_by_side([log, parse_parameter_file("A 0.1\nB 2\nC 5\n")])
    assert [(r.differs, r.missing) for r in same] == [(False, False)] * 3
