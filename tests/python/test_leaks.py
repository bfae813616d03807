"""Decoding the same log again and again holds memory and objects flat."""
import gc

import pytest

import Quillmere
from conftest import real_logs, small_df_log, small_mavlink_stream

PAGE = 4096


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def pick(suffixes, fallback):
    logs = real_logs(*suffixes)
    if logs:
        return str(min(logs, key=lambda p: abs(p.stat().st_size - 300_000)))
    return fallback


@pytest.mark.parametrize("cls,suffixes,make", [
    (Quillmere.data_flash_reader, (".bin",), lambda: small_df_log() * 200),
    (Quillmere.mavlink_reader, (".tlog",), lambda: small_mavlink_stream() * 100),
], ids=["data_flash_reader", "mavlink_reader"])
def test_fifty_iterations_stay_flat(tmp_path, cls, suffixes, make):
    fallback = tmp_path / "log"
    fallback.write_bytes(make())
    path = pick(suffixes, str(fallback))
    reader = cls(path)

    def one_pass():
        n = 0
        for p in reader():
            n += len(p)
        return n

    counts = [one_pass() for _ in range(5)]  # warm up caches and allocator pools
    gc.collect()
    rss_before, objects_before = rss_bytes(), len(gc.get_objects())
    counts += [one_pass() for _ in range(45)]
    gc.collect()
    rss_after, objects_after = rss_bytes(), len(gc.get_objects())

    assert counts[0] > 1000 and len(set(counts)) == 1
    assert objects_after - objects_before < 50, (objects_before, objects_after)
    # A single leaked record per packet would cost tens of megabytes here.
    assert rss_after - rss_before < 2 * 1024 * 1024, (rss_before, rss_after)


def test_push_and_get_packet_stay_flat():
    data = small_df_log()
    reader = Quillmere.data_flash_reader(None)

    def one_pass():
        reader.parseBuffer(data)
        return sum(1 for _ in iter(reader.get_packet, None))

    for _ in range(20):
        one_pass()
    gc.collect()
    rss_before, objects_before = rss_bytes(), len(gc.get_objects())
    for _ in range(500):
        assert one_pass() == 40
    gc.collect()
    assert len(gc.get_objects()) - objects_before < 50
    assert rss_bytes() - rss_before < 2 * 1024 * 1024
