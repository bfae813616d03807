#include "c_introspect.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

namespace introspect {

namespace {

// Every member class must hold elements exactly as wide as the descriptor
// table says, or the copy below would read or write the wrong byte count.
static_assert(sizeof(structMember<bool>::element_type) == 1, "BOOL width");
static_assert(sizeof(structMember<char>::element_type) == 1, "CHAR width");
static_assert(sizeof(structMember<signed char>::element_type) == 1, "int8 width");
static_assert(sizeof(structMember<unsigned char>::element_type) == 1, "uint8 width");
static_assert(sizeof(structMember<short>::element_type) == 2, "int16 width");
static_assert(sizeof(structMember<unsigned short>::element_type) == 2, "uint16 width");
static_assert(sizeof(structMember<int>::element_type) == 4, "int32 width");
static_assert(sizeof(structMember<unsigned int>::element_type) == 4, "uint32 width");
static_assert(sizeof(structMember<long>::element_type) == 4, "LONG width");
static_assert(sizeof(structMember<unsigned long>::element_type) == 4, "ULONG width");
static_assert(sizeof(structMember<long long>::element_type) == 8, "int64 width");
static_assert(sizeof(structMember<unsigned long long>::element_type) == 8, "uint64 width");
static_assert(sizeof(structMember<float>::element_type) == 4, "float width");
static_assert(sizeof(structMember<double>::element_type) == 8, "double width");

const char kIndent[] = "    ";

void appendHex4(std::string& out, unsigned value) {
    static const char digits[] = "0123456789abcdef";
    out += "\\u";
    out += digits[(value >> 12) & 0xF];
    out += digits[(value >> 8) & 0xF];
    out += digits[(value >> 4) & 0xF];
    out += digits[value & 0xF];
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence starting at p[0] (2 to 4), or 0
// when the bytes there are not one (overlong forms, surrogates and code
// points past U+10FFFF included).
size_t utf8SequenceLength(const unsigned char* p, size_t avail) {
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
        if (!isContinuation(p[i])) return 0;
    return len;
}

// Writes n bytes as a JSON string, quotes included. Log names and text are
// arbitrary bytes, so anything JSON cannot carry as it stands is escaped; a
// byte that is not part of valid UTF-8 becomes the code point of that byte.
void appendJsonString(std::string& out, const char* text, size_t n) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    out += '"';
    size_t i = 0;
    while (i < n) {
        const unsigned char b = p[i];
        if (b < 0x80) {
            switch (b) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (b < 0x20) appendHex4(out, b);
                    else out += static_cast<char>(b);
            }
            ++i;
            continue;
        }
        const size_t len = utf8SequenceLength(p + i, n - i);
        if (len == 0) {
            appendHex4(out, b);
            ++i;
        } else {
            out.append(text + i, len);
            i += len;
        }
    }
    out += '"';
}

template <typename I>
void appendInteger(std::string& out, I value) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

// "%f" layout (fixed, six decimals), written without the C locale so that a
// host program's locale cannot change the decimal point. JSON has no NaN or
// infinity; null is the value JSON offers for "no number".
void appendFloating(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[std::numeric_limits<double>::max_exponent10 + 32];
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    out.append(buf, r.ptr);
}

template <typename T, typename E>
void appendElement(std::string& out, E e) {
    if constexpr (std::is_same_v<T, bool>) {
        out += e != 0 ? '1' : '0';
    } else if constexpr (std::is_same_v<T, char>) {
        appendInteger(out, static_cast<int>(static_cast<signed char>(e)));
    } else if constexpr (std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>) {
        appendInteger(out, static_cast<int>(e));
    } else if constexpr (std::is_floating_point_v<T>) {
        appendFloating(out, static_cast<double>(e));
    } else {
        appendInteger(out, e);
    }
}

// Allocates the element array, refusing byte sizes no allocation can have
// before asking the allocator for them: a negative count from a descriptor
// arrives here as a size near 2^64.
template <typename E>
E* allocateElements(size_t count) {
    if (count > std::numeric_limits<size_t>::max() / sizeof(E)) throw std::bad_array_new_length();
    if (count * sizeof(E) > static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max()))
        throw std::bad_alloc();
    return new E[count];
}

template <typename T>
std::unique_ptr<abstractStructMember> makeMember(const cMember& m) {
    return std::unique_ptr<abstractStructMember>(new structMember<T>(m));
}

