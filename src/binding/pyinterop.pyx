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


include "support.pxi"
include "packet.pxi"
include "readers.pxi"
include "tables.pxi"
include "table_columns.pxi"
include "stats.pxi"
include "packets.pxi"
include "packet_lines.pxi"
include "windows.pxi"
include "checks.pxi"
include "spectrum.pxi"
