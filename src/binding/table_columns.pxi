# A Table's columns read as Python values, numpy views and Arrow data.
# Included by pyinterop.pyx: it shares the module's names.

# ---------------------------------------------------------------- table columns
#
# A Table's schema and values read from its batches, without an Arrow
# library: Python values, or numpy arrays over the batches' own buffers.

from cpython.buffer cimport PyBuffer_FillInfo

# Arrow format -> struct code (memoryview.cast) and bytes of one value.
cdef dict _STRUCT_CODES = {"c": "b", "C": "B", "s": "h", "S": "H", "i": "i", "I": "I",
                           "l": "q", "L": "Q", "f": "f", "g": "d"}
cdef dict _WIDTHS = {"c": 1, "C": 1, "s": 2, "S": 2, "i": 4, "I": 4, "l": 8, "L": 8,
                     "f": 4, "g": 8}
cdef char _NO_BYTES[1]


@cython.auto_pickle(False)
cdef class _BatchBytes:
    # Bytes of one batch buffer, read-only through the buffer protocol; holds
    # the batch, so a view of them (a numpy array's base) keeps it alive.
    cdef shared_ptr[const columnBatch] batch
    cdef const uint8_t* data
    cdef Py_ssize_t size

    def __getbuffer__(self, Py_buffer* view, int flags):
        cdef void* at = <void*>self.data
        if at == NULL:
            at = <void*>_NO_BYTES  # no rows: an empty buffer still needs an address
        PyBuffer_FillInfo(view, self, at, self.size, 1, flags)

    def __releasebuffer__(self, Py_buffer* view):
        pass


globals().pop("_BatchBytes", None)


cdef _BatchBytes _batch_bytes(const shared_ptr[const columnBatch]& batch, const columnBuffer& buf,
                              size_t first, size_t count):
    cdef _BatchBytes b = _BatchBytes.__new__(_BatchBytes)
    b.batch = batch
    b.data = buf.data() + first if buf.data() != NULL else NULL
    b.size = <Py_ssize_t>count
    return b


cdef dict _metadata_dict(const string& raw):
    # Arrow's metadata encoding: an int32 pair count, then each key and value
    # as an int32 length and its bytes (native byte order).
    cdef const char* p = raw.data()
    cdef size_t n = raw.size()
    cdef size_t at = 4
    cdef int32_t count, length
    cdef dict out = {}
    if n < 4:
        return out
    memcpy(&count, p, 4)
    for _ in range(count):
        pair = []
        for _ in range(2):
            if at + 4 > n:
                raise ValueError("a column's Arrow metadata is cut short")
            memcpy(&length, p + at, 4)
            if length < 0 or at + 4 + <size_t>length > n:
                raise ValueError("a column's Arrow metadata is cut short")
            pair.append(PyBytes_FromStringAndSize(p + at + 4, length).decode("utf-8", "backslashreplace"))
            at += 4 + <size_t>length
        out[pair[0]] = pair[1]
    return out


cdef size_t _column_index(Table t, object key) except? 0:
    cdef const tableLayout* layout = t.data.get().layout.get()
    cdef Py_ssize_t n = <Py_ssize_t>layout.columns.size()
    cdef Py_ssize_t i
    if isinstance(key, str):
        found = [k for k, name in enumerate(t.column_names) if name == key]
        if not found:
            raise KeyError(f"table {t.name!r} has no column {key!r}")
        if len(found) > 1:
            raise ValueError(f"table {t.name!r} has {len(found)} columns named {key!r} "
                             f"(columns {', '.join(map(str, found))}): choose one by its index")
        return found[0]
    if isinstance(key, bool) or not hasattr(key, "__index__"):
        raise TypeError(f"a column is chosen by its name (str) or index (int), not {type(key).__name__}")
    i = key.__index__()
    if i < -n or i >= n:
        raise IndexError(f"table {t.name!r} has {n} columns: no column {i}")
    return <size_t>(i + n if i < 0 else i)


cdef list _batch_texts(const columnBatch* batch, size_t column, int64_t first, int64_t last):
    cdef const int32_t* offsets = <const int32_t*>batch.offsets[column].data()
    cdef const char* chars = <const char*>batch.values[column].data()
    cdef int64_t r
    return [PyUnicode_DecodeUTF8(chars + offsets[r], offsets[r + 1] - offsets[r], NULL)
            for r in range(first, last)]


