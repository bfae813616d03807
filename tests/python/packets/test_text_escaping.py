"""Bytes from a log that are not UTF-8: names and labels read the same
through every consumer, and text values keep every valid character with the
invalid bytes escaped. The oracle is Python's own "backslashreplace"
decoding of the same bytes."""
import warnings

import pytest

import Quillmere
from conftest import DataFlashWriter

pa = pytest.importorskip("pyarrow")


def escaped(raw):
    return raw.split(b"\0")[0].decode("utf-8", "backslashreplace")


BAD_NAME, BAD_LABEL = b"B\xe9D", b"v\xffl"


def bad_label_log():
    w = DataFlashWriter()
    w.fmt(0x81, BAD_NAME, "IZ", BAD_LABEL + b",t\xc3\xa9xt")
    w.fmt(0x82, "OK", "B", "g")
    for i in range(3):
        w.packet(0x81, i, f"row{i}").packet(0x82, i)
    return w.data()


NAME, LABELS = escaped(BAD_NAME), [escaped(BAD_LABEL), "t\u00e9xt"]


def to_arrow_consumer(table):
    t = table.to_arrow()
    t.validate(full=True)
    return list(t.schema.names), t.column("t\u00e9xt").to_pylist()


def to_pandas_consumer(table):
    df = table.to_pandas()
    return list(df.columns), list(df["t\u00e9xt"])


def to_polars_consumer(table):
    df = table.to_polars()
    return list(df.columns), df["t\u00e9xt"].to_list()


def duckdb_consumer(table):
    duckdb = pytest.importorskip("duckdb")
    arrow = table.to_arrow()  # noqa: F841  (read by name in the query)
    con = duckdb.connect()
    cur = con.execute('SELECT * FROM arrow')
    names = [d[0] for d in cur.description]
    return names, [row[1] for row in cur.fetchall()]


def stream_consumer(table):
    # The Arrow C stream, as any other library would take it.
    reader = pa.RecordBatchReader.from_stream(table)
    t = reader.read_all()
    t.validate(full=True)
    return list(t.schema.names), t.column("t\u00e9xt").to_pylist()


@pytest.mark.parametrize("consume", [to_arrow_consumer, to_pandas_consumer, to_polars_consumer,
                                     duckdb_consumer, stream_consumer],
                         ids=["pyarrow", "pandas", "polars", "duckdb", "arrow-stream"])
def test_a_label_not_utf8_reads_the_same_through_every_consumer(consume):
    if consume is to_pandas_consumer:
        pytest.importorskip("pandas")
    if consume is to_polars_consumer:
        pytest.importorskip("polars")
    tables = Quillmere.read_tables(bad_label_log())
    assert list(tables) == [NAME, "OK"]
    table = tables[NAME]
    assert table.name == NAME
    assert table.column_names == LABELS
    assert consume(table) == (LABELS, ["row0", "row1", "row2"])
    # The dict reader names the packet and its keys alike.
    packets = [p for p in Quillmere.data_flash_reader(lambda: [bad_label_log()])() if p.packet_type == 0x81]
    assert [(p.name, list(p)) for p in packets] == [(NAME, LABELS)] * 3


def test_a_name_not_utf8_is_chosen_by_its_escaped_text():
    data = bad_label_log()
    for wanted in (NAME, BAD_NAME.decode("utf-8", "surrogateescape")):
        with warnings.catch_warnings():
            warnings.simplefilter("error")  # found: no warning that it is missing
            assert list(Quillmere.read_tables(data, types=[wanted])) == [NAME]
            assert {n for n, _ in Quillmere.iter_tables(data, types=[wanted])} == {NAME}


TEXT_CASES = [
    b"valid text then \xe9",
    b"\xe9 first",
    b"mid\xffdle",
    b"cut \xe2\x82 sequence",        # a three-byte sequence missing its last byte
    b"overlong \xc0\xaf slash",
    b"surrogate \xed\xa0\x80 half",
    b"past max \xf4\x90\x80\x80",
    b"\xc3\xa9 valid \xf0\x9f\x99\x82 kept",
    b"back\\xe9slash",               # a literal backslash stays as it is
    b"bad\xfe\0after the NUL \xff",
    b"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80"
    b"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80"
    b"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80"
    b"\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80",  # 64 bytes, each escaped
]


def text_log(values):
    w = DataFlashWriter().fmt(0x81, "TXT", "ZH", "text,n")
    for i, v in enumerate(values):
        w.packet(0x81, v, i)
    return w.data()


def test_text_values_keep_every_valid_character():
    data = text_log(TEXT_CASES)
    expected = [escaped(v) for v in TEXT_CASES]
    assert expected[0] == "valid text then \\xe9"
    (table,) = Quillmere.read_tables(data).values()
    arrow = table.to_arrow()
    arrow.validate(full=True)
    assert arrow.column("text").to_pylist() == expected
    streamed = [v for _, t in Quillmere.iter_tables(data, batch_rows=3)
                for v in t.to_arrow().column("text").to_pylist()]
    assert streamed == expected


def test_random_text_bytes_match_the_escaping_oracle(rng):
    # Bytes weighted toward the ranges where UTF-8 sequences start and go on.
    alphabet = list(range(0x20, 0x7F)) + list(range(0x80, 0x100)) * 2
    values = [bytes(rng.choice(alphabet) for _ in range(rng.randrange(1, 65))) for _ in range(400)]
    (table,) = Quillmere.read_tables(text_log(values)).values()
    table.to_arrow().validate(full=True)
    assert table.to_arrow().column("text").to_pylist() == [escaped(v) for v in values]


def test_dict_reader_text_rule_is_unchanged():
    # The packets' dicts keep their own rule for text that is not UTF-8 (the
    # first byte alone); where the text is valid, both agree.
    packets = list(Quillmere.data_flash_reader(lambda: [text_log(TEXT_CASES)])())
    assert packets[0]["text"] == "v"
    assert packets[7]["text"] == TEXT_CASES[7].decode()
