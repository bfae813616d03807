// Python values straight from a packet's bytes, by its decode plan: the hot
// loop of turning packets into dicts, kept in C++ for direct, unaligned-safe
// loads. Used by the Cython binding only.
#ifndef QUILLMERE_PYINTEROP_FILL_H
#define QUILLMERE_PYINTEROP_FILL_H

#include <Python.h>

#include <cstdint>
#include <cstring>

#include "decode_plan.h"
#include "pyinterop_errors.h"

// Whether a field becomes a key of the packet: a field left out of its
// layout (it would lie past the packet's body) does not.
static inline bool quillmere_field_kept(const Brackwater::planField& f) {
    return f.type >= BOOL && f.type <= NONE;
}

template <typename T>
static inline T quillmere_load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One element as a new reference.
static inline PyObject* quillmere_element(const uint8_t* p, cType t) {
    switch (t) {
        case FLOAT: return PyFloat_FromDouble(static_cast<double>(quillmere_load<float>(p)));
        case DOUBLE: return PyFloat_FromDouble(quillmere_load<double>(p));
        case UINT8_T:
        case UNSIGNED_CHAR: return PyLong_FromLong(*p);
        case INT8_T:
        case SIGNED_CHAR: return PyLong_FromLong(static_cast<int8_t>(*p));
        case INT16_T:
        case SHORT: return PyLong_FromLong(quillmere_load<int16_t>(p));
        case UINT16_T:
        case UNSIGNED_SHORT: return PyLong_FromLong(quillmere_load<uint16_t>(p));
        case INT32_T:
        case INT:
        case LONG: return PyLong_FromLong(quillmere_load<int32_t>(p));
        case UINT32_T:
        case UNSIGNED_INT:
        case UNSIGNED_LONG: return PyLong_FromUnsignedLong(quillmere_load<uint32_t>(p));
        case INT64_T:
        case LONG_LONG: return PyLong_FromLongLong(quillmere_load<int64_t>(p));
        case UINT64_T:
        case UNSIGNED_LONG_LONG: return PyLong_FromUnsignedLongLong(quillmere_load<uint64_t>(p));
        case BOOL: return PyBool_FromLong(*p != 0);
        default: Py_RETURN_NONE;
    }
}

// A field's value: text for characters, one element as itself, several as a
// list, none as an empty list.
static inline PyObject* quillmere_field_value(const uint8_t* p, const Brackwater::planField& f) {
    const size_t count = f.elements;
    if (count == 0) return PyList_New(0);
    if (f.type == CHAR) return quillmere_char_text(reinterpret_cast<const char*>(p), count);
    if (count == 1) return quillmere_element(p, f.type);
    const size_t width = static_cast<size_t>(cTypeSize[f.type]);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(count));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < count; ++i) {
        PyObject* v = quillmere_element(p + i * width, f.type);
        if (v == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
    }
    return list;
}

// Sets one item per kept field, keys[k] for the k-th; the keys tuple holds
// exactly the kept fields' names. 0 on success, -1 with an exception set.
static inline int quillmere_fill(PyObject* dict, const Brackwater::decodePlan& plan, const uint8_t* bytes,
                                 PyObject* keys) {
    Py_ssize_t k = 0;
    for (const Brackwater::planField& f : plan.fields) {
        if (!quillmere_field_kept(f)) continue;
        if (f.type == NONE) {
            PyErr_SetString(PyExc_RuntimeError, "tried to instantiate empty template!");
            return -1;
        }
        PyObject* value = quillmere_field_value(bytes + f.offset, f);
        if (value == nullptr) return -1;
        const int rc = PyDict_SetItem(dict, PyTuple_GET_ITEM(keys, k), value);
        Py_DECREF(value);
        if (rc < 0) return -1;
        ++k;
    }
    return 0;
}

#endif
