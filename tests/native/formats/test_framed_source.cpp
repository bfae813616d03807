// Framed sources: each format's packets handed over with their layout, the
// bytes the log holds them in, sender and stamp, whatever the chunking.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "dataflash_log_writer.h"
#include "formats/framed_feed.h"
#include "formats/framed_source.h"
#include "formats/log_format.h"
#include "mav_encoder.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
#include "common/mavlink.h"
#include "ardupilotmega/mavlink_msg_ahrs2.h"
#pragma GCC diagnostic pop

using Brackwater::feedFramed;
using Brackwater::framedSink;
using Brackwater::framedSource;
using Brackwater::framedSourceOptions;
using Brackwater::framedView;
using Brackwater::logFormat;
using Brackwater::logFormatName;
using Brackwater::makeFramedSource;
using mavtest::Bytes;

namespace {

// What a sink was handed, copied out of the views.
struct seen {
    std::string name;
    uint32_t type;
    // Offset in the log of the packet's first header byte. In a .tlog the eight stamp bytes come
    // before it and are not counted in.
    uint64_t start;
    // The whole packet as the log holds it, header included; the body below is the part the layout
    // describes.
    Bytes raw;
    Bytes body;
    // Tells whether the packet names a sender. DataFlash packets do not, so the three fields after
    // it carry meaning for MAVLink frames only.
    bool sent;
    uint8_t sysid, compid, sequence;
    bool stamped;
    uint64_t stamp;
    bool decoded;
};

struct recorder final : framedSink {
    std::vector<seen> packets;
    std::vector<Bytes> layouts;
    size_t throwAt = SIZE_MAX;  // the sink throws on this packet, once
    void packet(const framedView& p) override {
        // The plan can be null, and the name is then left empty. A frame can have a name and still
        // be marked as not decoded.
        seen s{p.packet.plan ? p.packet.plan->name : "", p.type, p.start, {}, {}, p.sent, p.sysid, p.compid,
               p.sequence, p.stamped, p.stamp, p.decoded};
        // Both the raw bytes and the body come in two pieces that must be joined in order; the
        // second piece may be empty.
        s.raw.assign(p.raw, p.raw + p.rawLength);
        s.raw.insert(s.raw.end(), p.rawSecond, p.rawSecond + p.rawSecondLength);
        s.body.assign(p.packet.first, p.packet.first + p.packet.firstLength);
        s.body.insert(s.body.end(), p.packet.second, p.packet.second + p.packet.secondLength);
        EXPECT_EQ(s.raw.size(), p.length);
        // Counts packets already kept, so 5 throws on the sixth. The limit is cleared before
        // throwing, and the packet is not recorded, which leaves a gap the tests can look for.
        if (packets.size() == throwAt) {
            throwAt = SIZE_MAX;
            throw std::runtime_error("sink full");
        }
        packets.push_back(std::move(s));
    }
    void layout(const uint8_t* bytes, size_t n) override { layouts.emplace_back(bytes, bytes + n); }
};

// Feeds the log in pieces of the given size, the last one shorter if need be, then finishes the
// source. The chunk must not be zero, or the loop would not advance.
recorder frameAll(framedSource& source, const Bytes& log, size_t chunk) {
    recorder r;
    for (size_t at = 0; at < log.size(); at += chunk)
        source.feed(log.data() + at, std::min(chunk, log.size() - at), r);
    source.finish(r);
    // After finish each byte must be accounted for, noise included.
    EXPECT_EQ(source.position(), log.size());
    return r;
}

// Yields 2 layout packets and 41 data packets, 40 of ATT and 1 of MSG, in 1020 bytes. The counts
// and offsets in the tests depend on this exact order.
dftest::LogWriter dataflashLog() {
    dftest::LogWriter w;
    w.format(0x81, "ATT", "Qff", "TimeUS,Roll,Pitch");
    w.raw({0x00, 0xA3, 0x11});  // noise, a false header among it
    for (uint32_t i = 0; i < 40; ++i) {
        w.packet(0x81, dftest::Body().put<uint64_t>(1000 * i).put<float>(i * 0.5f).put<float>(-1.0f * i));
        // Happens for i = 3, 10, 17, 24, 31 and 38. The zero after A3 ends the false match; a lone
        // A3 right before a packet's own header would cost that packet.
        if (i % 7 == 3) w.raw({0xA3, 0x00});  // a false header
    }
    w.format(0x82, "MSG", "Z", "Message");
    w.packet(0x82, dftest::Body().text("armed", 64));
    return w;
}

Bytes heartbeat(uint8_t seq, uint8_t sysid) {
    return mavtest::v2(MAVLINK_MSG_ID_HEARTBEAT, mavtest::heartbeatPayload(7, 2, 3, 0x51, 4),
                       MAVLINK_MSG_ID_HEARTBEAT_CRC, {seq, sysid, 1});
}

// The library only packs the payload here. The frame is built again as version 1, so the sequence
// number is the one asked for and not the library's own per-channel count.
Bytes ahrs2(uint8_t seq) {
    mavlink_message_t m;
    mavlink_msg_ahrs2_pack_chan(1, 1, MAVLINK_COMM_3, &m, 0.1f, 0.2f, 0.3f, 4.0f, 5, 6);
    Bytes payload(_MAV_PAYLOAD(&m), _MAV_PAYLOAD(&m) + m.len);
    return mavtest::v1(MAVLINK_MSG_ID_AHRS2, payload, MAVLINK_MSG_ID_AHRS2_CRC, {seq, 1, 1});
}

// A .tlog: every frame behind its big-endian stamp; noise between some.
Bytes tlog(std::vector<uint64_t>& stamps, std::vector<uint64_t>& starts) {
    // Both vectors are appended to, so they must be empty on entry if their indexes are to match
    // the frame numbers.
    Bytes log;
    for (uint8_t i = 0; i < 30; ++i) {
        const uint64_t stamp = 1700000000000000u + 1000u * i;
        // Writes the highest byte first, as k runs from 7 down to 0.
        for (int k = 7; k >= 0; --k) log.push_back(static_cast<uint8_t>(stamp >> (8 * k)));
        // Taken after the stamp is written, so it marks the frame itself.
        starts.push_back(log.size());
        stamps.push_back(stamp);
        // Frames 4, 9, 14, 19, 24 and 29 are ahrs2, six in all, which leaves 24 heartbeats.
        // Heartbeats come from system 1 when i is even and 2 when it is odd.
        mavtest::append(log, i % 5 == 4 ? ahrs2(i) : heartbeat(i, static_cast<uint8_t>(1 + i % 2)));
        if (i % 6 == 2) mavtest::append(log, {0x00, 0x17});
    }
    return log;
}

// From one byte at a time, where every packet is split, to a size beyond both logs, where one feed
// takes everything. At 1000 the DataFlash log is cut inside its last packet.
const size_t kChunks[] = {1, 2, 7, 64, 1000, 100000};

}  // namespace

