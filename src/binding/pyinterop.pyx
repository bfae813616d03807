# cython: language_level=3, binding=True, embedsignature=False, autotestdict=False
# distutils: language = c++
"Python wrappers and objects for the Quillmere native log readers."

cimport cython
from cpython.dict cimport PyDict_SetItem
from cpython.float cimport PyFloat_FromDouble
from cpython.exc cimport PyErr_CheckSignals, PyErr_Format
from cpython.long cimport (PyLong_FromLong, PyLong_FromLongLong,
                           PyLong_FromUnsignedLong, PyLong_FromUnsignedLongLong)
from cpython.bytes cimport PyBytes_FromStringAndSize
from cpython.object cimport PyObject_TypeCheck, PyTypeObject, Py_TYPE
from cpython.ref cimport PyObject, Py_INCREF, Py_XDECREF
from libc.stdint cimport (int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                          uint32_t, uint64_t)
from libc.stdlib cimport calloc, free
from libc.string cimport memchr, memcpy
from libcpp.string cimport string
from libcpp.memory cimport make_shared, shared_ptr
from libcpp.unordered_map cimport unordered_map
from libcpp.vector cimport vector

from pyinterop cimport *


cdef extern from "Python.h":
    # Returns a new reference; an error propagates as the exception set.
    object PyUnicode_DecodeUTF8(const char* s, Py_ssize_t size, const char* errors)
    void PyUnicode_InternInPlace(PyObject** p)


# ---------------------------------------------------------------- self checks
#
# With binding on, a method reached through its class (`cls.get_packet(x)`)
# gets x as self unchecked, and the methods below read native state at fixed
# offsets of self. Each of them starts with this check, which refuses any
# other object with the words CPython's own method descriptors use.
# (__call__ is a slot: CPython's wrapper checks its instance before our code.)

cdef inline int _check_self(object self, type cls, const char* method) except -1:
    if PyObject_TypeCheck(self, <PyTypeObject*>cls):
        return 0
    PyErr_Format(TypeError,
                 "descriptor '%s' for '%.100s' objects doesn't apply to a '%.100s' object",
                 method, (<PyTypeObject*>cls).tp_name, Py_TYPE(self).tp_name)
    return -1


# ---------------------------------------------------------------- text

cdef object cppToPyStr(const string& s):
    # Names come from the log itself; one bad byte in a format packet must not
    # make every later packet of that log unreachable, so undecodable bytes are
    # kept visible as backslash escapes instead of raising.
    cdef const char* p = s.c_str()
    cdef size_t n = s.size()
    cdef const void* nul = memchr(p, 0, n)
    if nul != NULL:
        n = <size_t>(<const char*>nul - p)
    return PyUnicode_DecodeUTF8(p, <Py_ssize_t>n, "backslashreplace")


cdef object _interned(const string& s):
    cdef object text = cppToPyStr(s)
    cdef PyObject* raw = <PyObject*>text
    Py_INCREF(text)
    PyUnicode_InternInPlace(&raw)
    # raw now holds a new reference to the canonical object
    text = <object>raw
    Py_XDECREF(raw)
    return text


# ---------------------------------------------------------------- values

cdef inline object _element(const void* p, cType t, size_t i):
    # The element conversion of the packet fill (pyinterop_fill.h).
    return quillmere_element(<const uint8_t*>p + i * <size_t>cTypeSize[<int>t], t)


cdef object voidToPython(void* ptr, cType t, size_t count):
    cdef size_t i
    if count == 0 or t < BOOL or t > DOUBLE:
        return []
    if t == CHAR:
        # A single character is text as well: the same rule, one byte long.
        return quillmere_char_text(<const char*>ptr, count)
    if count == 1:
        return _element(ptr, t, 0)
    return [_element(ptr, t, i) for i in range(count)]


cdef tuple memberToPy(abstractStructMember* m):
    # Kept for native callers that want one member at a time; filling a packet
    # takes its keys from the name cache instead.
    return (cppToPyStr(m.getName()),
            voidToPython(m.getInnerPointer(), m.getTypeAsEnum(), m.getNumElements()))


# ---------------------------------------------------------------- name cache
#
# Every packet of one type carries the same names, so their Python strings are
# made once per type and reused. An entry is checked against the record's own
# names each time: a DataFlash log may redefine a type, and two logs may give
# one type number different layouts.

cdef struct RecordKeys:
    string name
    PyObject* pyname             # owned
    vector[string] member_names
    PyObject* keys               # owned: a tuple of the member keys, in order

ctypedef unordered_map[int, RecordKeys] KeyCache

cdef KeyCache _data_flash_keys
cdef KeyCache _mavlink_keys
cdef KeyCache _other_keys

cdef string _DATA_FLASH = b"data_flash"
cdef string _MAVLINK = b"mavlink"
cdef object _data_flash_text = "data_flash"
cdef object _mavlink_text = "mavlink"


cdef int _set_keys(RecordKeys* entry, const string& name, vector[string]& names) except -1:
    # Keeps the entry when it already holds these names; otherwise makes the
    # new strings first, so a failure leaves the entry consistent.
    if entry.pyname != NULL and entry.name == name and entry.member_names == names:
        return 0
    cdef object pyname = _interned(name)
    cdef tuple keys = tuple([_interned(n) for n in names])
    cdef PyObject* old_name = entry.pyname
    cdef PyObject* old_keys = entry.keys
    entry.name = name
    entry.member_names.swap(names)
    Py_INCREF(keys)
    entry.keys = <PyObject*>keys
    Py_INCREF(pyname)
    entry.pyname = <PyObject*>pyname
    # Released last: a packet being filled holds its own references to them.
    Py_XDECREF(old_keys)
    Py_XDECREF(old_name)
    return 0


cdef RecordKeys* _keys_for(KeyCache& cache, Struct* rec) except NULL:
    cdef RecordKeys* entry = &cache[rec.getType()]
    cdef vector[abstractStructMember*]* members = &rec.innerVector()
    cdef vector[string] names
    cdef size_t i
    for i in range(members.size()):
        names.push_back(members[0][i].getName())
    _set_keys(entry, rec.getName(), names)
    return entry


# The same for decode plans: an entry is checked once per plan (by its serial
# number), not per packet; a new plan with the same names keeps the entry's
# key objects.

cdef struct PlanKeys:
    uint64_t serial
    RecordKeys keys


