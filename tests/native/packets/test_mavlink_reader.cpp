// The MAVLink reader: framing edge cases, resynchronisation after rejected
// frames, chunking, many readers, and real telemetry logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "failing_allocator.h"
#include "mav_encoder.h"
#include "mav_random.h"
#include "test_seed.h"
#include "mavlink_introspect_gen.h"
#include "packets/readers.h"
#include "real_logs.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
#include "common/mavlink.h"
// Only for ahrs2's id and checksum seed: a message outside the common set.
#include "ardupilotmega/mavlink_msg_ahrs2.h"
#pragma GCC diagnostic pop

using mavtest::Bytes;
using Brackwater::mavLinkReader;

namespace {

// A record as text: name, type number, then each member's name, type,
// element count and bytes. Equal text means equal records.
std::string describe(introspect::Struct* r) {
    std::ostringstream out;
    out << r->getName() << '#' << r->getType();
    for (introspect::abstractStructMember* m : *r) {
        out << ' ' << m->getName() << ':' << m->getTypeAsEnum() << 'x' << m->getNumElements() << '=';
        const size_t n = m->getNumElements() * static_cast<size_t>(cTypeSize[m->getTypeAsEnum()]);
        const auto* p = static_cast<const uint8_t*>(m->getInnerPointer());
        char hex[3];
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(hex, sizeof hex, "%02x", p[i]);
            out << hex;
        }
    }
    return out.str();
}

// Member bytes of a record in order: for a catalogued message, its payload
// zero-extended (or cut) to the full payload length.
Bytes memberBytes(introspect::Struct* r) {
    Bytes out;
    for (introspect::abstractStructMember* m : *r) {
        const size_t n = m->getNumElements() * static_cast<size_t>(cTypeSize[m->getTypeAsEnum()]);
        const auto* p = static_cast<const uint8_t*>(m->getInnerPointer());
        out.insert(out.end(), p, p + n);
    }
    return out;
}

std::vector<std::string> takeAll(mavLinkReader& reader) {
    std::vector<std::string> out;
    while (reader.numAvailable() > 0) {
        introspect::Struct* r = reader.getPacket();
        out.push_back(describe(r));
        Brackwater::deleteStruct(r);
    }
    return out;
}

struct Outcome {
    std::vector<std::string> records;
    int bytes;
    int packets;
    bool operator==(const Outcome& o) const {
        return records == o.records && bytes == o.bytes && packets == o.packets;
    }
};

// Feeds the stream in pieces cut at the given positions.
Outcome feed(const Bytes& stream, std::vector<size_t> cuts = {}) {
    mavLinkReader reader;
    cuts.push_back(stream.size());
    size_t at = 0;
    for (size_t cut : cuts) {
        reader.parseBuffer(stream.data() + at, cut - at);
        at = cut;
    }
    Outcome o{{}, reader.bytesSeen(), reader.packetsSeen()};
    o.records = takeAll(reader);
    return o;
}

std::vector<size_t> randomCuts(size_t size, std::mt19937& rng, size_t maxChunk) {
    std::vector<size_t> cuts;
    std::uniform_int_distribution<size_t> step(1, maxChunk);
    for (size_t at = step(rng); at < size; at += step(rng)) cuts.push_back(at);
    return cuts;
}

Bytes heartbeat(uint32_t customMode = 0x01020304, uint8_t seq = 0) {
    return mavtest::v2(MAVLINK_MSG_ID_HEARTBEAT, mavtest::heartbeatPayload(customMode, 2, 3, 0x51, 4),
                       MAVLINK_MSG_ID_HEARTBEAT_CRC, {seq, 1, 1});
}

const Bytes kSignature = {0xFD, 0xFE, 0x00, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0xFD, 0x05, 0xFF};

}  // namespace

TEST(MavLinkReader, NewReaderIsEmpty) {
    mavLinkReader reader;
    EXPECT_EQ(reader.numAvailable(), 0);
    EXPECT_EQ(reader.bytesSeen(), 0);
    EXPECT_EQ(reader.packetsSeen(), 0);
    try {
        reader.getPacket();
        FAIL() << "getPacket on an empty queue returned";
    } catch (const char* e) {
        EXPECT_STREQ(e, "Not ready to provide data!");
    }
    reader.parseBuffer(nullptr, 0);
    EXPECT_EQ(reader.bytesSeen(), 0);
}

