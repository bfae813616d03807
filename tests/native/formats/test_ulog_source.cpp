// The ULog framed source: detected from the log's first bytes, made by
// makeFramedSource; data messages handed over with their subscription's
// layout, msg_id and instance, strings and parameters as packets of their
// own, the bytes the log holds each in, whatever the chunking.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "formats/framed_source.h"
#include "formats/log_format.h"
#include "formats/ulog/ulog_source.h"
#include "ulog_log_writer.h"

using Brackwater::framedSink;
using Brackwater::framedSource;
using Brackwater::framedView;
using Brackwater::logFormat;
using Brackwater::makeFramedSource;
using Brackwater::ulogSource;
using Bytes = std::vector<uint8_t>;

namespace {

// Owns copies of what a framedView points to, so packets can be compared after feed has returned
// and its buffers have changed.
struct seen {
    std::string name;
    uint32_t type;
    uint8_t instance;
    bool tabled;
    uint64_t start;
    Bytes raw;
    Bytes laidOut;  // the plan's extent of bytes, as consumers read them
};

// Checks on each packet that its raw bytes lie in one piece, with no second part, even when the
// message arrived split over several calls of feed.
struct recorder final : framedSink {
    std::vector<seen> packets;
    void packet(const framedView& p) override {
        seen s{p.packet.plan->name, p.type, p.instance, p.tabled, p.start, {}, {}};
        s.raw.assign(p.raw, p.raw + p.rawLength);
        EXPECT_EQ(s.raw.size(), p.length);
        EXPECT_EQ(p.rawSecondLength, 0u);
        // copyTo gets no size, so the buffer must already have the plan's full extent.
        s.laidOut.resize(p.packet.plan->extent);
        p.packet.copyTo(s.laidOut.data());
        packets.push_back(std::move(s));
    }
};

// Two instances of one topic, a string and a parameter change between them.
ulogtest::ulogWriter twoInstances() {
    // Gives nine packets in this order: the initial parameter, data at 100, 200 and 300, the
    // string, data at 400, the parameter change, then data at 500 and 600. The fixed indexes in
    // the tests below depend on it, so a message added here shifts them.
    ulogtest::ulogWriter w(0);  // data times after the start
    w.flags({}, {});
    w.format("baro:uint64_t timestamp;float pressure");
    w.paramInt("SYS_AUTOSTART", 4001);
    w.subscribe(0, 4, "baro");
    w.subscribe(1, 5, "baro");
    for (uint32_t i = 0; i < 6; ++i) {
        w.data(static_cast<uint16_t>(4 + i % 2), ulogtest::ulogBody().u64(100 * (i + 1)).f32(1000.0f + i));
        // The string's time of 250 is earlier than the data at 300 written before it, so its place
        // in the results shows that packets keep log order rather than time order.
        if (i == 2) w.logged('4', 250, "low battery");
        if (i == 3) w.paramFloat("MC_ROLL_P", 6.5f);
    }
    return w;
}

// Copies the bytes because a value inside a byte vector may be misaligned for T. There is no
// bounds check: offset plus the size of T must stay within the vector.
template <typename T>
T at(const Bytes& b, size_t offset) {
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

}  // namespace

TEST(ULogSource, DetectedFromItsMagic) {
    const Bytes log = twoInstances().log;
    // Starts as another format, so a detection that returned true without setting it would be
    // noticed.
    logFormat found = logFormat::dataflash;
    ASSERT_TRUE(Brackwater::detectLogFormat(log.data(), log.size(), found));
    EXPECT_EQ(found, logFormat::ulog);
    EXPECT_STREQ(Brackwater::logFormatName(found), "ulog");
    EXPECT_FALSE(Brackwater::detectLogFormat(log.data(), 6, found));  // the magic cut short
}

TEST(ULogSource, PacketsAsTheLogHoldsThemWhateverTheChunks) {
    const Bytes log = twoInstances().log;
    // A baro data message is 3 + 2 + 12 = 17 bytes, so these sizes cut below a header, at a
    // message's length, and not at all, since 4096 exceeds the log.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{17}, size_t{4096}}) {
        std::unique_ptr<framedSource> source = makeFramedSource(logFormat::ulog);
        recorder r;
        for (size_t pos = 0; pos < log.size(); pos += chunk)
            source->feed(log.data() + pos, std::min(chunk, log.size() - pos), r);
        source->finish(r);
        EXPECT_EQ(source->position(), log.size());
        ASSERT_EQ(r.packets.size(), 9u) << chunk;
        EXPECT_EQ(source->packetsFramed(), 9u);
        size_t data = 0;
        for (const seen& p : r.packets) {
            // start is an offset in the whole log, not in the chunk fed last. With 1-byte chunks
            // every message spans several calls, and this would fail if the offset were relative
            // to one of them.
            EXPECT_EQ(p.raw, Bytes(log.begin() + p.start, log.begin() + p.start + p.raw.size())) << chunk;
            if (p.name != "baro") continue;
            // Data alternate between the two subscriptions, so the n-th baro packet has msg_id 4 +
            // n % 2 and instance n % 2.
            EXPECT_EQ(p.type, 4u + data % 2);
            EXPECT_EQ(p.instance, data % 2);
            EXPECT_TRUE(p.tabled);
            EXPECT_EQ(at<uint64_t>(p.laidOut, 0), 100 * (data + 1));
            EXPECT_EQ(at<float>(p.laidOut, 8), 1000.0f + data);
            ++data;
        }
        EXPECT_EQ(data, 6u);
        // A parameter packet holds its time at 0, the value as a double at 8, the initial flag at
        // 16 and the zero-terminated name from 17. An integer such as 4001 is widened to the
        // double.
        const seen& initial = r.packets[0];
        EXPECT_EQ(initial.name, "parameter");
        EXPECT_EQ(initial.type, ulogSource::kParameterType);
        EXPECT_EQ(at<double>(initial.laidOut, 8), 4001.0);
        EXPECT_EQ(initial.laidOut[16], 1);  // initial
        EXPECT_STREQ(reinterpret_cast<const char*>(initial.laidOut.data() + 17), "SYS_AUTOSTART");
        // Index 4 follows the initial parameter and three data packets. Its level stays the
        // character '4', not the number 4.
        const seen& text = r.packets[4];
        EXPECT_EQ(text.name, "logging");
        EXPECT_EQ(text.type, ulogSource::kLoggedStringType);
        EXPECT_FALSE(text.tabled);
        EXPECT_EQ(at<uint64_t>(text.laidOut, 0), 250u);
        EXPECT_EQ(text.laidOut[8], '4');
        EXPECT_STREQ(reinterpret_cast<const char*>(text.laidOut.data() + 11), "low battery");
        const seen& change = r.packets[6];
        EXPECT_EQ(change.name, "parameter");
        EXPECT_EQ(at<double>(change.laidOut, 8), 6.5);
        EXPECT_EQ(change.laidOut[16], 0);
        EXPECT_EQ(at<uint64_t>(change.laidOut, 0), 400u);  // the latest data before it
    }
}