cdef PlanKeys* _plan_keys(unordered_map[int, PlanKeys]& cache, PlanKeys** recent,
                         const decodePlan* plan) except NULL:
    # Most packets find their entry in `recent`, by the low byte of their type,
    # without hashing: a serial number identifies one plan.
    cdef PlanKeys* entry = recent[plan.type & 0xFF]
    if entry != NULL and entry.serial == plan.serial and entry.keys.pyname != NULL:
        return entry
    entry = &cache[plan.type]  # node storage: the address stays valid
    recent[plan.type & 0xFF] = entry
    if entry.keys.pyname != NULL and entry.serial == plan.serial:
        return entry
    cdef vector[string] names
    cdef size_t i
    for i in range(plan.fields.size()):
        if plan.fields[i].kept:
            names.push_back(plan.fields[i].name)
    _set_keys(&entry.keys, plan.name, names)
    entry.serial = plan.serial
    return entry


cdef unordered_map[int, PlanKeys] _data_flash_plan_keys
cdef unordered_map[int, PlanKeys] _mavlink_plan_keys
cdef PlanKeys* _data_flash_recent[256]
cdef PlanKeys* _mavlink_recent[256]


# ---------------------------------------------------------------- packet

cdef class packet(dict):
    "\n    A class representing a packet. \n    Basically a dict, but with three additional properties:\n\n     - `.name` name of the packet\n     - `.packet_type` ID representing the type of packet within the \n       context of the packet's source protocol\n     - `.protocol` The source protocol of the packet as a string\n\n    These packets are not meant to be created by users at this time.\n    "

    cdef readonly object name
    cdef readonly object protocol
    cdef readonly int packet_type

    def __cinit__(self):
        # Arguments, if any, are left to dict.__init__.
        self.name = ""
        self.protocol = ""
        self.packet_type = 0

    def __reduce__(self):
        _check_self(self, packet, "__reduce__")
        raise TypeError("no default __reduce__ due to non-trivial __cinit__")

    def __setstate__(self, state):
        _check_self(self, packet, "__setstate__")
        raise TypeError("no default __reduce__ due to non-trivial __cinit__")

    cdef int secret_real_init(self, Struct* record, const string& proto) except -1:
        # Takes the record over: it is released whatever happens here.
        if proto == _DATA_FLASH:
            return _fill(self, record, _data_flash_text, _data_flash_keys)
        elif proto == _MAVLINK:
            return _fill(self, record, _mavlink_text, _mavlink_keys)
        try:
            text = PyUnicode_DecodeUTF8(proto.c_str(), <Py_ssize_t>proto.size(), NULL)
        except BaseException:
            deleteStruct(record)
            raise
        return _fill(self, record, text, _other_keys)


@cython.boundscheck(False)
@cython.wraparound(False)
cdef int _fill(packet p, Struct* rec, object proto, KeyCache& cache) except -1:
    cdef RecordKeys* entry
    cdef tuple keys
    cdef object name
    cdef vector[abstractStructMember*]* members
    cdef abstractStructMember* m
    cdef size_t i
    try:
        entry = _keys_for(cache, rec)
        # Our own references, not the entry's: an allocation below may run
        # Python code (a collection, on interpreters that collect inside
        # allocations) that decodes another layout of this type and replaces
        # the entry while this packet is half filled.
        keys = <tuple>entry.keys
        name = <object>entry.pyname
        members = &rec.innerVector()
        for i in range(members.size()):
            m = members[0][i]
            PyDict_SetItem(p, keys[i],
                           voidToPython(m.getInnerPointer(), m.getTypeAsEnum(),
                                        m.getNumElements()))
        p.protocol = proto
        p.packet_type = rec.getType()
        p.name = name
    finally:
        deleteStruct(rec)
    return 0


# ---------------------------------------------------------------- locks
#
# One reader may be used from several threads at once. Every use of a native
# reader (feeding it, taking a packet out) holds the reader's own lock, so the
# calls take turns, and a large buffer is decoded without the GIL, so that
# other threads run Python code meanwhile. Two rules keep this free of
# deadlock:
#  * a lock is waited for only with the GIL released (try it first, then let
#    go of the GIL and block): its holder may need the GIL to finish;
#  * no Python code runs while a lock is held: arguments are converted
#    before, packets are built after.
# Readers share nothing that changes (decode plans of the catalogue are made
# once), so different readers never wait for one another.

# Smaller buffers are decoded with the GIL held. Their native work lasts a few
# microseconds, less than handing the GIL over costs, and each release lets a
# thread busy in Python keep the GIL up to a switch interval (5 ms) after the
# decoding is done, which for small chunks starves the decoding thread. 8 KiB
# is what a buffered file reads at a time (releasing the GIL itself), so
# decoding releases it no more often than reading the bytes did.
cdef enum:
    _NOGIL_MIN_BYTES = 8192

# A large buffer is decoded in slices of this many bytes, with a look for
# signals between them (the GIL taken back a moment), so that Ctrl-C ends a
# long decoding within milliseconds. A slice lasts a few milliseconds.
cdef enum:
    _SLICE_BYTES = 4 << 20
    # Decoding in ranges: the longest wait for the next range between looks.
    _RANGE_WAIT_MS = 50


cdef inline void _acquire(mutex* m) noexcept:
    if not m.try_lock():
        with nogil:
            m.lock()


@cython.boundscheck(False)
cdef object _next_packet(packetQueue* queue, mutex* own, object proto,
                         unordered_map[int, PlanKeys]& cache, PlanKeys** recent):
    # The oldest packet leaves the queue under the lock, its plan and bytes
    # kept here; the packet is built once the lock is released, as building
    # runs Python code (which may feed or drain this same reader).
    cdef shared_ptr[const decodePlan] plan
    cdef uint8_t data[256]
    _acquire(own)
    if queue.empty():
        own.unlock()
        return None
    plan = queue.frontPlan()
    memcpy(data, queue.front().bytes, plan.get().extent)
    queue.pop()
    own.unlock()
    cdef PlanKeys* entry = _plan_keys(cache, recent, plan.get())
    # Our own references, not the entry's: filling allocates, and an
    # allocation may run Python code that replaces the entry.
    cdef tuple keys = <tuple>entry.keys.keys
    cdef object name = <object>entry.keys.pyname
    cdef packet p = packet.__new__(packet)
    quillmere_fill(p, plan.get()[0], data, keys)
    p.protocol = proto
    p.packet_type = plan.get().type
    p.name = name
    return p