TEST(MavLinkReader, ChannelsAreHandedOutInOrderAndNeverReused) {
    int previous;
    {
        mavLinkReader first;
        previous = first.getChannel();
        EXPECT_GE(previous, 1);
    }
    for (int i = 0; i < 3; ++i) {
        mavLinkReader next;
        EXPECT_EQ(next.getChannel(), previous + 1);
        previous = next.getChannel();
    }
}

namespace {
struct FrameCase {
    const char* what;
    Bytes frame;
    int reportedOnByte;  // 1-based byte that yields the record; 0: never
};

std::vector<FrameCase> frameCases() {
    using namespace mavtest;
    const Bytes hb = heartbeatPayload(0x01020304, 2, 3, 0x51, 4);
    Bytes corrupted = heartbeat();
    corrupted[12] ^= 0x40;  // a payload byte, after the checksum was computed
    Bytes corruptedV1 = v1(0, hb, MAVLINK_MSG_ID_HEARTBEAT_CRC);
    corruptedV1[8] ^= 0x01;
    Bytes signedBad = v2(0, hb, MAVLINK_MSG_ID_HEARTBEAT_CRC, {}, 0x01, kSignature);
    signedBad[20] ^= 0x01;  // second checksum byte
    const Bytes ahrs2(MAVLINK_MSG_ID_AHRS2_LEN, 0x11);
    return {
        {"MAVLink 1 heartbeat", v1(0, hb, MAVLINK_MSG_ID_HEARTBEAT_CRC), 17},
        {"MAVLink 2 heartbeat", v2(0, hb, MAVLINK_MSG_ID_HEARTBEAT_CRC), 21},
        {"signed MAVLink 2 heartbeat", v2(0, hb, MAVLINK_MSG_ID_HEARTBEAT_CRC, {}, 0x01, kSignature), 34},
        {"heartbeat cut to 4 payload bytes", v2(0, Bytes(hb.begin(), hb.begin() + 4), MAVLINK_MSG_ID_HEARTBEAT_CRC), 16},
        {"payload byte changed", corrupted, 0},
        {"MAVLink 1 payload byte changed", corruptedV1, 0},
        {"signed frame with a bad checksum", signedBad, 0},
        {"ahrs2 with its own checksum", v2(MAVLINK_MSG_ID_AHRS2, ahrs2, MAVLINK_MSG_ID_AHRS2_CRC), 0},
        {"MAVLink 1 ahrs2", v1(MAVLINK_MSG_ID_AHRS2, ahrs2, MAVLINK_MSG_ID_AHRS2_CRC), 0},
        {"incompatibility flag 0x02", v2(0, hb, MAVLINK_MSG_ID_HEARTBEAT_CRC, {}, 0x02), 0},
        {"incompatibility flags 0x81", v2(0, hb, MAVLINK_MSG_ID_HEARTBEAT_CRC, {}, 0x81, kSignature), 0},
        {"id 3, in no message set", v2(3, hb, MAVLINK_MSG_ID_HEARTBEAT_CRC), 0},
    };
}
}  // namespace

// Fed byte by byte: the record appears on exactly the expected byte, every
// byte is counted, and a good frame right behind is decoded normally.
TEST(MavLinkReader, SingleFramesAcceptedOrRejected) {
    for (const FrameCase& c : frameCases()) {
        SCOPED_TRACE(c.what);
        mavLinkReader reader;
        int reportedOn = 0;
        for (size_t i = 0; i < c.frame.size(); ++i) {
            const int before = reader.numAvailable();
            reader.parseByte(c.frame[i]);
            if (reader.numAvailable() > before) {
                EXPECT_EQ(reportedOn, 0) << "two records";
                reportedOn = static_cast<int>(i + 1);
            }
        }
        EXPECT_EQ(reportedOn, c.reportedOnByte);
        EXPECT_EQ(reader.bytesSeen(), static_cast<int>(c.frame.size()));
        EXPECT_EQ(reader.packetsSeen(), c.reportedOnByte ? 1 : 0);
        // Zeros behind it complete any false frame a rejected frame's
        // bytes may have started.
        Bytes next = heartbeat(0xCAFE);
        next.resize(next.size() + 300, 0);
        reader.parseBuffer(next.data(), next.size());
        EXPECT_EQ(reader.packetsSeen(), c.reportedOnByte ? 2 : 1);
        ASSERT_EQ(reader.numAvailable(), c.reportedOnByte ? 2 : 1);
        if (c.reportedOnByte) Brackwater::deleteStruct(reader.getPacket());
        std::unique_ptr<introspect::Struct> r(reader.getPacket());
        EXPECT_EQ(memberBytes(r.get()), mavtest::heartbeatPayload(0xCAFE, 2, 3, 0x51, 4));
    }
}

