# Shared by every part of the binding: self checks of methods reached through
# their class, text made from a log's bytes, element values and the name cache.
# Included by pyinterop.pyx: it shares the module's names.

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
cdef object _ulog_text = "ulog"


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
cdef unordered_map[int, PlanKeys] _ulog_plan_keys
cdef PlanKeys* _ulog_recent[256]