cdef list _column_values(const tableData* t, size_t column, int64_t first, int64_t last):
    # The values of rows [first, last) of the table, batch by batch.
    cdef const columnLayout* c = &t.layout.get().columns[column]
    cdef size_t b
    cdef int64_t start = 0, lo, hi, rows
    cdef Py_ssize_t width, elements = 1
    fmt = c.format.decode()
    text = fmt == "u"
    if fmt.startswith("+w:"):
        fmt = c.itemFormat.decode()
        elements = c.elements
    if not text:
        code = _STRUCT_CODES[fmt]
        width = _WIDTHS[fmt] * elements
    out = []
    for b in range(t.batches.size()):
        if start >= last:
            break
        rows = t.batches[b].get().rows
        lo = max(first - start, 0)
        hi = min(last - start, rows)
        start += rows
        if lo >= hi:
            continue
        if text:
            out.extend(_batch_texts(t.batches[b].get(), column, lo, hi))
            continue
        flat = memoryview(_batch_bytes(t.batches[b], t.batches[b].get().values[column],
                                       <size_t>(lo * width), <size_t>((hi - lo) * width))).cast(code).tolist()
        if elements == 1:
            out.extend(flat)
        else:
            out.extend([flat[k:k + elements] for k in range(0, len(flat), elements)])
    return out


cdef object _column_numpy(object np, const shared_ptr[const tableData]& data, size_t column):
    cdef const tableData* t = data.get()
    cdef const columnLayout* c = &t.layout.get().columns[column]
    cdef size_t b
    fmt = c.format.decode()
    if fmt == "u":
        texts = np.empty(t.rows(), dtype=object)
        texts[:] = _column_values(t, column, 0, t.rows())
        return texts
    is_list = fmt.startswith("+w:")
    dtype = np.dtype(_NUMPY_TYPES[c.itemFormat.decode() if is_list else fmt])
    parts = [np.frombuffer(_batch_bytes(t.batches[b], t.batches[b].get().values[column], 0,
                                        t.batches[b].get().values[column].size()), dtype=dtype)
             for b in range(t.batches.size())]
    if len(parts) == 1:
        out = parts[0]
    else:
        out = np.concatenate(parts) if parts else np.empty(0, dtype=dtype)
        out.flags.writeable = False
    return out.reshape(-1, c.elements) if is_list else out


cdef dict _FORMATS = {"dataflash": logFormat.dataflash, "tlog": logFormat.tlog,
                      "mavlink": logFormat.mavlink, "ulog": logFormat.ulog}
cdef Py_ssize_t _CHUNK = 1 << 20


cdef object _bytes_view(object source):
    # A flat byte view of a bytes-like object, or None for anything else.
    try:
        view = memoryview(source)
    except TypeError:
        return None
    if not view.c_contiguous:
        view = memoryview(bytes(view))
    if view.ndim != 1 or view.format != "B":
        view = view.cast("B")
    return view