cdef int _feed(abstractReader* reader, mutex* own, const uint8_t[:] data) except -1:
    cdef const uint8_t[::1] flat
    cdef const uint8_t* start
    cdef uint64_t n
    if data.shape[0] > 1 and data.strides[0] != 1:
        # A strided or reversed view: the native side wants adjacent bytes.
        flat = data.copy()
        start = &flat[0]
    else:
        start = &data[0]
    n = <uint64_t>data.shape[0]
    # The view holds the buffer exported, so its bytes stay where they are
    # while the GIL is released. A native exception is translated with the
    # GIL taken back (Cython does so for `except +` inside `with nogil`).
    cdef uint64_t done = 0, step
    _acquire(own)
    try:
        if n < _NOGIL_MIN_BYTES:
            reader.parseBuffer(start, n)
        else:
            # The lock stays held between slices, so a buffer is fed whole
            # unless a signal handler raises: a handler that feeds this same
            # reader would wait for itself.
            while True:
                step = min(n - done, <uint64_t>_SLICE_BYTES)
                with nogil:
                    reader.parseBuffer(start + done, step)
                done += step
                if done >= n:
                    break
                PyErr_CheckSignals()
    finally:
        own.unlock()
    # Sources read by compiled code run no bytecode between chunks, so the
    # interpreter would not look for signals of its own accord.
    PyErr_CheckSignals()
    return 0


cdef int _feed_object(abstractReader* reader, mutex* own, object byte) except -1:
    cdef uint8_t b
    quillmere_as_uint8(byte, &b)  # may run the object's __int__: before locking
    _acquire(own)
    try:
        reader.parseByte(b)
    finally:
        own.unlock()
    return 0


# ---------------------------------------------------------------- readers

cdef string _dialect_name(object dialect) except *:
    # Checked here so that a bad name is a ValueError that lists the choices.
    if not isinstance(dialect, str):
        raise TypeError(f"dialect must be a str, not {type(dialect).__name__}")
    cdef string name = (<str>dialect).encode("utf-8", "surrogateescape")
    if mavlinkDialectTable.find(name) == NULL:
        raise ValueError(f"unknown MAVLink dialect {dialect!r}; the dialects are: {', '.join(dialects())}")
    return name


def dialects():
    """The names of the MAVLink dialects the readers and read_tables decode
    with: each a definition file's name without ".xml" ("common",
    "ardupilotmega", "all", ...), whose messages are those of the file and of
    every file it includes. A tuple of str, in a fixed order."""
    return tuple(n.decode() for n in mavlinkDialectTable.names())


cdef class mavlink_reader:
    "\n    Parser for MAVLink logs (.tlog files and raw MAVLink streams).\n\n    Usage:\n     1. Load the module `Quillmere`.\n     2. Create the reader, passing the initializer a file name string or a\n        yielding function that returns bytes to parse.\n     3. Read from the reader by calling it to obtain a generator.\n\n    ```python\n    from Quillmere import mavlink_reader as mlr\n    reader = mlr(\"file.tlog\")\n    for packet in reader():\n        print(packet.name, packet)\n    # done!\n    ```\n\n    :param src: Source of bytes to parse; generator function or filename\n    \n    One reader may be used from several threads at once: its calls take\n    turns on a lock of its own, and parseBuffer decodes buffers of 8 KiB or\n    more without the GIL.\n    "

    cdef abstractReader* reader
    cdef packetQueue* queue
    cdef object gen
    cdef mutex lock

    def __cinit__(self, src, *, dialect="common"):
        cdef mavLinkReader* native = new mavLinkReader(_dialect_name(dialect))
        self.reader = native
        self.queue = &native.packets()
        # Looked up afresh each time so a replacement in the module is honoured.
        self.gen = thing_to_iterable(src)

    def __dealloc__(self):
        del self.reader
        self.reader = NULL

    def __reduce__(self):
        _check_self(self, mavlink_reader, "__reduce__")
        raise TypeError("no default __reduce__ due to non-trivial __cinit__")

    def __setstate__(self, state):
        _check_self(self, mavlink_reader, "__setstate__")
        raise TypeError("no default __reduce__ due to non-trivial __cinit__")

    def parseByte(self, byte):
        _check_self(self, mavlink_reader, "parseByte")
        _feed_object(self.reader, &self.lock, byte)

    def parseBuffer(self, bytes):
        _check_self(self, mavlink_reader, "parseBuffer")
        _feed(self.reader, &self.lock, bytes)

    @cython.always_allow_keywords(True)
    def get_packet(self):
        _check_self(self, mavlink_reader, "get_packet")
        return _next_packet(self.queue, &self.lock, _mavlink_text, _mavlink_plan_keys, _mavlink_recent)

    @cython.always_allow_keywords(True)
    def __call__(self):
        cdef packetQueue* queue = self.queue
        cdef size_t queued
        for chunk in self.gen():
            self.parseBuffer(chunk)
            p = _next_packet(queue, &self.lock, _mavlink_text, _mavlink_plan_keys, _mavlink_recent)
            while p is not None:
                yield p
                p = _next_packet(queue, &self.lock, _mavlink_text, _mavlink_plan_keys, _mavlink_recent)
        # The source is exhausted: a frame still in progress never completes,
        # so the frames it was hiding come out now. (Only then is the queue
        # drained without a chunk having been fed.)
        _acquire(&self.lock)
        try:
            queued = queue.size()
            (<mavLinkReader*>self.reader).endOfInput()
            more = queue.size() > queued
        finally:
            self.lock.unlock()
        if more:
            p = _next_packet(queue, &self.lock, _mavlink_text, _mavlink_plan_keys, _mavlink_recent)
            while p is not None:
                yield p
                p = _next_packet(queue, &self.lock, _mavlink_text, _mavlink_plan_keys, _mavlink_recent)


