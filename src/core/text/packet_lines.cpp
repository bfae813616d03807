#include "text/packet_lines.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "text/utf8.h"

namespace Brackwater {
namespace packetLines {

namespace {

const char kHex[] = "0123456789abcdef";

template <typename T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void appendHex(std::string& out, uint32_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

template <typename T>
void appendInteger(std::string& out, T value) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

// The code points of a text field's value as the packet's dict holds it: its
// bytes up to the first NUL as UTF-8, or, when they are not UTF-8, the first
// byte alone as a character (what the dict's decoding falls back to).
template <typename Put>
void textCodePoints(const uint8_t* p, size_t count, Put&& put) {
    const void* nul = std::memchr(p, 0, count);
    const size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : count;
    if (!introspect::validUtf8(p, n)) {
        put(static_cast<uint32_t>(p[0]));
        return;
    }
    for (size_t i = 0; i < n;) {
        const uint8_t b = p[i];
        if (b < 0x80) {
            put(b);
            ++i;
            continue;
        }
        const size_t len = introspect::utf8SequenceLength(p + i, n - i);
        uint32_t cp = b & (0xFF >> (len + 1));
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
        put(cp);
        i += len;
    }
}

void appendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (cp & 0x3F));
}

// JSON's escape of a character (json.dumps): named ones, else \u00XX below
// a space; false for a character JSON leaves as it is.
bool jsonEscape(std::string& out, uint32_t cp) {
    switch (cp) {
        case '"': out += "\\\""; return true;
        case '\\': out += "\\\\"; return true;
        case '\n': out += "\\n"; return true;
        case '\r': out += "\\r"; return true;
        case '\t': out += "\\t"; return true;
        case '\b': out += "\\b"; return true;
        case '\f': out += "\\f"; return true;
        default: break;
    }
    if (cp >= 0x20) return false;
    out += "\\u00";
    appendHex(out, cp, 2);
    return true;
}

// One character of text in a plain line, as the command's escape writes
// it: printable ones as they are, else \n, \xNN, \uNNNN. False when its
// printability is not known here.
bool appendEscaped(std::string& out, const uint8_t* printable, uint32_t cp) {
    if (cp >= 0x20 && cp < 0x7F) {
        out += static_cast<char>(cp);
        return true;
    }
    if (cp >= 0x10000 || (cp >= 0x80 && printable == nullptr)) return false;
    if (cp >= 0x80 && (printable[cp >> 3] >> (cp & 7)) & 1) {
        appendUtf8(out, cp);
    } else if (cp == '\n') {
        out += "\\n";
    } else if (cp == '\r') {
        out += "\\r";
    } else if (cp == '\t') {
        out += "\\t";
    } else if (cp < 0x100) {
        out += "\\x";
        appendHex(out, cp, 2);
    } else {
        out += "\\u";
        appendHex(out, cp, 4);
    }
    return true;
}

// A text value in a plain line: JSON's quoting with the characters beyond
// ASCII kept (json.dumps(value, ensure_ascii=False)), then escaped as the
// command escapes text. False when a character's printability is unknown.
bool appendTextString(std::string& out, const context& c, const uint8_t* p, size_t count) {
    bool known = true;
    out += '"';
    textCodePoints(p, count, [&](uint32_t cp) {
        if (!jsonEscape(out, cp) && !appendEscaped(out, c.printable, cp)) known = false;
    });
    out += '"';
    return known;
}

// A text value in a JSON line: every character past ASCII (and DEL) as
// \uXXXX, those beyond U+FFFF as a pair of surrogates, as json.dumps writes.
void appendJsonString(std::string& out, const uint8_t* p, size_t count) {
    out += '"';
    textCodePoints(p, count, [&](uint32_t cp) {
        if (jsonEscape(out, cp)) return;
        if (cp < 0x7F) {
            out += static_cast<char>(cp);
        } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
        } else {
            cp -= 0x10000;
            out += "\\u";
            appendHex(out, 0xD800 + (cp >> 10), 4);
            out += "\\u";
            appendHex(out, 0xDC00 + (cp & 0x3FF), 4);
        }
    });
    out += '"';
}

// A number of the line: a float written as Python's repr (JSON: null when
// not finite), an integer in decimal, a bool as Python or JSON spells it.
void appendNumber(std::string& out, style form, double v) {
    if (form == style::json && !std::isfinite(v)) {
        out += "null";
        return;
    }
    appendFloat(out, v);
}

bool appendElement(std::string& out, const context& c, const field& f, const uint8_t* p) {
    return visitElementType(f.type, [&](auto zero) -> bool {
        using T = decltype(zero);
        if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, char>) {
            out += c.form == style::json ? "null" : "None";
        } else if constexpr (std::is_same_v<T, bool>) {
            const bool v = *p != 0;
            if (f.divisor != 0) appendNumber(out, c.form, (v ? 1.0 : 0.0) / f.divisor);
            else if (c.form == style::json) out += v ? "true" : "false";
            else out += v ? "True" : "False";
        } else if constexpr (std::is_floating_point_v<T>) {
            const double v = static_cast<double>(load<T>(p));
            if (f.divisor != 0) appendNumber(out, c.form, v / f.divisor);
            else if (f.float32 && std::isfinite(v)) appendFloat32(out, v);
            else appendNumber(out, c.form, v);
        } else {
            const T v = load<T>(p);
            if (f.divisor != 0) appendNumber(out, c.form, static_cast<double>(v) / f.divisor);
            else appendInteger(out, v);
        }
        return true;
    });
}