cdef class _Source:
    # The bytes of a log, chunk by chunk, from a path, a bytes-like object or
    # a binary file object; `label` names it in messages.
    cdef object file
    cdef object whole
    cdef bint owned
    cdef readonly object label
    cdef readonly bint mapped  # whole_view() is a mapping of the file

    def __cinit__(self, source):
        self.file = None
        self.whole = None
        self.owned = False
        if isinstance(source, str) or hasattr(source, "__fspath__"):
            import os
            path = os.fspath(source)
            if isinstance(path, bytes):
                path = os.fsdecode(path)
            self.label = path
            self.file = open(path, "rb")
            self.owned = True
            return
        self.whole = _bytes_view(source)
        if self.whole is not None:
            self.label = "the log"
        elif hasattr(source, "read"):
            self.file = source
            self.label = str(getattr(source, "name", "the log"))
        elif callable(source):
            # A byte source as the readers take it: a function returning an
            # iterable of chunks, called when decoding starts.
            self.file = source
            self.label = "the log"
        else:
            raise TypeError("source must be a path, a bytes-like object, a binary file "
                            "object or a function returning chunks of bytes, not "
                            f"{type(source).__name__}")

    def chunks(self):
        if self.whole is not None:
            if len(self.whole):
                yield self.whole
            return
        if not hasattr(self.file, "read"):
            for data in self.file():
                if isinstance(data, str):
                    raise TypeError(f"{self.label}: the byte source yielded str, not bytes")
                view = _bytes_view(data)
                if view is None:
                    raise TypeError(f"{self.label}: the byte source yielded "
                                    f"{type(data).__name__}, not bytes")
                if len(view):  # an empty chunk is no error: nothing to feed
                    yield view
            return
        try:
            while True:
                data = self.file.read(_CHUNK)
                if isinstance(data, str):
                    raise TypeError(f"{self.label}: the file object must be opened in binary mode")
                if not data:
                    return
                yield data
        finally:
            self.close()

    def close(self):
        if self.owned and self.file is not None:
            self.file.close()
            self.file = None

    def whole_view(self):
        # The whole log as one flat byte view, for decoding in ranges: the
        # bytes-like object itself, or a file opened by its path mapped into
        # memory. None for a file object, a byte source, an empty file or one
        # that cannot be mapped (a pipe).
        if self.whole is not None:
            return self.whole
        if not self.owned or self.file is None:
            return None
        import mmap
        try:
            view = memoryview(mmap.mmap(self.file.fileno(), 0, access=mmap.ACCESS_READ))
        except (ValueError, OSError):
            return None
        self.mapped = True
        return view


cdef list _type_names(object types):
    # The names of a `types` argument, checked; None for every type.
    if types is None:
        return None
    if isinstance(types, (str, bytes)):
        raise TypeError("types must be an iterable of packet type names, not a single "
                        f"{type(types).__name__}")
    try:
        wanted = list(types)
    except TypeError:
        raise TypeError("types must be an iterable of packet type names (str), not "
                        f"{type(types).__name__}") from None
    for name in wanted:
        if not isinstance(name, str):
            raise TypeError(f"types must hold str names, not {type(name).__name__}")
    return wanted


cdef Py_ssize_t _RANGED_FROM = 64 << 20


cdef bint _in_dask_worker():
    # Whether this runs as a task of a Dask worker, whose threads already
    # share the cores.
    import sys
    distributed = sys.modules.get("distributed")
    if distributed is None:
        return False
    try:
        distributed.get_worker()
    except Exception:
        return False
    return True


cdef int _threads_wanted(object threads) except -1:
    # The `threads` argument, checked; 0 for the default.
    if threads is None:
        return 0
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    return min(threads, 256)


# The most threads a log is decoded by unless asked: past it memory, not the
# cores, sets the pace. Measured on 15 cores (1 GB .bin, read_tables, first
# read and a repeated one): 1.0 / 1.8 / 2.8 / 2.6 / 2.2 / 1.4 GB/s on
# 1 / 2 / 4 / 6 / 8 / 15 threads; writing fresh pages alone tops out at 4
# to 6 threads and copying between kept ones gains 1.2x from 4 to 8.
cdef int _DEFAULT_THREADS_MOST = 4


cdef int _default_threads(Py_ssize_t size):
    # One thread for a log under 64 MB or inside a Dask worker (whose threads
    # already share the cores); else as many as the process may use, at most
    # _DEFAULT_THREADS_MOST.
    import os
    if size < _RANGED_FROM or _in_dask_worker():
        return 1
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    return max(1, min(_DEFAULT_THREADS_MOST, cpus))


cdef class _Slices:
    # A log's chunks (those of `first`, then the rest) in slices of at most
    # `size` bytes, empty ones skipped: a log held whole (a bytes-like object)
    # is fed a slice at a time, and what each slice fills (batches, packets)
    # is taken, and Ctrl-C seen, before the next.
    cdef object first
    cdef object chunks
    cdef object chunk  # the one being sliced, as a memoryview
    cdef Py_ssize_t size, done

    def __cinit__(self, first, chunks, Py_ssize_t size):
        self.first = iter(first)
        self.chunks = chunks
        self.size = size

    cdef object next_slice(self):
        # The next slice, or None at the end of the log.
        cdef Py_ssize_t at
        while self.chunk is None or self.done == self.chunk.nbytes:
            chunk = next(self.first, None)
            if chunk is None:
                chunk = next(self.chunks, None)
                if chunk is None:
                    self.chunk = None
                    return None
            self.chunk = memoryview(chunk)
            self.done = 0
        at = self.done
        self.done = min(at + self.size, <Py_ssize_t>self.chunk.nbytes)
        return self.chunk[at:self.done]