// The default dialect frames exactly the messages of the MAVLink library's
// own common table, and every message of every dialect has an unboxer, so
// every accepted frame yields a record.
TEST(MavLinkReader, DialectTablesMatchTheLibraryAndAreCatalogued) {
    const Brackwater::mavlinkDialectTable* common = Brackwater::mavlinkDialectTable::find("common");
    ASSERT_NE(common, nullptr);
    EXPECT_EQ(common->size(), 229u);
    size_t libraryIds = 0;
    for (uint32_t id = 0; id < (1u << 16); ++id) {
        const bool inLibrary = mavlink_get_msg_entry(id) != nullptr;
        libraryIds += inLibrary;
        EXPECT_EQ(common->has(id), inLibrary) << "message id " << id;
    }
    EXPECT_EQ(libraryIds, 229u);
    const std::vector<std::string> names = Brackwater::mavlinkDialectTable::names();
    EXPECT_EQ(names.size(), 17u);
    for (const std::string& name : names) {
        const Brackwater::mavlinkDialectTable* t = Brackwater::mavlinkDialectTable::find(name);
        ASSERT_NE(t, nullptr) << name;
        size_t catalogued = 0;
        for (uint32_t id = 0; id < sizeof(unboxers) / sizeof(unboxers[0]); ++id) {
            if (!t->has(id)) continue;
            ++catalogued;
            EXPECT_NE(unboxers[id], nullptr) << name << " message id " << id;
        }
        EXPECT_EQ(catalogued, t->size()) << name;
    }
    EXPECT_EQ(Brackwater::mavlinkDialectTable::find("all")->size(), 371u);
    EXPECT_EQ(Brackwater::mavlinkDialectTable::find("ardupilotmega")->size(), 318u);
    EXPECT_EQ(Brackwater::mavlinkDialectTable::find("minimal")->size(), 2u);
    EXPECT_EQ(Brackwater::mavlinkDialectTable::find("Common"), nullptr);
    EXPECT_THROW(mavLinkReader("no_such_dialect"), std::invalid_argument);
}

// ahrs2 (id 178) lives in ardupilotmega: rejected by the common table, decoded
// by any dialect that includes it.
TEST(MavLinkReader, DialectDecidesWhatIsFramed) {
    Bytes stream = mavtest::v2(MAVLINK_MSG_ID_AHRS2, Bytes(MAVLINK_MSG_ID_AHRS2_LEN, 3), MAVLINK_MSG_ID_AHRS2_CRC);
    mavtest::append(stream, mavtest::v1(MAVLINK_MSG_ID_AHRS2, Bytes(MAVLINK_MSG_ID_AHRS2_LEN, 5),
                                        MAVLINK_MSG_ID_AHRS2_CRC));
    mavtest::append(stream, heartbeat());
    const struct {
        const char* dialect;
        std::vector<std::string> names;
    } cases[] = {{"common", {"heartbeat"}},
                 {"minimal", {"heartbeat"}},
                 {"ardupilotmega", {"ahrs2", "ahrs2", "heartbeat"}},
                 {"all", {"ahrs2", "ahrs2", "heartbeat"}},
                 {"test", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialect);
        mavLinkReader reader(c.dialect);
        EXPECT_EQ(reader.dialect(), c.dialect);
        reader.parseBuffer(stream.data(), stream.size());
        EXPECT_EQ(reader.packetsSeen(), static_cast<int>(c.names.size()));
        std::vector<std::string> got;
        while (reader.numAvailable() > 0) {
            std::unique_ptr<introspect::Struct> r(reader.getPacket());
            got.push_back(r->getName());
            if (r->getName() == "ahrs2") {
                EXPECT_EQ(memberBytes(r.get()), Bytes(MAVLINK_MSG_ID_AHRS2_LEN, got.size() == 1 ? 3 : 5));
            }
        }
        EXPECT_EQ(got, c.names);
    }
}