TEST(FramedSource, DataFlashPacketsAsTheLogHoldsThemWhateverTheChunks) {
    const Bytes log = dataflashLog().bytes;
    for (size_t chunk : kChunks) {
        // A new source for each chunk size, so no layout learned in one round helps the next.
        std::unique_ptr<framedSource> source = makeFramedSource(logFormat::dataflash);
        const recorder r = frameAll(*source, log, chunk);
        ASSERT_EQ(r.packets.size(), 41u) << chunk;
        // Format packets reach the sink through layout() and are not among the 41 packets.
        ASSERT_EQ(r.layouts.size(), 2u) << chunk;
        EXPECT_EQ(r.layouts[0], Bytes(log.begin(), log.begin() + 89)) << chunk;
        EXPECT_EQ(source->layoutPackets(), 2u);
        for (const seen& p : r.packets) {
            // Checked first, because the next line builds a range from these offsets and must not
            // run past the log.
            ASSERT_LE(p.start + p.raw.size(), log.size());
            EXPECT_EQ(p.raw, Bytes(log.begin() + p.start, log.begin() + p.start + p.raw.size())) << chunk;
            // The body is the packet without its three header bytes; the third of those is the
            // type.
            EXPECT_EQ(p.body, Bytes(p.raw.begin() + 3, p.raw.end()));
            EXPECT_EQ(p.type, p.raw[2]);
            EXPECT_FALSE(p.sent);
            EXPECT_FALSE(p.stamped);
            EXPECT_TRUE(p.decoded);
        }
        EXPECT_EQ(r.packets[0].name, "ATT");
        // The first data packet follows the 89-byte format packet and three bytes of noise.
        EXPECT_EQ(r.packets[0].start, 89u + 3u);
        EXPECT_EQ(r.packets.back().name, "MSG");
        EXPECT_TRUE(source->restartable());
    }
}

