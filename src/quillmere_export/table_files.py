"""The Parquet, CSV or Arrow files of one log's export: one per layout of a
packet type, written batch by batch in the log's staging folder, with a
bounded number of them open at once whatever the number of types.

A log may hold a thousand types (a DataFlash log redefines its type numbers
as it likes), more than the process may open files. Past MAX_OPEN (a share
of the process's limit), the file written least recently is closed. A CSV
file is opened again to append; a Parquet or Arrow file, which cannot grow
once closed, gets a next part, and the parts are joined into one file when
the log is complete (one part open at a time): each layout is still one file.

The files are written on threads of their own while the log is decoded
(pyarrow lets go of the interpreter as it encodes and writes): several types'
files at once, each file's batches in the order they came. Parquet batches
are gathered into row groups of a size readers like (ROW_GROUP_ROWS rows or
ROW_GROUP_BYTES, whichever comes first); what is gathered and what is handed
to the threads is held to BUFFERED_BYTES each, so memory stays bounded.
"""

from __future__ import annotations

import collections
import os
from concurrent.futures import Future, ThreadPoolExecutor
from typing import Deque, Dict, List, Optional, Tuple

from quillmere_export.dataset import Staging, type_name
from quillmere_flight.errors import ExportError

PARTITION_KEYS = ("packet", "log")
# Files held open by one log at most, whatever the process's limit.
MOST_OPEN = 512
ROW_GROUP_ROWS = 1 << 17
ROW_GROUP_BYTES = 32 << 20
BUFFERED_BYTES = 96 << 20
# Threads writing one log's files; a log exported in a process of several
# at once gets one (the processes share the cores).
MOST_THREADS = 4