std::unique_ptr<abstractStructMember> makeMemberFor(const cMember& m) {
    switch (m.type) {
        case BOOL: return makeMember<bool>(m);
        case CHAR: return makeMember<char>(m);
        case SIGNED_CHAR:
        case INT8_T: return makeMember<signed char>(m);
        case UNSIGNED_CHAR:
        case UINT8_T: return makeMember<unsigned char>(m);
        case SHORT:
        case INT16_T: return makeMember<short>(m);
        case UNSIGNED_SHORT:
        case UINT16_T: return makeMember<unsigned short>(m);
        case INT:
        case INT32_T: return makeMember<int>(m);
        case UNSIGNED_INT:
        case UINT32_T: return makeMember<unsigned int>(m);
        case LONG: return makeMember<long>(m);
        case UNSIGNED_LONG: return makeMember<unsigned long>(m);
        case LONG_LONG:
        case INT64_T: return makeMember<long long>(m);
        case UNSIGNED_LONG_LONG:
        case UINT64_T: return makeMember<unsigned long long>(m);
        case FLOAT: return makeMember<float>(m);
        case DOUBLE: return makeMember<double>(m);
        case NONE: throw "tried to instantiate empty template!";
    }
    return nullptr;  // 0 and unknown values: the field is left out
}

}  // namespace

// ---------------------------------------------------------------- members

template <typename T>
structMember<T>::structMember(const cMember& m)
    : name(m.name),
      elements(nullptr),
      count(static_cast<size_t>(static_cast<int64_t>(m.elements))),
      typeEnum(m.type) {
    elements = count <= inlineBytes / sizeof(element_type)
                   ? reinterpret_cast<element_type*>(inlineElements)
                   : allocateElements<element_type>(count);
    if (count > 0) std::memcpy(elements, m.value, count * sizeof(element_type));
}

template <typename T>
structMember<T>::~structMember() {
    if (!elementsInline()) delete[] elements;
}

template <typename T>
std::string structMember<T>::to_json() {
    std::string out;
    out.reserve(name.size() + 16 + count * 4);
    out += kIndent;
    appendJsonString(out, name.data(), name.size());
    out += ": ";
    if (count == 1) {
        appendElement<T>(out, elements[0]);
    } else if (std::is_same_v<T, char> && count > 1) {
        // Character arrays hold NUL-padded text: the text ends at the first NUL.
        const char* text = reinterpret_cast<const char*>(elements);
        const void* nul = std::memchr(text, 0, count);
        const size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : count;
        appendJsonString(out, text, len);
    } else {
        out += '[';
        for (size_t i = 0; i < count; ++i) {
            if (i) out += ", ";
            appendElement<T>(out, elements[i]);
        }
        out += ']';
    }
    return out;
}

template class structMember<bool>;
template class structMember<char>;
template class structMember<signed char>;
template class structMember<unsigned char>;
template class structMember<short>;
template class structMember<unsigned short>;
template class structMember<int>;
template class structMember<unsigned int>;
template class structMember<long>;
template class structMember<unsigned long>;
template class structMember<long long>;
template class structMember<unsigned long long>;
template class structMember<float>;
template class structMember<double>;

// ---------------------------------------------------------------- records

Struct::Struct(const cStruct* s) : name(s->name), elements(), mavType(s->mavType) {
    try {
        elements.reserve(s->numMembers);
        for (uint16_t i = 0; i < s->numMembers; ++i) {
            const cMember m = s->members[i];
            std::unique_ptr<abstractStructMember> member = makeMemberFor(m);
            if (!member) continue;
            elements.push_back(member.get());
            member.release();
        }
    } catch (...) {
        // The destructor does not run for a constructor that throws.
        for (abstractStructMember* member : elements) delete member;
        throw;
    }
}

Struct::~Struct() {
    for (abstractStructMember* member : elements) delete member;
}

std::string Struct::to_json() {
    std::string out;
    out += "{\n";
    out += kIndent;
    out += "\"packet_name\": ";
    appendJsonString(out, name.data(), name.size());
    out += ",\n";
    out += kIndent;
    out += "\"packet_id\": ";
    appendInteger(out, mavType);
    for (abstractStructMember* member : elements) {
        out += ",\n";
        out += member->to_json();
    }
    out += "\n}\n";
    return out;
}

}  // namespace introspect
