// The packet stream behind packets(): the readers' packets with their frame
// headers, the type filter, and the frames a dialect leaves undecoded (also
// counted by the table decoder); and which dialect decodes a message.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "dataflash_log_writer.h"
#include "mav_encoder.h"
#include "formats/mavlink/outside_dialect.h"
#include "packets/packet_stream.h"
#include "packets/readers.h"
#include "tables/tables.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
#include "common/mavlink.h"
// ahrs2 and wind: messages outside the common set.
#include "ardupilotmega/mavlink_msg_ahrs2.h"
#include "ardupilotmega/mavlink_msg_wind.h"
#pragma GCC diagnostic pop

using Brackwater::logFormat;
using Brackwater::mavlinkDialectTable;
using Brackwater::packetStream;
using Brackwater::packetStreamOptions;
using mavtest::Bytes;

namespace {

using Counts = std::map<uint32_t, uint64_t>;

// Builds a MAVLink 2 heartbeat whose payload is fixed, so two heartbeats from this helper can be
// told apart only by the sender ids in their frame headers.
Bytes heartbeat(uint8_t sysid, uint8_t compid) {
    return mavtest::v2(MAVLINK_MSG_ID_HEARTBEAT, mavtest::heartbeatPayload(7, 2, 3, 0x51, 4),
                       MAVLINK_MSG_ID_HEARTBEAT_CRC, {0, sysid, compid});
}

// Three ahrs2 (MAVLink 2 and 1), one wind, two heartbeats from two senders,
// each behind a .tlog time stamp when `stamped`.
Bytes mixedStream(bool stamped) {
    // The order matters to the tests below: the heartbeats sit at positions 1 and 4 counting from
    // zero, and the time stamps checked later are worked out from those positions. Moving or
    // adding a frame changes the expected names, counts and stamps.
    const std::vector<Bytes> frames = {
        mavtest::v2(MAVLINK_MSG_ID_AHRS2, Bytes(MAVLINK_MSG_ID_AHRS2_LEN, 3), MAVLINK_MSG_ID_AHRS2_CRC),
        heartbeat(1, 1),
        mavtest::v1(MAVLINK_MSG_ID_AHRS2, Bytes(MAVLINK_MSG_ID_AHRS2_LEN, 5), MAVLINK_MSG_ID_AHRS2_CRC),
        mavtest::v2(MAVLINK_MSG_ID_WIND, Bytes(MAVLINK_MSG_ID_WIND_LEN, 9), MAVLINK_MSG_ID_WIND_CRC),
        heartbeat(42, 190),
        mavtest::v2(MAVLINK_MSG_ID_AHRS2, Bytes(MAVLINK_MSG_ID_AHRS2_LEN, 7), MAVLINK_MSG_ID_AHRS2_CRC),
    };
    Bytes out;
    uint64_t stamp = 1700000000000000ull;
    for (const Bytes& f : frames) {
        if (stamped) {
            // Writes the stamp as eight bytes, most significant first, which is the byte order of
            // a .tlog time stamp whatever the host's own order.
            for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(stamp >> (8 * i)));
            // Advances only after a frame is stamped, so frame k carries 1700000000000000 + k *
            // 250000 microseconds; the heartbeat at position 4 gets 1700000001000000.
            stamp += 250000;
        }
        mavtest::append(out, f);
    }
    return out;
}

// Holds copies of a packet's name and header, so a result can still be checked after the packet
// has been popped from the stream.
struct Taken {
    std::string name;
    packetStream::header header;
};

std::vector<Taken> drain(packetStream& s) {
    std::vector<Taken> out;
    while (!s.packets().empty()) {
        // The name and the header both describe the packet at the front, so they have to be read
        // before pop() moves on to the next one.
        out.push_back({s.packets().front().plan->name, s.frontHeader()});
        s.pop();
    }
    return out;
}

// Fed in pieces cut at `cuts`, then finished.
std::vector<Taken> run(packetStream& s, const Bytes& log, const std::vector<size_t>& cuts = {}) {
    std::vector<Taken> out;
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    // The log's end acts as the last cut, so the tail is fed too. Cuts must ascend and stay within
    // the log, because end - at is unsigned and would wrap. With cuts {20} the pieces are [0, 20)
    // and [20, size).
    ends.push_back(log.size());
    for (size_t end : ends) {
        s.feed(log.data() + at, end - at);
        at = end;
        for (Taken& t : drain(s)) out.push_back(t);
    }
    s.finish();
    // A second drain picks up packets that become available only once finish() has told the stream
    // that no more bytes follow.
    for (Taken& t : drain(s)) out.push_back(t);
    return out;
}

}  // namespace