cdef class data_flash_reader:
    "\n    Parser for DataFlash .bin files.\n\n    Usage:\n     1. Load the module `Quillmere`.\n     2. Create the reader, passing the initializer a file name string or a\n        yielding function that returns bytes to parse.\n     3. Read from the reader by calling it to obtain a generator.\n\n    ```python\n    from Quillmere import data_flash_reader as dfr\n    reader = dfr(\"file.bin\")\n    for packet in reader():\n        print(packet.name, packet)\n    # done!\n    ```\n\n    :param src: Source of bytes to parse; generator function or filename\n    \n    One reader may be used from several threads at once: its calls take\n    turns on a lock of its own, and parseBuffer decodes buffers of 8 KiB or\n    more without the GIL.\n    "

    cdef abstractReader* reader
    cdef packetQueue* queue
    cdef object gen
    cdef mutex lock

    def __cinit__(self, src):
        cdef dataFlashReader* native = new dataFlashReader()
        self.reader = native
        self.queue = &native.packets()
        # Looked up afresh each time so a replacement in the module is honoured.
        self.gen = thing_to_iterable(src)

    def __dealloc__(self):
        del self.reader
        self.reader = NULL

    def __reduce__(self):
        _check_self(self, data_flash_reader, "__reduce__")
        raise TypeError("no default __reduce__ due to non-trivial __cinit__")

    def __setstate__(self, state):
        _check_self(self, data_flash_reader, "__setstate__")
        raise TypeError("no default __reduce__ due to non-trivial __cinit__")

    def parseByte(self, byte):
        _check_self(self, data_flash_reader, "parseByte")
        _feed_object(self.reader, &self.lock, byte)

    def parseBuffer(self, bytes):
        _check_self(self, data_flash_reader, "parseBuffer")
        _feed(self.reader, &self.lock, bytes)

    @cython.always_allow_keywords(True)
    def get_packet(self):
        _check_self(self, data_flash_reader, "get_packet")
        return _next_packet(self.queue, &self.lock, _data_flash_text, _data_flash_plan_keys, _data_flash_recent)

    @cython.always_allow_keywords(True)
    def __call__(self):
        cdef packetQueue* queue = self.queue
        for chunk in self.gen():
            self.parseBuffer(chunk)
            p = _next_packet(queue, &self.lock, _data_flash_text, _data_flash_plan_keys, _data_flash_recent)
            while p is not None:
                yield p
                p = _next_packet(queue, &self.lock, _data_flash_text, _data_flash_plan_keys, _data_flash_recent)


# ---------------------------------------------------------------- byte sources

def thing_to_iterable(thing):
    "\n    Converts certain python objects into\n    generators returning bytes.\n    Currently accepts strings contining filenames and\n    things that are already generator functions, not touching them.\n\n    Both readers use this internally, but it can be useful to have access to \n    on its own.\n\n    :param thing: A python object to attemt to convert\n    "
    if callable(thing):
        return thing
    if type(thing) == str:
        def readFile():
            # The built-in open is looked up when the file is opened, as plain
            # Python code would, rather than once at import.
            import builtins
            with builtins.open(thing, "rb") as f:
                data = f.read(512)
                while len(data) > 0:
                    yield data
                    data = f.read(512)
        return readFile
    return None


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
    `metadata`, the Arrow field metadata as a dict of str (DataFlash: `unit`
    and `multiplier` where the log declares them), empty for none.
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
        return pa.table(self)  # through __arrow_c_stream__, without a copy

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
        array.array of float64 (numpy.asarray views it without a copy). NaN
        where it is not known: a type without time, or a UTC time (a .tlog
        stamp, time_usec as UNIX time) while `utc_offset` is None.
        """
        _check_self(self, Table, "times")
        cdef const tableData* t = self.data.get()
        return _doubles(bootSeconds(t[0], t.time, t.utc))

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
                      "mavlink": logFormat.mavlink}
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


cdef int _default_threads(Py_ssize_t size):
    # One thread for a log under 64 MB or inside a Dask worker; else up to
    # four, as many as the process may use.
    import os
    if size < _RANGED_FROM or _in_dask_worker():
        return 1
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    return max(1, min(4, cpus))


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
    cdef bint mavlink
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
                             "dataflash, tlog, mavlink")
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
        self.mavlink = options.format != logFormat.dataflash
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
        t.get().metadata = self.decoder.metadata(batch.get().layout.get()[0])
        t.get().batches.push_back(batch)
        t.get().time = timeFieldOf(batch.get().layout.get()[0], self.decoder.format())
        t.get().utc = self.decoder.utc()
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
                        self.mavlink, self.source.label, 1, self.windowed)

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
    :param format: "dataflash", "tlog" or "mavlink"; found from the first
        bytes when None. ValueError when they show none of these, or when the
        log is empty (an empty log with its format given holds no tables).
    :param dialect: the MAVLink dialect whose messages are decoded; "all"
        decodes every catalogued message. Frames of every catalogued message
        are recognised: with a narrower dialect, intact frames of messages
        outside it are counted (LogStats.undecoded), not decoded, and reported
        by one UndecodedFramesWarning per log, which names a dialect that
        decodes them.
    :param scaled: DataFlash fields stored in centi-units (format characters
        c, C, e, E) and degrees times 1e7 (L) become float64 physical values.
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
        table.get().metadata = run.decoder.metadata(table.get().layout.get()[0])
        table.get().time = timeFieldOf(table.get().layout.get()[0], run.decoder.format())
        table.get().utc = run.decoder.utc()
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


# ---------------------------------------------------------------- statistics

cdef object _detect(object head):
    # The format name that the first bytes show, or None.
    cdef const uint8_t[::1] view = head
    cdef logFormat found
    if view.shape[0] == 0 or not detectLogFormat(&view[0], <size_t>view.shape[0], found):
        return None
    return logFormatName(found).decode()


cdef object _head_of(list chunks):
    # The first bytes of the log, as many as detection looks at.
    if len(chunks[0]) >= <Py_ssize_t>logFormatSample:
        return chunks[0][:logFormatSample]
    return b"".join([bytes(c) for c in chunks])[:logFormatSample]


def detect_format(first_bytes):
    """
    The format of a log that begins with first_bytes: "dataflash", "tlog" or
    "mavlink", or None when they show none of these. The detection of
    read_tables, iter_tables and log_stats: pass the first 8 KiB of the log
    (or the whole of a shorter one); bytes beyond are not looked at.

    A DataFlash log starts with a packet header, or holds a format packet
    that another packet follows. A MAVLink log holds an intact frame (a
    catalogued message whose checksum matches), and the frames after it
    follow it back to back (a raw stream) or each behind an 8-byte time stamp
    (a .tlog). What comes first decides; the log may begin with up to 4 KiB
    of other bytes.
    """
    view = _bytes_view(first_bytes)
    if view is None:
        raise TypeError(f"first_bytes must be a bytes-like object, not {type(first_bytes).__name__}")
    return _detect(view[:logFormatSample])


import typing as _typing

LinkStats = _typing.NamedTuple("LinkStats", [
    ("system", int), ("component", int), ("frames", int), ("gaps", int), ("lost", int),
    ("first_timestamp_us", _typing.Optional[int]), ("last_timestamp_us", _typing.Optional[int])])
LinkStats.__module__ = "Quillmere"
LinkStats.__doc__ = """\
The MAVLink frames of one sender (system and component id) in a log.

