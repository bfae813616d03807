# cython: language_level=3
# The least work any decoder must do to hand out the same packets: one dict
# per packet, filled with key and value objects that already exist.
from cpython.dict cimport PyDict_New, PyDict_SetItem


def build_dicts(list packets):
    cdef tuple keys, values
    cdef Py_ssize_t i, n
    cdef dict d
    cdef Py_ssize_t made = 0
    for keys, values in packets:
        d = PyDict_New()
        n = len(keys)
        for i in range(n):
            PyDict_SetItem(d, keys[i], values[i])
        made += 1
    return made


# The floor as a reader would meet it: each packet a dict subclass with the
# reader's three attributes, filled with fresh int/float/str/list objects made
# from plain C values, handed out one at a time by a generator. The keys, the
# names and the C values are gathered before timing starts.
from cpython.float cimport PyFloat_FromDouble
from cpython.long cimport PyLong_FromLongLong, PyLong_FromUnsignedLongLong
from cpython.unicode cimport PyUnicode_DecodeUTF8
from cpython.list cimport PyList_New, PyList_SET_ITEM
from cpython.ref cimport Py_INCREF

cdef enum:
    V_INT = 0
    V_UINT = 1
    V_FLOAT = 2
    V_STR = 3
    V_LIST = 4
    V_BOOL = 5


cdef class floor_packet(dict):
    cdef readonly object name
    cdef readonly object protocol
    cdef readonly int packet_type


def pack_packets(packets):
    """Reader packets as flat C arrays: ops, ints, floats, text, per-packet keys."""
    from array import array
    ops, ints, uints, floats, text = array("b"), array("q"), array("Q"), array("d"), bytearray()
    heads = []

    def put(v):
        if isinstance(v, bool):
            ops.append(V_BOOL)
            ints.append(int(v))
        elif isinstance(v, int):
            if v >= 1 << 63:
                ops.append(V_UINT)
                uints.append(v)
            else:
                ops.append(V_INT)
                ints.append(v)
        elif isinstance(v, float):
            ops.append(V_FLOAT)
            floats.append(v)
        elif isinstance(v, str):
            b = v.encode("utf-8", "surrogateescape")
            ops.append(V_STR)
            ints.append(len(b))
            text.extend(b)
        elif isinstance(v, list):
            ops.append(V_LIST)
            ints.append(len(v))
            for e in v:
                put(e)
        else:
            raise TypeError(type(v))

    for p in packets:
        heads.append((tuple(p.keys()), p.name, p.protocol, p.packet_type))
        for v in p.values():
            put(v)
    return heads, ops, ints, uints, floats, bytes(text)


cdef object _make(const signed char* ops, Py_ssize_t* o, const long long* ints, Py_ssize_t* i,
                  const unsigned long long* uints, Py_ssize_t* u, const double* floats,
                  Py_ssize_t* f, const char* text, Py_ssize_t* t):
    cdef signed char op = ops[o[0]]
    cdef Py_ssize_t n, k
    cdef list lst
    o[0] += 1
    if op == V_INT:
        i[0] += 1
        return PyLong_FromLongLong(ints[i[0] - 1])
    if op == V_BOOL:
        i[0] += 1
        return ints[i[0] - 1] != 0
    if op == V_UINT:
        u[0] += 1
        return PyLong_FromUnsignedLongLong(uints[u[0] - 1])
    if op == V_FLOAT:
        f[0] += 1
        return PyFloat_FromDouble(floats[f[0] - 1])
    n = ints[i[0]]
    i[0] += 1
    if op == V_STR:
        t[0] += n
        return PyUnicode_DecodeUTF8(text + t[0] - n, n, "surrogateescape")
    lst = PyList_New(n)
    for k in range(n):
        v = _make(ops, o, ints, i, uints, u, floats, f, text, t)
        Py_INCREF(v)
        PyList_SET_ITEM(lst, k, v)
    return lst


def made_packets(packed):
    """Yields the packed packets again, every value a new object."""
    heads, ops_a, ints_a, uints_a, floats_a, text_b = packed
    cdef const signed char[::1] ops = ops_a
    cdef const long long[::1] ints = ints_a
    cdef const unsigned long long[::1] uints = uints_a
    cdef const double[::1] floats = floats_a
    cdef const char* text = text_b
    cdef Py_ssize_t o = 0, i = 0, u = 0, f = 0, t = 0, k
    cdef tuple keys
    cdef floor_packet p
    # Empty arrays have no first element to point at.
    cdef long long no_int = 0
    cdef unsigned long long no_uint = 0
    cdef double no_float = 0
    cdef signed char no_op = 0
    cdef const signed char* ops_p = &ops[0] if ops.shape[0] else &no_op
    cdef const long long* ints_p = &ints[0] if ints.shape[0] else &no_int
    cdef const unsigned long long* uints_p = &uints[0] if uints.shape[0] else &no_uint
    cdef const double* floats_p = &floats[0] if floats.shape[0] else &no_float
    for keys, name, protocol, packet_type in heads:
        p = floor_packet.__new__(floor_packet)
        for k in range(len(keys)):
            PyDict_SetItem(p, keys[k], _make(ops_p, &o, ints_p, &i, uints_p, &u, floats_p, &f, text, &t))
        p.name = name
        p.protocol = protocol
        p.packet_type = packet_type
        yield p
