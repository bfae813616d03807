"""Ctrl-C and SIGTERM end every command, --jobs workers included, at any
moment from the moment its handlers are in place: one line, no traceback,
and exit status 128 + the signal (or 0, when it was done first). The bound
here is loose; bench/bench_interrupt.py measures how soon they end."""
import os
import random
import signal
import subprocess
import sys
import time

import pytest

import flightlog

# Seconds a stopped command is given here (its goal is half a second).
LOOSE_BOUND_S = 30


@pytest.fixture(scope="module")
def logs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("interrupts")
    one = flightlog.flight_log()
    paths = []
    for i in range(4):
        path = folder / f"flight{i}.bin"
        path.write_bytes(one * 20 + bytes([i]))  # each log its own bytes
        paths.append(path)
    return paths


def handlers_set(pid):
    # SigCgt is the mask of the signals the process catches: SIGTERM's bit is
    # set by the command itself (the interpreter leaves SIGTERM alone).
    try:
        with open(f"/proc/{pid}/status") as f:
            mask = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
    except (OSError, StopIteration):
        return False
    return bool(mask & (1 << (signal.SIGTERM - 1)))


COMMANDS = {
    "info": lambda logs, tmp: ["info", logs[0]],
    "check": lambda logs, tmp: ["check", logs[0]],
    "dump": lambda logs, tmp: ["dump", logs[0]],
    "params": lambda logs, tmp: ["params", logs[0]],
    "report": lambda logs, tmp: ["report", logs[0], "-o", tmp / "p.html", "--force"],
    "cut": lambda logs, tmp: ["cut", logs[0], "-o", tmp / "c.bin", "--force", "--to", "60"],
    "plot": lambda logs, tmp: ["plot", logs[0], "ATT.Roll", "-o", tmp / "p.png", "--force"],
    "sql": lambda logs, tmp: ["sql", *logs, "SELECT count(*) FROM ATT"],
    "export": lambda logs, tmp: ["export", *logs, "--to", tmp / "set"],
    "export-jobs": lambda logs, tmp: ["export", *logs, "--to", tmp / "set", "--jobs", "3"],
}


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads /proc")
@pytest.mark.parametrize("how", ["SIGINT-group", "SIGTERM"])
@pytest.mark.parametrize("command", list(COMMANDS))
def test_a_stop_at_any_moment_ends_the_command_in_one_line(command, how, logs, tmp_path):
    if command == "plot":
        pytest.importorskip("matplotlib")
    if command == "sql":
        pytest.importorskip("duckdb")
    argv = [str(a) for a in COMMANDS[command](logs, tmp_path)]
    rng = random.Random(f"{command}-{how}")
    signum = signal.SIGINT if how.startswith("SIGINT") else signal.SIGTERM
    for attempt in range(5):
        # Ctrl-C reaches every process of the terminal's group: workers too.
        child = subprocess.Popen([sys.executable, "-m", "quillmere_cli", *argv],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                 start_new_session=True, cwd=tmp_path)
        while not handlers_set(child.pid) and child.poll() is None:
            time.sleep(0.001)
        time.sleep(rng.uniform(0.0, 0.6))
        try:
            if how.endswith("group"):
                os.killpg(child.pid, signum)
            else:
                child.send_signal(signum)
        except ProcessLookupError:
            pass  # it was done, and its process group gone, before the signal
        try:
            _, stderr = child.communicate(timeout=LOOSE_BOUND_S)
        except subprocess.TimeoutExpired:
            os.killpg(child.pid, signal.SIGKILL)
            child.communicate()
            raise AssertionError(f"{command} still running {LOOSE_BOUND_S} s after {how}")
        assert "Traceback" not in stderr, stderr
        if child.returncode == 0:
            continue  # it was done before the signal came
        assert child.returncode == 128 + signum, (child.returncode, stderr)
        stops = [line for line in stderr.splitlines() if "interrupted by" in line]
        assert len(stops) == 1 and f"interrupted by {signum.name}" in stops[0], stderr


# A stop that is pending while the command sets its handlers: the signal is
# held blocked until the command's SIGTERM handler is in place, then let in,
# so that handler is the one the interpreter runs for it.
PENDING_WHILE_HANDLERS_ARE_SET = """
import os, signal, sys
from quillmere_cli import entry
real = signal.signal
def setting(signum, handler):
    old = real(signum, handler)
    if signum == signal.SIGTERM and callable(handler):
        signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGTERM})
    return old
signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
os.kill(os.getpid(), signal.SIGTERM)
signal.signal = setting
sys.argv = ["quillmere", "info", sys.argv[1]]
entry.run()
"""


@pytest.mark.skipif(not hasattr(signal, "pthread_sigmask"), reason="needs pthread_sigmask")
def test_a_stop_while_the_handlers_are_set_ends_in_one_line(logs):
    done = subprocess.run([sys.executable, "-c", PENDING_WHILE_HANDLERS_ARE_SET, str(logs[0])],
                          capture_output=True, text=True, timeout=60)
    assert "Traceback" not in done.stderr, done.stderr
    assert done.returncode == 128 + signal.SIGTERM, (done.returncode, done.stderr)
    assert done.stderr.splitlines() == ["quillmere: interrupted by SIGTERM"], done.stderr


# A stop whose handler runs inside a callback that drops exceptions (a weak
# reference's, as the import system uses) is raised again where the code runs.
SWALLOWED_BY_A_CALLBACK = """
import signal, time, weakref
from quillmere_cli import stops
stops.set_handlers()
class Thing:
    pass
def gone(ref):
    signal.raise_signal(signal.SIGTERM)
    sum(range(100))  # the handler runs here, inside the callback
thing = Thing()
ref = weakref.ref(thing, gone)
try:
    del thing
    for _ in range(1000):
        time.sleep(0.001)
    print("not stopped")
except stops.Stopped as stop:
    print("stopped by", stop.signum, "noted", stops.received)
"""


def test_a_stop_raised_inside_a_callback_is_not_lost():
    done = subprocess.run([sys.executable, "-c", SWALLOWED_BY_A_CALLBACK],
                          capture_output=True, text=True, timeout=60)
    assert done.stderr == "", done.stderr
    assert done.stdout.strip() == f"stopped by {int(signal.SIGTERM)} noted [{int(signal.SIGTERM)}]"