frames: its intact frames, whether or not the dialect decodes their message.
gaps: frames whose sequence number is not the one after the sender's frame
    before; lost: the frames those gaps skip, (seq - expected) mod 256 each,
    as pymavlink's mavloss counts them (a repeated number counts 255).
    mavloss leaves the 3DR radio's own frames (system 51, component 68) out
    of its totals.
first_timestamp_us, last_timestamp_us: the .tlog time stamps (microseconds
    since 1970, UTC) of its first and last frame in log order; None in a log
    without time stamps.
"""

LogStats = _typing.NamedTuple("LogStats", [
    ("format", str), ("bytes", int), ("bytes_skipped", int), ("packets", int),
    ("undecoded", _typing.Dict[int, int]), ("links", _typing.Tuple[LinkStats, ...])])
LogStats.__module__ = "Quillmere"
LogStats.__doc__ = """\
What a log's bytes hold, counted as it is framed.

format: "dataflash", "tlog" or "mavlink".
bytes: the log's size in bytes.
bytes_skipped: bytes that belong to no intact packet: damage. DataFlash
    format packets are packets; a .tlog's time stamp belongs to its frame.
packets: packets the decoding gives: DataFlash data packets, or MAVLink
    frames of messages the dialect decodes.
undecoded: {message id: intact frames} of MAVLink messages outside the
    dialect; another dialect decodes them.
links: a LinkStats per MAVLink sender, by system and component id; empty
    for DataFlash.
"""
del _typing


cdef object _stats_of(tableDecoder* decoder, str format_name):
    cdef vector[linkStats] links = decoder.stats().links()
    cdef vector[pair[uint32_t, uint64_t]] undecoded = decoder.stats().undecoded()
    cdef linkStats* l
    cdef size_t i
    out = []
    for i in range(links.size()):
        l = &links[i]
        out.append(LinkStats(l.sysid, l.compid, l.frames, l.gaps, l.lost,
                             l.firstStamp if l.stamped else None,
                             l.lastStamp if l.stamped else None))
    return LogStats(format_name, decoder.stats().bytes(), decoder.stats().bytesSkipped(),
                    decoder.stats().packets(), {p.first: p.second for p in undecoded}, tuple(out))


cdef class TableBatches:
    """
    The (name, Table) batches of a log, as iter_tables gives them, with the
    log's statistics.
    """
    cdef _Decoding run
    cdef object batches

    def __cinit__(self, token=None):
        if token is not _TABLE_TOKEN:
            raise TypeError("TableBatches objects are made by iter_tables")

    def __iter__(self):
        return self

    def __next__(self):
        return next(self.batches)

    def close(self):
        """Stops the decoding; the log's file is closed."""
        self.batches.close()
        self.run.stop()
        self.run.source.close()

    @property
    def stats(self):
        """The statistics (LogStats) of the bytes decoded so far: the whole
        log's once the iteration is over."""
        return self.run.stats()


def release_memory():
    """Gives back to the system the memory kept from released tables.

    The pages of a table's large columns are kept when the table is released,
    up to a sixteenth of the machine's memory (at most 256 MiB of written
    pages), so that the next tables are written without the kernel handing
    out and zeroing fresh pages. A long-running program that has read a
    large log and wants its memory back calls this. Returns the number of
    bytes given back."""
    with nogil:
        released = releaseKeptPages()
    return released


def kept_memory():
    """The bytes of memory kept from released tables for the next ones
    (release_memory gives them back)."""
    return keptPageBytes()


def log_stats(source, *, format=None, dialect="all"):
    """
    Counts what a log holds without decoding its packets: LogStats. One pass
    over the bytes, from any source that read_tables takes (a pipe
    included); the arguments are those of read_tables.
    """
    cdef _Decoding run = _Decoding(source, (), format, dialect, False, 1 << 24)
    while run.feed_next():
        pass
    return run.stats()


# ---------------------------------------------------------------- refusals
#
# What every decoding entry point says of bytes it cannot read, and of
# frames the chosen dialect does not decode.

class UndecodedFramesWarning(UserWarning):
    """
    A log holds intact MAVLink frames of messages that the chosen dialect
    does not decode: they were skipped. The message names how many, and a
    dialect that decodes them.
    """


cdef str _unrecognised(object label, object head):
    shown = " ".join(f"{b:02x}" for b in bytes(head[:8]))
    return (f"{label}: unrecognised log format (it begins {shown}): no DataFlash header "
            "(a3 95), no MAVLink frames (fe/fd), with or without tlog time stamps")


cdef object _log_head(object chunks):
    # The log's first bytes, from as many chunks as detection looks at (the
    # first chunk itself when it is long enough); None for no bytes at all.
    held = []
    have = 0
    while have < <Py_ssize_t>logFormatSample:
        chunk = next(chunks, None)
        if chunk is None:
            break
        if len(chunk):
            held.append(chunk)
            have += len(chunk)
    if not held:
        return None
    return held[0] if len(held) == 1 else b"".join([bytes(c) for c in held])


cdef int _detect_into(object head, object label, logFormat* out) except -1:
    # The format the log's first bytes show; ValueError for none, or no bytes.
    if head is None:
        raise ValueError(f"{label}: the log is empty")
    found = _detect(head[:logFormatSample])
    if found is None:
        raise ValueError(_unrecognised(label, head))
    out[0] = <logFormat>_FORMATS[found]
    return 0


cdef object _decoding_dialect(list ids):
    cdef vector[uint32_t] wanted
    for i in ids:
        wanted.push_back(<uint32_t>i)
    cdef const mavlinkDialectTable* table = smallestDialectWith(wanted)
    return "all" if table == NULL else table.name().decode()


cdef object _message_name(uint32_t msgid):
    cdef const decodePlan* plan = mavlinkPlan(msgid).get()
    return str(msgid) if plan == NULL else plan.name.decode("utf-8", "backslashreplace")