// Three independent counters must agree on the same bytes: the stand-alone frame counter, the
// table decoder's statistics and the packet stream. Each dialect lists the ids it cannot decode
// with their frame counts; MAVLink 1 and 2 frames of one id are added together, which gives ahrs2
// its 3.
TEST(OutsideDialect, CountsIntactFramesEveryDecoderOfTheDialectSkips) {
    const Bytes raw = mixedStream(false);
    const struct {
        const char* dialect;
        Counts undecoded;
    } cases[] = {
        {"common", {{MAVLINK_MSG_ID_AHRS2, 3}, {MAVLINK_MSG_ID_WIND, 1}}},
        {"minimal", {{MAVLINK_MSG_ID_AHRS2, 3}, {MAVLINK_MSG_ID_WIND, 1}}},
        {"ardupilotmega", {}},
        {"all", {}},
        {"test", {{MAVLINK_MSG_ID_HEARTBEAT, 2}, {MAVLINK_MSG_ID_AHRS2, 3}, {MAVLINK_MSG_ID_WIND, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialect);
        // A cut at 0 makes the first feed empty, 1 and 20 fall inside the first frame, and size -
        // 1 holds back only the last byte. Counts must not depend on where the input is split.
        for (size_t cut : {size_t{0}, size_t{1}, size_t{20}, raw.size() / 2, raw.size() - 1}) {
            SCOPED_TRACE(cut);
            Brackwater::outsideDialectFrames counter(*mavlinkDialectTable::find(c.dialect));
            counter.feed(raw.data(), cut);
            counter.feed(raw.data() + cut, raw.size() - cut);
            counter.finish();
            EXPECT_EQ(counter.counts(), c.undecoded);

            Brackwater::tableOptions options;
            options.format = logFormat::mavlink;
            options.dialect = c.dialect;
            Brackwater::tableDecoder tables(options);
            tables.feed(raw.data(), cut);
            tables.feed(raw.data() + cut, raw.size() - cut);
            tables.finish();
            std::map<uint32_t, uint64_t> fromStats;
            // Copied into a map so that the comparison ignores the order in which the statistics
            // list their ids.
            for (const auto& idFrames : tables.stats().undecoded()) fromStats[idFrames.first] = idFrames.second;
            EXPECT_EQ(fromStats, c.undecoded);

            packetStreamOptions streamOptions;
            streamOptions.format = logFormat::mavlink;
            streamOptions.dialect = c.dialect;
            packetStream stream(streamOptions);
            // The returned packets are dropped on purpose; running the stream to its end is what
            // fills the undecoded counts.
            run(stream, raw, {cut});
            EXPECT_EQ(stream.undecodedFrames(), c.undecoded);
        }
    }
}

// Heartbeat alone is found in the smallest dialect, while one ardupilotmega id in a list is enough
// to raise the answer for the whole list. An id that no dialect knows gives null.
TEST(OutsideDialect, NamesTheSmallestDialectThatDecodesEveryId) {
    const struct {
        std::vector<uint32_t> ids;
        const char* dialect;  // null: none
    } cases[] = {
        {{MAVLINK_MSG_ID_HEARTBEAT}, "minimal"},
        {{MAVLINK_MSG_ID_ATTITUDE}, "common"},
        {{MAVLINK_MSG_ID_AHRS2}, "ardupilotmega"},
        {{MAVLINK_MSG_ID_AHRS2, MAVLINK_MSG_ID_WIND, MAVLINK_MSG_ID_HEARTBEAT}, "ardupilotmega"},
        {{3}, nullptr},
        {{1u << 20}, nullptr},
    };
    for (const auto& c : cases) {
        const mavlinkDialectTable* got = Brackwater::smallestDialectWith(c.ids);
        if (c.dialect == nullptr) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_NE(got, nullptr) << c.dialect;
        EXPECT_EQ(got->name(), c.dialect);
        // No dialect with fewer messages holds them all.
        for (const std::string& name : mavlinkDialectTable::names()) {
            const mavlinkDialectTable* t = mavlinkDialectTable::find(name);
            // Starts true and is cleared by the first missing id, so only dialects holding the
            // complete list are compared by size. The comparison allows ties, and the chosen
            // dialect meets itself here.
            bool all = true;
            for (uint32_t id : c.ids) all = all && t->has(id);
            if (all) {
                EXPECT_GE(t->size(), got->size()) << name;
            }
        }
    }
}

// Stamps have to stay with their own frames even when frames between them are skipped by the
// dialect or by the filter. The cases also show that type names match without regard to case, and
// that a filter switched on with no types lets nothing through, unlike no filter at all.
TEST(PacketStream, MavlinkPacketsCarryTheirSenderAndTimeStamp) {
    const Bytes tlog = mixedStream(true);
    const struct {
        const char* dialect;
        bool filter;
        std::vector<std::string> types;
        std::vector<std::string> names;
    } cases[] = {
        {"all", false, {}, {"ahrs2", "heartbeat", "ahrs2", "wind", "heartbeat", "ahrs2"}},
        {"common", false, {}, {"heartbeat", "heartbeat"}},
        {"all", true, {"HEARTBEAT", "Wind"}, {"heartbeat", "wind", "heartbeat"}},
        {"all", true, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialect);
        // Five bytes in is the middle of the first eight-byte time stamp, so the stream must carry
        // a partial stamp over to the next feed.
        for (size_t cut : {size_t{5}, tlog.size() / 3}) {
            packetStreamOptions options;
            options.format = logFormat::tlog;
            options.dialect = c.dialect;
            options.filter = c.filter;
            options.types = c.types;
            packetStream stream(options);
            const std::vector<Taken> got = run(stream, tlog, {cut});
            std::vector<std::string> names;
            for (const Taken& t : got) {
                names.push_back(t.name);
                // The time stamp before each frame: 250 ms apart, by position.
                const uint64_t stamp = t.header.stamp;
                EXPECT_EQ((stamp - 1700000000000000ull) % 250000, 0u);
                if (t.name == "heartbeat" && stamp == 1700000000250000ull) {
                    EXPECT_EQ(t.header.sysid, 1);
                    EXPECT_EQ(t.header.compid, 1);
                } else if (t.name == "heartbeat") {
                    // A heartbeat that is not the one at position 1 can only be the one at
                    // position 4, hence the fixed stamp and the second sender's ids.
                    EXPECT_EQ(stamp, 1700000001000000ull);
                    EXPECT_EQ(t.header.sysid, 42);
                    EXPECT_EQ(t.header.compid, 190);
                }
            }
            EXPECT_EQ(names, c.names);
            // Skipped and filtered frames count as seen, and so do the time stamps between them.
            EXPECT_EQ(stream.bytesSeen(), tlog.size());
        }
    }
}

TEST(PacketStream, DataFlashPacketsAreTheReadersPackets) {
    dftest::LogWriter log;
    log.format(0x81, "ATT", "Qf", "TimeUS,Roll");
    log.format(0x82, "BAT", "Qc", "TimeUS,Volt");
    for (int i = 0; i < 50; ++i) {
        log.packet(0x81, dftest::Body().put<uint64_t>(1000u + i).put<float>(i * 0.25f));
        // Runs for i = 0, 4, ..., 48, which adds 13 BAT packets to the 50 ATT ones.
        if (i % 4 == 0) log.packet(0x82, dftest::Body().put<uint64_t>(2000u + i).put<int16_t>(static_cast<int16_t>(i)));
    }
    log.raw({0x13, 0xA3, 0x95});  // junk and a cut packet at the end

    Brackwater::dataFlashReader reader;
    // The reference reader gets the whole log in one call, so its packets are the yardstick for
    // the stream that is fed in small pieces below.
    reader.parseBuffer(log.bytes.data(), log.bytes.size());
    std::vector<std::pair<std::string, Bytes>> expected;
    while (!reader.packets().empty()) {
        const auto view = reader.packets().front();
        // The packet's bytes are copied, extent bytes from the view's pointer, before the pop so
        // that nothing relies on the view afterwards.
        expected.push_back({view.plan->name, Bytes(view.bytes, view.bytes + view.plan->extent)});
        reader.packets().pop();
    }
    // 50 + 13 = 63: neither the format definitions nor the cut packet at the end appears as a
    // packet. Stopping here keeps an empty reference from matching an empty stream.
    ASSERT_EQ(expected.size(), 63u);

    for (bool onlyBat : {false, true}) {
        packetStreamOptions options;
        options.filter = onlyBat;
        // Set in both rounds, so the unfiltered round also checks that the type list is ignored
        // while the filter is off.
        options.types = {"BAT"};
        packetStream stream(options);
        const Bytes& bytes = log.bytes;
        std::vector<std::pair<std::string, Bytes>> got;
        // An ATT packet takes 15 bytes, a 3-byte header with 8 and 4 bytes of values, so it always
        // spans at least three of these 7-byte pieces. The last piece may be shorter.
        for (size_t at = 0; at < bytes.size(); at += 7) {
            stream.feed(bytes.data() + at, std::min<size_t>(7, bytes.size() - at));
            while (!stream.packets().empty()) {
                const auto view = stream.packets().front();
                // DataFlash packets name no sender, so the id stays zero.
                EXPECT_EQ(stream.frontHeader().sysid, 0);
                got.push_back({view.plan->name, Bytes(view.bytes, view.bytes + view.plan->extent)});
                stream.pop();
            }
        }
        stream.finish();
        // Finishing must not turn the cut packet at the end into a packet.
        EXPECT_TRUE(stream.packets().empty());
        EXPECT_TRUE(stream.undecodedFrames().empty());
        std::vector<std::pair<std::string, Bytes>> want;
        for (const auto& e : expected)
            if (!onlyBat || e.first == "BAT") want.push_back(e);
        EXPECT_EQ(got, want);
    }
}

TEST(PacketStream, RefusesAnUnknownDialect) {
    packetStreamOptions options;
    options.format = logFormat::mavlink;
    // Differs from a known dialect only in its capital letter: dialect names are matched exactly,
    // unlike the type names of the filter.
    options.dialect = "Common";
    // The constructor itself throws, before any byte is fed. The braces matter: with parentheses
    // the statement would declare a new variable called options.
    EXPECT_THROW(packetStream{options}, std::invalid_argument);
}
