"""Decoding the same log again and again holds memory and objects flat.

Each measurement runs in a fresh interpreter: in the test process, threads
left by earlier tests (thread pools, a Dask cluster) grow the heap on their
own schedule, which says nothing about the readers.
"""
import json
import subprocess
import sys
import textwrap

import pytest

from conftest import real_logs, small_df_log, small_mavlink_stream

# Bound on resident growth over the measured passes. Each case checks that a
# leak of LEAK_PER_PACKET bytes for every packet decoded would exceed it twice
# over, so the bound cannot hide a per-packet leak.
BOUND = 4 * 1024 * 1024
LEAK_PER_PACKET = 32

MEASURE = textwrap.dedent("""
    import gc, json, sys
    import Quillmere

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    kind, path, passes = sys.argv[1], sys.argv[2], int(sys.argv[3])
    cls = getattr(Quillmere, kind)

    if path == "-":  # push mode: the same buffer through parseBuffer/get_packet
        data = sys.stdin.buffer.read()
        reader = cls(None)
        def packets():
            reader.parseBuffer(data)
            return iter(reader.get_packet, None)
    else:
        reader = cls(path)
        def packets():
            return reader()

    def one_pass():  # (packets, fields), kept as plain ints so they cost nothing
        n = fields = 0
        for p in packets():
            n += 1
            fields += len(p)
        return n, fields

    first = one_pass()
    for _ in range(4):  # warm caches and allocator pools
        one_pass()
    gc.collect()
    rss_before, objects_before = rss(), len(gc.get_objects())
    differing = 0
    for _ in range(passes):
        differing += one_pass() != first
    gc.collect()
    print(json.dumps({
        "packets": first[0], "differing_passes": differing,
        "rss": rss() - rss_before, "objects": len(gc.get_objects()) - objects_before,
    }))
""")


def measure(kind, path, passes, stdin=None):
    proc = subprocess.run([sys.executable, "-c", MEASURE, kind, path, str(passes)],
                          input=stdin, capture_output=True, timeout=600)
    assert proc.returncode == 0, proc.stderr.decode(errors="replace")
    return json.loads(proc.stdout)


def pick(suffixes, fallback):
    logs = real_logs(*suffixes)
    if logs:
        return str(min(logs, key=lambda p: abs(p.stat().st_size - 300_000)))
    return fallback


def check_flat(result, passes):
    assert result["packets"] > 1000 and result["differing_passes"] == 0
    assert result["objects"] < 50, result
    assert result["packets"] * passes * LEAK_PER_PACKET > 2 * BOUND
    assert result["rss"] < BOUND, result


@pytest.mark.parametrize("kind,suffixes,make,passes", [
    ("data_flash_reader", (".bin",), lambda: small_df_log() * 200, 60),
    ("mavlink_reader", (".tlog",), lambda: small_mavlink_stream() * 100, 160),
], ids=["data_flash_reader", "mavlink_reader"])
def test_repeated_iteration_stays_flat(tmp_path, kind, suffixes, make, passes):
    fallback = tmp_path / "log"
    fallback.write_bytes(make())
    check_flat(measure(kind, pick(suffixes, str(fallback)), passes), passes)


def test_push_and_get_packet_stay_flat():
    passes = 60
    result = measure("data_flash_reader", "-", passes, stdin=small_df_log() * 200)
    assert result["packets"] == 40 * 200
    check_flat(result, passes)
