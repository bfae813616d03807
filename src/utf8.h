// UTF-8 well-formedness, as the JSON text and the text columns both need it.
#ifndef QUILLMERE_UTF8_H
#define QUILLMERE_UTF8_H

#include <cstddef>

namespace introspect {

// Length of the well-formed UTF-8 sequence of two to four bytes starting at
// p[0], or 0 when the bytes there are not one (overlong forms, surrogates and
// code points past U+10FFFF included).
inline size_t utf8SequenceLength(const unsigned char* p, size_t avail) {
    const unsigned char b = p[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (avail < len) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    return len;
}

// Whether all n bytes are well-formed UTF-8.
inline bool validUtf8(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t len = utf8SequenceLength(p + i, n - i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

}  // namespace introspect

#endif
