# cython: language_level=3, binding=True, embedsignature=False, autotestdict=False
# distutils: language = c++
"Python wrappers and objects for the Quillmere native log readers."

cimport cython
from cpython.dict cimport PyDict_SetItem
from cpython.float cimport PyFloat_FromDouble
from cpython.exc cimport PyErr_Format
from cpython.long cimport (PyLong_FromLong, PyLong_FromLongLong,
                           PyLong_FromUnsignedLong, PyLong_FromUnsignedLongLong)
from cpython.object cimport PyObject_TypeCheck, PyTypeObject, Py_TYPE
from cpython.ref cimport PyObject, Py_INCREF, Py_XDECREF
from libc.stdint cimport (int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t,
                          uint32_t, uint64_t)
from libc.string cimport memchr
from libcpp.string cimport string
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

@cython.boundscheck(False)
@cython.wraparound(False)
cdef inline object _element(const void* p, cType t, size_t i):
    if t == FLOAT:
        return PyFloat_FromDouble(<double>(<const float*>p)[i])
    elif t == DOUBLE:
        return PyFloat_FromDouble((<const double*>p)[i])
    elif t == UINT8_T or t == UNSIGNED_CHAR:
        return PyLong_FromLong((<const uint8_t*>p)[i])
    elif t == INT8_T or t == SIGNED_CHAR:
        return PyLong_FromLong((<const int8_t*>p)[i])
    elif t == INT16_T or t == SHORT:
        return PyLong_FromLong((<const int16_t*>p)[i])
    elif t == UINT16_T or t == UNSIGNED_SHORT:
        return PyLong_FromLong((<const uint16_t*>p)[i])
    elif t == INT32_T or t == INT or t == LONG:
        # LONG elements are 32 bits wide on every platform
        return PyLong_FromLong((<const int32_t*>p)[i])
    elif t == UINT32_T or t == UNSIGNED_INT or t == UNSIGNED_LONG:
        return PyLong_FromUnsignedLong((<const uint32_t*>p)[i])
    elif t == INT64_T or t == LONG_LONG:
        return PyLong_FromLongLong((<const int64_t*>p)[i])
    elif t == UINT64_T or t == UNSIGNED_LONG_LONG:
        return PyLong_FromUnsignedLongLong((<const uint64_t*>p)[i])
    elif t == BOOL:
        return (<const uint8_t*>p)[i] != 0
    return None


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


cdef RecordKeys* _keys_for(KeyCache& cache, Struct* rec) except NULL:
    cdef RecordKeys* entry = &cache[rec.getType()]
    cdef vector[abstractStructMember*]* members = &rec.innerVector()
    cdef size_t n = members.size()
    cdef size_t i
    cdef bint same = (entry.pyname != NULL and entry.name == rec.getName()
                      and entry.member_names.size() == n)
    if same:
        for i in range(n):
            if members[0][i].getName() != entry.member_names[i]:
                same = False
                break
    if same:
        return entry

    # Build the new strings before touching the entry, so a failure leaves it
    # consistent.
    cdef object pyname = _interned(rec.getName())
    cdef tuple keys = tuple([_interned(members[0][i].getName()) for i in range(n)])
    cdef PyObject* old_name = entry.pyname
    cdef PyObject* old_keys = entry.keys

    entry.name = rec.getName()
    entry.member_names.clear()
    entry.member_names.reserve(n)
    for i in range(n):
        entry.member_names.push_back(members[0][i].getName())
    Py_INCREF(keys)
    entry.keys = <PyObject*>keys
    Py_INCREF(pyname)
    entry.pyname = <PyObject*>pyname
    # Released last: a packet being filled holds its own references to them.
    Py_XDECREF(old_keys)
    Py_XDECREF(old_name)
    return entry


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
# reader (feeding it, taking a record out) holds the reader's own lock, so the
# calls take turns, and a large buffer is decoded without the GIL, so that
# other threads run Python code meanwhile. Three rules keep this free of deadlock:
#  * a lock is waited for only with the GIL released (try it first, then let
#    go of the GIL and block): its holder may need the GIL to finish;
#  * no Python code runs while a lock is held: arguments are converted
#    before, packets are built after;
#  * the catalogue lock is taken after a reader lock, never before one.
#
# The MAVLink catalogue decodes each message into storage that every reader
# shares, so the native work of MAVLink readers also takes turns across
# readers, on the catalogue lock. DataFlash readers share nothing.

cdef mutex _catalogue_lock

# Smaller buffers are decoded with the GIL held. Their native work lasts a few
# microseconds, less than handing the GIL over costs, and each release lets a
# thread busy in Python keep the GIL up to a switch interval (5 ms) after the
# decoding is done, which for small chunks starves the decoding thread. 8 KiB
# is what a buffered file reads at a time (releasing the GIL itself), so
# decoding releases it no more often than reading the bytes did.
cdef enum:
    _NOGIL_MIN_BYTES = 8192


cdef inline void _acquire(mutex* m) noexcept:
    if not m.try_lock():
        with nogil:
            m.lock()


cdef inline void _enter(mutex* own, mutex* shared) noexcept:
    _acquire(own)
    if shared != NULL:
        _acquire(shared)


cdef inline void _leave(mutex* own, mutex* shared) noexcept nogil:
    if shared != NULL:
        shared.unlock()
    own.unlock()