bool appendValue(std::string& out, const context& c, const field& f, const uint8_t* bytes) {
    const uint8_t* p = bytes + f.offset;
    if (f.elements == 0) {
        out += "[]";
        return true;
    }
    if (f.type == CHAR) {
        if (c.form == style::json) {
            appendJsonString(out, p, f.elements);
            return true;
        }
        return appendTextString(out, c, p, f.elements);
    }
    if (f.elements == 1) return appendElement(out, c, f, p);
    const size_t width = static_cast<size_t>(cTypeSize[f.type]);
    out += '[';
    for (size_t i = 0; i < f.elements; ++i) {
        if (i > 0) out += ',';
        appendElement(out, c, f, p + i * width);
    }
    out += ']';
    return true;
}

// The packet's time since boot, as the stream gives it: false when the
// packet has none; `exact` false when Python's own arithmetic could differ
// (an integer past 2^53).
bool bootTime(const plan& p, const uint8_t* bytes, double& seconds, bool& exact) {
    exact = true;
    if (!p.timed) return false;
    const uint8_t* at = bytes + p.timeOffset;
    return visitElementType(p.timeType, [&](auto zero) -> bool {
        using T = decltype(zero);
        if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, char> || std::is_same_v<T, bool>) {
            exact = false;
            return false;
        } else {
            const T v = load<T>(at);
            if constexpr (std::is_integral_v<T>) {
                if constexpr (sizeof(T) == 8) {
                    const bool small = std::is_signed_v<T> ? (v < (T{1} << 53) && v > -(T{1} << 53)) : v < (T{1} << 53);
                    if (!small) {
                        exact = false;
                        return false;
                    }
                }
            }
            const double value = static_cast<double>(v);
            if (p.mayBeUnix && value >= 1e15) return false;  // UNIX time, not time since boot
            seconds = value / p.timeUnit;
            return true;
        }
    });
}

// 2023-11-14T22:13:20.250000Z, as datetime.fromtimestamp(seconds, utc)
// writes it (microseconds rounded half to even); false past the years
// 1000 to 9999.
bool appendUtc(std::string& out, double seconds) {
    if (!std::isfinite(seconds) || std::fabs(seconds) > 4e11) return false;
    double whole = 0;
    double micros = std::nearbyint(std::modf(seconds, &whole) * 1e6);
    if (micros >= 1e6) {
        micros -= 1e6;
        whole += 1;
    } else if (micros < 0) {
        micros += 1e6;
        whole -= 1;
    }
    const int64_t t = static_cast<int64_t>(whole);
    int64_t days = t / 86400, rest = t % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Days since 1970-01-01 to a civil date (proleptic Gregorian).
    const int64_t z = days + 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    if (year < 1000 || year > 9999) return false;
    char buf[40];
    const int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", static_cast<int>(year),
                                static_cast<int>(month), static_cast<int>(day), static_cast<int>(rest / 3600),
                                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60),
                                static_cast<int>(micros));
    out.append(buf, static_cast<size_t>(n));
    return true;
}

}  // namespace

