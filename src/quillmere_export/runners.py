"""Where the logs of an export are converted: one after another in this
process (:func:`in_process`), in worker processes (:func:`in_processes`),
or one task per log on a Dask cluster (:func:`on_dask`). Each yields every
log's summary, as :func:`quillmere_export.convert.convert_log` returns it,
as the logs are done, and moves the progress bar given (or, made once the
workers have started, :func:`export_bar`).
"""

from __future__ import annotations

import os
from typing import Any, Dict, Iterator, Optional, Sequence

from quillmere_export.convert import Options, convert_log
from quillmere_export.workers import INTERRUPTED, run_in_processes
from quillmere_flight.errors import ExportError
from quillmere_flight.log_file import progress_bar


def sizes_of(paths: Sequence[str]) -> Dict[str, int]:
    """Each log's size in bytes (0 for a pipe or a file that cannot be read)."""
    sizes = {}
    for p in paths:
        try:
            sizes[p] = os.path.getsize(p) if os.path.isfile(p) else 0
        except OSError:
            sizes[p] = 0
    return sizes


def in_process(paths: Sequence[str], options: Options, bar: Any) -> Iterator[Dict[str, object]]:
    """Converts the logs one after another in this process."""
    for path in paths:
        yield convert_log(path, options, bar.update if bar is not None else None)


def _preload() -> None:
    import pyarrow.csv  # noqa: F401
    import pyarrow.parquet  # noqa: F401


def in_processes(paths: Sequence[str], options: Options, workers: int, bar: Any,
                 sizes: Dict[str, int]) -> Iterator[Dict[str, object]]:
    """Converts the logs in ``workers`` processes, one thread each; a log
    whose worker was stopped yields ``{"path": ..., "interrupted": True}``.
    Closing the generator stops the workers."""
    # This process has started no thread (the progress bar comes later) that
    # forking the workers could harm.
    options = options._replace(threads=1)  # the processes share the cores
    results = run_in_processes(convert_log, [(path, options) for path in paths], workers,
                               _preload)
    if bar is None:
        bar = export_bar(sizes)
    try:
        for (path, _), result in results:
            if result == INTERRUPTED:
                result = {"path": path, "interrupted": True}
            elif isinstance(result, BaseException):
                result = {"path": path, "error": f"{path}: the worker failed: {result}"}
            if bar is not None:
                bar.update(sizes.get(path, 0))
            yield result
    finally:
        results.close()  # stopped early: the workers are stopped too


def need_distributed() -> None:
    """Raises ExportError, naming the extra to install, when dask.distributed is missing."""
    try:
        import distributed  # noqa: F401
    except ImportError:
        raise ExportError('--dask needs dask.distributed: pip install "Quillmere[dask]" '
                          "(the dask extra)") from None


# How long --dask waits for the scheduler to answer, and for a worker while
# the cluster has none; how often it looks at the cluster while tasks run.
DASK_TIMEOUT_S = 30.0
DASK_POLL_S = 1.0


def dask_client(address: str, timeout: float):
    """A client of the scheduler at ``address``, or an ExportError within
    about ``timeout`` seconds, whatever answers at that address."""
    import logging
    import threading

    from distributed import Client
    from distributed.security import Security

    # What the client logs (a lost scheduler, reconnections) is said here, once.
    for name in list(logging.root.manager.loggerDict):
        if name.split(".")[0] == "distributed":
            logging.getLogger(name).setLevel(logging.CRITICAL + 1)

    if address.startswith("tls://") and \
            Security().get_connection_args("client").get("ssl_context") is None:
        raise ExportError(f"--dask {address}: a tls:// scheduler needs the client's TLS "
                          "files in the Dask configuration (distributed.comm.tls.ca-file, "
                          ".client.cert and .client.key)")
    # The client's own timeout bounds the connection, not the handshake that
    # follows: a peer that accepts and never answers would hold it for ever.
    got: Dict[str, object] = {}

    def connect() -> None:
        try:
            got["client"] = Client(address, timeout=timeout)
        except Exception as err:
            got["error"] = err

    thread = threading.Thread(target=connect, name="dask-connect", daemon=True)
    thread.start()
    thread.join(timeout + 1)
    if thread.is_alive():
        raise ExportError(f"--dask {address}: no Dask scheduler answered within "
                          f"{timeout:g} s (is one listening there?)")
    err = got.get("error")
    if isinstance(err, (OSError, TimeoutError, ValueError)):
        raise ExportError(f"cannot reach the Dask scheduler at {address}: {err}")
    if err is not None:
        raise ExportError(f"cannot reach the Dask scheduler at {address}: "
                          f"{type(err).__name__}: {err}")
    return got["client"]


