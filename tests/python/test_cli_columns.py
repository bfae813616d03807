"""The command's plain-Python reader of table columns, checked against pyarrow."""
import math

import pytest

import Quillmere
from clihelpers import SAMPLE_BIN, SAMPLE_TLOG
from conftest import real_logs
from logwriters import small_df_log, small_mavlink_stream
from quillmere_cli.columns import field_metadata, first_and_last, read_columns

pa = pytest.importorskip("pyarrow", reason="pyarrow is the reference reader here")


def same(value):
    """NaN compares equal to itself here; lists compared element-wise."""
    if isinstance(value, float) and math.isnan(value):
        return "nan"
    if isinstance(value, list):
        return [same(v) for v in value]
    return value


def sources():
    cases = [pytest.param(str(p), id=p.name) for p in [SAMPLE_BIN, SAMPLE_TLOG]
             + real_logs(".bin", ".tlog", ".mavlink")]
    cases.append(pytest.param(small_df_log(), id="every-dataflash-type"))
    cases.append(pytest.param(small_mavlink_stream(), id="mavlink-arrays-and-text"))
    return cases


@pytest.mark.parametrize("source", sources())
def test_columns_read_without_pyarrow_equal_pyarrow(source):
    for name, table in Quillmere.iter_tables(source, dialect="all", batch_rows=700):
        arrow = pa.table(table)
        expected = {k: [same(v) for v in vs] for k, vs in arrow.to_pydict().items()}
        got = read_columns(table, table.column_names + ["no_such_column"])
        assert {k: [same(v) for v in vs] for k, vs in got.items()} == expected, name
        for column in (table.column_names[0], table.column_names[-1]):
            assert same(first_and_last(table, column)) == \
                [expected[column][0], expected[column][-1]], (name, column)
        assert field_metadata(table) == {
            f.name: {k.decode(): v.decode() for k, v in f.metadata.items()}
            for f in arrow.schema if f.metadata}, name
