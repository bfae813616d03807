// The JSON text of every record either reader makes of arbitrary bytes.
// Input: [kind] [input of fuzz_dataflash_reader or fuzz_mavlink_reader]; the
// low bit of kind picks the reader (0 DataFlash, 1 MAVLink).
//
// Each record's text must be one valid JSON object (checked by a real
// parser) laid out one member per line, whose keys are the record's name,
// id and member names in order, and whose values are the member's elements:
// integers exactly, floating-point values as "%f" writes them (null when not
// finite), character arrays as text up to their first NUL.
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fuzz_harness.h"
#include "mavlink_dialect.h"

namespace {

using nlohmann::json;
using introspect::abstractStructMember;
using qfuzz::fail;

// ---------------------------------------------------------------- events

struct Event {
    // Failures print a kind as its number, counted from 0 in this order: 4 is Key, 7 Integer, 9
    // String. Inserting a kind in the middle shifts those numbers.
    enum Kind { StartObject, EndObject, StartArray, EndArray, Key, Null, Bool, Integer, Float, String };
    explicit Event(Kind k) : kind(k) {}
    Kind kind;
    bool negative = false;  // Integer: sign and magnitude, so every int64 and uint64 fits
    uint64_t magnitude = 0;
    std::string text;       // Key, String: decoded; Float: as written
};

// Records the parser's events in order. Unlike a parsed json value this keeps
// repeated keys, which records may well have (DataFlash labels repeat).
class Recorder : public nlohmann::json_sax<json> {
public:
    // Walk reads this vector by reference, so the recorder has to outlive the walk over it.
    std::vector<Event> events;
    std::string error;

    // In each handler the return value tells the parser whether to go on; true means continue.
    bool null() override { return add(Event::Null); }
    // The value itself is dropped. element() expects BOOL members as the integers 0 and 1, so a
    // JSON true or false fails the kind check in Walk::next.
    bool boolean(bool) override { return add(Event::Bool); }
    bool number_integer(number_integer_t v) override {
        Event e(Event::Integer);
        e.negative = v < 0;
        // The cast comes before the negation, so the subtraction wraps modulo 2^64 and the
        // smallest int64 gives 2^63 without signed overflow. For -5 the cast gives 2^64 - 5, and 0
        // minus that is 5.
        e.magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        events.push_back(e);
        return true;
    }
    // Leaves negative false, so a 7 arriving here equals both signedValue(7) and unsignedValue(7).
    bool number_unsigned(number_unsigned_t v) override {
        Event e(Event::Integer);
        e.magnitude = v;
        events.push_back(e);
        return true;
    }
    // Keeps the characters as written and ignores the parsed double, so the comparison with "%f"
    // is digit for digit and not subject to rounding.
    bool number_float(number_float_t, const string_t& raw) override {
        return add(Event::Float, raw);
    }
    bool string(string_t& s) override { return add(Event::String, s); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return add(Event::StartObject); }
    bool key(string_t& k) override { return add(Event::Key, k); }
    bool end_object() override { return add(Event::EndObject); }
    bool start_array(std::size_t) override { return add(Event::StartArray); }
    bool end_array() override { return add(Event::EndArray); }
    // Returning false makes sax_parse return false, and checkRecordJson then prints the message
    // stored here.
    bool parse_error(std::size_t position, const std::string& token,
                     const nlohmann::detail::exception& ex) override {
        error = "at byte " + std::to_string(position) + " (" + token + "): " + ex.what();
        return false;
    }

private:
    bool add(Event::Kind k, const std::string& text = std::string()) {
        Event e(k);
        e.text = text;
        events.push_back(e);
        return true;
    }
};

// ---------------------------------------------------------------- expectations

// The bytes below 0x80 of s, in order. Escaping keeps every such byte of a
// name or text and turns every other byte into bytes of 0x80 and above, so
// the decoded JSON string and the original share this skeleton.
std::string asciiSkeleton(const std::string& s) {
    std::string out;
    // The cast matters where char is signed: byte 0xC3 would be -61 there and pass as below 0x80.
    // With it, the bytes 'a' 0xC3 0xA9 'b' give "ab".
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x80) out += c;
    return out;
}

bool hasNonAscii(const std::string& s) { return asciiSkeleton(s).size() != s.size(); }

// Compares the skeletons, then whether each side has any byte of 0x80 or above. A raw 'a' 0xFF
// therefore matches 'a' followed by some non-ASCII character, but not a bare "a", where the odd
// byte was lost.
void expectText(const std::string& decoded, const std::string& raw, const char* what) {
    if (asciiSkeleton(decoded) != asciiSkeleton(raw) || hasNonAscii(decoded) != hasNonAscii(raw))
        fail("%s decodes to \"%s\", not the text of \"%s\"", what, decoded.c_str(), raw.c_str());
}

// One element as the text should give it back.
struct Expected {
    explicit Expected(Event::Kind k) : kind(k) {}
    Event::Kind kind;  // Integer, Float or Null
    bool negative = false;
    uint64_t magnitude = 0;
    std::string text;  // Float: "%f" of the value
};