cdef dict _frame_counts(frame_count_map[uint32_t, uint64_t] counts):
    # {message id: frames}, from a copy (the counts are small).
    out = {}
    for item in counts:
        out[item.first] = item.second
    return out


cdef str _type_key(str name, bint mavlink):
    # How a type name is matched: MAVLink names in any case.
    return typeNameKey(name.encode("utf-8", "surrogateescape"), mavlink).decode(
        "utf-8", "surrogateescape")


cdef int _warn_undecoded(dict counts, object dialect, list wanted, object found, bint mavlink,
                         object label, int stacklevel, bint windowed=False) except -1:
    # Once per log: frames the dialect left undecoded (of the wanted types,
    # when types are named), and each wanted type that has no packet.
    import warnings
    undecoded = {}  # name as matched -> (id, frames)
    for msgid, frames in counts.items():
        undecoded[_type_key(_message_name(msgid), True)] = (msgid, frames)
    if wanted is None:
        if undecoded:
            ranked = sorted(undecoded.items(), key=lambda kv: (-kv[1][1], kv[0]))
            names = ", ".join(f"{n} ({c})" for n, (_, c) in ranked[:5])
            if len(ranked) > 5:
                names += f", and {len(ranked) - 5} more"
            total = sum(c for _, c in undecoded.values())
            ids = [i for i, _ in undecoded.values()]
            warnings.warn(UndecodedFramesWarning(
                f"{label}: {total} intact MAVLink frames of messages outside the dialect "
                f"{dialect!r} were not decoded: {names}; the dialect "
                f"{_decoding_dialect(ids)!r} decodes them"), stacklevel=stacklevel)
        return 0
    have = {_type_key(n, mavlink) for n in found}
    for name in wanted:
        # A name asked for by its raw bytes (surrogate escapes) is found
        # under its escaped text.
        escaped = name.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
        if _type_key(name, mavlink) in have or escaped in have:
            continue
        hit = undecoded.get(_type_key(name, mavlink)) if mavlink else None
        if hit is not None:
            warnings.warn(UndecodedFramesWarning(
                f"{label}: no packet of type {name!r} decoded, but {hit[1]} intact frames of it "
                f"are outside the dialect {dialect!r}; the dialect "
                f"{_decoding_dialect([hit[0]])!r} decodes them"), stacklevel=stacklevel)
        else:
            warnings.warn(f"no packet of type {name!r} in {label}"
                          + (" within the time window" if windowed else ""), stacklevel=stacklevel)
    return 0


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
    cdef list scaled         # [(field name, divisor)]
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
    if scaled and fmt == logFormat.dataflash:
        # The rule of read_tables(scaled=True): its layout says which columns
        # become physical values, and by what divisor.
        layout = layoutOf(plan[0], fmt, True)
        for i in range(layout.get().columns.size()):
            if layout.get().columns[i].format == b"g" and layout.get().columns[i].divisor != 0:
                name = cppToPyStr(layout.get().columns[i].name)
                if name in formats:
                    facts.scaled.append((name, layout.get().columns[i].divisor))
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
      for DataFlash);
    - `timestamp_us`: the time stamp a .tlog writes before the frame, UTC
      microseconds (None for other formats);
    - `time`: seconds since the vehicle booted, from the packet's own boot
      time field (DataFlash TimeUS, TimeMS, or T of old GPS packets; MAVLink
      time_boot_ms); for a .tlog packet without one, its time stamp moved to
      the boot clock of the latest packet of its system that had one (of any
      type, asked for or not); else None;
    - `utc`: seconds since 1970-01-01 UTC where the log says: a .tlog's time
      stamp; else the time since boot plus UTC at boot, once the packets
      decoded so far tell it (DataFlash GPS packets with a date, MAVLink
      system_time); else None;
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
    cdef bint busy
    cdef bint is_scaled
    cdef bint windowed
    cdef logFormat fmt
    cdef list wanted
    cdef set seen
    cdef object dialect_name
    cdef object proto
    cdef dict facts           # plan serial -> _PlanFacts
    cdef readonly object format
    cdef readonly object sysid
    cdef readonly object compid
    cdef readonly object timestamp_us
    cdef readonly object time
    cdef readonly object utc
    cdef readonly object field_formats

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
                             "dataflash, tlog, mavlink")
        options.dialect = _dialect_name(dialect)
        self.dialect_name = dialect
        self.is_scaled = bool(scaled)
        self.facts = {}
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
        self.proto = _data_flash_text if self.fmt == logFormat.dataflash else _mavlink_text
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
            while self.stream.packets().empty():
                if self.finished:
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
        _warn_undecoded(_frame_counts(self.stream.undecodedFrames()), self.dialect_name, self.wanted,
                        self.seen, self.fmt != logFormat.dataflash, self.source.label, 1,
                        self.windowed)
        return 0

    cdef object _take(self):
        cdef packetQueue* queue = &self.stream.packets()
        cdef shared_ptr[const decodePlan] plan = queue.frontPlan()
        cdef packetStreamHeader header = self.stream.frontHeader()
        cdef uint8_t data[256]
        memcpy(data, queue.front().bytes, plan.get().extent)
        self.stream.pop()
        cdef PlanKeys* entry
        if self.fmt == logFormat.dataflash:
            entry = _plan_keys(_data_flash_plan_keys, _data_flash_recent, plan.get())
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
        for field, divisor in facts.scaled:
            p[field] = p[field] / divisor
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
            self.utc = boot + offset.seconds if boot is not None and offset.known else None
            if self.fmt == logFormat.mavlink:
                self.sysid = header.sysid
                self.compid = header.compid
            return 0
        self.sysid = header.sysid
        self.compid = header.compid
        self.timestamp_us = header.stamp
        self.utc = header.stamp / 1e6
        if boot is None and header.bootKnown:
            boot = (<int64_t>header.stamp - header.bootStamp) / 1e6
        self.time = boot
        return 0

    cdef int _idle(self) except -1:
        # Another thread may be decoding for this stream without the GIL.
        if self.busy:
            raise ValueError("PacketStream already executing")
        return 0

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
        while not self.stream.packets().empty():
            self.stream.pop()
        self.source.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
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
    :param format: "dataflash", "tlog" or "mavlink"; found from the first
        bytes when None. ValueError when they show none of these, or when the
        log is empty.
    :param dialect: the MAVLink dialect whose messages are framed ("all":
        every catalogued message). Frames of messages outside it are reported
        by one UndecodedFramesWarning at the end of the log.
    :param types: names of the packet types to keep (DataFlash names as the
        log writes them; MAVLink names in any case). A name with no packet is
        reported by a warning at the end of the log.
    :param scaled: DataFlash fields stored in centi-units (c, C, e, E) and
        degrees times 1e7 (L) become physical float values, as in
        read_tables(scaled=True).
    :param start, end: a time window, as read_tables takes it: only the
        packets in it are given.
    :returns: a PacketStream, which also tells each packet's frame header and
        time. Arguments are checked, and the log opened, at the call.
    """
    window = _window_of(source, start, end, None, format, dialect)
    return PacketStream.__new__(PacketStream, _PACKETS_TOKEN, source, format, dialect, types,
                                scaled, window)


cdef dict _packet_time_fields = {}


def packet_time(packet p):
    """
    A packet's time since boot in seconds, by the rules of Table.time_field
    (DataFlash TimeUS, TimeMS, or T in old GPS packets; MAVLink time_boot_ms,
    else time_usec below 1e15 us), as (field, seconds); (None, None) for a
    packet without one. A time_usec of UNIX time gives (field, None): its
    time since boot needs the log's UTC offset (Table.utc_offset).
    """
    if p.protocol not in ("data_flash", "mavlink"):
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
                        else logFormat.mavlink)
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


# ---------------------------------------------------------------- time windows
#
# The start and end that read_tables, iter_tables, packets and cut take, in
# seconds since boot; the native decoders decide which packets lie in them
# (time_window.h).

cdef object _window_bound(str what, object value):
    # A bound as given: None, seconds since boot (float) or an aware datetime.
    import datetime
    if value is None:
        return None
    if isinstance(value, datetime.datetime):
        if value.tzinfo is None or value.tzinfo.utcoffset(value) is None:
            raise ValueError(f"{what}: a naive datetime ({value.isoformat()}) names no moment; "
                             "give a timezone-aware one, e.g. with tzinfo=datetime.timezone.utc")
        return value
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be seconds since boot (a number) or a timezone-aware "
                        f"datetime, not {type(value).__name__}")
    seconds = float(value)
    if seconds != seconds:
        raise ValueError(f"{what} is NaN")
    return seconds


cdef object _utc_at_boot(object source, object format, object dialect):
    # UTC at boot (seconds since 1970) as the log tells it, read by a first
    # pass over a source that can be read twice; ValueError when it cannot.
    import os
    rewind = None
    if isinstance(source, str) or hasattr(source, "__fspath__") or _bytes_view(source) is not None:
        pass
    elif hasattr(source, "read") and hasattr(source, "seek") and getattr(source, "seekable", lambda: True)():
        rewind = source.tell()
    else:
        raise ValueError("a window of datetimes is placed by a first reading of the log: give it "
                         "as a path, bytes or a seekable file, or give start and end in seconds "
                         "since boot")
    cdef _Decoding run
    try:
        run = _Decoding(source, (), format, dialect, False, 1 << 24)
        # A GPS date or system_time settles it; else a .tlog's stamps, by the
        # end of the log (as read_tables finds it).
        while not run.decoder.utcTold() and run.feed_next():
            pass
        label = run.source.label
        known = run.decoder.utc().known
        seconds = run.decoder.utc().seconds
        run.source.close()
    finally:
        if rewind is not None:
            source.seek(rewind)
    if not known:
        raise ValueError(f"{label}: the log does not tell its UTC time (no dated GPS packet or "
                         "system_time message, no .tlog time stamps), so a window of datetimes "
                         "cannot be placed in it: give start and end in seconds since boot")
    return seconds


cdef object _window_of(object source, object start, object end, object spans, object format,
                       object dialect):
    # (start, end, [(a, b), ...]) in seconds since boot, or None for no window.
    import datetime
    import math
    if start is None and end is None and spans is None:
        return None
    start = _window_bound("start", start)
    end = _window_bound("end", end)
    if isinstance(start, datetime.datetime) or isinstance(end, datetime.datetime):
        offset = _utc_at_boot(source, format, dialect)
        if isinstance(start, datetime.datetime):
            start = start.timestamp() - offset
        if isinstance(end, datetime.datetime):
            end = end.timestamp() - offset
    low = -math.inf if start is None else start
    high = math.inf if end is None else end
    if low > high:
        raise ValueError(f"the window's start ({low} s since boot) is after its end ({high} s)")
    pairs = []
    if spans is not None:
        for span in spans:
            try:
                a, b = span
                a = float(a)
                b = float(b)
            except (TypeError, ValueError):
                raise TypeError("spans must hold (start, end) pairs of seconds since boot, not "
                                f"{span!r}") from None
            if a != a or b != b or a > b:
                raise ValueError(f"span {span!r}: start and end must be numbers, start not after end")
            pairs.append((a, b))
    return (low, high, pairs)


cdef int _set_window(timeWindow* window, object given) except -1:
    if given is None:
        return 0
    window.start = given[0]
    window.end = given[1]
    for a, b in given[2]:
        window.spans.push_back(pair[double, double](a, b))
    return 0


# ---------------------------------------------------------------- cut

import typing as _typing
CutStats = _typing.NamedTuple("CutStats", [
    ("format", str), ("packets", int), ("kept", int), ("data_packets", int),
    ("bytes_read", int), ("bytes_written", int)])
CutStats.__module__ = "Quillmere"
CutStats.__doc__ = """\
What cut() read and wrote.

