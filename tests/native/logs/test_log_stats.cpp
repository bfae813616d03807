// Log statistics: damage counted in bytes, frames outside the dialect, and
// each MAVLink sender's sequence gaps, whatever the chunking.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "dataflash_log_writer.h"
#include "stats/log_stats.h"
#include "mav_random.h"
#include "mavlink_introspect_gen.h"
#include "tables/tables.h"
#include "test_seed.h"

using Brackwater::linkStats;
using Brackwater::logFormat;
using Brackwater::logStats;
using Brackwater::tableDecoder;
using Brackwater::tableOptions;
using dftest::Body;
using dftest::LogWriter;
using mavtest::Bytes;

namespace {

// Every count of the statistics as text, so that runs compare in one line.
std::string describe(const logStats& s) {
    std::string out = "bytes " + std::to_string(s.bytes()) + " skipped " + std::to_string(s.bytesSkipped()) +
                      " packets " + std::to_string(s.packets()) + " undecoded";
    for (const auto& u : s.undecoded()) out += " " + std::to_string(u.first) + ":" + std::to_string(u.second);
    for (const linkStats& l : s.links()) {
        out += "\nlink " + std::to_string(l.sysid) + "/" + std::to_string(l.compid) + " frames " +
               std::to_string(l.frames) + " gaps " + std::to_string(l.gaps) + " lost " + std::to_string(l.lost);
        if (l.stamped) out += " stamps " + std::to_string(l.firstStamp) + ".." + std::to_string(l.lastStamp);
    }
    return out;
}

tableOptions statsOnly(logFormat format, const std::string& dialect = "common") {
    tableOptions o;
    o.format = format;
    o.dialect = dialect;
    o.filter = true;  // no types: framing and counting only
    return o;
}

// The statistics of a log fed in pieces ending at `cuts` (then the rest).
std::string statsOf(const Bytes& log, const tableOptions& options, const std::vector<size_t>& cuts = {}) {
    tableDecoder decoder(options);
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(log.size());
    for (size_t end : ends) {
        decoder.feed(log.data() + at, end - at);
        at = end;
    }
    decoder.finish();
    return describe(decoder.stats());
}

uint8_t crcExtraOf(uint32_t id) {
    for (const mavlinkMessageInfo& m : mavlinkMessages)
        if (m.id == id) return m.crcExtra;
    ADD_FAILURE() << "message " << id << " is not catalogued";
    return 0;
}

Bytes heartbeat(mavtest::Header h) {
    return mavtest::v2(0, mavtest::heartbeatPayload(1, 2, 3, 4, 5), crcExtraOf(0), h);
}

Bytes stamp(uint64_t t) {
    Bytes b(8);
    for (int i = 7; i >= 0; --i, t >>= 8) b[static_cast<size_t>(i)] = static_cast<uint8_t>(t);
    return b;
}

}  // namespace