TEST(ULogSource, AMessageCutByTheEndIsDroppedAndCountedNoOtherMessage) {
    const Bytes whole = twoInstances().log;
    // 12 of the last message's 17 bytes remain, so its header is intact and promises more than the
    // log has.
    const Bytes log(whole.begin(), whole.end() - 5);  // inside the last data message (17 bytes)
    std::unique_ptr<framedSource> source = makeFramedSource(logFormat::ulog);
    recorder r;
    source->feed(log.data(), log.size(), r);
    source->finish(r);
    EXPECT_EQ(r.packets.size(), 8u);
    uint64_t packetBytes = 0;
    // The 12 bytes left of the cut message belong to neither count: they form no packet, and
    // adding them to the other messages would hide the loss.
    for (const seen& p : r.packets) packetBytes += p.raw.size();
    // Header, flag bits, format and subscriptions: intact, though no packet.
    EXPECT_EQ(source->otherMessageBytes(), log.size() - packetBytes - (17 - 5));
}

TEST(ULogSource, AnUnknownIncompatibleBitIsRefused) {
    ulogtest::ulogWriter w;
    w.flags({}, {0x02});
    std::unique_ptr<framedSource> source = makeFramedSource(logFormat::ulog);
    recorder r;
    // The refusal must come out of feed itself, not wait for finish. Any exception derived from
    // std::invalid_argument satisfies this.
    EXPECT_THROW(source->feed(w.log.data(), w.log.size(), r), std::invalid_argument);
}