TEST(MavLinkReader, HeartbeatRecordHoldsTheFrameValues) {
    using namespace mavtest;
    const Bytes full = v2(0, heartbeatPayload(0xA0B0C0D0u, 6, 8, 0x81, 3, 3), MAVLINK_MSG_ID_HEARTBEAT_CRC);
    const Bytes cut = v2(0, Bytes(full.begin() + 10, full.begin() + 14), MAVLINK_MSG_ID_HEARTBEAT_CRC);
    Bytes stream = full;
    append(stream, cut);
    mavLinkReader reader;
    reader.parseBuffer(stream.data(), stream.size());
    ASSERT_EQ(reader.numAvailable(), 2);
    EXPECT_EQ(reader.packetsSeen(), 2);
    std::unique_ptr<introspect::Struct> a(reader.getPacket()), b(reader.getPacket());
    EXPECT_EQ(a->getName(), "heartbeat");
    EXPECT_EQ(a->getType(), 0);
    ASSERT_EQ(a->getNumChildren(), 6);
    EXPECT_EQ(a->innerVector()[0]->getName(), "custom_mode");
    EXPECT_EQ(a->innerVector()[0]->getTypeAsEnum(), UINT32_T);
    EXPECT_EQ(*static_cast<uint32_t*>(a->innerVector()[0]->getInnerPointer()), 0xA0B0C0D0u);
    EXPECT_EQ(memberBytes(a.get()), heartbeatPayload(0xA0B0C0D0u, 6, 8, 0x81, 3, 3));
    // The short frame: same custom_mode, five one-byte fields zero; and the
    // first record kept its own values.
    EXPECT_EQ(memberBytes(b.get()), heartbeatPayload(0xA0B0C0D0u, 0, 0, 0, 0, 0));
    EXPECT_EQ(*static_cast<uint8_t*>(a->innerVector()[1]->getInnerPointer()), 6);
}

// A stream without false starts (no start byte after the start of any
// rejected frame) is framed exactly as the MAVLink library's own parser
// frames it: same frames accepted, on the same bytes, with the same values.
TEST(MavLinkReader, AgreesWithTheLibraryParserWithoutFalseStarts) {
    const uint32_t seed = testSeed("library agreement");
    std::mt19937 rng(seed);
    auto noStart = [](const Bytes& b, size_t from) {
        return std::none_of(b.begin() + static_cast<long>(from), b.end(),
                            [](uint8_t x) { return x == 0xFD || x == 0xFE; });
    };
    Bytes stream;
    for (int i = 0; i < 2000; ++i) {
        const int kind = static_cast<int>(rng() % 6);
        if (kind <= 2) {
            mavtest::append(stream, mavtest::randomFrame(rng).frame);
        } else if (kind == 3) {  // a rejected frame: bad checksum or unknown id
            Bytes f;
            do {
                f = mavtest::randomFrame(rng).frame;
                if (rng() % 2) f[f[0] == 0xFE ? 5 : 7] = 3;  // id 3: in no table
                else f[f.size() / 2 + 1] ^= 0x24;  // never the length byte
            } while (!noStart(f, 1) || f.size() < 12);
            mavtest::append(stream, f);
        } else if (kind == 4) {  // bad incompatibility flags
            Bytes f;
            do f = mavtest::v2(0, mavtest::heartbeatPayload(static_cast<uint32_t>(rng()), 1, 2, 3, 4),
                               MAVLINK_MSG_ID_HEARTBEAT_CRC, {}, static_cast<uint8_t>(0x02 | (rng() & 0xFC)));
            while (!noStart(f, 1));
            mavtest::append(stream, f);
        } else {  // garbage without start bytes
            for (int n = static_cast<int>(rng() % 40); n > 0; --n) {
                uint8_t g;
                do g = static_cast<uint8_t>(rng());
                while (g == 0xFD || g == 0xFE);
                stream.push_back(g);
            }
        }
    }
    mavlink_reset_channel_status(MAVLINK_COMM_0);
    mavlink_message_t libMsg;
    mavlink_status_t libStatus;
    mavLinkReader reader;
    size_t accepted = 0;
    for (size_t i = 0; i < stream.size(); ++i) {
        const bool libAccepts = mavlink_parse_char(MAVLINK_COMM_0, stream[i], &libMsg, &libStatus) == 1;
        const int before = reader.packetsSeen();
        reader.parseByte(stream[i]);
        ASSERT_EQ(reader.packetsSeen() > before, libAccepts) << "byte " << i;
        if (!libAccepts) continue;
        ++accepted;
        std::unique_ptr<introspect::Struct> r(reader.getPacket());
        ASSERT_EQ(static_cast<uint32_t>(r->getType()), libMsg.msgid);
        Bytes payload(reinterpret_cast<const uint8_t*>(libMsg.payload64),
                      reinterpret_cast<const uint8_t*>(libMsg.payload64) + libMsg.len);
        payload.resize(mavlink_get_msg_entry(libMsg.msgid)->max_msg_len, 0);
        EXPECT_EQ(memberBytes(r.get()), payload) << "byte " << i;
    }
    EXPECT_EQ(reader.packetsSeen(), static_cast<int>(accepted));
    EXPECT_GT(accepted, 500u);
}

