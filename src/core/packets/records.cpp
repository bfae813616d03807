#include "packets/records.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>

#include "text/utf8.h"

#include "packets/decode_plan.h"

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

// Every member class has one size, so a record lays its members out as an
// array of equal slots whatever their types.
constexpr size_t kSlot = sizeof(structMember<double>);
template <typename T>
constexpr bool fitsSlot = sizeof(structMember<T>) == kSlot && alignof(structMember<T>) <= alignof(std::max_align_t) &&
                          kSlot % alignof(structMember<T>) == 0;
static_assert(fitsSlot<bool> && fitsSlot<char> && fitsSlot<signed char> && fitsSlot<unsigned char> &&
                  fitsSlot<short> && fitsSlot<unsigned short> && fitsSlot<int> && fitsSlot<unsigned int> &&
                  fitsSlot<long> && fitsSlot<unsigned long> && fitsSlot<long long> &&
                  fitsSlot<unsigned long long> && fitsSlot<float> && fitsSlot<double>,
              "member slot");

// Areas of a record's storage start at multiples of this (strings, slots and
// 8-byte elements need no more).
constexpr size_t kAreaAlign = 8;
static_assert(kSlot % kAreaAlign == 0 && sizeof(std::string) % kAreaAlign == 0 &&
                  alignof(std::string) <= kAreaAlign && alignof(structMember<double>) <= kAreaAlign,
              "area alignment");

// n rounded up to a multiple of `to`, a power of two (element widths, areas).
constexpr size_t roundUp(size_t n, size_t to) { return (n + to - 1) & ~(to - 1); }

// Room a member's elements take in a record's storage besides the member:
// none for a single element (kept in the member), else the elements and what
// aligning them may skip.
constexpr size_t arrayBytes(size_t count, size_t w) { return count == 1 ? 0 : count * w + (w - 1); }

// Types that make a member: the plans' rule (0 and unknown values leave the
// field out); NONE, checked first, fails the record.
bool isHeld(cType t) { return Brackwater::keptType(t) && t != NONE; }

[[noreturn]] void failOnNone() { throw "tried to instantiate empty template!"; }

}  // namespace

struct memberMaker {
    // Builds the member in slot. A single element is copied into the member;
    // any other count to the next offset of values suited to the element width,
    // `at` then advancing past them (by at most arrayBytes(count, width)).
    template <typename T>
    static abstractStructMember* build(void* slot, std::string* name, unsigned char* values, size_t& at,
                                       const void* from, size_t count, cType t) noexcept {
        using E = typename structMember<T>::element_type;
        if (count == 1) return ::new (slot) structMember<T>(name, from, t);
        at = roundUp(at, sizeof(E));
        unsigned char* to = values + at;
        if (count > 0) std::memcpy(to, from, count * sizeof(E));
        at += count * sizeof(E);
        return ::new (slot) structMember<T>(name, reinterpret_cast<E*>(to), static_cast<uint32_t>(count), t);
    }

    // The same for the member class the type value maps to; null, with
    // nothing done, for a type that makes no member.
    static abstractStructMember* place(void* slot, std::string* name, unsigned char* values, size_t& at,
                                       const void* from, size_t count, cType t) noexcept {
        switch (t) {
            case BOOL: return build<bool>(slot, name, values, at, from, count, t);
            case CHAR: return build<char>(slot, name, values, at, from, count, t);
            case SIGNED_CHAR:
            case INT8_T: return build<signed char>(slot, name, values, at, from, count, t);
            case UNSIGNED_CHAR:
            case UINT8_T: return build<unsigned char>(slot, name, values, at, from, count, t);
            case SHORT:
            case INT16_T: return build<short>(slot, name, values, at, from, count, t);
            case UNSIGNED_SHORT:
            case UINT16_T: return build<unsigned short>(slot, name, values, at, from, count, t);
            case INT:
            case INT32_T: return build<int>(slot, name, values, at, from, count, t);
            case UNSIGNED_INT:
            case UINT32_T: return build<unsigned int>(slot, name, values, at, from, count, t);
            case LONG: return build<long>(slot, name, values, at, from, count, t);
            case UNSIGNED_LONG: return build<unsigned long>(slot, name, values, at, from, count, t);
            case LONG_LONG:
            case INT64_T: return build<long long>(slot, name, values, at, from, count, t);
            case UNSIGNED_LONG_LONG:
            case UINT64_T: return build<unsigned long long>(slot, name, values, at, from, count, t);
            case FLOAT: return build<float>(slot, name, values, at, from, count, t);
            case DOUBLE: return build<double>(slot, name, values, at, from, count, t);
            default: return nullptr;  // 0, NONE and unknown values
        }
    }
};

// ---------------------------------------------------------------- members

