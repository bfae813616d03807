"""Readers used from several threads: their own logs in parallel, one reader
shared by many threads, decoding without the GIL."""
import itertools
import os
import pathlib
import random
import shutil
import subprocess
import sys
import textwrap
import threading

import pytest

import Quillmere
from conftest import (DataFlashWriter, as_tuples, mavlink_message, real_logs,
                      small_df_log, small_mavlink_stream)

THREADS = 8
DF, MAV = Quillmere.data_flash_reader, Quillmere.mavlink_reader
HERE = pathlib.Path(__file__).resolve().parents[1]  # the tests' helpers


def run_threads(target, count=THREADS):
    """Runs target(index) on count threads released together; re-raises the
    first failure of any of them."""
    barrier = threading.Barrier(count)
    errors = []

    def body(i):
        try:
            barrier.wait()
            target(i)
        except BaseException as e:  # handed to the test below
            errors.append(e)

    threads = [threading.Thread(target=body, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=300)
    assert not any(t.is_alive() for t in threads), "a thread is still running"
    if errors:
        raise errors[0]


# ---------------------------------------------------------------- one reader each

def written_logs(tmp_path):
    logs = [(DF, small_df_log() * 60), (MAV, small_mavlink_stream() * 30),
            (DF, small_df_log() * 25 + b"\xa3\x95\x81" + small_df_log() * 25),
            (MAV, small_mavlink_stream()[::-1] + small_mavlink_stream() * 20)]
    paths = []
    for i, (cls, data) in enumerate(logs):
        path = tmp_path / f"written{i}"
        path.write_bytes(data)
        paths.append((cls, path))
    return paths


def shared_logs(tmp_path):
    return ([(DF, p) for p in real_logs(".bin")]
            + [(MAV, p) for p in real_logs(".tlog", ".mavlink")])


@pytest.mark.parametrize("logs", [
    written_logs,
    pytest.param(shared_logs, marks=pytest.mark.skipif(
        not real_logs(".bin", ".tlog"), reason="no shared real logs beside the repository")),
], ids=["written", "shared"])
def test_readers_on_their_own_threads_agree_with_sequential_decoding(tmp_path, logs):
    logs = logs(tmp_path)
    expected = [as_tuples(cls(str(path))()) for cls, path in logs]
    assert sum(map(len, expected)) > 1000
    while len(logs) < THREADS:  # fewer logs than threads: the same logs again
        logs, expected = logs * 2, expected * 2
    got = [None] * len(logs)

    def decode(i):
        # Threads 1 and 5 pull from the file (512-byte chunks, the GIL held);
        # 3 and 7 pull 64 KiB chunks; even ones push chunks large enough to be
        # decoded without the GIL, and take packets.
        for k in range(i, len(logs), THREADS):
            cls, path = logs[k]
            if i % 4 == 1:
                got[k] = as_tuples(cls(str(path))())
                continue
            if i % 4 == 3:
                data = path.read_bytes()
                chunks = [data[j:j + 65536] for j in range(0, len(data), 65536)]
                got[k] = as_tuples(cls(lambda chunks=chunks: chunks)())
                continue
            data, r, out, size = path.read_bytes(), cls(None), [], 8192 + 997 * i
            for start in range(0, len(data), size):
                r.parseBuffer(data[start:start + size])
                out += iter(r.get_packet, None)
            got[k] = as_tuples(out)

    run_threads(decode)
    for k, (cls, path) in enumerate(logs):
        assert repr(got[k]) == repr(expected[k]), path.name  # repr: NaN fields


# ---------------------------------------------------------------- one reader, many threads

def df_units(count):
    """Format packets, then units of one to three whole, numbered data packets."""
    w = DataFlashWriter().fmt(0x81, "SEQ", "IZ", "n,text").fmt(0x82, "ARR", "Ia", "n,v")
    head, units = [w.data()], []
    for n in range(count):
        w.chunks = []
        for k in range(3 * n, 3 * n + n % 3 + 1):
            if k % 2:
                w.packet(0x81, k, f"packet {k}")
            else:
                w.packet(0x82, k, list(range(k % 1000, k % 1000 + 32)))
        units.append(w.data())
    return head, units


def mavlink_units(count):
    """Units of one to three whole, numbered frames."""
    units = []
    for n in range(count):
        frames = []
        for k in range(3 * n, 3 * n + n % 3 + 1):
            if k % 2:
                frames.append(mavlink_message("HEARTBEAT", v2=k % 4 == 1, seq=k,
                                              custom_mode=k, type=2))
            else:
                frames.append(mavlink_message("DEBUG_FLOAT_ARRAY", seq=k, time_usec=k,
                                              name="t", data=[k + 0.5] * 58))
        units.append(b"".join(frames))
    return [], units


@pytest.mark.parametrize("cls,make", [(DF, df_units), (MAV, mavlink_units)],
                         ids=["data_flash_reader", "mavlink_reader"])
def test_one_reader_hammered_by_eight_threads(rng, cls, make):
    # Threads feed whole units, which the reader's lock keeps whole, so every
    # packet must come out exactly once, whichever thread takes it. Batches of
    # units are large enough to be decoded without the GIL. parseByte feeds a
    # byte that starts no packet: a lone byte from one thread landing inside
    # another thread's unit would rightly break that unit.
    units_total, batch = 6000, 100
    head, units = make(units_total)
    expected = sorted(map(repr, as_tuples(cls(lambda: head + units)())))
    assert len(expected) == sum(n % 3 + 1 for n in range(units_total))

    pool, pool_lock = list(reversed(units)), threading.Lock()
    fed, taken = [0] * THREADS, [[] for _ in range(THREADS)]
    me = threading.local()

    def take_units(k):
        with pool_lock:
            got = [pool.pop() for _ in range(min(k, len(pool)))]
        fed[me.index] += len(got)
        return b"".join(got)

    # Iterating the reader draws one batch from the same pool as its chunk.
    reader = cls(lambda: [chunk] if (chunk := take_units(batch)) else [])
    for chunk in head:
        reader.parseBuffer(chunk)
    # Any full batch (consecutive units, as the pool hands them out) is large.
    ends = list(itertools.accumulate(map(len, units), initial=0))
    assert min(b - a for a, b in zip(ends, ends[batch:])) >= 8192
    seeds = [rng.randrange(2**32) for _ in range(THREADS)]

    def hammer(i):
        me.index, choose = i, random.Random(seeds[i])
        while True:
            action = choose.randrange(5)
            if action < 2:
                chunk = take_units(1 if action == 0 else batch)
                if not chunk:
                    return
                reader.parseBuffer(chunk if action == 0 else memoryview(chunk))
            elif action == 2:
                for _ in range(choose.randrange(1, 4)):
                    reader.parseByte(0)
            elif action == 3:
                for _ in range(choose.randrange(1, 50)):
                    p = reader.get_packet()
                    if p is None:
                        break
                    taken[i].append(p)
            else:
                taken[i].extend(reader())

    run_threads(hammer)
    rest = list(iter(reader.get_packet, None))
    assert not pool and sum(fed) == units_total
    got = [p for t in taken for p in t] + rest
    assert sum(len(t) for t in taken) + len(rest) == len(expected)
    assert sorted(map(repr, as_tuples(got))) == expected
    assert all(type(p) is Quillmere.packet for p in got)


# ---------------------------------------------------------------- the GIL

@pytest.mark.parametrize("size,calls,released", [
    (64 << 20, 1, True),   # no header byte anywhere: all of it native work
    (8191, 4000, False),   # too small to be worth handing the GIL over
], ids=["large", "small"])
def test_parse_buffer_releases_the_gil_for_large_buffers(size, calls, released):
    # With the switch interval made huge, the main thread can run while the
    # other thread is inside its parseBuffer calls only if they release the GIL.
    data = bytes(size)
    reader = DF(None)
    state = {"inside": False, "done": False, "seen_inside": False}

    def feed():
        state["inside"] = True
        for _ in range(calls):
            reader.parseBuffer(data)
        state["done"] = True

    old = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        t = threading.Thread(target=feed)
        t.start()
        while not state["done"]:
            if state["inside"]:
                state["seen_inside"] = not state["done"]
                break
            threading.Event().wait(0.0001)  # gives the GIL up for a moment
        t.join()
    finally:
        sys.setswitchinterval(old)
    assert state["seen_inside"] is released
    assert reader.get_packet() is None


# A C++ allocator for the child below: the allocation after `n` more fails
# once with std::bad_alloc. It replaces operator new for the whole process,
# and only native code of the module allocates through it.
FAILING_NEW = """
#include <atomic>
#include <cstdlib>
#include <new>
static std::atomic<long> remaining{-1};
static std::atomic<long> calls{0};
extern "C" void fail_after(long n) { remaining = n; }
extern "C" long calls_made() { return calls.load(); }
void* operator new(std::size_t size) {
    ++calls;
    long r = remaining.load();
    while (r >= 0 && !remaining.compare_exchange_weak(r, r - 1)) {}
    if (r == 0) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
"""

FAILING_CHILD = textwrap.dedent("""
    import ctypes, sys, threading
    sys.path.insert(0, sys.argv[2])
    import Quillmere
    from logwriters import small_df_log, small_mavlink_stream

    lib = ctypes.CDLL(sys.argv[1])
    cls, data = {"df": (Quillmere.data_flash_reader, small_df_log()),
                 "mav": (Quillmere.mavlink_reader, small_mavlink_stream())}[sys.argv[3]]
    data *= 10
    # How many allocations decoding it makes (once tables built on first use
    # exist): the real run fails half way.
    cls(None).parseBuffer(data)
    before = lib.calls_made()
    cls(None).parseBuffer(data)
    allocations = lib.calls_made() - before
    reader, outcome = cls(None), []

    def feed():
        lib.fail_after(allocations // 2)
        try:
            reader.parseBuffer(data)
            outcome.append("no error")
        except MemoryError as e:
            outcome.append(f"MemoryError:{e}")

    t = threading.Thread(target=feed)
    t.start()
    t.join()
    # Both would wait forever on a lock left held by the failed call.
    kept = len(list(iter(reader.get_packet, None)))
    other = cls(None)
    other.parseBuffer(data)
    print(outcome[0], kept, len(list(iter(other.get_packet, None))))
""")


@pytest.fixture(scope="module")
def failing_new(tmp_path_factory):
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the failing allocator")
    work = tmp_path_factory.mktemp("failing_new")
    (work / "failing_new.cpp").write_text(FAILING_NEW)
    lib = work / "failing_new.so"
    subprocess.run([compiler, "-std=c++17", "-shared", "-fPIC", "-O1", "-o", str(lib),
                    str(work / "failing_new.cpp")], check=True)
    return lib


@pytest.mark.parametrize("kind,total", [("df", 400), ("mav", 600)],
                         ids=["data_flash_reader", "mavlink_reader"])
def test_native_error_without_the_gil_becomes_memory_error(failing_new, kind, total):
    # An allocation fails inside the decoding, on a thread of its own, with the
    # GIL released: the error must come out as MemoryError, the packets decoded
    # before it stay queued, and every lock the call took is released.
    proc = subprocess.run([sys.executable, "-c", FAILING_CHILD, str(failing_new), str(HERE),
                           kind], capture_output=True, text=True, timeout=120,
                          env={**os.environ, "LD_PRELOAD": str(failing_new)})
    assert proc.returncode == 0, proc.stderr
    outcome, kept, other = proc.stdout.split()
    assert outcome == "MemoryError:std::bad_alloc"
    assert 0 < int(kept) < total
    assert int(other) == total
