# Tables decoded whole or in batches: read_tables, iter_tables.
# Included by pyinterop.pyx: it shares the module's names.

# ---------------------------------------------------------------- tables
#
# Whole logs decoded natively into one columnar table per packet type, handed
# to Arrow consumers through the C data and stream interfaces (the PyCapsule
# protocol) without a copy. Decoding runs without the GIL.

cdef extern from "Python.h":
    object PyCapsule_New(void* pointer, const char* name, void (*destructor)(object))
    void* PyCapsule_GetPointer(object capsule, const char* name)
    bint PyCapsule_IsValid(object capsule, const char* name)


cdef void _free_schema_capsule(object capsule) noexcept:
    cdef ArrowSchema* s = <ArrowSchema*>PyCapsule_GetPointer(capsule, b"arrow_schema")
    if s != NULL:
        if s.release != NULL:
            s.release(s)
        free(s)


cdef void _free_stream_capsule(object capsule) noexcept:
    cdef ArrowArrayStream* s = <ArrowArrayStream*>PyCapsule_GetPointer(capsule, b"arrow_array_stream")
    if s != NULL:
        if s.release != NULL:
            s.release(s)
        free(s)


cdef dict _NUMPY_TYPES = {"c": "int8", "C": "uint8", "s": "int16", "S": "uint16", "i": "int32",
                          "I": "uint32", "l": "int64", "L": "uint64", "f": "float32", "g": "float64"}


cdef object _need(str module, str extra, str what):
    # Optional libraries are imported only by the method that needs them.
    try:
        return __import__(module)
    except ImportError as e:
        raise ImportError(f"{what} needs {module}: pip install 'Quillmere[{extra}]'") from e


cdef object _field_type():
    from collections import namedtuple
    cls = namedtuple("Field", ["name", "format", "item_format", "metadata"])
    cls.__module__ = "Quillmere"
    cls.__doc__ = """
    One column of a Table's schema (Table.fields), read without an Arrow
    library: `name`; `format`, the column's Arrow format string ("i" int32,
    "g" float64, "u" text, "+w:3" a fixed-size list of three, ...);
    `item_format`, the Arrow format of a list's items, else None;
    `metadata`, the Arrow field metadata as a dict of str (`unit`, and the
    `multiplier` that makes a stored value physical: DataFlash where the log
    declares them, MAVLink as the message definitions give them), empty for
    none.
    """
    cls.name.__doc__ = "The column's name."
    cls.format.__doc__ = "The column's Arrow format string."
    cls.item_format.__doc__ = "The Arrow format of a fixed-size list's items; None for other columns."
    cls.metadata.__doc__ = "The Arrow field metadata as a dict of str (empty for none)."
    return cls


Field = _field_type()