// In a .tlog an 8-byte timestamp precedes every frame; a timestamp byte of
// 0xFD followed by a large byte starts a false frame that swallows the real
// frames behind it. They must still be found, in order.
TEST(MavLinkReader, FramesBehindAFalseStartAreFound) {
    Bytes stream;
    std::vector<Bytes> payloads;
    for (uint32_t i = 0; i < 60; ++i) {
        // Start byte, length 240, then (for MAVLink 2) acceptable flags.
        const Bytes timestamp = {0x00, 0x05, static_cast<uint8_t>(i % 3 ? 0xFD : 0xFE), 0xF0,
                                 0x00, static_cast<uint8_t>(i), 0x56, 0x78};
        mavtest::append(stream, timestamp);
        mavtest::append(stream, heartbeat(1000 + i, static_cast<uint8_t>(i)));
        payloads.push_back(mavtest::heartbeatPayload(1000 + i, 2, 3, 0x51, 4));
    }
    stream.resize(stream.size() + 300, 0);  // completes the last false frame

    mavLinkReader reader;
    reader.parseBuffer(stream.data(), stream.size());
    EXPECT_EQ(reader.bytesSeen(), static_cast<int>(stream.size()));
    ASSERT_EQ(reader.numAvailable(), 60);
    EXPECT_EQ(reader.packetsSeen(), 60);
    for (const Bytes& p : payloads) {
        std::unique_ptr<introspect::Struct> r(reader.getPacket());
        EXPECT_EQ(memberBytes(r.get()), p);
    }

    // The library's parser, which resumes after the point of rejection,
    // loses frames here; that is what the rescan is for.
    mavlink_reset_channel_status(MAVLINK_COMM_1);
    mavlink_message_t m;
    mavlink_status_t s;
    int libraryFrames = 0;
    for (uint8_t b : stream) libraryFrames += mavlink_parse_char(MAVLINK_COMM_1, b, &m, &s);
    EXPECT_LT(libraryFrames, 60);
}

// A record that cannot be built (allocation failure) while a rescan has
// frames still waiting: the exception passes out, that record is lost, and
// the waiting frames come out with the next byte, in order.
TEST(MavLinkReader, RecordBuildFailureDuringARescanLosesOnlyThatRecord) {
    Bytes stream = {0x00, 0x05, 0xFD, 0xF0, 0x00, 0x01, 0x56, 0x78};  // false start, length 240
    for (uint32_t i = 0; i < 15; ++i) mavtest::append(stream, heartbeat(500 + i, static_cast<uint8_t>(i)));
    stream.resize(stream.size() + 300, 0);

    mavLinkReader reader;
    size_t failedAt = 0;
    bool failed = false;
    for (size_t i = 0; i < stream.size(); ++i) {
        if (failed) {
            reader.parseByte(stream[i]);
            continue;
        }
        failing_allocator::Scope fail(0);
        try {
            reader.parseByte(stream[i]);
        } catch (const std::bad_alloc&) {
            failed = true;
            failedAt = i;
        }
    }
    ASSERT_TRUE(failed);
    // The first allocation is the first record's, when the false frame is
    // rejected: 252 bytes after its start byte at index 2.
    EXPECT_EQ(failedAt, 2u + 252u - 1u);
    EXPECT_EQ(reader.bytesSeen(), static_cast<int>(stream.size()));
    EXPECT_EQ(reader.packetsSeen(), 15);
    ASSERT_EQ(reader.numAvailable(), 14);
    for (uint32_t i = 1; i < 15; ++i) {
        std::unique_ptr<introspect::Struct> r(reader.getPacket());
        EXPECT_EQ(memberBytes(r.get()), mavtest::heartbeatPayload(500 + i, 2, 3, 0x51, 4));
    }
}

