// Packet lines: floats as Python's repr writes them, the shortest float32
// text, names escaped as the command escapes them, and whole lines of a
// plan in text and JSON, with the packets left to the caller untouched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "text/packet_lines.h"

namespace lines = Brackwater::packetLines;

namespace {

std::string floatText(double v) {
    std::string out;
    lines::appendFloat(out, v);
    return out;
}

std::string float32Text(float v) {
    std::string out;
    lines::appendFloat32(out, static_cast<double>(v));
    return out;
}

}  // namespace

TEST(PacketLines, FloatsAsPythonsRepr) {
    struct Case {
        double value;
        const char* repr;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {Case{0.0, "0.0"}, Case{-0.0, "-0.0"}, Case{1.0, "1.0"}, Case{2.5, "2.5"},
                          Case{0.1, "0.1"}, Case{1e16, "1e+16"}, Case{1e15, "1000000000000000.0"},
                          Case{123456789012345678.0, "1.2345678901234568e+17"}, Case{0.0001, "0.0001"},
                          Case{0.00001, "1e-05"}, Case{1.5e-7, "1.5e-07"}, Case{1e100, "1e+100"},
                          Case{-1e-300, "-1e-300"}, Case{5e-324, "5e-324"}, Case{61.25, "61.25"},
                          Case{inf, "inf"}, Case{-inf, "-inf"}, Case{std::nan(""), "nan"}})
        EXPECT_EQ(floatText(c.value), c.repr) << c.repr;
}

TEST(PacketLines, Float32sInTheFewestDigitsThatGiveThemBack) {
    struct Case {
        float value;
        const char* text;
    };
    for (const Case& c : {Case{0.023f, "0.023"}, Case{-1.5f, "-1.5"}, Case{0.1f, "0.1"}, Case{1e-45f, "1e-45"},
                          Case{3.4028235e38f, "3.4028235e+38"}, Case{16777216.0f, "16777216.0"},
                          Case{1e10f, "10000000000.0"}, Case{0.0f, "0.0"}})
        EXPECT_EQ(float32Text(c.value), c.text) << c.text;
    // Powers of two are where the shortest text of the float32 and the
    // value rounded to as many digits part: 2^-96 is 1.2621775e-29 at its
    // shortest, but rounded to eight digits it is 1.2621774e-29, another
    // float32's; nine are needed.
    EXPECT_EQ(float32Text(std::ldexp(1.0f, -96)), "1.26217745e-29");
    EXPECT_EQ(float32Text(std::ldexp(1.0f, 87)), "1.54742505e+26");
    EXPECT_EQ(float32Text(std::ldexp(1.0f, 10)), "1024.0");
}

TEST(PacketLines, NamesEscapedAsTheCommandEscapesThem) {
    struct Case {
        std::string raw;
        const char* text;
        const char* json;
    };
    const std::vector<Case> cases = {
        {"ATT", "ATT", "\"ATT\""},
        {std::string("a\x1b[2J\nb\t\x7f", 9), "a\\x1b[2J\\nb\\t\\x7f", "\"a\\u001b[2J\\nb\\t\\u007f\""},
        {"q\"uo\\te", "q\"uo\\te", "\"q\\\"uo\\\\te\""},
        {std::string("ok\xff\0hidden", 10), "ok\\xff", "\"ok\\\\xff\""},
    };
    for (const Case& c : cases) {
        std::string text, json;
        EXPECT_TRUE(lines::appendEscapedName(text, c.raw, nullptr));
        lines::appendJsonName(json, c.raw);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(json, c.json);
    }
    // Past ASCII, printability comes from the table; without one the name
    // is left as it was.
    std::string text = "kept";
    EXPECT_FALSE(lines::appendEscapedName(text, "caf\xc3\xa9", nullptr));
    EXPECT_EQ(text, "kept");
    std::vector<uint8_t> printable(0x10000 / 8, 0xFF);
    printable[0xE9 >> 3] = static_cast<uint8_t>(printable[0xE9 >> 3] & ~(1u << (0xE9 & 7)));
    text.clear();
    EXPECT_TRUE(lines::appendEscapedName(text, "caf\xc3\xa9 \xe2\x80\xa8", printable.data()));
    EXPECT_EQ(text, "caf\\xe9 \xe2\x80\xa8");
}

TEST(PacketLines, WholeLinesInTextAndJson) {
    lines::plan p;
    p.head = "ATT";
    lines::field time;
    time.key = "TimeUS";
    time.offset = 0;
    time.elements = 1;
    time.type = UINT64_T;
    lines::field roll = time;
    roll.key = "Roll";
    roll.offset = 8;
    roll.type = FLOAT;
    roll.float32 = true;
    lines::field label = time;
    label.key = "Label";
    label.offset = 12;
    label.elements = 4;
    label.type = CHAR;
    p.fields = {time, roll, label};
    p.timed = true;
    p.timeOffset = 0;
    p.timeType = UINT64_T;
    p.timeUnit = 1e6;
    uint8_t bytes[16] = {};
    const uint64_t us = 2500000;
    const float r = 0.023f;
    std::memcpy(bytes, &us, 8);
    std::memcpy(bytes + 8, &r, 4);
    std::memcpy(bytes + 12, "a\"\n", 3);
    lines::context c;
    lines::packetHead h;
    std::string out;
    ASSERT_TRUE(lines::appendLine(out, c, p, bytes, h));
    EXPECT_EQ(out, "2.5 ATT TimeUS=2500000 Roll=0.023 Label=\"a\\\"\\n\"\n");
    c.utc = true;  // UTC not known: no time
    out.clear();
    ASSERT_TRUE(lines::appendLine(out, c, p, bytes, h));
    EXPECT_EQ(out, "- ATT TimeUS=2500000 Roll=0.023 Label=\"a\\\"\\n\"\n");
    c.utcKnown = true;
    c.utcAtBoot = 1700000000.0;
    c.form = lines::style::json;
    c.from = lines::origin::mavlink;
    h.sysid = 1;
    h.compid = 190;
    p.head = "\"name\":\"ATT\"";
    for (lines::field& f : p.fields) f.key = "\"" + f.key + "\"";
    out.clear();
    ASSERT_TRUE(lines::appendLine(out, c, p, bytes, h));
    EXPECT_EQ(out,
              "{\"utc\":\"2023-11-14T22:13:22.500000Z\",\"name\":\"ATT\",\"sysid\":1,\"compid\":190,"
              "\"fields\":{\"TimeUS\":2500000,\"Roll\":0.023,\"Label\":\"a\\\"\\n\"}}\n");
    // A date past year 9999 is left to the caller, and the text stays as it was.
    c.utcAtBoot = 4e11;
    out = "before";
    EXPECT_FALSE(lines::appendLine(out, c, p, bytes, h));
    EXPECT_EQ(out, "before");
}