TEST(LogStats, SequenceGapsCountAsMavlossCountsThem) {
    // mavloss: a frame whose number is not the one after the sender's last
    // loses (seq - expected) mod 256 frames.
    const struct {
        const char* what;
        std::vector<uint8_t> sequence;
        uint64_t gaps, lost;
    } cases[] = {
        {"in order", {0, 1, 2, 3}, 0, 0},
        {"one gap", {0, 1, 4, 5}, 1, 2},
        {"wrapping around", {253, 254, 255, 0, 1}, 0, 0},
        {"a gap across the wrap", {250, 3}, 1, 8},
        {"a repeat", {7, 7}, 1, 255},
        {"going back", {10, 5}, 1, 250},
        {"first frame only", {99}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logStats stats;
        uint64_t at = 0;
        for (uint8_t seq : c.sequence) {
            // Another sender's frames between them change nothing.
            stats.mavlinkFrame({at, 20, 1, 1, seq, 0, true}, false, 0);
            stats.mavlinkFrame({at + 20, 20, 1, 2, 0, 0, true}, false, 0);
            at += 40;
        }
        const std::vector<linkStats> links = stats.links();
        ASSERT_EQ(links.size(), 2u);
        EXPECT_EQ(links[0].frames, c.sequence.size());
        EXPECT_EQ(links[0].gaps, c.gaps);
        EXPECT_EQ(links[0].lost, c.lost);
        EXPECT_EQ(links[1].gaps, c.sequence.size() - 1);  // its number stays 0
    }
}

TEST(LogStats, TlogStampsBelongToTheirFrames) {
    // Junk between two stamped frames is skipped; a frame right after
    // another has no stamp of its own, and its time is not read from the
    // frame before it.
    const Bytes junk = {'x', 'y', 'z'};
    Bytes log;
    mavtest::append(log, stamp(1000));
    mavtest::append(log, heartbeat({0, 7, 1}));
    mavtest::append(log, junk);
    mavtest::append(log, stamp(2000));
    mavtest::append(log, heartbeat({1, 7, 1}));
    mavtest::append(log, heartbeat({2, 7, 1}));
    mavtest::append(log, junk);
    tableDecoder decoder(statsOnly(logFormat::tlog));
    decoder.feed(log.data(), log.size());
    decoder.finish();
    const logStats& s = decoder.stats();
    EXPECT_EQ(s.bytes(), log.size());
    EXPECT_EQ(s.bytesSkipped(), 2 * junk.size());
    EXPECT_EQ(s.packets(), 3u);
    ASSERT_EQ(s.links().size(), 1u);
    const linkStats l = s.links()[0];
    EXPECT_EQ(l.sysid, 7);
    EXPECT_EQ(l.frames, 3u);
    EXPECT_EQ(l.gaps, 0u);
    EXPECT_TRUE(l.stamped);
    EXPECT_EQ(l.firstStamp, 1000u);
    EXPECT_EQ(l.lastStamp, 2000u);

    // Read as a raw stream the stamps are damage, and there are no times.
    const std::string raw = statsOf(log, statsOnly(logFormat::mavlink));
    EXPECT_NE(raw.find("skipped " + std::to_string(2 * junk.size() + 16) + " "), std::string::npos) << raw;
    EXPECT_EQ(raw.find("stamps"), std::string::npos) << raw;
}

TEST(LogStats, FramesOutsideTheDialectAreIntactButNotDecoded) {
    const uint32_t ahrs2 = 178;  // ardupilotmega
    Bytes payload(24, 0);
    Bytes log;
    for (uint8_t i = 0; i < 4; ++i) {
        mavtest::append(log, heartbeat({static_cast<uint8_t>(2 * i), 1, 1}));
        mavtest::append(log, mavtest::v2(ahrs2, payload, crcExtraOf(ahrs2), {static_cast<uint8_t>(2 * i + 1), 1, 1}));
    }
    for (const char* dialect : {"common", "ardupilotmega"}) {
        SCOPED_TRACE(dialect);
        const bool apm = std::string(dialect) == "ardupilotmega";
        const std::string got = statsOf(log, statsOnly(logFormat::mavlink, dialect));
        const std::string expected = std::string("bytes ") + std::to_string(log.size()) + " skipped 0 packets " +
                                     (apm ? "8 undecoded" : "4 undecoded 178:4") + "\nlink 1/1 frames 8 gaps 0 lost 0";
        EXPECT_EQ(got, expected);
    }
}

TEST(LogStats, DataFlashFormatPacketsAndRedefinitionsAreNoDamage) {
    LogWriter log;
    log.format(0x81, "ABC", "Qf", "TimeUS,V");
    for (int i = 0; i < 3; ++i) log.packet(0x81, Body().put<uint64_t>(i).put<float>(0.5f));
    // The type defined again with other fields: its packets change length.
    log.format(0x81, "ABC", "QfB", "TimeUS,V,W");
    for (int i = 0; i < 3; ++i) log.packet(0x81, Body().put<uint64_t>(i).put<float>(0.5f).put<uint8_t>(1));
    const Bytes intact = log.bytes;
    EXPECT_EQ(statsOf(intact, statsOnly(logFormat::dataflash)),
              "bytes " + std::to_string(intact.size()) + " skipped 0 packets 6 undecoded");

    // Junk between packets and a packet cut at the end are damage.
    const Bytes junk = {0x01, 0xA3, 0x00, 0x42};
    Bytes hurt(intact.begin(), intact.begin() + 89 + 15);
    mavtest::append(hurt, junk);
    hurt.insert(hurt.end(), intact.begin() + 89 + 15, intact.end() - 5);
    EXPECT_EQ(statsOf(hurt, statsOnly(logFormat::dataflash)),
              "bytes " + std::to_string(hurt.size()) + " skipped " + std::to_string(junk.size() + 16 - 5) +
                  " packets 5 undecoded");
}

TEST(LogStats, ChunkingChangesNoCount) {
    std::mt19937 rng(testSeed("log stats chunking"));
    Bytes tlog;
    for (int i = 0; i < 300; ++i) {
        // A few senders, each numbering its frames with gaps now and then.
        const mavtest::Sent s = mavtest::randomFrame(rng);
        const mavtest::Header h{static_cast<uint8_t>(i + (rng() % 8 == 0 ? rng() : 0)),
                                static_cast<uint8_t>(1 + rng() % 3), 1};
        const Bytes frame = mavtest::v2(s.msgid, s.payload, mavlink_get_msg_entry(s.msgid)->crc_extra, h);
        if (rng() % 5 == 0) {
            Bytes junk(rng() % 12);
            for (auto& b : junk) b = static_cast<uint8_t>(rng() % 2 ? 0xFD : rng());
            mavtest::append(tlog, junk);
        }
        mavtest::append(tlog, stamp(1000000u + static_cast<uint64_t>(i)));
        mavtest::append(tlog, frame);
    }
    for (logFormat format : {logFormat::tlog, logFormat::mavlink}) {
        // Columns or no columns, whole or in pieces: the same counts.
        tableOptions decoding = statsOnly(format);
        decoding.filter = false;
        const std::string whole = statsOf(tlog, statsOnly(format));
        EXPECT_EQ(statsOf(tlog, decoding), whole);
        std::vector<size_t> cuts;
        for (size_t at = 0; at < tlog.size(); at += 1 + rng() % 300) cuts.push_back(at);
        EXPECT_EQ(statsOf(tlog, statsOnly(format), cuts), whole);
        std::vector<size_t> bytes;
        for (size_t at = 1; at < tlog.size(); ++at) bytes.push_back(at);
        EXPECT_EQ(statsOf(tlog, statsOnly(format), bytes), whole);
    }
}
