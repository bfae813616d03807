// JSON text of records and members: exact layout, element texts, escaping,
// and that a real JSON parser accepts every text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "packets/records.h"
#include "packets/table.h"
#include "test_seed.h"

using introspect::Struct;
using nlohmann::json;

namespace {

// A descriptor with storage of its own.
struct Descriptor {
    std::string name = "PKT";
    uint16_t mavType = 42;
    std::vector<std::string> names;
    // Raw element bytes of each member, at the same index as its entry in names and members. An
    // empty member keeps an empty vector here, so the three vectors stay the same length.
    std::vector<std::vector<uint8_t>> values;
    std::vector<cMember> members;

    // T decides the bytes that are stored and t how they are read back, so the two must have the
    // same width: only the element count goes into the member, not the byte size. They may differ
    // in sign, as when a uint8_t 0xFF stored as INT8_T is expected to read -1.
    template <typename T>
    Descriptor& add(const std::string& n, cType t, std::vector<T> elems) {
        std::vector<uint8_t> bytes(elems.size() * sizeof(T));
        // An empty vector's data() may be null, and memcpy must not get a null pointer even for
        // zero bytes.
        if (!elems.empty()) std::memcpy(bytes.data(), elems.data(), bytes.size());
        names.push_back(n);
        values.push_back(bytes);
        // Both pointers stay null until view() fills them in, because a later add() can reallocate
        // names and values and move the short strings held inside them.
        members.push_back(cMember{nullptr, nullptr, static_cast<int32_t>(elems.size()), t});
        return *this;
    }
    // The length comes from the string, not from a terminator: embedded NULs become elements and
    // no NUL is appended, so "full" makes exactly four elements.
    Descriptor& addText(const std::string& n, const std::string& bytes) {
        return add<char>(n, CHAR, std::vector<char>(bytes.begin(), bytes.end()));
    }
    // The descriptor over the storage above, valid while this object lives.
    cStruct view() {
        // Pointers are set again on every call, so a view taken before a further add() must not be
        // used after it.
        for (size_t i = 0; i < members.size(); ++i) {
            members[i].name = names[i].data();
            members[i].value = values[i].data();
        }
        return cStruct{name.data(), members.data(), static_cast<uint16_t>(members.size()), mavType};
    }
    std::string render() {
        const cStruct s = view();
        Struct record(&s);
        return record.to_json();
    }
    // The text of the single member, through the member's own to_json.
    std::string renderOnlyMember() {
        const cStruct s = view();
        Struct record(&s);
        // A non-fatal check, since gtest's ASSERT macros work only in functions that return void.
        EXPECT_EQ(record.getNumChildren(), 1);
        return record.innerVector().at(0)->to_json();
    }
};

// Parses text and turns a parse error into a test failure that shows the text. The caller then
// goes on with a null JSON value.
json parsed(const std::string& text) {
    try {
        return json::parse(text);
    } catch (const json::exception& e) {
        ADD_FAILURE() << "not valid JSON (" << e.what() << "):\n" << text;
        return json();
    }
}

TEST(RecordJson, TwoMembersExactLayout) {
    Descriptor d;
    d.name = "ATT";
    d.mavType = 129;
    d.add<uint64_t>("TimeUS", UINT64_T, {123456}).add<float>("Roll", FLOAT, {-1.25f});
    const std::string text = d.render();
    EXPECT_EQ(text,
              "{\n"
              "    \"packet_name\": \"ATT\",\n"
              "    \"packet_id\": 129,\n"
              "    \"TimeUS\": 123456,\n"
              "    \"Roll\": -1.250000\n"
              "}\n");
    const json j = parsed(text);
    EXPECT_EQ(j["packet_name"], "ATT");
    EXPECT_EQ(j["packet_id"], 129);
    EXPECT_EQ(j["TimeUS"], 123456);
}

// With no members, the line for packet_id must lose its trailing comma. The id is above 32767, so
// reading it as a signed 16-bit number would show up as -5483.
TEST(RecordJson, WithoutMembers) {
    Descriptor d;
    d.name = "NONE";
    d.mavType = 60053;
    const std::string text = d.render();
    EXPECT_EQ(text, "{\n    \"packet_name\": \"NONE\",\n    \"packet_id\": 60053\n}\n");
    parsed(text);
}

struct MemberCase {
    // Becomes the last part of the test's name, so it must be unique in the table and made of
    // characters gtest allows there.
    const char* id;
    // Must add exactly one member, named "v", as ValueText expects both.
    std::function<void(Descriptor&)> build;
    const char* value;  // the text after "name": 
};

class MemberJsonTest : public ::testing::TestWithParam<MemberCase> {};

TEST_P(MemberJsonTest, ValueText) {
    Descriptor d;
    GetParam().build(d);
    const std::string text = d.renderOnlyMember();
    EXPECT_EQ(text, "    \"v\": " + std::string(GetParam().value));
    // A member's text is only a key and a value, so it needs braces around it to be a JSON
    // document.
    parsed("{" + text + "}");
    parsed(d.render());
}

template <typename T>
std::function<void(Descriptor&)> elems(cType t, std::vector<T> v) {
    // Captured by value: the table's lambdas run long after the arguments given to elems are gone.
    return [t, v](Descriptor& d) { d.add<T>("v", t, v); };
}

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const MemberCase kMemberCases[] = {
    {"EmptyArray", elems<uint32_t>(UINT32_T, {}), "[]"},
    {"Uint8Array", elems<uint8_t>(UINT8_T, {1, 2, 3}), "[1, 2, 3]"},
    {"Int8FF", elems<uint8_t>(INT8_T, {0xFF}), "-1"},
    {"Int8ArrayIsNumbers", elems<int8_t>(INT8_T, {65, 66}), "[65, 66]"},
    {"Uint8ArrayIsNumbers", elems<uint8_t>(UINT8_T, {65, 0}), "[65, 0]"},
    {"SignedChar", elems<int8_t>(SIGNED_CHAR, {-128}), "-128"},
    {"UnsignedChar", elems<uint8_t>(UNSIGNED_CHAR, {255}), "255"},
    {"OneCharIsItsCode", elems<char>(CHAR, {'A'}), "65"},
    {"OneHighCharIsSigned", elems<uint8_t>(CHAR, {0xC8}), "-56"},
    {"BoolAnyNonZero", elems<uint8_t>(BOOL, {0, 1, 0x80}), "[0, 1, 1]"},
    {"Short", elems<int16_t>(SHORT, {-32768}), "-32768"},
    {"Int16", elems<int16_t>(INT16_T, {-2, 300}), "[-2, 300]"},
    {"UnsignedShort", elems<uint16_t>(UNSIGNED_SHORT, {65535}), "65535"},
    {"Uint16", elems<uint16_t>(UINT16_T, {0}), "0"},
    {"Int", elems<int32_t>(INT, {-2147483647 - 1}), "-2147483648"},
    {"Int32", elems<int32_t>(INT32_T, {1000000}), "1000000"},
    {"UnsignedInt", elems<uint32_t>(UNSIGNED_INT, {4294967295u}), "4294967295"},
    {"Uint32", elems<uint32_t>(UINT32_T, {7}), "7"},
    {"Long32", elems<int32_t>(LONG, {-5, 2147483647}), "[-5, 2147483647]"},
    {"UnsignedLong32", elems<uint32_t>(UNSIGNED_LONG, {4294967295u}), "4294967295"},
    {"LongLong", elems<int64_t>(LONG_LONG, {-1}), "-1"},
    {"Int64Min", elems<int64_t>(INT64_T, {std::numeric_limits<int64_t>::min()}), "-9223372036854775808"},
    {"UnsignedLongLong", elems<uint64_t>(UNSIGNED_LONG_LONG, {12}), "12"},
    {"Uint64Max", elems<uint64_t>(UINT64_T, {std::numeric_limits<uint64_t>::max()}), "18446744073709551615"},
    {"Float1p5", elems<float>(FLOAT, {1.5f}), "1.500000"},
    {"FloatTiny", elems<float>(FLOAT, {1e-7f}), "0.000000"},
    {"FloatBig", elems<float>(FLOAT, {1e10f}), "10000000000.000000"},
    {"FloatNegZero", elems<float>(FLOAT, {-0.0f}), "-0.000000"},
    {"DoubleArray", elems<double>(DOUBLE, {0.1, -2.5}), "[0.100000, -2.500000]"},
    {"DoubleHuge", elems<double>(DOUBLE, {1e20}), "100000000000000000000.000000"},
    {"NanIsNull", elems<double>(DOUBLE, {kNan}), "null"},
    {"InfinitiesAreNull", elems<float>(FLOAT, {float(kInf), float(-kInf), 2.0f}), "[null, null, 2.000000]"},
    {"CharArrayIsText", [](Descriptor& d) { d.addText("v", std::string("ABC\0\0\0\0\0", 8)); }, "\"ABC\""},
    {"CharArrayEndsAtFirstNul",
     [](Descriptor& d) { d.addText("v", std::string("ab\0cd", 5)); }, "\"ab\""},
    {"CharArrayWithoutNulUsesEveryElement", [](Descriptor& d) { d.addText("v", "full"); }, "\"full\""},
    {"CharArrayStartingWithNul", [](Descriptor& d) { d.addText("v", std::string("\0x", 2)); }, "\"\""},
    {"CharArrayEscapesQuoteAndBackslash", [](Descriptor& d) { d.addText("v", "a\"b\\c"); }, "\"a\\\"b\\\\c\""},
    {"CharArrayEscapesControls",
     [](Descriptor& d) { d.addText("v", "\t\n\r\b\f\x01\x1f"); }, "\"\\t\\n\\r\\b\\f\\u0001\\u001f\""},
    {"CharArrayKeepsValidUtf8", [](Descriptor& d) { d.addText("v", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"); },
     "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
    {"CharArrayEscapesInvalidUtf8",
     // lone continuation, cut sequence, overlong, surrogate, past U+10FFFF, 0xFF
     [](Descriptor& d) { d.addText("v", "\x80" "\xC3" "A" "\xC0\xAF" "\xED\xA0\x80" "\xF4\x90\x80\x80" "\xFF"); },
     "\"\\u0080\\u00c3A\\u00c0\\u00af\\u00ed\\u00a0\\u0080\\u00f4\\u0090\\u0080\\u0080\\u00ff\""},
    {"CharArrayCutMidSequence", [](Descriptor& d) { d.addText("v", "x\xE2\x82"); }, "\"x\\u00e2\\u0082\""},
};

INSTANTIATE_TEST_SUITE_P(Values, MemberJsonTest, ::testing::ValuesIn(kMemberCases),
                         [](const ::testing::TestParamInfo<MemberCase>& info) { return std::string(info.param.id); });

TEST(RecordJson, NamesAreEscapedAndParseBack) {
    Descriptor d;
    d.name = "Q\"\\\x01\xFF";
    d.add<uint8_t>("lab\"el\n", UINT8_T, {9});
    const std::string text = d.render();
    EXPECT_EQ(text,
              "{\n"
              "    \"packet_name\": \"Q\\\"\\\\\\u0001\\u00ff\",\n"
              "    \"packet_id\": 42,\n"
              "    \"lab\\\"el\\n\": 9\n"
              "}\n");
    const json j = parsed(text);
    EXPECT_EQ(j["packet_name"], "Q\"\\\x01\xC3\xBF");
    EXPECT_EQ(j["lab\"el\n"], 9);
}

// Floating-point text equals what printf's "%f" writes, over many magnitudes.
TEST(RecordJson, FloatingTextMatchesPrintfFixed) {
    const uint32_t seed = testSeed("floating-point text");
    // Puts the seed into every failure message, so that a failing run can be repeated.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
    std::uniform_int_distribution<int> exponent(-12, 37);  // finite as float too
    for (int i = 0; i < 2000; ++i) {
        const double v = mantissa(rng) * std::pow(10.0, exponent(rng));
        // Rounding to float can change the printed digits: 16777217 as a double becomes 16777216
        // as a float. Each member therefore gets its own expected text.
        const float f = static_cast<float>(v);
        Descriptor d;
        d.add<double>("d", DOUBLE, {v}).add<float>("f", FLOAT, {f});
        // The magnitude stays within about 1e38, so the longest text is a sign, 39 digits, a point
        // and six decimals: 47 characters.
        char want_d[512], want_f[512];
        std::snprintf(want_d, sizeof want_d, "%f", v);
        std::snprintf(want_f, sizeof want_f, "%f", static_cast<double>(f));
        const std::string text = d.render();
        const std::string expected = "{\n    \"packet_name\": \"PKT\",\n    \"packet_id\": 42,\n    \"d\": " +
                                     std::string(want_d) + ",\n    \"f\": " + std::string(want_f) + "\n}\n";
        // Stops at the first mismatch instead of reporting up to 2000 of them.
        ASSERT_EQ(text, expected) << "value " << v;
    }
}

}  // namespace