// Random frames with random garbage (start bytes included) between them:
// every frame is found, in order, with its values. The seed is fixed by
// default: a false start in garbage passes its checksum once in 65536, and
// such a frame rightly swallows the real frames its length covers (seen with
// seed 3805528902), which would make a fresh seed fail now and then.
TEST(MavLinkReader, GarbageBetweenFramesLosesNoFrame) {
    const uint32_t seed = testSeed("garbage between frames", 20261215);
    std::mt19937 rng(seed);
    Bytes stream;
    std::vector<mavtest::Sent> sent;
    for (int i = 0; i < 1500; ++i) {
        for (int n = static_cast<int>(rng() % 24); n > 0; --n) {
            const uint32_t pick = rng() % 8;
            stream.push_back(pick == 0 ? 0xFD : pick == 1 ? 0xFE : static_cast<uint8_t>(rng()));
        }
        sent.push_back(mavtest::randomFrame(rng));
        mavtest::append(stream, sent.back().frame);
    }
    stream.resize(stream.size() + 300, 0);

    const Outcome whole = feed(stream);
    EXPECT_EQ(whole.bytes, static_cast<int>(stream.size()));
    ASSERT_EQ(whole.records.size(), sent.size());
    EXPECT_EQ(whole.packets, static_cast<int>(sent.size()));
    mavLinkReader reader;
    reader.parseBuffer(stream.data(), stream.size());
    for (const mavtest::Sent& s : sent) {
        std::unique_ptr<introspect::Struct> r(reader.getPacket());
        ASSERT_EQ(static_cast<uint32_t>(r->getType()), s.msgid);
        ASSERT_EQ(memberBytes(r.get()), mavtest::expectedBytes(s));
    }
    // Chunking changes nothing, rescans included.
    EXPECT_EQ(feed(stream, randomCuts(stream.size(), rng, 700)), whole);
}

TEST(MavLinkReader, EveryFrameSplitAtEveryByteGivesTheSameRecords) {
    using namespace mavtest;
    const Bytes hb = heartbeatPayload(7, 1, 2, 3, 4);
    Bytes stream = {0x13, 0xFD, 0x40};  // a false start first
    append(stream, v1(0, hb, MAVLINK_MSG_ID_HEARTBEAT_CRC));
    append(stream, v2(0, hb, MAVLINK_MSG_ID_HEARTBEAT_CRC, {}, 0x01, kSignature));
    append(stream, v2(0, Bytes(hb.begin(), hb.begin() + 4), MAVLINK_MSG_ID_HEARTBEAT_CRC));
    Bytes bad = v2(0, hb, MAVLINK_MSG_ID_HEARTBEAT_CRC);
    bad[11] ^= 1;
    append(stream, bad);
    Bytes gps(MAVLINK_MSG_ID_GPS_RAW_INT_LEN);
    for (size_t i = 0; i < gps.size(); ++i) gps[i] = static_cast<uint8_t>(i * 13);
    append(stream, v2(MAVLINK_MSG_ID_GPS_RAW_INT, gps, MAVLINK_MSG_ID_GPS_RAW_INT_CRC));
    append(stream, v2(MAVLINK_MSG_ID_AHRS2, Bytes(24, 1), MAVLINK_MSG_ID_AHRS2_CRC));
    append(stream, v1(0, hb, MAVLINK_MSG_ID_HEARTBEAT_CRC));
    stream.resize(stream.size() + 80, 0);

    const Outcome whole = feed(stream);
    ASSERT_EQ(whole.records.size(), 5u);
    for (size_t k = 0; k <= stream.size(); ++k) EXPECT_EQ(feed(stream, {k}), whole) << "split at " << k;
    Outcome single{{}, 0, 0};
    {
        mavLinkReader reader;
        for (uint8_t b : stream) reader.parseByte(b);
        single = {takeAll(reader), reader.bytesSeen(), reader.packetsSeen()};
    }
    EXPECT_EQ(single, whole);
}

TEST(MavLinkReader, InterleavedReadersEachQueueTheirOwnStream) {
    const uint32_t seed = testSeed("interleaved readers");
    std::mt19937 rng(seed);
    Bytes a, b;
    for (int i = 0; i < 200; ++i) mavtest::append(a, mavtest::randomFrame(rng).frame);
    for (int i = 0; i < 200; ++i) mavtest::append(b, heartbeat(static_cast<uint32_t>(i)));
    mavLinkReader ra, rb;
    size_t ia = 0, ib = 0;
    while (ia < a.size() || ib < b.size()) {
        const size_t na = std::min<size_t>(1 + rng() % 90, a.size() - ia);
        ra.parseBuffer(a.data() + ia, na);
        ia += na;
        const size_t nb = std::min<size_t>(1 + rng() % 90, b.size() - ib);
        rb.parseBuffer(b.data() + ib, nb);
        ib += nb;
    }
    EXPECT_EQ((Outcome{takeAll(ra), ra.bytesSeen(), ra.packetsSeen()}), feed(a));
    EXPECT_EQ((Outcome{takeAll(rb), rb.bytesSeen(), rb.packetsSeen()}), feed(b));
}

