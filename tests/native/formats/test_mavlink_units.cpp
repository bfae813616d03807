// MAVLink units: the definitions' units reach the plans, scaled layouts turn
// fields in small units into physical values, and the column metadata says
// the unit of the values as they are.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "formats/mavlink/mavlink_units.h"
#include "tables/table_layout.h"

namespace {

using namespace Brackwater;

// Two message ids cover the cases below: 33 has single-value fields in several small units, while
// 147 adds an array field and fields with no unit at all.
constexpr uint32_t kGlobalPositionInt = 33;
constexpr uint32_t kBatteryStatus = 147;

// The result refers into the layout's own columns, so the layout must outlive its use. A missing
// name throws, which fails the test at once.
const columnLayout& columnNamed(const tableLayout& layout, const std::string& name) {
    for (const columnLayout& c : layout.columns)
        if (c.name == name) return c;
    throw std::runtime_error("no column " + name);
}

// Arrow's metadata encoding, read back: int32 count, then length-prefixed
// keys and values.
std::map<std::string, std::string> decoded(const std::string& bytes) {
    // For one pair, unit = ms, the bytes are a count of 1 (4 bytes), a length of 4, "unit", a
    // length of 2 and "ms": 18 in all.
    std::map<std::string, std::string> out;
    // A column without metadata has an empty string, not a count of zero, so this return must come
    // before the first read of four bytes.
    if (bytes.empty()) return out;
    size_t at = 0;
    // Each read moves the shared position on, so the calls must follow the order of the encoding.
    // The copy is needed because a length after a key or value of odd size need not be aligned.
    auto get32 = [&]() {
        int32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        at += 4;
        return v;
    };
    const int32_t n = get32();
    for (int32_t i = 0; i < n; ++i) {
        const int32_t k = get32();
        std::string key = bytes.substr(at, static_cast<size_t>(k));
        at += static_cast<size_t>(k);
        const int32_t v = get32();
        out[key] = bytes.substr(at, static_cast<size_t>(v));
        at += static_cast<size_t>(v);
    }
    // Bytes left over, or a length that disagrees with the content, show up here.
    EXPECT_EQ(at, bytes.size());
    return out;
}

TEST(MavlinkUnits, PlansKeepTheUnitsTheDefinitionsGive) {
    const decodePlan& plan = *mavlinkPlan(kGlobalPositionInt);
    std::map<std::string, std::string> units;
    // A null unit becomes an empty string, since a std::string cannot be built from a null
    // pointer.
    for (const planField& f : plan.fields) units[f.name] = f.unit ? f.unit : "";
    EXPECT_EQ(units, (std::map<std::string, std::string>{{"time_boot_ms", "ms"}, {"lat", "degE7"},
                                                         {"lon", "degE7"}, {"alt", "mm"},
                                                         {"relative_alt", "mm"}, {"vx", "cm/s"},
                                                         {"vy", "cm/s"}, {"vz", "cm/s"},
                                                         {"hdg", "cdeg"}}));
    // A field with no units attribute has none.
    const decodePlan& battery = *mavlinkPlan(kBatteryStatus);
    for (const planField& f : battery.fields) {
        if (f.name == "id" || f.name == "battery_function") {
            EXPECT_EQ(f.unit, nullptr) << f.name;
        }
    }
}

// The declared value divided by the divisor gives the physical one: 1234 cdeg / 100 is 12.34 deg.
// A divisor below one enlarges: 5 dam / 0.1 is 50 m.
TEST(MavlinkUnits, PhysicalUnitsOfSmallOnes) {
    struct Case {
        const char* declared;
        const char* unit;
        double divisor;
    };
    for (const Case& c : {Case{"cdeg", "deg", 100}, Case{"degE7", "deg", 1e7}, Case{"mm", "m", 1000},
                          Case{"cm/s", "m/s", 100}, Case{"mV", "V", 1000}, Case{"cA", "A", 100},
                          Case{"mgauss", "gauss", 1000}, Case{"dam", "m", 0.1}}) {
        const physicalUnit* u = mavlinkPhysicalUnit(c.declared);
        ASSERT_NE(u, nullptr) << c.declared;
        EXPECT_STREQ(u->unit, c.unit) << c.declared;
        EXPECT_EQ(u->divisor, c.divisor) << c.declared;
    }
    // Null means the unit stays as declared. The last entry shows that the lookup is
    // case-sensitive.
    for (const char* kept : {"m", "rad", "hPa", "ms", "us", "mAh", "%", "", "CDEG"})
        EXPECT_EQ(mavlinkPhysicalUnit(kept), nullptr) << kept;
    EXPECT_EQ(mavlinkPhysicalUnit(nullptr), nullptr);
}

TEST(MavlinkUnits, ScaledLayoutsMakeSmallUnitsPhysicalAndNothingElse) {
    const decodePlan& plan = *mavlinkPlan(kGlobalPositionInt);
    const auto raw = layoutOf(plan, logFormat::tlog, false);
    const auto scaled = layoutOf(plan, logFormat::tlog, true);
    ASSERT_EQ(raw->columns.size(), scaled->columns.size());
    EXPECT_EQ(columnNamed(*scaled, "lat").storage, columnLayout::kind::scaled);
    EXPECT_EQ(columnNamed(*scaled, "lat").divisor, 1e7);
    // "g" is Arrow's format for float64, so a stored lat of 473977420 reads as 47.397742.
    EXPECT_EQ(columnNamed(*scaled, "lat").format, "g");
    EXPECT_EQ(columnNamed(*scaled, "hdg").divisor, 100);
    EXPECT_EQ(columnNamed(*scaled, "time_boot_ms").storage, columnLayout::kind::fixed);
    // A divisor of 0 marks a column whose values are not scaled.
    EXPECT_EQ(columnNamed(*scaled, "_sysid").divisor, 0);
    for (const columnLayout& c : raw->columns) EXPECT_EQ(c.divisor, 0) << c.name;
    EXPECT_FALSE(sameColumns(*raw, *scaled));
    // An array's elements are scaled each: a list of float64.
    const decodePlan& battery = *mavlinkPlan(kBatteryStatus);
    const auto batteryScaled = layoutOf(battery, logFormat::mavlink, true);
    const columnLayout& voltages = columnNamed(*batteryScaled, "voltages");
    EXPECT_EQ(voltages.storage, columnLayout::kind::list);
    EXPECT_EQ(voltages.divisor, 1000);
    EXPECT_EQ(voltages.itemFormat, "g");
    // The width is that of one float64 element, not of the whole list of ten, which "+w:10"
    // describes.
    EXPECT_EQ(voltages.width, 8);
    EXPECT_EQ(voltages.format, "+w:10");
    EXPECT_EQ(columnNamed(*batteryScaled, "current_battery").divisor, 100);
    // Unscaled, the elements keep their wire type, "S" being Arrow's uint16. The temporary layout
    // lives until the whole comparison is done.
    EXPECT_EQ(columnNamed(*layoutOf(battery, logFormat::mavlink, false), "voltages").itemFormat, "S");
}

TEST(MavlinkUnits, MetadataIsTrueOfTheValuesAsTheyAre) {
    const decodePlan& plan = *mavlinkPlan(kGlobalPositionInt);
    for (bool scaled : {false, true}) {
        const auto layout = layoutOf(plan, logFormat::tlog, scaled);
        const auto metadata = mavlinkUnitsMetadata(*layout, plan);
        ASSERT_EQ(metadata.size(), layout->columns.size());
        std::map<std::string, std::map<std::string, std::string>> byName;
        // Metadata entries match columns by index, hence the size check before this loop.
        for (size_t i = 0; i < metadata.size(); ++i) byName[layout->columns[i].name] = decoded(metadata[i]);
        EXPECT_TRUE(byName["_sysid"].empty());
        EXPECT_TRUE(byName["_timestamp_us"].empty());
        EXPECT_EQ(byName["time_boot_ms"], (std::map<std::string, std::string>{{"unit", "ms"}}));
        // Scaled values are already in the physical unit, so a multiplier here would make a reader
        // convert them twice.
        if (scaled) {
            EXPECT_EQ(byName["lat"], (std::map<std::string, std::string>{{"unit", "deg"}}));
            EXPECT_EQ(byName["alt"], (std::map<std::string, std::string>{{"unit", "m"}}));
        } else {
            // Raw values keep their integers, and the multiplier is one over the divisor: a vx of
            // 250 times 0.01 is 2.5 m/s.
            EXPECT_EQ(byName["lat"], (std::map<std::string, std::string>{{"unit", "deg"}, {"multiplier", "1e-07"}}));
            EXPECT_EQ(byName["vx"], (std::map<std::string, std::string>{{"unit", "m/s"}, {"multiplier", "0.01"}}));
        }
    }
}

}  // namespace
