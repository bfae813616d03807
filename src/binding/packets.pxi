# Quillmere.packets(): the packet stream of a log of either format.
# Included by pyinterop.pyx: it shares the module's names.

# ---------------------------------------------------------------- packets
#
# A log of either format as a stream of the readers' packet objects, from any
# source read_tables takes. The native packet stream frames or parses whole
# chunks without the GIL and queues packets as the readers do, each with its
# frame header; packets are built one at a time, as they are asked for.

cdef object _PACKETS_TOKEN = object()

# The struct format character of each element type.
cdef dict _TYPE_CHARS = {
    FLOAT: "f", DOUBLE: "d", CHAR: "s", BOOL: "?",
    INT8_T: "b", SIGNED_CHAR: "b", UINT8_T: "B", UNSIGNED_CHAR: "B",
    INT16_T: "h", SHORT: "h", UINT16_T: "H", UNSIGNED_SHORT: "H",
    INT32_T: "i", INT: "i", LONG: "i", UINT32_T: "I", UNSIGNED_INT: "I", UNSIGNED_LONG: "I",
    INT64_T: "q", LONG_LONG: "q", UINT64_T: "Q", UNSIGNED_LONG_LONG: "Q"}


cdef class _PlanFacts:
    # What a packet stream keeps per decode plan: the fields' formats, the
    # scaled fields with their divisors, and where a packet's boot time is.
    cdef object formats      # read-only mapping: field name -> format character
    cdef list scaled         # [(field name, divisor, whether an array)]
    cdef object time_field   # name of the field holding time since boot, or None
    cdef double time_unit    # units of that field per second
    cdef bint may_be_unix    # values from 1e15 us on are UNIX time (time_usec)


cdef _PlanFacts _plan_facts(const decodePlan* plan, logFormat fmt, bint scaled):
    import types
    cdef _PlanFacts facts = _PlanFacts.__new__(_PlanFacts)
    cdef size_t i
    cdef shared_ptr[tableLayout] layout
    formats = {}
    names = set()
    for i in range(plan.fields.size()):
        if plan.fields[i].kept:
            name = cppToPyStr(plan.fields[i].name)
            names.add(name)
            formats[name] = _TYPE_CHARS.get(plan.fields[i].type, "?")
    facts.scaled = []
    if scaled:
        # The rule of read_tables(scaled=True): its layout says which columns
        # become physical values, and by what divisor.
        layout = layoutOf(plan[0], fmt, True)
        for i in range(layout.get().columns.size()):
            if layout.get().columns[i].divisor != 0:
                name = cppToPyStr(layout.get().columns[i].name)
                if name in formats:
                    facts.scaled.append((name, layout.get().columns[i].divisor,
                                         not layout.get().columns[i].itemFormat.empty()))
                    formats[name] = "d"
    facts.formats = types.MappingProxyType(formats)
    # The time base's own rule (Table.time_field), from the type's layout.
    cdef timeField when = timeFieldOf(layoutOf(plan[0], fmt, False).get()[0], fmt)
    facts.time_field = None
    facts.time_unit = 0.0
    facts.may_be_unix = False
    if when.what == timeFieldKind.boot or when.what == timeFieldKind.bootOrUnix:
        facts.time_field = cppToPyStr(when.name)
        facts.time_unit = round(1.0 / when.scale)  # dividing keeps 5100 ms at 5.1 s
        facts.may_be_unix = mayBeUnix(when)
    return facts