cdef class Table:
    """
    The packets of one type from a log, as columns: one per field, in the
    packets' field order (MAVLink tables begin with `_sysid`, `_compid` and,
    for a .tlog, `_timestamp_us`).

    A Table is an Arrow data source: `pyarrow.table(t)`, `polars.DataFrame(t)`
    and DuckDB read it without copying, through `__arrow_c_stream__`. Its
    schema (`fields`) and values (`column`, `column_numpy`) read without an
    Arrow library. Made by `read_tables` and `iter_tables`, not by hand.
    """

    cdef shared_ptr[const tableData] data

    def __cinit__(self, token=None):
        # Tables come only from decoding: an empty one would hold no layout.
        if token is not _TABLE_TOKEN:
            raise TypeError("Table objects are made by read_tables and iter_tables")

    def __reduce__(self):
        _check_self(self, Table, "__reduce__")
        raise TypeError("cannot pickle a Table; convert it with to_arrow() first")

    @property
    def name(self):
        "The packet type's name."
        return self.data.get().layout.get().name.decode("utf-8", "backslashreplace")

    @property
    def base_name(self):
        """The packet type's name: `name` without the "#2" that marks a later
        layout (a type whose own name holds "#" keeps it)."""
        return self.data.get().layout.get().baseName.decode("utf-8", "backslashreplace")

    @property
    def layout_index(self):
        """Which of the type's layouts the table holds: 1 for the first, 2 for
        the next one with other columns (the table named "NAME#2"), ..."""
        return self.data.get().layout.get().index

    @property
    def format(self):
        """The format of the log the table was read from: "dataflash", "tlog"
        (MAVLink frames behind time stamps), "mavlink" (a raw MAVLink stream)
        or "ulog"."""
        return logFormatName(self.data.get().format).decode()

    @property
    def num_rows(self):
        "Rows (packets) in the table."
        return self.data.get().rows()

    @property
    def column_names(self):
        "Column names, in order."
        cdef const tableLayout* layout = self.data.get().layout.get()
        return [layout.columns[i].name.decode("utf-8", "backslashreplace")
                for i in range(layout.columns.size())]

    def __len__(self):
        return self.data.get().rows()

    def __repr__(self):
        return (f"<Quillmere.Table {self.name!r}: {self.num_rows} rows, "
                f"{len(self.column_names)} columns>")

    def __arrow_c_schema__(self):
        "The table's schema as an Arrow C schema capsule."
        _check_self(self, Table, "__arrow_c_schema__")
        cdef ArrowSchema* s = <ArrowSchema*>calloc(1, sizeof(ArrowSchema))
        if s == NULL:
            raise MemoryError()
        try:
            exportSchema(self.data.get()[0], s)
        except BaseException:
            free(s)
            raise
        return PyCapsule_New(s, b"arrow_schema", _free_schema_capsule)

    def __arrow_c_stream__(self, requested_schema=None):
        "The table's batches as an Arrow C stream capsule (no copy is made)."
        _check_self(self, Table, "__arrow_c_stream__")
        cdef ArrowArrayStream* s = <ArrowArrayStream*>calloc(1, sizeof(ArrowArrayStream))
        if s == NULL:
            raise MemoryError()
        try:
            exportStream(self.data, s)
        except BaseException:
            free(s)
            raise
        return PyCapsule_New(s, b"arrow_array_stream", _free_stream_capsule)

    def to_arrow(self):
        "A pyarrow.Table (needs pyarrow: pip install 'Quillmere[arrow]')."
        _check_self(self, Table, "to_arrow")
        pa = _need("pyarrow", "arrow", "Table.to_arrow")
        # Through __arrow_c_stream__, without a copy; not pa.table(), which
        # imports pandas to ask whether this is a DataFrame.
        return pa.RecordBatchReader.from_stream(self).read_all()

    def to_pandas(self):
        "A pandas.DataFrame (needs pandas and pyarrow: pip install 'Quillmere[pandas]')."
        _check_self(self, Table, "to_pandas")
        _need("pandas", "pandas", "Table.to_pandas")
        return self.to_arrow().to_pandas()

    def to_polars(self):
        "A polars.DataFrame (needs polars: pip install 'Quillmere[polars]')."
        _check_self(self, Table, "to_polars")
        pl = _need("polars", "polars", "Table.to_polars")
        return pl.DataFrame(self)

    def to_numpy(self):
        """
        A dict of column name to numpy array (needs numpy), each as
        `column_numpy` gives it: a view of the table's own memory when it
        has one batch. Raises ValueError when two columns share a name (a
        log may declare such a packet type); `column_numpy(index)` reads
        each of them.
        """
        _check_self(self, Table, "to_numpy")
        _need("numpy", "numpy", "Table.to_numpy")
        names = self.column_names
        first = {}
        for i, name in enumerate(names):
            if name in first:
                raise ValueError(
                    f"table {self.name!r} has more than one column named {name!r} (columns "
                    f"{first[name]} and {i}): to_numpy() cannot key them by name; read each "
                    f"with column_numpy(index)")
            first[name] = i
        return {name: self.column_numpy(i) for i, name in enumerate(names)}

    @property
    def fields(self):
        """
        The schema: one Field (name, Arrow format, list item format,
        metadata) per column, in order. Needs no Arrow library.
        """
        cdef const tableData* t = self.data.get()
        cdef const tableLayout* layout = t.layout.get()
        cdef size_t i
        out = []
        for i in range(layout.columns.size()):
            item = layout.columns[i].itemFormat.decode() if not layout.columns[i].itemFormat.empty() \
                else None
            out.append(Field(layout.columns[i].name.decode("utf-8", "backslashreplace"),
                             layout.columns[i].format.decode(), item,
                             _metadata_dict(t.metadata[i]) if i < t.metadata.size() else {}))
        return out

    def column(self, key, start=None, stop=None):
        """
        The values of one column as a list of Python values: int or float
        for numbers, str for text, a list per row for an array field.
        `key` is the column's name or its index; `start` and `stop` pick
        rows as a slice would (`column("TimeUS", -1)` is the last value in a
        list). Raises KeyError for no such name, ValueError for a name two
        columns share, IndexError for an index out of range.
        """
        _check_self(self, Table, "column")
        cdef size_t i = _column_index(self, key)
        cdef Py_ssize_t first, last
        first, last, _ = slice(start, stop).indices(self.data.get().rows())
        return _column_values(self.data.get(), i, first, last)

    def column_numpy(self, key):
        """
        One column as a numpy array (needs numpy): rows x elements for an
        array field, an object array of str for text. A table of one batch
        (as iter_tables gives) is viewed without a copy: the array's base
        keeps the batch alive. The batches of a larger table are joined into
        one array. Number arrays are read-only. `key` as for `column`.
        """
        _check_self(self, Table, "column_numpy")
        np = _need("numpy", "numpy", "Table.column_numpy")
        return _column_numpy(np, self.data, _column_index(self, key))

    # -------------------------------------------------------- time

    @property
    def time_field(self):
        """
        The column holding each row's time, or None for a type without one.
        DataFlash: TimeUS, else TimeMS, but T in the GPS packets of old logs
        (whose TimeMS and Week are GPS time). MAVLink: time_boot_ms, else
        time_usec (whose values from 1e15 us on are UNIX time, not time since
        boot); in a .tlog, a message with neither has `_timestamp_us`, its
        UTC stamp.
        """
        cdef const timeField* f = &self.data.get().time
        return f.name.decode("utf-8", "backslashreplace") if f.column >= 0 else None

    @property
    def time_unit(self):
        "The unit of `time_field`: 'us' or 'ms' (None without one)."
        cdef const timeField* f = &self.data.get().time
        return timeUnitName(f[0]).decode() if f.column >= 0 else None

    @property
    def utc_offset(self):
        """
        The log's UTC at boot, in seconds since 1970 (UTC = time since boot +
        utc_offset), or None where the log does not tell it (yet). DataFlash:
        from the first GPS packet with a date (GPS time less the leap seconds
        of that date); MAVLink: from the first system_time message with a
        date, else, in a .tlog, from the stamp of the first message with a
        time_boot_ms (late by its trip to the ground). read_tables knows it for every
        table of the log; a batch of iter_tables, from the packet that told
        it on.
        """
        cdef const utcOffset* u = &self.data.get().utc
        return u.seconds if u.known else None

    def times(self):
        """
        Each row's time since boot in seconds, from `time_field`, as an
        array.array of float64 (numpy.asarray views it without a copy). In a
        .tlog, a row without a boot time of its own (its stamp, or time_usec
        as UNIX time) is placed on its sender's boot clock (`_sysid`,
        `_compid`) by the offsets, stamp less boot time, that sender's timed
        frames show. NaN where it is not known: a type without time, UNIX
        time while `utc_offset` is None, a .tlog row of a sender without a
        timed frame (or stamped over 10 s before its first).
        """
        _check_self(self, Table, "times")
        cdef const tableData* t = self.data.get()
        return _doubles(bootSeconds(t[0], t.time, t.utc))

    def boot_segments(self):
        """
        A .tlog's rows: which boot of its sender each belongs to, as an
        array.array of int32 (0 for the first; a boot time stepping back
        over a second starts the next), -1 where not known; None for other
        formats.
        """
        _check_self(self, Table, "boot_segments")
        cdef const tableData* t = self.data.get()
        if t.time.stamp < 0:
            return None
        cdef vector[int32_t] found = bootSegments(t[0], t.time)
        from array import array
        out = array("i")
        if found.size():
            out.frombytes(PyBytes_FromStringAndSize(<const char*>found.data(),
                                                    <Py_ssize_t>(found.size() * sizeof(int32_t))))
        return out

    def utc_times(self):
        """
        Each row's UTC in seconds since 1970, as an array.array of float64:
        a .tlog's stamps; else the time since boot plus `utc_offset` (or
        time_usec where it is UNIX time). NaN where it is not known.
        """
        _check_self(self, Table, "utc_times")
        cdef const tableData* t = self.data.get()
        return _doubles(utcSeconds(t[0], t.time, t.utc))

    def time_span(self, utc=False):
        """
        The earliest and the latest known time of the rows, in seconds since
        boot (or with `utc`, UTC seconds since 1970), as a tuple; None when
        no row's time is known.
        """
        _check_self(self, Table, "time_span")
        cdef const tableData* t = self.data.get()
        cdef vector[double] values = (utcSeconds(t[0], t.time, t.utc) if utc
                                      else bootSeconds(t[0], t.time, t.utc))
        cdef double low = float("inf"), high = float("-inf"), v
        cdef size_t i
        for i in range(values.size()):
            v = values[i]
            if v == v:
                if v < low:
                    low = v
                if v > high:
                    high = v
        return (low, high) if low <= high else None

    def time_breaks(self, previous=None):
        """
        Where the rows' time since boot breaks: a list of (row, before, after,
        backwards) with the first row after the break, the times (s) of the
        row before it and of that row, and whether time stepped backwards
        (else it is a gap longer than a second and five times the type's
        median interval). `previous`: the time of a row before the first (the
        last of the previous batch), so that a log read in batches loses no
        break between them. Rows without a known time are passed over.
        """
        _check_self(self, Table, "time_breaks")
        cdef const tableData* t = self.data.get()
        cdef double before = float("nan") if previous is None else float(previous)
        cdef vector[timeBreak] found = timeBreaks(bootSeconds(t[0], t.time, t.utc), before)
        return [(b.row, b.before, b.after, bool(b.backwards)) for b in found]


cdef object _doubles(const vector[double]& values):
    from array import array
    out = array("d")
    if values.size():
        out.frombytes(PyBytes_FromStringAndSize(<const char*>values.data(),
                                                <Py_ssize_t>(values.size() * sizeof(double))))
    return out


cdef object _TABLE_TOKEN = object()


cdef Table _make_table(shared_ptr[const tableData] data):
    cdef Table t = Table.__new__(Table, _TABLE_TOKEN)
    t.data = data
    return t
