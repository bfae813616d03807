// Python values straight from a packet's bytes, by its decode plan: the hot
// loop of turning packets into dicts, kept in C++ for direct, unaligned-safe
// loads. Used by the Cython binding only.
#ifndef QUILLMERE_PYINTEROP_FILL_H
#define QUILLMERE_PYINTEROP_FILL_H

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "packets/decode_plan.h"
#include "pyinterop_errors.h"

template <typename T>
static inline T quillmere_load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// One element as a new reference (None for a type that holds no number).
static inline PyObject* quillmere_element(const uint8_t* p, cType t) {
    return visitElementType(t, [p](auto zero) -> PyObject* {
        using T = decltype(zero);
        if constexpr (std::is_same_v<T, bool>) {
            return PyBool_FromLong(*p != 0);
        } else if constexpr (std::is_floating_point_v<T>) {
            return PyFloat_FromDouble(static_cast<double>(quillmere_load<T>(p)));
        } else if constexpr (!std::is_integral_v<T> || std::is_same_v<T, char>) {
            Py_RETURN_NONE;
        } else if constexpr (sizeof(T) < 4 || (sizeof(T) == 4 && std::is_signed_v<T>)) {
            return PyLong_FromLong(quillmere_load<T>(p));
        } else if constexpr (sizeof(T) == 4) {
            return PyLong_FromUnsignedLong(quillmere_load<T>(p));
        } else if constexpr (std::is_signed_v<T>) {
            return PyLong_FromLongLong(quillmere_load<T>(p));
        } else {
            return PyLong_FromUnsignedLongLong(quillmere_load<T>(p));
        }
    });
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
        if (!f.kept) continue;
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