format: "dataflash", "tlog" or "mavlink", of both logs.
packets: packets read (DataFlash format and data packets; MAVLink frames).
kept: packets written.
data_packets: packets written other than those a DataFlash log keeps
    whatever the window (FMT, FMTU, UNIT, MULT, PARM, VER, MSG): 0 when the
    window holds no data.
bytes_read, bytes_written: the sizes of the two logs.
"""
del _typing


cdef object _same_file(object source, str out):
    # Whether writing `out` would write over the log being read.
    import os
    if not os.path.exists(out):
        return False
    if isinstance(source, str) or hasattr(source, "__fspath__"):
        try:
            return os.path.samefile(os.fspath(source), out)
        except OSError:
            return False
    if hasattr(source, "fileno"):
        try:
            there = os.stat(out)
            here = os.fstat(source.fileno())
        except (OSError, ValueError, AttributeError):
            return False
        return (here.st_dev, here.st_ino) == (there.st_dev, there.st_ino)
    return False


def cut(source, out, *, start=None, end=None, types=None, spans=None, format=None):
    """
    Writes the packets of a log that lie in a time window into `out`, a log
    of the same format, each a byte-for-byte copy of the packet as the
    source holds it: a .tlog frame with the time stamp before it, a raw
    MAVLink frame alone, a DataFlash packet with its header. A DataFlash cut
    keeps every format packet and every FMTU, UNIT, MULT, PARM, VER and MSG
    packet, whatever the window and the types. Bytes that belong to no
    packet are left out. The log is streamed: memory stays small whatever
    its size.

    :param source: a path, a bytes-like object, a binary file object or a
        function returning an iterable of byte chunks, as read_tables takes.
    :param out: the path of the cut. It is written beside it under a
        temporary name and renamed into place once complete (an existing
        file is replaced); ValueError when it is the source itself.
    :param start, end: the window, [start, end), as read_tables takes them:
        seconds since boot or timezone-aware datetimes.
    :param types: names of the packet types to keep (DataFlash names as the
        log writes them; MAVLink names in any case); all when None.
    :param spans: (start, end) pairs in seconds since boot: the window is
        narrowed to the times inside one of them (each half-open), e.g. the
        spans flown in one flight mode.
    :param format: "dataflash", "tlog" or "mavlink"; found from the first
        bytes when None.
    :returns: CutStats.
    """
    import os
    import secrets
    if not (isinstance(out, str) or hasattr(out, "__fspath__")):
        raise TypeError(f"out must be a path, not {type(out).__name__}")
    out_path = os.fspath(out)
    if isinstance(out_path, bytes):
        out_path = os.fsdecode(out_path)
    wanted = _type_names(types)
    if format is not None and format not in _FORMATS:
        raise ValueError(f"unknown log format {format!r}; the formats are: dataflash, tlog, mavlink")
    window = _window_of(source, start, end, spans, format, "all")
    if _same_file(source, out_path):
        raise ValueError(f"{out_path}: is the log being cut; the cut must go to another file")
    cdef cutOptions options
    _set_window(&options.window, window)
    if wanted is not None:
        options.filter = True
        for name in wanted:
            options.types.push_back(name.encode("utf-8", "surrogateescape"))
    cdef _Source src = _Source(source)
    chunks = iter(src.chunks())
    held = []
    if format is None:
        head = _log_head(chunks)
        _detect_into(head, src.label, &options.format)
        held.append(head)
    else:
        options.format = <logFormat>_FORMATS[format]
    folder, base = os.path.split(os.path.abspath(out_path))
    temporary = os.path.join(folder, f".{base}.{secrets.token_hex(6)}.part")
    cdef logCutter* cutter = NULL
    cdef int fd = -1
    cdef int error = 0
    cdef const uint8_t[::1] view
    cdef size_t n, step, done
    cdef cutCounts counts
    try:
        cutter = new logCutter(options)
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0), 0o666)
        while True:
            chunk = held.pop(0) if held else next(chunks, None)
            if chunk is None:
                break
            view = chunk
            n = <size_t>view.shape[0]
            done = 0
            while done < n:
                step = min(n - done, <size_t>_SLICE_BYTES)
                with nogil:
                    cutter.feed(&view[done], step)
                    error = cutter.drain(fd)
                if error:
                    raise OSError(error, os.strerror(error), temporary)
                done += step
                PyErr_CheckSignals()
        with nogil:
            cutter.finish()
            error = cutter.drain(fd)
        if error:
            raise OSError(error, os.strerror(error), temporary)
        os.close(fd)
        fd = -1
        os.replace(temporary, out_path)
        counts = cutter.counts()
        return CutStats(logFormatName(options.format).decode(), counts.packets, counts.kept,
                        counts.keptData, counts.bytesRead, counts.bytesWritten)
    except BaseException:
        if fd >= 0:
            os.close(fd)
            fd = -1
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise
    finally:
        del cutter
        src.close()


# get_packet announces its result by the class name, as text.
mavlink_reader.get_packet.__annotations__ = {"return": "packet"}
data_flash_reader.get_packet.__annotations__ = {"return": "packet"}

# Cython's buffer support leaves a helper of its own in the namespace, and the
# helpers of the columnar API are classes: the module offers its public names
# only.
globals().pop("__pyx_unpickle_Enum", None)
for _private in ("_Source", "_Slices", "_Decoding", "_PlanFacts"):
    globals().pop(_private, None)
del _private
# The reader names come first, then the columnar API.
for _name in ("Table", "read_tables", "iter_tables", "TableBatches", "LogStats", "LinkStats",
              "log_stats", "detect_format", "PacketStream", "packets", "UndecodedFramesWarning",
              "packet_time", "time_breaks", "dialects", "cut", "CutStats", "release_memory",
              "kept_memory"):
    globals()[_name] = globals().pop(_name)
del _name

# The package version, given to the compiler by the build from pyproject.toml.
cdef extern from *:
    const char* QUILLMERE_VERSION
__version__ = QUILLMERE_VERSION.decode("ascii")


# ---------------------------------------------------------------- flight checks
#
# Flight modes and the flight checks are pure Python (the package
# quillmere_flight, installed with this module); these names forward to it.

try:
    from quillmere_flight import (DEFAULT_THRESHOLDS, Finding, FlightCheck,
                                  FlightSummary, ModeSpan)
except ImportError:  # the module built alone (the atheris fuzzing build)
    pass


def mode_name(vehicle, number):
    """The name of flight mode ``number`` for a vehicle type ("copter",
    "plane", "rover", "sub", "tracker"), from the ArduPilot definitions
    (e.g. mode_name("copter", 6) == "RTL"); "mode N" for an unknown number."""
    from quillmere_flight import mode_name as forward
    return forward(vehicle, number)


def flight_modes(source, *, format=None):
    """The flight-mode spans (ModeSpan: start, end, number, name; seconds
    since boot) of a log, from its first mode packet to its end."""
    from quillmere_flight import flight_modes as forward
    return forward(source, format=format)


def check(source, *, thresholds=None, format=None):
    """Checks a flight log and returns a FlightCheck: the verdict, the flight
    in numbers and the findings, worst first. thresholds overrides
    DEFAULT_THRESHOLDS key by key. Needs numpy."""
    from quillmere_flight import check as forward
    return forward(source, thresholds=thresholds, format=format)
