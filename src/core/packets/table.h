// Plain descriptors shared by every decoder and the record layer.
//
// A cStruct is a view: its names and values point into storage owned by the
// decoder that produced it, valid only until that decoder's next packet.
#ifndef QUILLMERE_TABLE_H
#define QUILLMERE_TABLE_H

#include <cstddef>
#include <cstdint>

// Stored values are part of the interface: records keep the exact value they
// were built from, so SIGNED_CHAR (3) and INT8_T (13) stay distinguishable.
enum cType : int32_t {
    BOOL = 1,
    CHAR = 2,
    SIGNED_CHAR = 3,
    UNSIGNED_CHAR = 4,
    SHORT = 5,
    UNSIGNED_SHORT = 6,
    INT = 7,
    UNSIGNED_INT = 8,
    LONG = 9,           // 32-bit elements on every platform
    UNSIGNED_LONG = 10, // 32-bit elements on every platform
    LONG_LONG = 11,
    UNSIGNED_LONG_LONG = 12,
    INT8_T = 13,
    UINT8_T = 14,
    INT16_T = 15,
    UINT16_T = 16,
    INT32_T = 17,
    UINT32_T = 18,
    INT64_T = 19,
    UINT64_T = 20,
    FLOAT = 21,
    DOUBLE = 22,
    NONE = 23,
};

// Width in bytes of one element, indexed by cType value (0 and NONE: 0).
inline constexpr int cTypeSize[24] = {0, 1, 1, 1, 1, 2, 2, 4, 4, 4, 4, 8,
                                      8, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 0};

// Calls `f` with a value of the C++ type one element of type `t` is stored
// as (types that share a layout share one: SIGNED_CHAR and INT8_T are
// int8_t, LONG is int32_t; BOOL is a byte, bool), or with a `std::nullptr_t`
// for 0, NONE and unknown values. The one place a type value becomes a C++
// type: every conversion of elements (to Python, to double, to an Arrow
// format) is a generic `f` over it.
template <typename F>
inline decltype(auto) visitElementType(cType t, F&& f) {
    switch (t) {
        case BOOL: return f(bool{});
        case CHAR: return f(char{});
        case SIGNED_CHAR:
        case INT8_T: return f(int8_t{});
        case UNSIGNED_CHAR:
        case UINT8_T: return f(uint8_t{});
        case SHORT:
        case INT16_T: return f(int16_t{});
        case UNSIGNED_SHORT:
        case UINT16_T: return f(uint16_t{});
        case INT:
        case LONG:
        case INT32_T: return f(int32_t{});
        case UNSIGNED_INT:
        case UNSIGNED_LONG:
        case UINT32_T: return f(uint32_t{});
        case LONG_LONG:
        case INT64_T: return f(int64_t{});
        case UNSIGNED_LONG_LONG:
        case UINT64_T: return f(uint64_t{});
        case FLOAT: return f(float{});
        case DOUBLE: return f(double{});
        default: return f(nullptr);
    }
}

struct cMember {
    char* name;    // NUL-terminated, borrowed
    void* value;   // first element; elements follow back to back, borrowed
    int32_t elements;
    cType type;
};

struct cStruct {
    char* name;        // NUL-terminated, borrowed
    cMember* members;  // numMembers descriptors, borrowed
    uint16_t numMembers;
    uint16_t mavType;  // DataFlash packet type or MAVLink message id
};

#endif