TEST(FramedSource, TlogFramesWithSenderStampAndTheirOwnBytes) {
    std::vector<uint64_t> stamps, starts;
    const Bytes log = tlog(stamps, starts);
    for (size_t chunk : kChunks) {
        framedSourceOptions o;
        // Limits decoding alone: the ahrs2 frames still arrive with name, sender and stamp, but
        // are marked as not decoded.
        o.decoding = "common";  // ahrs2 framed, not decoded
        std::unique_ptr<framedSource> source = makeFramedSource(logFormat::tlog, o);
        const recorder r = frameAll(*source, log, chunk);
        ASSERT_EQ(r.packets.size(), 30u) << chunk;
        for (size_t i = 0; i < r.packets.size(); ++i) {
            const seen& p = r.packets[i];
            EXPECT_EQ(p.start, starts[i]) << chunk << " frame " << i;
            // Holds only if the start leaves out the stamp, which belongs to the .tlog and not to
            // the frame.
            EXPECT_EQ(p.raw, Bytes(log.begin() + p.start, log.begin() + p.start + p.raw.size()));
            EXPECT_TRUE(p.stamped);
            EXPECT_EQ(p.stamp, stamps[i]);
            EXPECT_TRUE(p.sent);
            // The log numbers its frames from 0, so a lost, repeated or reordered frame shows
            // here.
            EXPECT_EQ(p.sequence, i);
            const bool isAhrs2 = i % 5 == 4;
            EXPECT_EQ(p.name, isAhrs2 ? "ahrs2" : "heartbeat");
            EXPECT_EQ(p.decoded, !isAhrs2);
            EXPECT_EQ(p.sysid, isAhrs2 ? 1 : 1 + i % 2);
        }
    }
}

TEST(FramedSource, RawStreamUnstampedAndOutsideFramesCounted) {
    std::vector<uint64_t> stamps, starts;
    // The same bytes as in the stamped test, read as a plain stream: the stamps are now mere noise
    // between frames.
    const Bytes log = tlog(stamps, starts);
    framedSourceOptions o;
    // Limiting the framing, not just the decoding, keeps ahrs2 from reaching the sink at all. With
    // counting switched on, such frames are tallied by message id.
    o.framing = "common";
    o.countOutside = true;
    std::unique_ptr<framedSource> source = makeFramedSource(logFormat::mavlink, o);
    const recorder r = frameAll(*source, log, 512);
    ASSERT_EQ(r.packets.size(), 24u);  // the heartbeats: ahrs2 lies outside common
    for (const seen& p : r.packets) {
        EXPECT_FALSE(p.stamped);
        EXPECT_EQ(p.stamp, 0u);
    }
    const std::map<uint32_t, uint64_t> outside{{MAVLINK_MSG_ID_AHRS2, 6}};
    EXPECT_EQ(source->undecodedFrames(), outside);
    EXPECT_TRUE(makeFramedSource(logFormat::dataflash)->undecodedFrames().empty());
}

TEST(FramedSource, TypeNamesAndDialectsByFormat) {
    // DataFlash type names keep their case, while MAVLink names are folded to lower case.
    EXPECT_EQ(makeFramedSource(logFormat::dataflash)->typeKey("Att"), "Att");
    EXPECT_EQ(makeFramedSource(logFormat::tlog)->typeKey("HeartBeat"), "heartbeat");
    framedSourceOptions bad;
    bad.framing = "no_such_dialect";
    // An unknown dialect is refused when the source is made, before any byte is fed. The DataFlash
    // source makes no use of the setting and accepts it.
    EXPECT_THROW(makeFramedSource(logFormat::mavlink, bad), std::invalid_argument);
    EXPECT_NO_THROW(makeFramedSource(logFormat::dataflash, bad));
    EXPECT_NE(makeFramedSource(logFormat::dataflash)->dataflashParser(), nullptr);
    EXPECT_EQ(makeFramedSource(logFormat::tlog)->dataflashParser(), nullptr);
}

// A sink that throws: the packet it threw on is taken, and the packets after
// it come at the next feed, in order, none lost or repeated.
TEST(FramedSource, ASinkThatThrowsLosesOnlyItsPacket) {
    std::vector<uint64_t> stamps, starts;
    const Bytes tlogBytes = tlog(stamps, starts);
    const Bytes dataflashBytes = dataflashLog().bytes;
    for (logFormat format : {logFormat::dataflash, logFormat::tlog}) {
        const Bytes& log = format == logFormat::dataflash ? dataflashBytes : tlogBytes;
        // The reference run, without a throw, gives the full list of packets to compare with.
        const recorder whole = frameAll(*makeFramedSource(format), log, log.size());
        std::unique_ptr<framedSource> source = makeFramedSource(format);
        recorder r;
        r.throwAt = 5;
        EXPECT_THROW(source->feed(log.data(), log.size(), r), std::runtime_error);
        const uint64_t taken = source->position();
        // The position lies at or beyond the end of the packet that threw. It may be further on,
        // so the caller must resume from it and not from the packet's end.
        EXPECT_GE(taken, whole.packets[5].start + whole.packets[5].raw.size());
        // Delivers the packets held back by the throw as well as those in the remaining bytes.
        source->feed(log.data() + taken, log.size() - taken, r);
        source->finish(r);
        ASSERT_EQ(r.packets.size() + 1, whole.packets.size());
        for (size_t i = 0; i < r.packets.size(); ++i)
            EXPECT_EQ(r.packets[i].start, whole.packets[i < 5 ? i : i + 1].start) << i;
    }
}

