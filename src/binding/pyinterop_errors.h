// Binding-side helpers: the one translator for native exceptions, and the
// byte conversion used by parseByte. Both need Python.h, so they live apart
// from the native core.
#ifndef QUILLMERE_PYINTEROP_ERRORS_H
#define QUILLMERE_PYINTEROP_ERRORS_H

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

// Called from inside a catch block for every native call made by the binding.
// The core throws bare strings for its own errors; their text is internal, so
// Python only learns that something native went wrong.
static inline void quillmere_translate_exception() {
    if (PyErr_Occurred()) {
        // A Python error raised first is the more useful one; keep it.
        return;
    }
    try {
        throw;
    } catch (const std::bad_alloc& e) {  // bad_array_new_length included
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::invalid_argument& e) {
        // Input the core refuses (a log its reader must refuse, such as a
        // ULog with flag bits it does not know): the caller's error.
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

// An int from 0 to 255 as a byte. Objects that are not ints go through their
// type's __int__ slot only (so a float is truncated); an __index__-only object
// is refused like any other non-number. Returns -1 with an exception set.
static inline int quillmere_as_uint8(PyObject* o, uint8_t* out) {
    PyObject* number;
    if (PyLong_Check(o)) {
        Py_INCREF(o);
        number = o;
    } else {
        PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
        if (nb == nullptr || nb->nb_int == nullptr) {
            PyErr_SetString(PyExc_TypeError, "an integer is required");
            return -1;
        }
        number = nb->nb_int(o);
        if (number == nullptr) return -1;
        if (!PyLong_Check(number)) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                         Py_TYPE(number)->tp_name);
            Py_DECREF(number);
            return -1;
        }
    }
    int overflow = 0;
    long value = PyLong_AsLongAndOverflow(number, &overflow);
    Py_DECREF(number);
    if (value == -1 && PyErr_Occurred()) return -1;
    if (overflow < 0 || (overflow == 0 && value < 0)) {
        PyErr_SetString(PyExc_OverflowError, "can't convert negative value to uint8_t");
        return -1;
    }
    if (overflow > 0 || value > 255) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to uint8_t");
        return -1;
    }
    *out = static_cast<uint8_t>(value);
    return 0;
}

// The value of a CHAR array of one or more elements: its bytes up to the
// first NUL (or all of them), strictly UTF-8 decoded. Logs carry fixed-width,
// NUL-padded text, and a corrupt byte must not end a whole iteration, so text
// that does not decode becomes the one character of its first byte, read
// unsigned. Other failures (memory) are passed on.
static inline PyObject* quillmere_char_text(const char* p, size_t count) {
    const void* nul = memchr(p, 0, count);
    const size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : count;
    PyObject* text = PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);
    if (text != nullptr || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return text;
    PyErr_Clear();
    const Py_UCS4 first = static_cast<unsigned char>(p[0]);
    return PyUnicode_FromOrdinal(static_cast<int>(first));
}

#endif