cdef class _Decoding:
    # One log being decoded to tables: options checked, format found, chunks
    # fed to the native decoder without the GIL; or, with several threads and
    # the whole log in memory (a bytes-like object, a mapped file), decoded in
    # ranges that the native decoder takes over one after another.
    cdef tableDecoder* decoder
    cdef rangedDecoder* ranged
    cdef object whole_bytes
    cdef readonly size_t range_count
    cdef readonly size_t seams_uncertain
    cdef object chunks
    cdef list held
    cdef _Slices slices  # of held, then chunks: what is fed next
    cdef object source
    cdef list wanted
    cdef bint windowed
    cdef object dialect
    cdef readonly object format_name

    def __cinit__(self, source, types, format, dialect, scaled, batch_rows, whole=False, threads=1,
                  seams=None, window=None):
        cdef tableOptions options
        cdef rangeOptions ranges
        cdef int wanted_threads = _threads_wanted(threads)
        cdef const uint8_t[::1] view
        _set_window(&options.window, window)
        self.windowed = window is not None
        if self.windowed and seams is None:
            # A packet without a time of its own takes that of the packets
            # before it, which a range starting mid-log cannot know.
            wanted_threads = 1
        self.wanted = _type_names(types)
        if self.wanted is not None:
            options.filter = True
            for name in self.wanted:
                options.types.push_back(name.encode("utf-8", "surrogateescape"))
        if format is not None and format not in _FORMATS:
            raise ValueError(f"unknown log format {format!r}; the formats are: "
                             "dataflash, tlog, mavlink, ulog")
        options.dialect = _dialect_name(dialect)
        self.dialect = dialect
        options.scaled = bool(scaled)
        if isinstance(batch_rows, bool) or not isinstance(batch_rows, int):
            raise TypeError("batch_rows must be an int")
        if batch_rows < 1:
            raise ValueError("batch_rows must be at least 1")
        options.batchRows = batch_rows
        if whole:
            # Every batch is kept: few large ones, whose columns grow in
            # mapped pages, hold the least beyond the values themselves.
            options.batchBytes = 16 << 20
            options.bufferedBytes = <size_t>-1

        self.source = _Source(source)
        whole_log = None
        if wanted_threads != 1 or seams is not None:
            whole_log = self.source.whole_view()
            if whole_log is not None and wanted_threads == 0:
                wanted_threads = _default_threads(len(whole_log))
            if whole_log is not None and wanted_threads == 1 and seams is None:
                whole_log = None
        if whole_log is not None:
            self.chunks = iter(())
            self.held = []
            if len(whole_log) == 0:
                whole_log = None
                self.chunks = iter(self.source.chunks())
        else:
            self.chunks = iter(self.source.chunks())
            # The first chunks, up to the bytes that format detection looks
            # at, wait here to be fed.
            self.held = []
        if format is None:
            if whole_log is not None:
                head = whole_log[:logFormatSample]
            else:
                head = _log_head(self.chunks)
                self.held.append(head)
            _detect_into(head, self.source.label, &options.format)
        else:
            options.format = <logFormat>_FORMATS[format]
        self.format_name = logFormatName(options.format).decode()
        if self.windowed and options.format == logFormat.ulog:
            raise ValueError(f"{self.source.label}: time windows are not supported for ULog logs")
        self.decoder = new tableDecoder(options)
        if whole_log is None:
            return
        # The whole log in ranges: a few large ones for a log held whole,
        # ranges of a few MB, at most one per thread decoded ahead, for a
        # stream of batches kept in bounded memory.
        self.whole_bytes = whole_log
        view = whole_log
        ranges.threads = max(wanted_threads, 1)
        ranges.rangeBytes = 0 if whole else 8 << 20
        ranges.ahead = 0 if whole else ranges.threads
        # A mapped file's pages are given back as ranges are taken over:
        # a stream keeps only the ranges in flight resident.
        ranges.mapped = not whole and self.source.mapped
        if seams is not None:
            for at in seams:
                if at > 0:
                    ranges.seams.push_back(<uint64_t>at)
        with nogil:
            self.ranged = new rangedDecoder(self.decoder[0], options, &view[0], <size_t>view.shape[0], ranges)

    def __dealloc__(self):
        self.stop()
        del self.decoder
        if self.source is not None:
            self.source.close()

    cdef void stop(self) noexcept:
        # Ends the ranges' threads, waiting for them without the GIL.
        cdef rangedDecoder* ranged = self.ranged
        self.ranged = NULL
        if ranged != NULL:
            with nogil:
                del ranged

    cdef int feed_next(self) except -1:
        # Feeds one more slice of the log; 0 once it is exhausted (and
        # finished).
        cdef const uint8_t[::1] view
        cdef rangeStep step_taken
        if self.ranged != NULL:
            # A bounded wait, looking for signals between waits: the range
            # in decoding may be a huge one.
            while True:
                with nogil:
                    step_taken = self.ranged.nextWithin(_RANGE_WAIT_MS)
                if step_taken != rangeStep.waiting:
                    break
                PyErr_CheckSignals()
            if step_taken == rangeStep.finished:
                return 0
            self.range_count = self.ranged.ranges()
            self.seams_uncertain = self.ranged.seamsUncertain()
            PyErr_CheckSignals()
            return 1
        if self.slices is None:
            self.slices = _Slices(self.held, self.chunks, _SLICE_BYTES)
        piece = self.slices.next_slice()
        if piece is None:
            with nogil:
                self.decoder.finish()
            return 0
        view = piece
        with nogil:
            self.decoder.feed(&view[0], <size_t>view.shape[0])
        PyErr_CheckSignals()
        return 1

    cdef shared_ptr[const tableData] one(self, shared_ptr[const columnBatch] batch):
        cdef shared_ptr[tableData] t = make_shared[tableData]()
        t.get().layout = batch.get().layout
        t.get().format = self.decoder.format()
        t.get().metadata = self.decoder.metadata(batch.get().layout.get()[0])
        t.get().batches.push_back(batch)
        t.get().time = timeFieldOf(batch.get().layout.get()[0], self.decoder.format())
        t.get().utc = self.decoder.utc()
        t.get().clocks = self.decoder.senders()
        return <shared_ptr[const tableData]>t

    def batches(self):
        # (name, Table) for each batch as it fills, then the rest at the end.
        seen = set()
        more = True
        while more:
            more = self.feed_next()
            while self.decoder.ready():
                batch = _make_table(self.one(self.decoder.take()))
                seen.add(batch.name)
                yield batch.name, batch
        self.warn_missing(seen)

    def warn_missing(self, found):
        _warn_undecoded(self.stats().undecoded, self.dialect, self.wanted, found,
                        self.decoder.format(), self.source.label, 1, self.windowed)

    def stats(self):
        return _stats_of(self.decoder, self.format_name)


