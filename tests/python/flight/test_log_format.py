"""The checks' log takes its format from the library (Table.format, or the
log's framing when it holds none of the types asked for), never from its
columns or a sample of its own."""
import pytest

from logwriters import mavlink_message, small_df_log, stamped_tlog
from ulogwriter import two_instance_log

from quillmere_flight.logdata import Log

pytest.importorskip("numpy")

TLOG = stamped_tlog([(1_600_000_000_000_000, mavlink_message("HEARTBEAT", type=2, autopilot=3))])


@pytest.mark.parametrize("log,types,expected", [
    (small_df_log(), ["ALL"], "dataflash"),
    (small_df_log(), ["HEARTBEAT"], "dataflash"),     # none of the types: framed again
    (TLOG, ["HEARTBEAT"], "tlog"),
    (TLOG, ["ATT"], "tlog"),
    (b"".join(f[8:] for f in [TLOG]), ["HEARTBEAT"], "mavlink"),
    (b"".join(f[8:] for f in [TLOG]), ["ATT"], "mavlink"),
], ids=["dataflash", "dataflash-none", "tlog", "tlog-none", "mavlink", "mavlink-none"])
def test_the_format_is_the_librarys(log, types, expected):
    checks = Log(log, types)
    assert checks.format == expected
    assert checks.mavlink == (expected in ("tlog", "mavlink"))


@pytest.mark.parametrize("types", [["sensor"], ["ATT"]], ids=["a topic", "none of its topics"])
def test_a_ulog_log_is_refused_by_its_format(types):
    with pytest.raises(ValueError, match="a PX4 ULog log is read by quillmere_flight.px4"):
        Log(two_instance_log()[0], types)
