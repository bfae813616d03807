// UTF-8 well-formedness, as the JSON text and the text columns both need it.
#ifndef QUILLMERE_UTF8_H
#define QUILLMERE_UTF8_H

#include <algorithm>
#include <cstddef>
#include <string>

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

// Hands the n bytes at p to `put(const unsigned char*, size_t)` in pieces:
// well-formed UTF-8 as it is, and each byte of anything else as the four
// characters \xNN (lowercase hex digits). This is the text Python's
// "backslashreplace" decoding makes of the same bytes, so that a name or a
// text reads the same whichever layer decoded it. At most 4 * n bytes.
template <typename Put>
inline void escapeUtf8(const unsigned char* p, size_t n, Put&& put) {
    static const char digits[] = "0123456789abcdef";
    size_t run = 0;  // start of the valid bytes not yet handed over
    for (size_t i = 0; i < n;) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const size_t len = utf8SequenceLength(p + i, n - i);
        if (len > 0) {
            i += len;
            continue;
        }
        if (i > run) put(p + run, i - run);
        const unsigned char escaped[4] = {'\\', 'x', static_cast<unsigned char>(digits[p[i] >> 4]),
                                          static_cast<unsigned char>(digits[p[i] & 0xF])};
        put(escaped, 4);
        run = ++i;
    }
    if (n > run) put(p + run, n - run);
}

// The text of a name from a log: its bytes up to the first NUL, invalid
// UTF-8 escaped as above.
inline std::string escapedUtf8(const std::string& s) {
    const size_t n = std::min(s.find('\0'), s.size());
    std::string out;
    out.reserve(n);
    escapeUtf8(reinterpret_cast<const unsigned char*>(s.data()), n,
               [&out](const unsigned char* q, size_t k) { out.append(reinterpret_cast<const char*>(q), k); });
    return out;
}

}  // namespace introspect

#endif