def read_tables(source, *, types=None, format=None, dialect="all", scaled=False, threads=None,
                start=None, end=None):
    """
    Decodes a whole log into one Table per packet type, in order of first
    appearance: {name: Table}.

    :param source: a path, a bytes-like object holding a whole log, a binary
        file object, or a function returning an iterable of byte chunks (the
        byte source the readers take; empty chunks are skipped).
    :param types: names of the packet types to decode (DataFlash names as the
        log writes them; MAVLink names in any case); others are skipped. A
        name with no packet in the log is reported by a warning, which says
        so when the log holds it as frames the dialect does not decode.
    :param format: "dataflash", "tlog", "mavlink" or "ulog"; found from the first
        bytes when None. ValueError when they show none of these, or when the
        log is empty (an empty log with its format given holds no tables).
    :param dialect: the MAVLink dialect whose messages are decoded; "all"
        decodes every catalogued message. Frames of every catalogued message
        are recognised: with a narrower dialect, intact frames of messages
        outside it are counted (LogStats.undecoded), not decoded, and reported
        by one UndecodedFramesWarning per log, which names a dialect that
        decodes them.
    :param scaled: DataFlash fields stored in centi-units (format characters
        c, C, e, E) and degrees times 1e7 (L), and MAVLink fields that the
        message definitions give in a small unit (cdeg, degE7, mm, cm/s, mV,
        cA, mgauss, ...; an array's elements each), become float64 physical
        values; the column metadata names their unit.
    :param threads: threads decoding the log at once, each a range of its
        bytes; the tables are the same whatever the number (batches aside).
        Only a log held whole is cut into ranges: a path to a file (mapped
        into memory) or a bytes-like object; a file object, a byte source or
        a pipe is decoded by one thread. None (the default): one thread for a
        log under 64 MB or inside a Dask worker (whose threads already share
        the cores), else min(4, the CPUs the process may use).
    :param start, end: a time window, [start, end): seconds since boot
        (float), or timezone-aware datetimes, placed by the log's UTC at
        boot (Table.utc_offset; ValueError when the log does not tell it).
        Packets outside it are framed and counted, not decoded; DataFlash
        FMTU, UNIT, MULT, PARM, VER and MSG packets are kept wherever they
        lie. A packet without a time of its own takes that of the packets
        before it (see the module's README, "Time windows").
    """
    window = _window_of(source, start, end, None, format, dialect)
    cdef _Decoding run = _Decoding(source, types, format, dialect, scaled, 1 << 24, whole=True,
                                   threads=threads, window=window)
    return _all_tables(run)


