// Type names: the one rule by which a type asked for meets a log's packets,
// per format, and each format's source keying names by it.
#include <gtest/gtest.h>

#include <string>

#include "formats/framed_source.h"
#include "formats/log_format.h"

namespace {

using Brackwater::logFormat;
using Brackwater::typeNameKey;

TEST(TypeNames, MavlinkNamesMeetInAnyCaseOthersExactly) {
    for (logFormat f : {logFormat::mavlink, logFormat::tlog}) {
        EXPECT_EQ(typeNameKey("ATTITUDE", f), "attitude");
        EXPECT_EQ(typeNameKey("Gps_Raw_Int", f), "gps_raw_int");
        EXPECT_EQ(typeNameKey("attitude", f), "attitude");
    }
    for (logFormat f : {logFormat::dataflash, logFormat::ulog}) {
        EXPECT_EQ(typeNameKey("ATT", f), "ATT");
        EXPECT_EQ(typeNameKey("Att", f), "Att");
        EXPECT_NE(typeNameKey("Att", f), typeNameKey("ATT", f));
    }
    // Only ASCII letters fold; other bytes (UTF-8 of a non-ASCII capital)
    // stay as they are.
    EXPECT_EQ(typeNameKey("H\xc3\x89" "ARTBEAT", logFormat::tlog), "h\xc3\x89" "artbeat");
    EXPECT_EQ(typeNameKey(std::string("A\0B", 3), logFormat::tlog), std::string("a\0b", 3));
    EXPECT_EQ(typeNameKey("", logFormat::mavlink), "");
}

TEST(TypeNames, EverySourceKeysNamesByTheRuleOfItsFormat) {
    for (logFormat f : {logFormat::dataflash, logFormat::tlog, logFormat::mavlink, logFormat::ulog}) {
        const auto source = Brackwater::makeFramedSource(f);
        for (const char* name : {"ATT", "Att", "attitude", "ATTITUDE", "vehicle_attitude"})
            EXPECT_EQ(source->typeKey(name), typeNameKey(name, f)) << Brackwater::logFormatName(f) << " " << name;
    }
}

}  // namespace
