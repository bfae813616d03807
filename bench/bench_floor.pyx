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