cdef dict _all_tables(_Decoding run):
    # Every table of the log, decoded to the end.
    while run.feed_next():
        pass
    cdef dict tables = {}
    cdef shared_ptr[const columnBatch] batch
    cdef shared_ptr[tableData] table
    cdef dict building = {}
    cdef vector[shared_ptr[tableData]] made
    cdef size_t i
    for name in run.decoder.tableNames():
        building[name] = made.size()
        made.push_back(make_shared[tableData]())
    while run.decoder.ready():
        batch = run.decoder.take()
        table = made[<size_t>building[batch.get().layout.get().name]]
        if not table.get().layout:
            table.get().layout = batch.get().layout
        table.get().batches.push_back(batch)
    for name, i in building.items():
        table = made[i]
        if not table.get().layout:
            continue
        table.get().format = run.decoder.format()
        table.get().metadata = run.decoder.metadata(table.get().layout.get()[0])
        table.get().time = timeFieldOf(table.get().layout.get()[0], run.decoder.format())
        table.get().utc = run.decoder.utc()
        table.get().clocks = run.decoder.senders()
        tables[name.decode("utf-8", "backslashreplace")] = _make_table(<shared_ptr[const tableData]>table)
    run.warn_missing(tables)
    return tables


def iter_tables(source, *, types=None, format=None, dialect="all", scaled=False,
                batch_rows=65536, threads=None, start=None, end=None):
    """
    Decodes a log as a stream of (name, Table) batches, each holding at most
    batch_rows rows of one packet type, in constant memory. Arguments are
    checked, and the log opened, at the call; the other arguments are those of
    read_tables. The iterator's `stats` are the log's statistics (LogStats),
    complete once the iteration is over (whole-log counts, whatever the
    window).

    `threads` as in read_tables (the same default). With several threads,
    the log is decoded in ranges of 8 MB, each thread at most one range ahead
    of the batches taken, the mapped file's pages given back as ranges are
    taken: the memory held grows a little with the threads (about 70 MB on
    two threads for a gigabyte log, against 50 on one). Batches come in log
    order of their ranges, and may be smaller than with one thread.
    """
    window = _window_of(source, start, end, None, format, dialect)
    cdef _Decoding run = _Decoding(source, types, format, dialect, scaled, batch_rows, threads=threads,
                                   window=window)
    return _batches_of(run)


def _tables_cut_at(source, seams, *, threads=2, batch_rows=None, types=None, format=None,
                   dialect="all", scaled=False):
    # For tests: the log decoded in ranges starting at the given offsets,
    # taken as they are. ({name: Table} or TableBatches when batch_rows is
    # given, the decoding with its range and uncertain seam counts.)
    cdef _Decoding run
    if batch_rows is None:
        run = _Decoding(source, types, format, dialect, scaled, 1 << 24, whole=True, threads=threads,
                        seams=list(seams))
        return _all_tables(run), run
    run = _Decoding(source, types, format, dialect, scaled, batch_rows, threads=threads, seams=list(seams))
    return _batches_of(run), run


cdef TableBatches _batches_of(_Decoding run):
    cdef TableBatches out = TableBatches.__new__(TableBatches, _TABLE_TOKEN)
    out.run = run
    out.batches = run.batches()
    return out