cdef class PacketStream:
    """
    The packets of one log, in log order: the `packet` objects that
    `data_flash_reader` and `mavlink_reader` give. Made by `packets()`.

    Besides iterating, it tells about the packet it gave last:

    - `sysid`, `compid`: the MAVLink frame's system and component ids (None
      for DataFlash and ULog);
    - `multi_id`: a ULog packet's topic instance (None for other formats);
    - `timestamp_us`: the time stamp a .tlog writes before the frame, UTC
      microseconds (None for other formats);
    - `time`: seconds since the vehicle booted, from the packet's own boot
      time field (DataFlash TimeUS, TimeMS, or T of old GPS packets; MAVLink
      time_boot_ms; ULog timestamp); for a .tlog packet without one, its stamp on its
      sender's boot clock, as Table.times() places it (a packet stamped
      before its sender's first timed frame waits for it, at most 10 s of
      stamps); else None;
    - `utc`: seconds since 1970-01-01 UTC where the log says: a .tlog's time
      stamp; else the time since boot plus UTC at boot, as the log tells it
      anywhere (DataFlash GPS packets with a date, MAVLink system_time; for
      packets before that, found by a first reading of a path or bytes);
      else None;
    - `field_formats`: each field's storage as a struct format character
      ("f" float32, "d" float64, "b" "B" "h" "H" "i" "I" "q" "Q" integers, "?"
      bool, "s" text; an array field has its elements' character).

    `undecoded` holds the intact frames of messages outside the dialect met
    so far, per message id; at the end of the log they are reported by one
    UndecodedFramesWarning. Not thread-safe: use one stream on one thread.
    """

    cdef packetStream* stream
    cdef _Source source
    cdef object chunks
    cdef object first
    cdef _Slices slices  # of first, then chunks: what is fed next
    cdef bint finished
    cdef bint told            # what the log lacked was warned of (or need not be)
    cdef bint busy
    cdef bint is_scaled
    cdef bint windowed
    cdef logFormat fmt
    cdef list wanted
    cdef set seen
    cdef object dialect_name
    cdef object proto
    cdef dict facts           # plan serial -> _PlanFacts
    cdef object origin        # the source, where it can be read twice (UTC told later)
    cdef object utc_later     # UTC at boot by a first reading; _UNREAD before it
    cdef readonly object format
    cdef readonly object sysid
    cdef readonly object compid
    cdef readonly object multi_id
    cdef readonly object timestamp_us
    cdef readonly object time
    cdef readonly object utc
    cdef readonly object field_formats
    # lines(): each plan's line facts by serial, and the serials of plans
    # whose packets are left to the caller.
    cdef unordered_map[uint64_t, linePlan] line_plans
    cdef set lines_left

    def __cinit__(self, token, source, format, dialect, types, scaled, window=None):
        if token is not _PACKETS_TOKEN:
            raise TypeError("PacketStream objects are made by Quillmere.packets()")
        cdef packetStreamOptions options
        _set_window(&options.window, window)
        self.windowed = window is not None
        self.wanted = _type_names(types)
        if self.wanted is not None:
            options.filter = True
            for name in self.wanted:
                options.types.push_back(name.encode("utf-8", "surrogateescape"))
            self.seen = set()
        if format is not None and format not in _FORMATS:
            raise ValueError(f"unknown log format {format!r}; the formats are: "
                             "dataflash, tlog, mavlink, ulog")
        options.dialect = _dialect_name(dialect)
        self.dialect_name = dialect
        self.is_scaled = bool(scaled)
        self.facts = {}
        self.lines_left = set()
        self.origin = source if _readable_twice(source) else None
        self.utc_later = _UNREAD
        self.source = _Source(source)
        self.chunks = iter(self.source.chunks())
        self.first = None
        if format is None:
            self.first = _log_head(self.chunks)
            _detect_into(self.first, self.source.label, &options.format)
        else:
            options.format = <logFormat>_FORMATS[format]
        self.fmt = options.format
        self.format = logFormatName(options.format).decode()
        if self.windowed and self.fmt == logFormat.ulog:
            raise ValueError(f"{self.source.label}: time windows are not supported for ULog logs")
        self.proto = (_data_flash_text if self.fmt == logFormat.dataflash else
                      _ulog_text if self.fmt == logFormat.ulog else _mavlink_text)
        self.stream = new packetStream(options)

    def __dealloc__(self):
        del self.stream
        self.stream = NULL
        if self.source is not None:
            self.source.close()

    def __reduce__(self):
        _check_self(self, PacketStream, "__reduce__")
        raise TypeError("cannot pickle a PacketStream")

    def __iter__(self):
        return self

    def __next__(self):
        _check_self(self, PacketStream, "__next__")
        self._idle()
        self.busy = True
        try:
            while not self.stream.ready():
                if self.finished:
                    self._tell_missing()
                    raise StopIteration
                self._feed_next()
            return self._take()
        finally:
            self.busy = False

    cdef int _feed_next(self) except -1:
        cdef const uint8_t[::1] view
        cdef size_t n
        if self.slices is None:
            self.slices = _Slices((self.first,), self.chunks, _CHUNK)
            self.first = None
        piece = self.slices.next_slice()
        if piece is not None:
            view = piece
            n = <size_t>view.shape[0]
            if n < _NOGIL_MIN_BYTES:
                self.stream.feed(&view[0], n)
            else:
                with nogil:
                    self.stream.feed(&view[0], n)
            PyErr_CheckSignals()
            return 0
        self.finished = True
        self.stream.finish()
        self.source.close()
        return 0

    cdef int _tell_missing(self) except -1:
        # Once the packets are all taken: those that finishing the log
        # completed count as found, so the warning waits for them.
        if self.told:
            return 0
        self.told = True
        _warn_undecoded(_frame_counts(self.stream.undecodedFrames()), self.dialect_name, self.wanted,
                        self.seen, self.fmt, self.source.label, 1, self.windowed)
        return 0

    cdef object _take(self):
        cdef packetQueue* queue = &self.stream.packets()
        cdef shared_ptr[const decodePlan] plan = queue.frontPlan()
        cdef packetStreamHeader header = self.stream.frontHeader()
        cdef uint8_t small[256]
        cdef vector[uint8_t] large  # a ULog topic may be larger
        cdef uint8_t* data = small
        if plan.get().extent > sizeof(small):
            large.resize(plan.get().extent)
            data = large.data()
        memcpy(data, queue.front().bytes, plan.get().extent)
        self.stream.pop()
        cdef PlanKeys* entry
        if self.fmt == logFormat.dataflash:
            entry = _plan_keys(_data_flash_plan_keys, _data_flash_recent, plan.get())
        elif self.fmt == logFormat.ulog:
            entry = _plan_keys(_ulog_plan_keys, _ulog_recent, plan.get())
        else:
            entry = _plan_keys(_mavlink_plan_keys, _mavlink_recent, plan.get())
        cdef tuple keys = <tuple>entry.keys.keys
        cdef object name = <object>entry.keys.pyname
        cdef packet p = packet.__new__(packet)
        quillmere_fill(p, plan.get()[0], data, keys)
        p.protocol = self.proto
        p.packet_type = plan.get().type
        p.name = name
        cdef _PlanFacts facts = self.facts.get(plan.get().serial)
        if facts is None:
            facts = _plan_facts(plan.get(), self.fmt, self.is_scaled)
            self.facts[plan.get().serial] = facts
        for field, divisor, array in facts.scaled:
            p[field] = [v / divisor for v in p[field]] if array else p[field] / divisor
        self.field_formats = facts.formats
        if self.seen is not None:
            self.seen.add(name)
        self._note_header(p, facts, header)
        return p

    cdef int _note_header(self, packet p, _PlanFacts facts, packetStreamHeader header) except -1:
        cdef const utcOffset* offset
        boot = None
        if facts.time_field is not None:
            value = p[facts.time_field]
            if not (facts.may_be_unix and value >= 1e15):  # UNIX time, not boot time
                boot = value / facts.time_unit
        if self.fmt != logFormat.tlog:
            self.time = boot
            offset = &self.stream.utc()
            if boot is None:
                self.utc = None
            elif offset.known:
                self.utc = boot + offset.seconds
            else:
                # Told later in the log: every packet's UTC is its time since
                # boot plus UTC at boot, found by a first reading.
                later = self._utc_at_boot_later()
                self.utc = boot + later if later is not None else None
            if self.fmt == logFormat.mavlink:
                self.sysid = header.sysid
                self.compid = header.compid
            elif self.fmt == logFormat.ulog:
                self.multi_id = header.instance
            return 0
        self.sysid = header.sysid
        self.compid = header.compid
        self.timestamp_us = header.stamp
        self.utc = header.stamp / 1e6
        # Its place on its sender's boot clock, the time tables give it.
        self.time = header.time.seconds if header.time.known else None
        return 0

    cdef object _utc_at_boot_later(self):
        if self.utc_later is _UNREAD:
            self.utc_later = None
            if self.origin is not None:
                self.utc_later = _utc_told(self.origin, self.format, self.dialect_name, None)[1]
        return self.utc_later

    cdef int _idle(self) except -1:
        # Another thread may be decoding for this stream without the GIL.
        if self.busy:
            raise ValueError("PacketStream already executing")
        return 0

    def lines(self, output="text", *, utc=False, Py_ssize_t most=4096):
        """
        The next packets as the lines `quillmere dump` prints (each ending
        in a newline), made natively: (text, left). `output` "text" or
        "jsonl"; `utc`: lines begin with UTC rather than time since boot.
        At most `most` lines; fewer at the end of the log, or when the next
        packet is one these lines cannot write exactly (a character whose
        printability only the interpreter knows, a time past year 9999, a
        type whose values the packet's dict would not hold): `left` is then
        True and that packet is the next one iteration gives. The attributes
        about the last packet given (time, sysid...) are those of iteration
        only.
        """
        _check_self(self, PacketStream, "lines")
        if output not in ("text", "jsonl"):
            raise ValueError(f"unknown line output {output!r}; the outputs are: text, jsonl")
        if most < 1:
            raise ValueError("most must be at least 1")
        self._idle()
        self.busy = True
        try:
            return _stream_lines(self, output == "jsonl", bool(utc), most)
        finally:
            self.busy = False

    @property
    def undecoded(self):
        "Intact frames of messages outside the dialect met so far: {message id: frames}."
        self._idle()
        return _frame_counts(self.stream.undecodedFrames())

    def close(self):
        "Stops reading: the log's file is closed, and iteration ends."
        _check_self(self, PacketStream, "close")
        self._idle()
        self.finished = True
        self.told = True  # a stream stopped early says nothing of what it did not reach
        while not self.stream.packets().empty():
            self.stream.pop()
        self.source.close()

    def __enter__(self):
        _check_self(self, PacketStream, "__enter__")
        return self

    def __exit__(self, *exc):
        _check_self(self, PacketStream, "__exit__")
        self.close()