// Splits the value the same way as Recorder::number_integer, so the two sides compare field by
// field: -128 is negative with magnitude 128.
Expected signedValue(int64_t v) {
    Expected e(Event::Integer);
    e.negative = v < 0;
    e.magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    return e;
}

Expected unsignedValue(uint64_t v) {
    Expected e(Event::Integer);
    e.magnitude = v;
    return e;
}

Expected floatingValue(double v) {
    // JSON has no notation for NaN or the infinities, so null is expected in their place.
    if (!std::isfinite(v)) return Expected(Event::Null);
    Expected e(Event::Float);
    // The first snprintf only measures, and the extra one is for the terminating NUL: 0.5 becomes
    // "0.500000", 8 characters in a 9-byte buffer. A fixed small buffer would not do, since 1e300
    // has 301 digits before the point.
    std::vector<char> buf(static_cast<size_t>(std::snprintf(nullptr, 0, "%f", v)) + 1);
    std::snprintf(buf.data(), buf.size(), "%f", v);
    e.text = buf.data();
    return e;
}

// Copies the bytes out, so base needs no alignment for T. Element 3 of a uint16_t array is read
// from bytes 6 and 7.
template <typename T>
T load(const void* base, size_t i) {
    T v;
    std::memcpy(&v, static_cast<const unsigned char*>(base) + i * sizeof(T), sizeof(T));
    return v;
}

// Reads element i as the type the member reports. There is no range check here, so the caller
// keeps i below getNumElements().
Expected element(abstractStructMember& m, size_t i) {
    const void* p = m.getInnerPointer();
    switch (m.getTypeAsEnum()) {
        // Loaded as a byte because a bool object holding anything but 0 or 1 is undefined to read;
        // a stored 2 is expected as 1.
        case BOOL: return unsignedValue(load<uint8_t>(p, i) != 0 ? 1 : 0);
        // A CHAR gets here only when it is the member's single element, as checkMember takes
        // longer ones as text. It counts as signed on every platform, so byte 0xFF is expected as
        // -1.
        case CHAR:
        case SIGNED_CHAR:
        case INT8_T: return signedValue(load<int8_t>(p, i));
        case UNSIGNED_CHAR:
        case UINT8_T: return unsignedValue(load<uint8_t>(p, i));
        case SHORT:
        case INT16_T: return signedValue(load<int16_t>(p, i));
        case UNSIGNED_SHORT:
        case UINT16_T: return unsignedValue(load<uint16_t>(p, i));
        case INT:
        case INT32_T:
        // LONG, like UNSIGNED_LONG below, is read as 4 bytes whatever the size of the platform's
        // own long.
        case LONG: return signedValue(load<int32_t>(p, i));
        case UNSIGNED_INT:
        case UINT32_T:
        case UNSIGNED_LONG: return unsignedValue(load<uint32_t>(p, i));
        case LONG_LONG:
        case INT64_T: return signedValue(load<int64_t>(p, i));
        case UNSIGNED_LONG_LONG:
        case UINT64_T: return unsignedValue(load<uint64_t>(p, i));
        case FLOAT: return floatingValue(static_cast<double>(load<float>(p, i)));
        case DOUBLE: return floatingValue(load<double>(p, i));
        // With no default label, a value outside the enum also falls through to the fail below,
        // which never returns.
        case NONE: break;
    }
    fail("member \"%s\" has element type %d", m.getName().c_str(), static_cast<int>(m.getTypeAsEnum()));
}

// ---------------------------------------------------------------- walking

class Walk {
public:
    // Stores references only, so the events and the text must both outlive the walk.
    Walk(const std::vector<Event>& e, const std::string& t) : events(e), text(t) {}

    // Consumes one event and insists on its kind. The index has already moved on when the kind is
    // compared, hence the at - 1 in the message.
    const Event& next(Event::Kind kind, const char* what) {
        if (at >= events.size()) fail("JSON ends before %s:\n%s", what, text.c_str());
        const Event& e = events[at++];
        if (e.kind != kind)
            fail("JSON event %zu is of kind %d, expected %s:\n%s", at - 1, static_cast<int>(e.kind), what,
                 text.c_str());
        return e;
    }

    // The kind is settled by next() first, so a Null needs no further comparison.
    void value(const Expected& x, const std::string& member, size_t index) {
        const Event& e = next(x.kind, "a member value");
        if (x.kind == Event::Integer && (e.negative != x.negative || e.magnitude != x.magnitude))
            fail("member \"%s\" element %zu: JSON holds %s%llu, the record %s%llu", member.c_str(), index,
                 e.negative ? "-" : "", static_cast<unsigned long long>(e.magnitude), x.negative ? "-" : "",
                 static_cast<unsigned long long>(x.magnitude));
        if (x.kind == Event::Float && e.text != x.text)
            fail("member \"%s\" element %zu: JSON holds %s, \"%%f\" of the record's value is %s", member.c_str(),
                 index, e.text.c_str(), x.text.c_str());
    }

    bool done() const { return at == events.size(); }

private:
    const std::vector<Event>& events;
    const std::string& text;
    size_t at = 0;
};