TEST(ULogSource, InformationDefaultsAndDropoutsArePacketsOfTheirOwn) {
    ulogtest::ulogWriter w(0);
    w.flags({1}, {});
    w.infoText("sys_name", "PX4");
    w.info("uint32_t ver_sw_release", ulogtest::ulogBody().i32(0x010E00FF).bytes);
    // An array of uint8_t, not of char, with a zero in the middle: its value must be kept whole
    // and not end at the zero as a C string would.
    w.info("uint8_t[3] blob", {0xAB, 0x00, 0x7F});
    w.multiInfo(false, "perf", "first ");
    w.multiInfo(true, "perf", "second");
    w.defaultParamFloat(3, "MPC_XY_P", 0.25f);
    w.format("t:uint64_t timestamp;float x");
    w.subscribe(0, 1, "t");
    w.data(1, ulogtest::ulogBody().u64(700).f32(1.0f));
    w.dropout(123);
    const Bytes log = w.log;
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{4096}}) {
        std::unique_ptr<framedSource> source = makeFramedSource(logFormat::ulog);
        recorder r;
        for (size_t pos = 0; pos < log.size(); pos += chunk)
            source->feed(log.data() + pos, std::min(chunk, log.size() - pos), r);
        source->finish(r);
        // One packet for each of three informations, two multi informations, the default
        // parameter, the data message and the dropout. Flag bits, format and subscription give
        // none.
        ASSERT_EQ(r.packets.size(), 8u) << chunk;
        for (const seen& p : r.packets) {
            // Every packet's bytes are its message's, as the log holds them.
            EXPECT_EQ(p.raw, Bytes(log.begin() + p.start, log.begin() + p.start + p.raw.size())) << p.name;
            EXPECT_EQ(p.tabled, p.name == "t") << p.name;
        }
        const seen& name = r.packets[0];
        EXPECT_EQ(name.name, "information");
        EXPECT_EQ(name.type, ulogSource::kInformationType);
        // Text has no numeric value, so the double at 8 is NaN rather than 0, which could be taken
        // for a real reading.
        EXPECT_TRUE(std::isnan(at<double>(name.laidOut, 8)));
        EXPECT_EQ(name.laidOut[24], 0);  // no multi
        EXPECT_STREQ(reinterpret_cast<const char*>(name.laidOut.data() + 26), "char[3]");
        // The type text starts at 26 and the key 255 bytes later, at 281. Another 255 on, at 536,
        // comes the value.
        EXPECT_STREQ(reinterpret_cast<const char*>(name.laidOut.data() + 26 + 255), "sys_name");
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(name.laidOut.data() + 26 + 510), 3), "PX4");
        const seen& release = r.packets[1];
        EXPECT_EQ(at<double>(release.laidOut, 8), double(0x010E00FF));
        // The integer is also kept as an int64 beside the double, since a double can't hold every
        // 64-bit integer exactly.
        EXPECT_EQ(at<int64_t>(release.laidOut, 16), 0x010E00FF);
        const seen& blob = r.packets[2];
        // Bytes that aren't text are written as two hex digits each, so 3 bytes give 6 characters
        // and the zero shows as "00".
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.laidOut.data() + 26 + 510), 6), "ab007f");
        const seen& more = r.packets[4];
        EXPECT_EQ(more.laidOut[24], 1);  // multi
        EXPECT_EQ(more.laidOut[25], 1);  // continued
        // The first piece of the same key must not be marked as continued; otherwise a reader
        // could not tell where a new value begins.
        EXPECT_EQ(r.packets[3].laidOut[25], 0);
        const seen& defaults = r.packets[5];
        EXPECT_EQ(defaults.name, "default_parameter");
        EXPECT_EQ(defaults.type, ulogSource::kDefaultParameterType);
        EXPECT_EQ(at<double>(defaults.laidOut, 8), 0.25);
        // The 3 given to the writer comes back at 16. The name starts at 18 here, one byte later
        // than in a parameter packet, because 17 tells the value's type.
        EXPECT_EQ(defaults.laidOut[16], 3);
        EXPECT_EQ(defaults.laidOut[17], 0);  // a float
        EXPECT_STREQ(reinterpret_cast<const char*>(defaults.laidOut.data() + 18), "MPC_XY_P");
        const seen& dropout = r.packets[7];
        EXPECT_EQ(dropout.name, "dropout");
        EXPECT_EQ(dropout.type, ulogSource::kDropoutType);
        // The dropout holds only its duration, so its time of 700 is taken from the data message
        // before it.
        EXPECT_EQ(at<uint64_t>(dropout.laidOut, 0), 700u);  // the latest data before it
        EXPECT_EQ(at<uint16_t>(dropout.laidOut, 8), 123u);
    }
}
