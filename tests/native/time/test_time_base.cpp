// The time base: leap seconds, UTC from GPS packets fed through the table
// decoder (cut anywhere), boot and UTC times per row, and breaks in time.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dataflash_log_writer.h"
#include "tables/tables.h"
#include "time/time_base.h"

using Brackwater::tableData;
using Brackwater::tableDecoder;
using Brackwater::tableOptions;
using dftest::Body;
using dftest::LogWriter;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ATT at 10 Hz from 1 s; GPS undated at 0.5 s, then dated at 1.25 s.
LogWriter gpsLog(uint16_t week, uint32_t ms) {
    LogWriter w;
    w.format(0x81, "ATT", "Qc", "TimeUS,Roll");
    w.format(0x82, "GPS", "QIH", "TimeUS,GMS,GWk");
    w.packet(0x82, Body().put<uint64_t>(500000).put<uint32_t>(0).put<uint16_t>(0));
    for (int i = 0; i < 20; ++i) {
        if (i == 3) w.packet(0x82, Body().put<uint64_t>(1250000).put<uint32_t>(ms).put<uint16_t>(week));
        w.packet(0x81, Body().put<uint64_t>(1000000 + 100000u * i).put<int16_t>(static_cast<int16_t>(i)));
    }
    return w;
}

}  // namespace

TEST(TimeBase, GpsTimeLessTheLeapSecondsOfItsDate) {
    const double epoch = 315964800.0;
    struct {
        double gps;
        double unix;
    } cases[] = {
        {0, epoch},                                        // 1980: none yet
        {1341100800.0 + 16 - epoch, 1341100800.0},         // 2012-07-01: 16
        {1435708800.0 + 16 - epoch - 1, 1435708799.0},     // a second before 2015-07-01
        {1435708800.0 + 17 - epoch, 1435708800.0},         // 2015-07-01: 17
        {1483228800.0 + 18 - epoch + 3600, 1483232400.0},  // 2017-01-01: 18
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(Brackwater::gpsToUnix(c.gps), c.unix) << c.gps;
}

TEST(TimeBase, UtcOffsetFromTheFirstDatedGpsPacketWhereverTheLogIsCut) {
    // 2021-12-08 18:42:00 UTC is GPS week 2187, 326538 s (18 leap seconds).
    const LogWriter log = gpsLog(2187, 326538000);
    for (size_t cut = 0; cut <= log.bytes.size(); cut += 7) {
        tableOptions options;
        options.types = {"ATT"};
        options.filter = true;
        tableDecoder decoder(options);
        decoder.feed(log.bytes.data(), cut);
        decoder.feed(log.bytes.data() + cut, log.bytes.size() - cut);
        decoder.finish();
        ASSERT_TRUE(decoder.utc().known) << cut;
        EXPECT_DOUBLE_EQ(decoder.utc().seconds, 1638988920.0 - 1.25) << cut;
    }
}

TEST(TimeBase, RowsGiveBootAndUtcSeconds) {
    const LogWriter log = gpsLog(2187, 326538000);
    tableDecoder decoder{tableOptions{}};
    decoder.feed(log.bytes.data(), log.bytes.size());
    decoder.finish();
    tableData att;
    while (decoder.ready()) {
        auto batch = decoder.take();
        if (batch->layout->name == "ATT") att.batches.push_back(batch);
    }
    ASSERT_FALSE(att.batches.empty());
    att.layout = att.batches[0]->layout;
    const Brackwater::timeField field = Brackwater::timeFieldOf(*att.layout, decoder.format());
    EXPECT_EQ(field.name, "TimeUS");
    const std::vector<double> boot = Brackwater::bootSeconds(att, field, decoder.utc());
    const std::vector<double> utc = Brackwater::utcSeconds(att, field, decoder.utc());
    ASSERT_EQ(boot.size(), 20u);
    for (size_t i = 0; i < boot.size(); ++i) {
        EXPECT_DOUBLE_EQ(boot[i], 1.0 + 0.1 * static_cast<double>(i));
        EXPECT_NEAR(utc[i], 1638988920.0 - 0.25 + 0.1 * static_cast<double>(i), 1e-6);
    }
    // Without an offset, no UTC.
    EXPECT_TRUE(std::isnan(Brackwater::utcSeconds(att, field, Brackwater::utcOffset{})[0]));
}

TEST(TimeBase, BreaksAreStepsBackAndPausesLongAgainstTheTypesRate) {
    struct {
        std::vector<double> times;
        double previous;
        std::vector<size_t> rows;
        std::vector<bool> backwards;
    } cases[] = {
        {{0, 0.1, 0.2, 0.3, 5.0, 5.1, 4.0, 4.1}, kNaN, {4, 6}, {false, true}},
        {{0, 0.5, 1.0, 1.95, 2.45}, kNaN, {}, {}},               // 0.95 s: under a second
        {{0, 2, 4, 6, 8, 20}, kNaN, {5}, {false}},              // over 5 usual intervals
        {{0, 2, 4, 6, 8, 16}, kNaN, {}, {}},                    // 8 s, but 4 intervals
        {{10, 10.1, kNaN, 10.2, 10.3, 10.4, 10.5}, 3.0, {0}, {false}},  // from the previous batch
        {{10, 10.1, kNaN, 10.2, 10.3, 10.4, 10.5}, 11.0, {0}, {true}},
        // Parameters in bursts 10 us apart, 9 s and 50 s between bursts:
        // events, no rate, no gaps.
        {{1, 1.00001, 1.00002, 10, 10.00001, 60, 60.00001, 60.00002}, kNaN, {}, {}},
        // Messages as they happen: steps of every size, no rate.
        {{0, 0.3, 4, 4.2, 30, 31, 90}, kNaN, {}, {}},
        // Two instances written together at 5 Hz, then a 3 s pause: a gap.
        {{0, 0.0002, 0.2, 0.2002, 0.4, 0.4002, 0.6, 0.6002, 3.6, 3.6002, 3.8}, kNaN, {8}, {false}},
        // Too few steps to tell a rate: steps back only.
        {{0, 9, 8}, kNaN, {2}, {true}},
        {{0, 0.5, 1, 1.5, 9}, kNaN, {}, {}},
        // Mission items 2 ms apart, then one 19 s later: no rate.
        {{0, 0.002, 0.004, 0.006, 0.008, 0.010, 19}, kNaN, {}, {}},
        // 400 Hz with a 2 s pause: moments of 20 ms, a rate, a gap.
        {[] {
             std::vector<double> t;
             for (int i = 0; i < 200; ++i) t.push_back(i * 0.0025 + (i >= 100 ? 2.0 : 0.0));
             return t;
         }(),
         kNaN, {100}, {false}},
    };
    for (const auto& c : cases) {
        const auto found = Brackwater::timeBreaks(c.times, c.previous);
        std::vector<size_t> rows;
        std::vector<bool> backwards;
        for (const auto& b : found) {
            rows.push_back(b.row);
            backwards.push_back(b.backwards);
        }
        EXPECT_EQ(rows, c.rows);
        EXPECT_EQ(backwards, c.backwards);
    }
}
