"""export --dask never waits for ever: a scheduler without workers, one that
loses them, a peer that is no Dask scheduler and a tls:// address without TLS
settings each end the command within its --dask-timeout, with one line.

Everything listens on 127.0.0.1 only; the timeouts are a few seconds.
"""
import os
import socket
import threading
import time

import pytest

from clihelpers import SAMPLE_BIN, quillmere

distributed = pytest.importorskip("distributed", reason="--dask needs dask.distributed")
pytest.importorskip("pyarrow", reason="export writes through pyarrow")

TIMEOUT_S = 2


@pytest.fixture(scope="module")
def no_worker_scheduler():
    with distributed.LocalCluster(n_workers=0, processes=False, protocol="tcp",
                                  host="127.0.0.1", dashboard_address=None) as cluster:
        yield cluster.scheduler_address


@pytest.fixture
def silent_peer():
    """A TCP server on 127.0.0.1 that accepts connections and never says a word."""
    server = socket.create_server(("127.0.0.1", 0))
    accepted = []
    done = threading.Event()

    def serve():
        server.settimeout(0.2)
        while not done.is_set():
            try:
                accepted.append(server.accept()[0])
            except OSError:
                pass
    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield f"tcp://127.0.0.1:{server.getsockname()[1]}", accepted
    done.set()
    thread.join()
    for conn in accepted:
        conn.close()
    server.close()


def export(address, out, *logs, timeout=TIMEOUT_S):
    started = time.monotonic()
    proc = quillmere("export", *(logs or [SAMPLE_BIN]), "--to", out, "--dask", address,
                     "--dask-timeout", timeout)
    return proc, time.monotonic() - started


def test_a_scheduler_without_workers_is_reported_within_the_timeout(no_worker_scheduler,
                                                                    tmp_path):
    proc, took = export(no_worker_scheduler, tmp_path / "out")
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == (f"quillmere export: the Dask scheduler at {no_worker_scheduler} "
                           f"has no worker (waited {TIMEOUT_S} s)\n")
    assert took < 60
    assert not any((tmp_path / "out").iterdir())


def test_a_peer_that_never_answers_is_no_scheduler(silent_peer, tmp_path):
    address, accepted = silent_peer
    proc, took = export(address, tmp_path / "out")
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr == (f"quillmere export: --dask {address}: no Dask scheduler "
                           f"answered within {TIMEOUT_S} s (is one listening there?)\n")
    assert accepted, "the command never connected"
    assert took < 60


@pytest.mark.parametrize("address,message", [
    ("tls://127.0.0.1:9", "--dask tls://127.0.0.1:9: a tls:// scheduler needs the client's "
                          "TLS files in the Dask configuration (distributed.comm.tls.ca-file, "
                          ".client.cert and .client.key)"),
    ("tcp://127.0.0.1:1", "cannot reach the Dask scheduler at tcp://127.0.0.1:1: "),
])
def test_addresses_that_cannot_work_are_one_line(address, message, tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith("DASK_")}
    started = time.monotonic()
    proc = quillmere("export", SAMPLE_BIN, "--to", tmp_path / "out", "--dask", address,
                     "--dask-timeout", TIMEOUT_S, env=env)
    assert (proc.returncode, proc.stdout) == (1, "")
    assert proc.stderr.startswith(f"quillmere export: {message}")
    assert proc.stderr.count("\n") == 1 and "unexpected error" not in proc.stderr
    assert time.monotonic() - started < 60


@pytest.mark.parametrize("value", ["0", "-1", "soon", "inf", "nan"])
def test_the_timeout_is_a_positive_number_of_seconds(value, tmp_path):
    proc = quillmere("export", SAMPLE_BIN, "--to", tmp_path / "out", "--dask",
                     "tcp://127.0.0.1:9", "--dask-timeout", value)
    assert proc.returncode == 2
    assert proc.stderr.startswith("quillmere export: argument --dask-timeout: ")


@pytest.mark.parametrize("going", ["workers", "scheduler"])
def test_logs_still_waiting_when_the_cluster_goes_are_reported(going, tmp_path):
    # The log is a pipe nobody writes to: its task waits on the worker; then
    # the worker goes, leaving the cluster without one, or the scheduler goes.
    pipe = tmp_path / "waiting.bin"
    os.mkfifo(pipe)
    with distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                  host="127.0.0.1", dashboard_address=None) as cluster:
        address = cluster.scheduler_address
        result = {}

        def run():
            result["proc"], result["took"] = export(address, tmp_path / "out", pipe)
        thread = threading.Thread(target=run)
        thread.start()
        with distributed.Client(address) as client:
            deadline = time.monotonic() + 120
            while not any(client.processing().values()):
                assert time.monotonic() < deadline, "the task never started"
                time.sleep(0.1)
        if going == "workers":
            cluster.scale(0)
        else:
            cluster.sync(cluster.scheduler.close)
        thread.join(120)
        assert not thread.is_alive()
    reason = {"workers": f"the Dask scheduler at {address} has had no worker for "
                         f"{TIMEOUT_S} s",
              "scheduler": f"the connection to the Dask scheduler at {address} was lost"}
    proc = result["proc"]
    assert (proc.returncode, proc.stdout) == (1, "exported 0 of 1 logs: 0 rows in 0 files "
                                                 f"under {tmp_path / 'out'}\n")
    assert proc.stderr.splitlines() == [
        f"quillmere export: {pipe}: not converted: {reason[going]}",
        f"quillmere export: 1 of 1 logs failed: {pipe}"]