// Readers frame with buffers of their own, not the library's 16 channels.
TEST(MavLinkReader, AnyNumberOfReadersWork) {
    const Bytes hb = heartbeat(42);
    int last = 0;
    for (int i = 0; i < 10000; ++i) {
        mavLinkReader reader;
        EXPECT_GT(reader.getChannel(), last);
        last = reader.getChannel();
        reader.parseBuffer(hb.data(), hb.size());
        ASSERT_EQ(reader.numAvailable(), 1) << "reader " << i;
        Brackwater::deleteStruct(reader.getPacket());
    }

    const uint32_t seed = testSeed("200 readers");
    std::mt19937 rng(seed);
    constexpr int kReaders = 200;
    std::vector<std::unique_ptr<mavLinkReader>> readers;
    std::vector<Bytes> streams(kReaders);
    std::vector<size_t> at(kReaders, 0);
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back(new mavLinkReader);
        for (int f = 0; f < 20; ++f)
            mavtest::append(streams[r], heartbeat(static_cast<uint32_t>(r * 100 + f), static_cast<uint8_t>(f)));
    }
    for (bool more = true; more;) {
        more = false;
        for (int r = 0; r < kReaders; ++r) {
            const size_t n = std::min<size_t>(1 + rng() % 30, streams[r].size() - at[r]);
            readers[r]->parseBuffer(streams[r].data() + at[r], n);
            at[r] += n;
            more = more || at[r] < streams[r].size();
        }
    }
    for (int r = 0; r < kReaders; ++r) {
        ASSERT_EQ(readers[r]->numAvailable(), 20) << "reader " << r;
        for (int f = 0; f < 20; ++f) {
            std::unique_ptr<introspect::Struct> p(readers[r]->getPacket());
            EXPECT_EQ(memberBytes(p.get()),
                      mavtest::heartbeatPayload(static_cast<uint32_t>(r * 100 + f), 2, 3, 0x51, 4));
        }
    }
}

TEST(MavLinkReader, DestroyingAReaderReleasesQueuedRecords) {
    Bytes stream;
    for (int i = 0; i < 50; ++i) mavtest::append(stream, heartbeat(static_cast<uint32_t>(i)));
    mavLinkReader reader;  // under AddressSanitizer a leak here fails the run
    reader.parseBuffer(stream.data(), stream.size());
    EXPECT_EQ(reader.numAvailable(), 50);
    Brackwater::deleteStruct(reader.getPacket());
    EXPECT_EQ(reader.numAvailable(), 49);
}

// Every real MAVLink log: fed whole and in random chunks, identical results.
namespace {
std::vector<std::filesystem::path> realMavlinkLogs() { return realLogs({".tlog", ".mavlink"}); }

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
}  // namespace

// A heartbeat damaged so that its payload holds 0xFE 0x80 (a false start of a
// 136-byte frame), then a good heartbeat: the good one is reported on its last
// byte, as the MAVLink library's parser reports it.
TEST(MavLinkReader, FrameAfterADamagedFrameComesOnItsLastByte) {
    for (bool v2 : {true, false}) {
        SCOPED_TRACE(v2 ? "MAVLink 2" : "MAVLink 1");
        const Bytes payload = mavtest::heartbeatPayload(7, 2, 3, 0x51, 4);
        Bytes damaged = v2 ? mavtest::v2(0, payload, MAVLINK_MSG_ID_HEARTBEAT_CRC)
                           : mavtest::v1(0, payload, MAVLINK_MSG_ID_HEARTBEAT_CRC);
        const size_t header = v2 ? 10 : 6;
        damaged[header + 3] = 0xFE;
        damaged[header + 4] = 0x80;
        const Bytes good = heartbeat(99);
        Bytes stream = damaged;
        mavtest::append(stream, good);
        mavLinkReader reader;
        for (size_t i = 0; i < stream.size(); ++i) {
            reader.parseByte(stream[i]);
            EXPECT_EQ(reader.numAvailable(), i + 1 == stream.size() ? 1 : 0) << "byte " << i;
        }
        ASSERT_EQ(reader.numAvailable(), 1);
        std::unique_ptr<introspect::Struct> r(reader.getPacket());
        EXPECT_EQ(memberBytes(r.get()), mavtest::heartbeatPayload(99, 2, 3, 0x51, 4));
    }
}