template <typename T>
std::string structMember<T>::to_json() {
    std::string out;
    out.reserve(name->size() + 16 + count * 4);
    out += kIndent;
    appendJsonString(out, name->data(), name->size());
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

Struct::Struct(const cStruct* s)
    : plan(), name(nullptr), elements(), storage(nullptr), ownedNames(0), mavType(s->mavType) {
    // First the sizes, failing in field order as a member-by-member copy
    // would: a NONE field, or an element array no allocation can hold (a
    // negative count arrives as a size near 2^64).
    constexpr size_t kMaxBytes = static_cast<size_t>(std::numeric_limits<std::ptrdiff_t>::max());
    size_t kept = 0;
    size_t valueBytes = 0;
    for (uint16_t i = 0; i < s->numMembers; ++i) {
        const cMember& m = s->members[i];
        if (m.type == NONE) failOnNone();
        if (!isHeld(m.type)) continue;
        const size_t w = static_cast<size_t>(cTypeSize[m.type]);
        const size_t count = static_cast<size_t>(static_cast<int64_t>(m.elements));
        if (count > std::numeric_limits<size_t>::max() / w) throw std::bad_array_new_length();
        if (count * w > kMaxBytes) throw std::bad_alloc();
        const size_t bytes = arrayBytes(count, w);  // at most kMaxBytes + 7: no wrap
        if (bytes > kMaxBytes || valueBytes > kMaxBytes - bytes) throw std::bad_alloc();
        valueBytes += bytes;
        ++kept;
    }
    // Names (the record's, then each member's), member slots, values.
    const size_t slotsAt = (kept + 1) * sizeof(std::string);
    const size_t valuesAt = slotsAt + kept * kSlot;
    if (valueBytes > kMaxBytes - valuesAt) throw std::bad_alloc();
    storage = static_cast<unsigned char*>(::operator new(valuesAt + valueBytes));
    try {
        name = ::new (storage) std::string(s->name);
        ownedNames = 1;
        elements.reserve(kept);
        size_t at = 0;
        for (uint16_t i = 0; i < s->numMembers; ++i) {
            const cMember& m = s->members[i];
            if (!isHeld(m.type)) continue;
            std::string* memberName = ::new (storage + ownedNames * sizeof(std::string)) std::string(m.name);
            ++ownedNames;
            const size_t count = static_cast<size_t>(static_cast<int64_t>(m.elements));
            elements.push_back(memberMaker::place(storage + slotsAt + elements.size() * kSlot, memberName,
                                                  storage + valuesAt, at, m.value, count, m.type));
        }
    } catch (...) {
        // The destructor does not run for a constructor that throws: the
        // strings made so far and the storage are released here (members
        // placed so far need nothing).
        releaseStorage();
        throw;
    }
}

Struct::Struct(planTag, std::shared_ptr<const Brackwater::decodePlan>&& plan_, const uint8_t* bytes, size_t kept,
               unsigned char* slots, unsigned char* values)
    : plan(std::move(plan_)),
      name(const_cast<std::string*>(&plan->name)),
      elements(),
      storage(nullptr),
      ownedNames(0),
      mavType(plan->type) {
    elements.resize(kept);  // the only allocation besides the record's block
    abstractStructMember** out = elements.data();
    size_t at = 0;
    for (const Brackwater::planField& f : plan->fields) {
        if (!f.kept) continue;
        *out++ = memberMaker::place(slots, const_cast<std::string*>(&f.name), values, at, bytes + f.offset,
                                    f.elements, f.type);
        slots += kSlot;
    }
}

Struct* Struct::fromPlan(std::shared_ptr<const Brackwater::decodePlan> plan, const uint8_t* bytes) {
    size_t kept = 0;
    size_t valueBytes = 0;
    for (const Brackwater::planField& f : plan->fields) {
        if (!f.kept) continue;
        if (f.type == NONE) failOnNone();
        valueBytes += arrayBytes(f.elements, static_cast<size_t>(cTypeSize[f.type]));
        ++kept;
    }
    // The record, its member slots, its values: one block, freed whole by
    // Struct::operator delete.
    const size_t slotsAt = roundUp(sizeof(Struct), kAreaAlign);
    const size_t valuesAt = slotsAt + kept * kSlot;
    unsigned char* block = static_cast<unsigned char*>(::operator new(valuesAt + valueBytes));
    try {
        return ::new (block) Struct(planTag{}, std::move(plan), bytes, kept, block + slotsAt, block + valuesAt);
    } catch (...) {
        ::operator delete(block);
        throw;
    }
}

void Struct::releaseStorage() noexcept {
    if (storage == nullptr) return;
    for (size_t i = 0; i < ownedNames; ++i)
        std::launder(reinterpret_cast<std::string*>(storage + i * sizeof(std::string)))->~basic_string();
    ::operator delete(storage);
    storage = nullptr;
    ownedNames = 0;
}

Struct::~Struct() {
    // The members' storage goes with the record's. Their destructors are not
    // run: a member holds only pointers and numbers and its destructor does
    // nothing, so the language lets its storage be released without one, and
    // the virtual call per member would cost about a tenth of a record.
    releaseStorage();
}

std::string Struct::to_json() {
    std::string out;
    out += "{\n";
    out += kIndent;
    out += "\"packet_name\": ";
    appendJsonString(out, name->data(), name->size());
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