bool appendEscapedName(std::string& out, const std::string& raw, const uint8_t* printable) {
    const std::string name = introspect::escapedUtf8(raw);
    const size_t mark = out.size();
    bool known = true;
    textCodePoints(reinterpret_cast<const uint8_t*>(name.data()), name.size(), [&](uint32_t cp) {
        if (!appendEscaped(out, printable, cp)) known = false;
    });
    if (!known) out.resize(mark);
    return known;
}

void appendJsonName(std::string& out, const std::string& raw) {
    const std::string name = introspect::escapedUtf8(raw);
    appendJsonString(out, reinterpret_cast<const uint8_t*>(name.data()), name.size());
}

namespace {

// A finite float's decimal digits (no leading or trailing zeros but for
// zero itself) and where its point goes: value = 0.DIGITS x 10^point.
struct decimal {
    char digits[24];
    int count = 0;
    int point = 0;
    bool negative = false;
};

// From to_chars' scientific form: [-]d[.ddd]e(+|-)XX.
decimal scientific(const char* s, const char* end) {
    decimal d;
    if (*s == '-') {
        d.negative = true;
        ++s;
    }
    for (; s < end && *s != 'e'; ++s)
        if (*s != '.') d.digits[d.count++] = *s;
    int exponent = 0;
    bool below = false;
    if (s < end) {
        ++s;
        below = *s == '-';
        if (*s == '-' || *s == '+') ++s;
        for (; s < end; ++s) exponent = exponent * 10 + (*s - '0');
    }
    while (d.count > 1 && d.digits[d.count - 1] == '0') --d.count;
    d.point = (below ? -exponent : exponent) + 1;
    return d;
}

// Laid out as Python's repr lays a float out: positional while the point
// is within 16 digits, else d.ddde+XX.
void appendDecimal(std::string& out, const decimal& d) {
    if (d.negative) out += '-';
    const int n = d.count, point = d.point;
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<size_t>(-point), '0');
            out.append(d.digits, static_cast<size_t>(n));
        } else if (point >= n) {
            out.append(d.digits, static_cast<size_t>(n));
            out.append(static_cast<size_t>(point - n), '0');
            out += ".0";
        } else {
            out.append(d.digits, static_cast<size_t>(point));
            out += '.';
            out.append(d.digits + point, static_cast<size_t>(n - point));
        }
        return;
    }
    out += d.digits[0];
    if (n > 1) {
        out += '.';
        out.append(d.digits + 1, static_cast<size_t>(n - 1));
    }
    const int exponent = point - 1;
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    appendInteger(out, magnitude);
}

bool appendNonFinite(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "nan";
    } else if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
    } else {
        return false;
    }
    return true;
}

// The decimal of the float with the fewest significant digits that is
// stored as the same float32 as `value` (a finite float32 value): the value
// rounded to 1, 2, ... 9 digits, the first that gives it back. Fewer digits
// than the float32's shortest never do; at that count the shortest is the
// answer when it is also the value rounded to that many digits. It is
// unless the float32 is a power of two: only there is the interval of
// decimals that give it back lopsided (half as wide below), so that the
// nearest decimal of that many digits may lie outside it while another
// lies inside.
decimal shortestFloat32Decimal(double value) {
    char buf[48], rounded[48];
    const float single = static_cast<float>(value);
    const auto shortest = std::to_chars(buf, buf + sizeof buf, single, std::chars_format::scientific);
    const decimal fewest = scientific(buf, shortest.ptr);
    uint32_t bits = 0;
    std::memcpy(&bits, &single, sizeof bits);
    if ((bits & 0x7FFFFFu) != 0 || (bits & 0x7F800000u) == 0) return fewest;
    for (int d = fewest.count; d <= 9; ++d) {
        const auto r = std::to_chars(rounded, rounded + sizeof rounded, value, std::chars_format::scientific, d - 1);
        const decimal candidate = scientific(rounded, r.ptr);
        if (d == fewest.count && candidate.count == fewest.count && candidate.point == fewest.point &&
            std::memcmp(candidate.digits, fewest.digits, static_cast<size_t>(fewest.count)) == 0)
            return fewest;
        double parsed = 0;
        std::from_chars(rounded, r.ptr, parsed);
        const float stored = static_cast<float>(parsed);
        if (std::isinf(stored)) continue;  // rounded past the largest float32
        if (static_cast<double>(stored) == value) return candidate;
    }
    const auto r = std::to_chars(rounded, rounded + sizeof rounded, value, std::chars_format::scientific);
    return scientific(rounded, r.ptr);
}