def max_open() -> int:
    """Files one log's export keeps open: half of what the process may open
    (the rest for the log, the decoder, pyarrow and the other logs of a
    run), between 8 and MOST_OPEN."""
    try:
        import resource

        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    except (ImportError, OSError, ValueError):
        return 64
    if soft == resource.RLIM_INFINITY:
        return MOST_OPEN
    return max(8, min(MOST_OPEN, soft // 2 - 32))


def _csv_ready(table):
    """The table with list columns as text, "[1,2,3]", which CSV can hold."""
    import pyarrow as pa

    from quillmere_export.values import value_text

    for i, field in enumerate(table.schema):
        if pa.types.is_list(field.type) or pa.types.is_fixed_size_list(field.type) \
                or pa.types.is_large_list(field.type):
            text = pa.array([None if v is None else value_text(v)
                             for v in table.column(i).to_pylist()], pa.string())
            table = table.set_column(i, pa.field(field.name, pa.string(),
                                                 metadata=field.metadata), text)
    return table


class _File:
    """The file of one layout: its parts (one but when it was closed part way)."""

    def __init__(self, schema, path: str):
        self.schema = schema
        self.parts: List[str] = [path]
        self.writer = None
        self.started = False  # a writer was made before
        self.stream = None  # the CSV file opened again to append
        # Batches gathered for the next write, their rows and bytes.
        self.gathered: List[object] = []
        self.rows = 0
        self.bytes = 0
        self.last: Optional[Future] = None  # the last write handed to a thread

    def written(self) -> None:
        """Waits for the writes handed over; raises what one raised."""
        if self.last is not None:
            self.last.result()


class TableFiles:
    """The files of one log's export, one per layout of a packet type, all
    in the log's staging folder until the log is complete."""

    def __init__(self, staging: Staging, output: str, threads: Optional[int] = None):
        self.staging = staging
        self.output = output
        self.max_open = max_open()
        self.files: Dict[Tuple[str, int], _File] = {}
        self._open: "collections.OrderedDict[Tuple[str, int], _File]" = collections.OrderedDict()
        self.staged: List[Tuple[str, int, str]] = []
        self.renamed: List[str] = []
        self.notes: List[str] = []
        self._gathered_bytes = 0
        # Writes handed over and not known to be done, oldest first, and
        # their bytes: the decoder waits while they hold BUFFERED_BYTES.
        self._writing: Deque[Tuple[Future, int]] = collections.deque()
        self._writing_bytes = 0
        self._pool = ThreadPoolExecutor(max(1, min(MOST_THREADS, threads or MOST_THREADS)),
                                        thread_name_prefix="quillmere-export-write")

    def add(self, table) -> None:
        """Writes a batch of ``iter_tables``."""
        self.write(table.base_name, table.layout_index, table.to_arrow())

    def _writer(self, file: _File):
        schema, path = file.schema, file.parts[-1]
        if self.output == "parquet":
            import pyarrow.parquet as pq

            return pq.ParquetWriter(path, schema)
        if self.output == "arrow":
            import pyarrow as pa

            return pa.ipc.new_file(path, schema)
        import pyarrow.csv as pc

        if file.stream is None:
            return pc.CSVWriter(path, schema)
        return pc.CSVWriter(file.stream, schema,
                            write_options=pc.WriteOptions(include_header=False))

    def _reopen(self, key: Tuple[str, int], file: _File) -> None:
        while len(self._open) >= self.max_open:
            _, oldest = self._open.popitem(last=False)
            oldest.written()
            self._close(oldest)
        if file.started:
            # Closed before: CSV appends, Parquet and Arrow start a next part.
            if self.output == "csv":
                file.stream = open(file.parts[0], "ab")
            else:
                file.parts.append(self.staging.new_file())
        file.writer = self._writer(file)
        file.started = True
        self._open[key] = file

    @staticmethod
    def _close(file: _File) -> None:
        if file.writer is not None:
            file.writer.close()
            file.writer = None
        if file.stream is not None:
            file.stream.close()
            file.stream = None

    def write(self, packet: str, layout: int, table) -> None:
        if self.output == "parquet":
            table = self._without_clashes(packet, table)
        elif self.output == "csv":
            table = _csv_ready(table)
        key = (packet, layout)
        file = self.files.get(key)
        if file is None:
            file = self.files[key] = _File(table.schema, self.staging.new_file())
            self.staged.append((type_name(packet), layout, file.parts[0]))
        elif not file.schema.equals(table.schema):
            raise ExportError(f"type {packet!r}: a batch of layout {layout} has other "
                              f"columns than the first")
        if file.writer is None and not file.started:
            self._reopen(key, file)  # begun at once: the file is there from its first batch
        file.gathered.append(table)
        file.rows += table.num_rows
        file.bytes += table.nbytes
        self._gathered_bytes += table.nbytes
        if self.output != "parquet" or file.rows >= ROW_GROUP_ROWS \
                or file.bytes >= ROW_GROUP_BYTES:
            self._hand_over(key, file)
        while self._gathered_bytes > BUFFERED_BYTES:
            self._hand_over(*max(self.files.items(), key=lambda item: item[1].bytes))

    def _hand_over(self, key: Tuple[str, int], file: _File) -> None:
        # The gathered batches, as one row group, to a thread: after the
        # file's earlier writes, which the pool (taking its work in order)
        # started before, so that waiting on them never waits forever.
        if not file.gathered:
            return
        import pyarrow as pa

        if file.writer is None:
            self._reopen(key, file)
        else:
            self._open.move_to_end(key)
        tables, file.gathered = file.gathered, []
        self._gathered_bytes -= file.bytes
        rows, size, file.rows, file.bytes = file.rows, file.bytes, 0, 0
        writer, before, parquet = file.writer, file.last, self.output == "parquet"

        def write() -> None:
            if before is not None:
                before.result()
            table = tables[0] if len(tables) == 1 else pa.concat_tables(tables)
            if parquet:
                writer.write_table(table, row_group_size=max(rows, 1))
            else:
                writer.write_table(table)

        file.last = self._pool.submit(write)
        self._writing.append((file.last, size))
        self._writing_bytes += size
        while self._writing and (self._writing_bytes > BUFFERED_BYTES
                                 or self._writing[0][0].done()):
            done, done_size = self._writing.popleft()
            self._writing_bytes -= done_size
            done.result()  # a write that failed stops the export now

    def _without_clashes(self, packet: str, table):
        # A field called like a partition key would hide it; it gets a _ added.
        names = table.column_names
        clash = [n for n in names if n.lower() in PARTITION_KEYS]
        if not clash:
            return table
        if packet not in self.renamed:
            self.renamed.append(packet)
        taken = set(names)
        renamed = []
        for n in names:
            if n in clash:
                new = n + "_"
                while new in taken:
                    new += "_"
                taken.add(new)
                renamed.append(new)
            else:
                renamed.append(n)
        return table.rename_columns(renamed)

    def _join(self, file: _File) -> None:
        # The parts in order, batch by batch, into the first part's place.
        import pyarrow as pa

        whole = self.staging.new_file()
        if self.output == "parquet":
            import pyarrow.parquet as pq

            with pq.ParquetWriter(whole, file.schema) as out:
                for part in file.parts:
                    for batch in pq.ParquetFile(part).iter_batches(ROW_GROUP_ROWS):
                        out.write_table(pa.Table.from_batches([batch], file.schema))
        else:
            with pa.ipc.new_file(whole, file.schema) as out:
                for part in file.parts:
                    with pa.ipc.open_file(part) as reader:
                        for i in range(reader.num_record_batches):
                            out.write_batch(reader.get_batch(i))
        for part in file.parts[1:]:
            os.unlink(part)
        os.replace(whole, file.parts[0])
        del file.parts[1:]

    def close(self) -> None:
        """Writes what is gathered, waits for every write, closes and joins
        the files; raises what a write raised."""
        for key, file in self.files.items():
            self._hand_over(key, file)
        for file in self.files.values():
            file.written()
        self._pool.shutdown(wait=True)
        for file in self._open.values():
            self._close(file)
        self._open.clear()
        for file in self.files.values():
            if len(file.parts) > 1:
                self._join(file)

    def abort(self) -> None:
        """Stops: writes not started are dropped, every file is closed."""
        self._pool.shutdown(wait=True, cancel_futures=True)
        for file in self._open.values():
            try:
                self._close(file)
            except Exception:
                pass
        self._open.clear()