namespace {

// Each packet and layout packet handed over, in the order handed, with the
// bytes the log holds it in; and the source's position after each feed.
struct sequence final : framedSink {
    // Packets and layouts share one list, so a change in their order relative to each other is
    // seen as well. The throw limit counts both kinds, although only a packet can throw.
    std::vector<std::string> events;
    size_t throwAt = SIZE_MAX;  // the sink throws on this event's packet, once
    void packet(const framedView& p) override {
        std::string e = "P" + std::to_string(p.type) + "@" + std::to_string(p.start) + ":";
        // Appended with explicit lengths, so zero bytes are kept. The body follows the raw bytes,
        // which makes a wrong body visible even when the raw bytes agree.
        e.append(reinterpret_cast<const char*>(p.raw), p.rawLength);
        e.append(reinterpret_cast<const char*>(p.rawSecond), p.rawSecondLength);
        e.append(reinterpret_cast<const char*>(p.packet.first), p.packet.firstLength);
        if (events.size() == throwAt) {
            throwAt = SIZE_MAX;
            throw std::runtime_error("sink full");
        }
        events.push_back(std::move(e));
    }
    void layout(const uint8_t* bytes, size_t n) override {
        events.push_back("L" + std::string(reinterpret_cast<const char*>(bytes), n));
    }
};

// The log fed in chunks through feedFramed or through feed(), a throwing
// sink's bytes fed again from the position the source says it took.
std::vector<std::string> handedOver(logFormat format, const Bytes& log, size_t chunk, bool framed, size_t throwAt,
                                    std::vector<uint64_t>& positions) {
    std::unique_ptr<framedSource> source = makeFramedSource(format);
    sequence s;
    s.throwAt = throwAt;
    for (size_t at = 0; at < log.size();) {
        const size_t n = std::min(chunk, log.size() - at);
        try {
            if (framed) feedFramed(*source, log.data() + at, n, s);
            else source->feed(log.data() + at, n, s);
            // Reached only when the feed did not throw; after a throw the source's own position
            // decides where to go on.
            at += n;
        } catch (const std::runtime_error&) {
            at = static_cast<size_t>(source->position());
        }
        positions.push_back(source->position());
    }
    source->finish(s);
    // The last entry is the number of packets framed, not a position, so comparing the vectors
    // compares that count too.
    positions.push_back(source->packetsFramed());
    return s.events;
}

}  // namespace

TEST(FramedSource, FeedFramedHandsOverWhatFeedDoes) {
    std::vector<uint64_t> stamps, starts;
    const Bytes tlogBytes = tlog(stamps, starts);
    const Bytes dataflashBytes = dataflashLog().bytes;
    for (logFormat format : {logFormat::dataflash, logFormat::tlog}) {
        const Bytes& log = format == logFormat::dataflash ? dataflashBytes : tlogBytes;
        for (size_t chunk : kChunks)
            for (size_t throwAt : {SIZE_MAX, size_t{0}, size_t{6}}) {
                std::vector<uint64_t> fedAt, framedAt;
                const std::vector<std::string> fed = handedOver(format, log, chunk, false, throwAt, fedAt);
                const std::vector<std::string> framed = handedOver(format, log, chunk, true, throwAt, framedAt);
                // DataFlash gives 41 packets and 2 layouts, 43 events, and the .tlog 30. One less
                // is allowed for the packet that is lost when the sink throws.
                EXPECT_GE(fed.size(), format == logFormat::dataflash ? 42u : 29u) << chunk;
                EXPECT_EQ(framed, fed) << logFormatName(format) << " chunk " << chunk << " throw " << throwAt;
                // One entry is added for each feed, so equal vectors also mean that both ways
                // stopped and resumed at the same bytes.
                EXPECT_EQ(framedAt, fedAt) << logFormatName(format) << " chunk " << chunk << " throw " << throwAt;
            }
    }
}