// Most values repr writes positionally, to_chars writes so itself: from
// 1e-3 (short of 1e-4, where the shortest digits of a value next to it may
// cross into repr's exponent form) to below `below`, the shortest digits in
// fixed notation with ".0" after an integer. `below` is where a type's
// integers stop being exact (2^24 for float32, past 1e15 for float64):
// beyond it to_chars writes an integer part's every digit where repr rounds
// it to the shortest and pads with zeros.
template <typename T>
bool appendPositional(std::string& out, T v, double below) {
    const double magnitude = std::fabs(static_cast<double>(v));
    if (!(magnitude >= 1e-3 && magnitude < below)) return false;
    char buf[48];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    if (std::memchr(buf, '.', static_cast<size_t>(r.ptr - buf)) == nullptr) out += ".0";
    return true;
}

}  // namespace

void appendFloat(std::string& out, double v) {
    if (appendPositional(out, v, 1e15) || appendNonFinite(out, v)) return;
    char buf[40];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    appendDecimal(out, scientific(buf, r.ptr));
}

void appendFloat32(std::string& out, double v) {
    if (appendNonFinite(out, v)) return;
    // Its shortest digits are the answer unless it is a power of two.
    const float single = static_cast<float>(v);
    uint32_t bits = 0;
    std::memcpy(&bits, &single, sizeof bits);
    if ((bits & 0x7FFFFFu) != 0 && appendPositional(out, single, 16777216.0)) return;
    appendDecimal(out, shortestFloat32Decimal(v));
}

double shortestFloat32(double value) {
    if (!std::isfinite(value)) return value;
    std::string text;
    appendDecimal(text, shortestFloat32Decimal(value));
    double parsed = 0;
    std::from_chars(text.data(), text.data() + text.size(), parsed);
    return parsed;
}

bool appendLine(std::string& out, const context& c, const plan& p, const uint8_t* bytes, const packetHead& h) {
    const size_t mark = out.size();
    bool known = false, exact = true;
    double time = 0;
    if (c.from == origin::tlog) {
        if (c.utc) {
            known = true;
            time = static_cast<double>(h.stamp) / 1e6;
        } else {
            known = h.placed;
            time = h.placedSeconds;
        }
    } else {
        known = bootTime(p, bytes, time, exact);
        if (!exact) return false;
        if (c.utc) {
            known = known && c.utcKnown;
            time += c.utcAtBoot;
        }
    }
    if (c.form == style::json) {
        out += c.utc ? "{\"utc\":" : "{\"time\":";
        if (!known) {
            out += "null";
        } else if (c.utc) {
            out += '"';
            if (!appendUtc(out, time)) {
                out.resize(mark);
                return false;
            }
            out += '"';
        } else {
            if (!std::isfinite(time)) {  // JSON has no such number: the command says so
                out.resize(mark);
                return false;
            }
            appendFloat(out, time);
        }
        out += ',';
    } else if (!known) {
        out += '-';
    } else if (c.utc) {
        if (!appendUtc(out, time)) {
            out.resize(mark);
            return false;
        }
    } else {
        appendFloat(out, time);
    }
    if (c.form == style::text) out += ' ';
    out += p.head;
    const char* const between = c.form == style::json ? "," : " ";
    const char* const is = c.form == style::json ? "\":" : "=";
    if (c.from == origin::mavlink || c.from == origin::tlog) {
        out += between;
        out += c.form == style::json ? "\"sysid" : "_sysid";
        out += is;
        appendInteger(out, h.sysid);
        out += between;
        out += c.form == style::json ? "\"compid" : "_compid";
        out += is;
        appendInteger(out, h.compid);
    } else if (c.from == origin::ulog) {
        out += between;
        out += c.form == style::json ? "\"multi_id" : "_multi_id";
        out += is;
        appendInteger(out, h.instance);
    }
    if (c.form == style::json) out += ",\"fields\":{";
    bool first = true;
    for (const field& f : p.fields) {
        if (c.form == style::json) {
            if (!first) out += ',';
            out += f.key;
            out += ':';
        } else {
            out += ' ';
            out += f.key;
            out += '=';
        }
        first = false;
        if (!appendValue(out, c, f, bytes)) {
            out.resize(mark);
            return false;
        }
    }
    out += c.form == style::json ? "}}\n" : "\n";
    return true;
}

}  // namespace packetLines
}  // namespace Brackwater