// A complete frame behind a false start at the very end of the input: it comes
// out when the input ends, and framing starts afresh after that.
TEST(MavLinkReader, FrameBehindAFalseStartAtTheEndComesOutAtEndOfInput) {
    for (const Bytes& falseStart : {Bytes{0x00, 0xFD, 0xF0, 0x00}, Bytes{0x11, 0xFE, 0xC8}}) {
        Bytes stream = falseStart;
        mavtest::append(stream, heartbeat(5));
        mavtest::append(stream, mavtest::v1(0, mavtest::heartbeatPayload(6, 2, 3, 0x51, 4), MAVLINK_MSG_ID_HEARTBEAT_CRC));
        mavLinkReader reader;
        reader.parseBuffer(stream.data(), stream.size());
        EXPECT_EQ(reader.numAvailable(), 0);
        reader.endOfInput();
        EXPECT_EQ(reader.packetsSeen(), 2);
        ASSERT_EQ(reader.numAvailable(), 2);
        for (uint32_t mode : {5u, 6u}) {
            std::unique_ptr<introspect::Struct> r(reader.getPacket());
            EXPECT_EQ(memberBytes(r.get()), mavtest::heartbeatPayload(mode, 2, 3, 0x51, 4));
        }
        reader.endOfInput();  // nothing in progress: nothing changes
        EXPECT_EQ(reader.packetsSeen(), 2);
        const Bytes next = heartbeat(8);
        reader.parseBuffer(next.data(), next.size());
        EXPECT_EQ(reader.numAvailable(), 1);
        EXPECT_EQ(reader.bytesSeen(), static_cast<int>(stream.size() + next.size()));
    }
}

// Real logs fed byte by byte beside the MAVLink library's parser: on every byte
// where the parser accepts a frame, that frame is the newest record.
TEST(MavLinkReader, RealLogsFramesTheParserAcceptsComeOnTheirByte) {
    const std::vector<std::filesystem::path> files = realMavlinkLogs();
    if (files.empty()) GTEST_SKIP() << "no .tlog or .mavlink file in " << realLogDir();
    for (const std::filesystem::path& path : files) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        const Bytes data = readFile(path);
        mavlink_reset_channel_status(MAVLINK_COMM_2);
        mavlink_message_t libMsg;
        mavlink_status_t libStatus;
        mavLinkReader reader;
        size_t accepted = 0, records = 0;
        for (size_t i = 0; i < data.size(); ++i) {
            reader.parseByte(data[i]);
            std::unique_ptr<introspect::Struct> newest;
            while (reader.numAvailable() > 0) {
                newest.reset(reader.getPacket());
                ++records;
            }
            if (mavlink_parse_char(MAVLINK_COMM_2, data[i], &libMsg, &libStatus) != 1) continue;
            ++accepted;
            ASSERT_NE(newest, nullptr) << "byte " << i;
            ASSERT_EQ(static_cast<uint32_t>(newest->getType()), libMsg.msgid) << "byte " << i;
            Bytes payload(reinterpret_cast<const uint8_t*>(libMsg.payload64),
                          reinterpret_cast<const uint8_t*>(libMsg.payload64) + libMsg.len);
            payload.resize(mavlink_get_msg_entry(libMsg.msgid)->max_msg_len, 0);
            ASSERT_EQ(memberBytes(newest.get()), payload) << "byte " << i;
        }
        std::cout << "[ log ] " << name << ": " << accepted << " frames accepted by the library parser, "
                  << records << " records\n";
    }
}

TEST(MavLinkReader, RealLogsWholeAndInRandomChunksAgree) {
    const std::vector<std::filesystem::path> files = realMavlinkLogs();
    if (files.empty()) GTEST_SKIP() << "no .tlog or .mavlink file in " << realLogDir();

    const uint32_t seed = testSeed("real logs in chunks");
    std::mt19937 rng(seed);
    for (const std::filesystem::path& path : files) {
        const std::string name = path.filename().string();
        SCOPED_TRACE(name);
        const Bytes data = readFile(path);
        const Outcome whole = feed(data);
        EXPECT_EQ(whole.bytes, static_cast<int>(data.size()));
        EXPECT_EQ(whole.packets, static_cast<int>(whole.records.size()));
        EXPECT_GT(whole.records.size(), 0u);
        EXPECT_EQ(feed(data, randomCuts(data.size(), rng, 1024)), whole);
        std::cout << "[ log ] " << name << ": " << data.size() << " bytes, " << whole.records.size()
                  << " records\n";
    }
}
