"""The real logs shipped in tests/data are what their note says: a whole
DataFlash log and the head of a telemetry log, cut after a whole record."""
import struct

import pytest

from conftest import SHARED_DATA_DIR, SHIPPED_DATA_DIR

SHIPPED_BIN = SHIPPED_DATA_DIR / "ardusub_small.BIN"
SHIPPED_TLOG = SHIPPED_DATA_DIR / "ardusub_small_256k.tlog"


def record_size(data, at):
    """Bytes of the .tlog record at `at`: 8 bytes of big-endian microseconds,
    then one MAVLink 1 or 2 frame, its length from its header."""
    start = data[at + 8]
    if start == 0xFD:
        return 8 + 12 + data[at + 9] + (13 if data[at + 10] & 1 else 0)
    assert start == 0xFE, f"no frame at byte {at + 8}"
    return 8 + 8 + data[at + 9]


def tlog_records(data):
    """(time stamp, frame) of each record."""
    records, at = [], 0
    while at < len(data):
        size = record_size(data, at)
        records.append((struct.unpack_from(">Q", data, at)[0], data[at + 8:at + size]))
        at += size
    assert at == len(data), "the last record is cut"
    return records


def test_shipped_tlog_is_whole_records_within_256_kib_that_pymavlink_reads_to_its_end():
    mavutil = pytest.importorskip("pymavlink.mavutil")
    data = SHIPPED_TLOG.read_bytes()
    records = tlog_records(data)
    assert len(data) <= 256 * 1024
    log = mavutil.mavlink_connection(str(SHIPPED_TLOG), robust_parsing=True)
    read = []
    while (m := log.recv_msg()) is not None:
        read.append((round(m._timestamp * 1e6), bytes(m.get_msgbuf())))
    assert log.f.tell() == len(data)
    log.close()
    # Every record is one message; the few frames recorded with a bad
    # checksum come back as bad data, as they do from the whole log.
    assert [frame for _, frame in read] == [frame for _, frame in records]
    assert [stamp for stamp, _ in read] == [stamp for stamp, _ in records]


@pytest.mark.skipif(not SHARED_DATA_DIR.is_dir(), reason=f"{SHARED_DATA_DIR} is absent")
@pytest.mark.parametrize("shipped,original,whole", [
    (SHIPPED_BIN, "ardusub_small.BIN", True),
    (SHIPPED_TLOG, "ardusub_small.tlog", False),
], ids=["bin", "tlog"])
def test_shipped_logs_are_their_originals_or_a_head_of_them(shipped, original, whole):
    data = shipped.read_bytes()
    source = (SHARED_DATA_DIR / original).read_bytes()
    assert data == (source if whole else source[:len(data)])
    if not whole:  # the cut is after the last record that ends within 256 KiB
        assert len(data) + record_size(source, len(data)) > 256 * 1024
