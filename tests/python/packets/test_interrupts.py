"""Ctrl-C ends a long decoding promptly with KeyboardInterrupt: an endless
file (/dev/zero) read by the tables or the readers, and one huge buffer fed
at once (zero pages mapped, so it costs no memory)."""
import os
import signal
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.skipif(not os.path.exists("/dev/zero") or sys.platform != "linux",
                                reason="needs /dev/zero and Linux mappings")

# Each case is the body of a child process: it says "start" and then decodes
# for far longer than the test waits.
ZEROS = """
import mmap
zeros = memoryview(mmap.mmap(-1, 16 << 30, flags=mmap.MAP_PRIVATE | 0x4000))  # MAP_NORESERVE
"""
CASES = {
    "read_tables": 'Quillmere.read_tables("/dev/zero", format="dataflash")',
    "iter_tables": 'for _ in Quillmere.iter_tables("/dev/zero", format="tlog"): pass',
    "data_flash_reader": 'for _ in Quillmere.data_flash_reader("/dev/zero")(): pass',
    "mavlink_reader": 'for _ in Quillmere.mavlink_reader("/dev/zero")(): pass',
    "parseBuffer": ZEROS + "Quillmere.data_flash_reader(None).parseBuffer(zeros)",
    "read_tables-of-a-buffer": ZEROS + 'Quillmere.read_tables(zeros, format="mavlink")',
}

CHILD = """
import sys, time
import Quillmere
{setup}
print("start", flush=True)
t = time.monotonic()
try:
{body}
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(0)
print("finished after", time.monotonic() - t, flush=True)
sys.exit(1)
"""


@pytest.mark.parametrize("case", list(CASES))
def test_ctrl_c_ends_decoding_promptly(case):
    code = CASES[case]
    setup, _, body = code.rpartition("\n")
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD.format(setup=setup, body="    " + body)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "start\n", child.stderr.read()
        time.sleep(1.0)  # well inside the decoding
        assert child.poll() is None, child.stdout.read() + child.stderr.read()
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=30)
        # A bound for a hang, not a timing: the interruption is meant to take
        # milliseconds, and a busy machine gets ample room.
        waited = time.monotonic() - sent
        assert (child.returncode, out) == (0, "interrupted\n"), err
        assert waited < 5, f"{case}: {waited:.1f} s from SIGINT to exit"
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