cdef object _next_packet(abstractReader* reader, mutex* own, const string& proto):
    # The record leaves the queue under the lock; the packet is built from it
    # once the lock is released, as building runs Python code.
    cdef Struct* rec = NULL
    cdef packet p
    _acquire(own)
    try:
        if reader.numAvailable() > 0:
            rec = reader.getPacket()
    finally:
        own.unlock()
    if rec == NULL:
        return None
    try:
        p = packet.__new__(packet)
    except BaseException:
        # Already out of the queue: nobody else would ever release it.
        deleteStruct(rec)
        raise
    p.secret_real_init(rec, proto)
    return p


cdef int _feed(abstractReader* reader, mutex* own, mutex* shared,
               const uint8_t[:] data) except -1:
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
    _enter(own, shared)
    try:
        if n < _NOGIL_MIN_BYTES:
            reader.parseBuffer(start, n)
        else:
            with nogil:
                reader.parseBuffer(start, n)
    finally:
        _leave(own, shared)
    return 0


cdef int _feed_object(abstractReader* reader, mutex* own, mutex* shared,
                      object byte) except -1:
    cdef uint8_t b
    quillmere_as_uint8(byte, &b)  # may run the object's __int__: before locking
    _enter(own, shared)
    try:
        reader.parseByte(b)
    finally:
        _leave(own, shared)
    return 0


# ---------------------------------------------------------------- readers

cdef class mavlink_reader:
    "\n    Parser for MAVLink logs (.tlog files and raw MAVLink streams).\n\n    Usage:\n     1. Load the module `Quillmere`.\n     2. Create the reader, passing the initializer a file name string or a\n        yielding function that returns bytes to parse.\n     3. Read from the reader by calling it to obtain a generator.\n\n    ```python\n    from Quillmere import mavlink_reader as mlr\n    reader = mlr(\"file.tlog\")\n    for packet in reader():\n        print(packet.name, packet)\n    # done!\n    ```\n\n    :param src: Source of bytes to parse; generator function or filename\n    \n    One reader may be used from several threads at once: its calls take\n    turns on a lock of its own, and parseBuffer decodes buffers of 8 KiB or\n    more without the GIL. MAVLink readers share the message catalogue, so\n    their decoding also takes turns across readers.\n    "

    cdef abstractReader* reader
    cdef object gen
    cdef mutex lock
    cdef mutex* catalogue

    def __cinit__(self, src):
        self.reader = new mavLinkReader()
        # Looked up afresh each time so a replacement in the module is honoured.
        self.gen = thing_to_iterable(src)
        self.catalogue = &_catalogue_lock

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
        _feed_object(self.reader, &self.lock, self.catalogue, byte)

    def parseBuffer(self, bytes):
        _check_self(self, mavlink_reader, "parseBuffer")
        _feed(self.reader, &self.lock, self.catalogue, bytes)

    @cython.always_allow_keywords(True)
    def get_packet(self):
        _check_self(self, mavlink_reader, "get_packet")
        return _next_packet(self.reader, &self.lock, _MAVLINK)

    @cython.always_allow_keywords(True)
    def __call__(self):
        for chunk in self.gen():
            self.parseBuffer(chunk)
            p = _next_packet(self.reader, &self.lock, _MAVLINK)
            while p is not None:
                yield p
                p = _next_packet(self.reader, &self.lock, _MAVLINK)


cdef class data_flash_reader:
    "\n    Parser for DataFlash .bin files.\n\n    Usage:\n     1. Load the module `Quillmere`.\n     2. Create the reader, passing the initializer a file name string or a\n        yielding function that returns bytes to parse.\n     3. Read from the reader by calling it to obtain a generator.\n\n    ```python\n    from Quillmere import data_flash_reader as dfr\n    reader = dfr(\"file.bin\")\n    for packet in reader():\n        print(packet.name, packet)\n    # done!\n    ```\n\n    :param src: Source of bytes to parse; generator function or filename\n    \n    One reader may be used from several threads at once: its calls take\n    turns on a lock of its own, and parseBuffer decodes buffers of 8 KiB or\n    more without the GIL.\n    "

    cdef abstractReader* reader
    cdef object gen
    cdef mutex lock
    cdef mutex* catalogue

    def __cinit__(self, src):
        self.reader = new dataFlashReader()
        # Looked up afresh each time so a replacement in the module is honoured.
        self.gen = thing_to_iterable(src)
        self.catalogue = NULL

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
        _feed_object(self.reader, &self.lock, self.catalogue, byte)

    def parseBuffer(self, bytes):
        _check_self(self, data_flash_reader, "parseBuffer")
        _feed(self.reader, &self.lock, self.catalogue, bytes)

    @cython.always_allow_keywords(True)
    def get_packet(self):
        _check_self(self, data_flash_reader, "get_packet")
        return _next_packet(self.reader, &self.lock, _DATA_FLASH)

    @cython.always_allow_keywords(True)
    def __call__(self):
        for chunk in self.gen():
            self.parseBuffer(chunk)
            p = _next_packet(self.reader, &self.lock, _DATA_FLASH)
            while p is not None:
                yield p
                p = _next_packet(self.reader, &self.lock, _DATA_FLASH)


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


# get_packet announces its result by the class name, as text.
mavlink_reader.get_packet.__annotations__ = {"return": "packet"}
data_flash_reader.get_packet.__annotations__ = {"return": "packet"}

# Cython's buffer support leaves a helper of its own in the namespace; the
# module offers exactly its four public names.
globals().pop("__pyx_unpickle_Enum", None)