def packets(source, *, format=None, dialect="all", types=None, scaled=False, start=None,
            end=None):
    """
    The packets of a log, in log order, as the readers give them.

    ```python
    import Quillmere
    for p in Quillmere.packets("flight.tlog", types=["ATTITUDE"]):
        print(p.name, p["roll"])
    ```

    :param source: a path, a bytes-like object holding a whole log, a binary
        file object, or a function returning an iterable of byte chunks.
    :param format: "dataflash", "tlog", "mavlink" or "ulog"; found from the first
        bytes when None. ValueError when they show none of these, or when the
        log is empty.
    :param dialect: the MAVLink dialect whose messages are framed ("all":
        every catalogued message). Frames of messages outside it are reported
        by one UndecodedFramesWarning at the end of the log.
    :param types: names of the packet types to keep (DataFlash names as the
        log writes them; MAVLink names in any case). A name with no packet is
        reported by a warning at the end of the log.
    :param scaled: DataFlash fields stored in centi-units (c, C, e, E) and
        degrees times 1e7 (L), and MAVLink fields in a small unit (cdeg,
        degE7, mm, mV, ...), become physical float values, as in
        read_tables(scaled=True).
    :param start, end: a time window, as read_tables takes it: only the
        packets in it are given.
    :returns: a PacketStream, which also tells each packet's frame header and
        time. Arguments are checked, and the log opened, at the call.
    """
    window = _window_of(source, start, end, None, format, dialect)
    return PacketStream.__new__(PacketStream, _PACKETS_TOKEN, source, format, dialect, types,
                                scaled, window)