def on_dask(paths: Sequence[str], options: Options, address: str, bar: Any,
            sizes: Dict[str, int], timeout: float = DASK_TIMEOUT_S) -> Iterator[Dict[str, object]]:
    """Converts the logs as one task each on the Dask cluster whose scheduler
    is at ``address``; paths are as the workers see them. A log that no
    worker converts (the scheduler lost, no worker for ``timeout`` seconds)
    yields its error; stopping it cancels the tasks not started."""
    import time
    from concurrent.futures import CancelledError

    from distributed import wait

    client = dask_client(address, timeout)
    futures: Dict[object, str] = {}
    try:
        try:
            client.wait_for_workers(1, timeout=timeout)
        except TimeoutError:
            raise ExportError(f"the Dask scheduler at {address} has no worker "
                              f"(waited {timeout:g} s)") from None
        # A task decodes and writes on one thread: the cluster's workers
        # share its cores, as --jobs processes do.
        options = options._replace(threads=1)
        for path in paths:
            future = client.submit(convert_log, path, options, pure=False)
            futures[future] = path
        if bar is None:
            bar = export_bar(sizes)
        pending = set(futures)
        alone_since: Optional[float] = None  # when the cluster was last seen with no worker
        lost = f"the connection to the Dask scheduler at {address} was lost"
        while pending:
            reason = None
            try:
                done = wait(pending, timeout=min(DASK_POLL_S, timeout),
                            return_when="FIRST_COMPLETED").done
            except TimeoutError:
                done = set()
            except (CancelledError, OSError):  # the scheduler went: every task cancelled
                done, reason = set(), lost
            pending -= done
            for future in done:
                path = futures[future]
                try:
                    result = future.result()
                except Exception as err:  # the task failed on the worker
                    result = {"path": path, "error": f"{path}: the Dask task failed: "
                                                     f"{type(err).__name__}: {err}"}
                if bar is not None:
                    bar.update(sizes.get(path, 0))
                yield result
            if reason is None and pending and not done:
                try:
                    workers = client.scheduler_info(n_workers=1).get("n_workers", 1)
                except (CancelledError, OSError):
                    workers, reason = 1, lost
                if workers:
                    alone_since = None
                elif alone_since is None:
                    alone_since = time.monotonic()
                elif time.monotonic() - alone_since >= timeout:
                    reason = f"the Dask scheduler at {address} has had no worker " \
                             f"for {timeout:g} s"
            if reason is not None:
                for future in pending:  # never run, and never will be
                    path = futures[future]
                    yield {"path": path, "error": f"{path}: not converted: {reason}"}
                return
    except BaseException:
        # Interrupted: tasks not started are dropped; one already running on a
        # worker finishes its log (it is put in place whole) or leaves nothing.
        client.cancel(list(futures))
        raise
    finally:
        client.close()


def export_bar(sizes: Dict[str, int]) -> Any:
    """The progress bar of an export of logs of these sizes, on a terminal
    (every export shows its progress there, however small the logs)."""
    return progress_bar(sum(sizes.values()), "export", minimum=0)
