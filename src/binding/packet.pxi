# The packet class, and the locks a reader's calls take turns on.
# Included by pyinterop.pyx: it shares the module's names.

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