cdef object _UNREAD = object()

cdef dict _packet_time_fields = {}


def packet_time(packet p):
    """
    A packet's time since boot in seconds, by the rules of Table.time_field
    (DataFlash TimeUS, TimeMS, or T in old GPS packets; MAVLink time_boot_ms,
    else time_usec below 1e15 us; ULog timestamp), as (field, seconds); (None, None) for a
    packet without one. A time_usec of UNIX time gives (field, None): its
    time since boot needs the log's UTC offset (Table.utc_offset).
    """
    if p.protocol not in ("data_flash", "mavlink", "ulog"):
        raise ValueError(f"packet_time: unknown protocol {p.protocol!r}")
    keys = tuple(p.keys())
    key = (p.protocol, p.name, keys)
    found = _packet_time_fields.get(key)
    cdef vector[string] names
    cdef vector[cbool] numeric
    cdef cbool is_number
    cdef timeField f
    if found is None:
        for k in keys:
            v = p[k]
            names.push_back(k.encode("utf-8", "surrogateescape"))
            is_number = isinstance(v, (int, float)) and not isinstance(v, bool)
            numeric.push_back(is_number)
        f = timeFieldOf(names, numeric, logFormat.dataflash if p.protocol == "data_flash"
                        else logFormat.ulog if p.protocol == "ulog" else logFormat.mavlink)
        found = ((keys[f.column], f.scale, mayBeUnix(f)) if f.column >= 0 else (None, 0.0, False))
        if len(_packet_time_fields) > 4096:
            _packet_time_fields.clear()
        _packet_time_fields[key] = found
    field, scale, unix = found
    if field is None:
        return None, None
    value = p[field]
    if unix and value >= 1e15:
        return field, None
    return field, value * scale


def time_breaks(times, previous=None):
    """
    Where a sequence of times (seconds, any buffer of float64 such as
    Table.times() or several of them joined) breaks, by Table.time_breaks'
    rules: a list of (index, before, after, backwards), a gap being longer
    than a second and five times the median forward step of these times.
    `previous`: the time before the first. NaN times are passed over. A
    program judging a type's rows in runs of its own length, rather than
    batch by batch, finds the same breaks however the log was cut into
    batches.
    """
    cdef const double[::1] view
    cdef vector[double] values
    cdef double before = float("nan") if previous is None else float(previous)
    cdef Py_ssize_t i
    if isinstance(times, (str, bytes, bytearray)):
        raise TypeError("time_breaks takes a buffer or sequence of float64 times")
    try:
        view = times
    except (TypeError, ValueError):
        view = None
    if view is not None:
        values.reserve(view.shape[0])
        for i in range(view.shape[0]):
            values.push_back(view[i])
    else:
        for v in times:
            values.push_back(float(v))
    cdef vector[timeBreak] found
    with nogil:
        found = timeBreaks(values, before)
    return [(b.row, b.before, b.after, bool(b.backwards)) for b in found]