void checkMember(Walk& walk, abstractStructMember& m) {
    const std::string& name = m.getName();
    expectText(walk.next(Event::Key, "a member name").text, name, "a member name");
    const size_t count = m.getNumElements();
    // A single element is written bare, without brackets, and this test comes before the CHAR one,
    // so a lone CHAR is a number and not a string.
    if (count == 1) {
        walk.value(element(m, 0), name, 0);
    } else if (count > 1 && m.getTypeAsEnum() == CHAR) {
        const char* chars = static_cast<const char*>(m.getInnerPointer());
        // The search is bounded by count because a full array has no NUL: 'A' 'B' 0 'C' gives
        // "AB", while 'A' 'B' 'C' 'D' gives all four characters.
        const void* nul = std::memchr(chars, 0, count);
        const std::string raw(chars, nul ? static_cast<size_t>(static_cast<const char*>(nul) - chars) : count);
        expectText(walk.next(Event::String, "character data").text, raw, "character data");
    } else {
        // A member with no elements also comes here and must be an empty array.
        walk.next(Event::StartArray, "an array");
        for (size_t i = 0; i < count; ++i) walk.value(element(m, i), name, i);
        walk.next(Event::EndArray, "the end of an array");
    }
}

// Splits at each newline and drops it, so "{\n}\n" gives two lines. Anything left after the last
// newline is a failure.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
        out.push_back(text.substr(from, nl - from));
        from = nl + 1;
    }
    if (from != text.size()) fail("JSON text does not end with a newline:\n%s", text.c_str());
    return out;
}

void checkRecordJson(introspect::Struct& record) {
    const std::string text = record.to_json();
    if (record.to_json() != text) fail("rendering the record twice gave two texts");
    const size_t n = static_cast<size_t>(record.getNumChildren());

    // Layout: brace, name, id, one line per member, brace.
    const std::vector<std::string> ls = lines(text);
    // The 4 are the two braces, the name and the id, so 3 members need 7 lines. Passing this test
    // also makes the fixed indexes below valid, even for a record without members.
    if (ls.size() != n + 4) fail("%zu members but %zu lines:\n%s", n, ls.size(), text.c_str());
    if (ls.front() != "{" || ls.back() != "}") fail("not one object over whole lines:\n%s", text.c_str());
    const std::string nameLine = "    \"packet_name\": ";
    // Only the start and the closing comma are compared, since the name may be escaped; its
    // decoded text is checked in the walk further down.
    if (ls[1].compare(0, nameLine.size(), nameLine) != 0 || ls[1].back() != ',')
        fail("second line is not the name line:\n%s", text.c_str());
    // The comma follows the id only when a member comes after it, as JSON allows no trailing
    // comma.
    const std::string idLine = "    \"packet_id\": " + std::to_string(record.getType()) + (n ? "," : "");
    if (ls[2] != idLine) fail("third line is not \"%s\":\n%s", idLine.c_str(), text.c_str());
    for (size_t i = 0; i < n; ++i) {
        const std::string own = record.innerVector()[i]->to_json() + (i + 1 < n ? "," : "");
        if (ls[3 + i] != own)
            fail("member %zu renders alone as \"%s\", in the record as \"%s\"", i, own.c_str(), ls[3 + i].c_str());
    }

    // Content, through a real parser.
    Recorder recorder;
    if (!json::sax_parse(text, &recorder)) fail("not valid JSON (%s):\n%s", recorder.error.c_str(), text.c_str());
    Walk walk(recorder.events, text);
    walk.next(Event::StartObject, "the record object");
    if (walk.next(Event::Key, "packet_name").text != "packet_name") fail("first key is not packet_name");
    expectText(walk.next(Event::String, "the record name").text, record.getName(), "the record name");
    if (walk.next(Event::Key, "packet_id").text != "packet_id") fail("second key is not packet_id");
    Expected id = signedValue(record.getType());
    walk.value(id, "packet_id", 0);
    // Members are matched by position and not looked up by name, so two members with the same name
    // are each checked against their own values.
    for (abstractStructMember* m : record) checkMember(walk, *m);
    walk.next(Event::EndObject, "the end of the record");
    // Catches surplus events, which the calls to next() would leave unread.
    if (!walk.done()) fail("events after the record object:\n%s", text.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qfuzz::Input in{data, size};
    const uint8_t kind = in.take();
    const auto check = [](introspect::Struct& record) { checkRecordJson(record); };
    if ((kind & 1) == 0) {
        // Each take() moves in.data forward, so the control bytes have to be taken before the rest
        // is passed on as the stream.
        const uint8_t plan = in.take();
        Brackwater::dataFlashReader reader;
        // Brings feedByPlan's own counter and empty-queue checks along, and the record is released
        // as soon as check returns.
        qfuzz::feedByPlan(reader, in.data, in.size, plan, check);
    } else {
        const uint8_t dialect = in.take();
        const uint8_t plan = in.take();
        const auto reader = qfuzz::makeMavlinkReader(dialect);
        qfuzz::feedByPlan(*reader, in.data, in.size, plan, check);
    }
    return 0;
}
