// ULog format texts and their flattening into decode plans: names as pyulog
// gives them, offsets over nested types and arrays, padding left out but
// counted, and the definitions a reader must refuse.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "formats/ulog/ulog_format.h"

namespace {

using ULog::formatSet;
using ULog::parseFormat;

formatSet setOf(const std::vector<std::string>& texts) {
    formatSet set;
    for (const std::string& t : texts) set.add(parseFormat(t));
    return set;
}

std::vector<std::tuple<std::string, int, cType>> fieldsOf(const Brackwater::decodePlan& plan) {
    std::vector<std::tuple<std::string, int, cType>> out;
    for (const auto& f : plan.fields) {
        EXPECT_EQ(f.elements, 1) << f.name;
        out.emplace_back(f.name, f.offset, f.type);
    }
    return out;
}

TEST(UlogFormat, ParsesFieldsArraysAndTrailingSeparator) {
    const ULog::messageFormat f = parseFormat("vehicle_attitude:uint64_t timestamp;float[4] q;uint8_t _padding0[4];");
    EXPECT_EQ(f.name, "vehicle_attitude");
    ASSERT_EQ(f.fields.size(), 3u);
    EXPECT_EQ(f.fields[0].type, "uint64_t");
    EXPECT_EQ(f.fields[0].count, 0u);
    EXPECT_EQ(f.fields[1].type, "float");
    EXPECT_EQ(f.fields[1].count, 4u);
    EXPECT_EQ(f.fields[1].name, "q");
    // A name with brackets is kept as written: only the type carries a length.
    EXPECT_EQ(f.fields[2].name, "_padding0[4]");
}

TEST(UlogFormat, RefusesMalformedTexts) {
    for (const char* text : {"no_colon", ":uint8_t x", "t:uint8_t", "t:uint8_t[ x", "t:uint8_t[4x] x",
                             "t:uint8_t[] x", "t:uint8_t[99999999999] x", "t:[3] x"}) {
        EXPECT_THROW(parseFormat(text), ULog::formatError) << text;
    }
}

// Nested types defined after the format that uses them, arrays of basic and
// nested types, padding inside a nested type (counted, left out) and at the
// end (left out of the data the logger writes).
TEST(UlogFormat, FlattensNestedTypesDefinedLater) {
    const formatSet set = setOf({
        "esc_status:uint64_t timestamp;uint8_t esc_count;esc_report[2] esc;float[2] q;uint8_t[3] _padding0",
        "esc_report:int32_t esc_rpm;uint8_t[3] _padding0;uint16_t esc_errorcount",
    });
    size_t full = 0;
    const auto plan = set.plan("esc_status", 7, full);
    EXPECT_EQ(plan->name, "esc_status");
    EXPECT_EQ(plan->type, 7);
    const std::vector<std::tuple<std::string, int, cType>> expected = {
        {"timestamp", 0, UINT64_T},
        {"esc_count", 8, UINT8_T},
        {"esc[0].esc_rpm", 9, INT32_T},
        {"esc[0].esc_errorcount", 16, UINT16_T},
        {"esc[1].esc_rpm", 18, INT32_T},
        {"esc[1].esc_errorcount", 25, UINT16_T},
        {"q[0]", 27, FLOAT},
        {"q[1]", 31, FLOAT},
    };
    EXPECT_EQ(fieldsOf(*plan), expected);
    EXPECT_EQ(full, 38u);
    EXPECT_EQ(plan->extent, 35u);  // the trailing padding may be absent
}

TEST(UlogFormat, ElementTypesOfEveryBasicType) {
    const formatSet set = setOf({"t:int8_t a;uint8_t b;int16_t c;uint16_t d;int32_t e;uint32_t f;int64_t g;"
                                 "uint64_t h;float i;double j;bool k;char[2] l"});
    size_t full = 0;
    const auto plan = set.plan("t", 1, full);
    const std::vector<std::tuple<std::string, int, cType>> expected = {
        {"a", 0, INT8_T},   {"b", 1, UINT8_T},  {"c", 2, INT16_T},  {"d", 4, UINT16_T},
        {"e", 6, INT32_T},  {"f", 10, UINT32_T}, {"g", 14, INT64_T}, {"h", 22, UINT64_T},
        {"i", 30, FLOAT},   {"j", 34, DOUBLE},  {"k", 42, BOOL},    {"l[0]", 43, CHAR},
        {"l[1]", 44, CHAR},
    };
    EXPECT_EQ(fieldsOf(*plan), expected);
    EXPECT_EQ(full, 45u);
    EXPECT_EQ(plan->extent, 45u);
}

TEST(UlogFormat, RefusesUndefinedCircularAndOversizedFormats) {
    size_t full = 0;
    EXPECT_THROW(setOf({"a:uint64_t timestamp;missing m"}).plan("a", 1, full), ULog::formatError);
    EXPECT_THROW(setOf({"a:b x", "b:a y"}).plan("a", 1, full), ULog::formatError);
    EXPECT_THROW(setOf({"a:a x"}).plan("a", 1, full), ULog::formatError);
    EXPECT_THROW(setOf({"a:double[9000] x"}).plan("a", 1, full), ULog::formatError);
    EXPECT_THROW(setOf({"a:b[300] x", "b:double[300] y"}).plan("a", 1, full), ULog::formatError);
    EXPECT_THROW(setOf({"a:uint8_t x"}).plan("nothing", 1, full), ULog::formatError);
    EXPECT_THROW(setOf({"a:uint8_t x"}).plan("uint8_t", 1, full), ULog::formatError);
}

TEST(UlogFormat, ReplacedFormatChangesLaterPlansOnly) {
    formatSet set = setOf({"in:uint8_t a", "out:uint64_t timestamp;in x;uint8_t after"});
    size_t full = 0;
    const auto before = set.plan("out", 1, full);
    EXPECT_EQ(full, 10u);
    set.add(parseFormat("in:uint32_t a"));
    const auto after = set.plan("out", 1, full);
    EXPECT_EQ(full, 13u);
    EXPECT_EQ(before->fields.back().offset, 9);
    EXPECT_EQ(after->fields.back().offset, 12);
}

}  // namespace

namespace {

// Arrays of formats without fields take no bytes: nothing to flatten, and no
// time spent repeating nothing.
TEST(UlogFormat, EmptyNestedFormatsRepeatedFlattenToNothing) {
    const formatSet set = setOf({"a:uint64_t timestamp;b[65000] x", "b:c[65000] y", "c:"});
    size_t full = 0;
    const auto plan = set.plan("a", 1, full);
    EXPECT_EQ(full, 8u);
    ASSERT_EQ(plan->fields.size(), 1u);
    EXPECT_EQ(plan->fields[0].name, "timestamp");
}

}  // namespace
