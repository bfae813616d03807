// The DataFlash reader: queue, counters, chunking and exceptions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "dataflash_log_writer.h"
#include "failing_allocator.h"
#include "packets/readers.h"
#include "test_seed.h"

using Brackwater::dataFlashReader;
using Brackwater::deleteStruct;
using dftest::Body;
using dftest::LogWriter;

namespace {

struct RecordDeleter {
    void operator()(introspect::Struct* s) const { deleteStruct(s); }
};
using Record = std::unique_ptr<introspect::Struct, RecordDeleter>;

std::string notReadyText(Brackwater::abstractReader& r) {
    try {
        Record rec(r.getPacket());
    } catch (const char* text) {
        return text;
    }
    return "(nothing thrown)";
}

std::vector<std::string> drainAsJson(Brackwater::abstractReader& r) {
    std::vector<std::string> out;
    while (r.numAvailable() > 0) out.push_back(Record(r.getPacket())->to_json());
    return out;
}

// A log with every kind of content: formats, data of several types, noise,
// a replaced format and a packet of an undescribed type.
LogWriter mixedLog() {
    LogWriter log;
    log.raw({0x00, 0xA3, 0x11, 0x95});
    log.format(0x81, "ATT", "QffZ", "TimeUS,Roll,Pitch,Msg");
    log.format(0x82, "GPS", "QBIihLLe", "TimeUS,Status,GMS,Lat,Spd,Lng,Alt,X");
    for (int i = 0; i < 40; ++i) {
        log.packet(0x81, Body()
                             .put<uint64_t>(1000u * static_cast<uint64_t>(i))
                             .put<float>(0.5f * static_cast<float>(i))
                             .put<float>(-1.0f)
                             .text("attitude " + std::to_string(i), 64));
        if (i % 3 == 0)
            log.packet(0x82, Body()
                                 .put<uint64_t>(7)
                                 .put<uint8_t>(3)
                                 .put<uint32_t>(static_cast<uint32_t>(i))
                                 .put<int32_t>(-i)
                                 .put<int16_t>(5)
                                 .put<int32_t>(1 << 30)
                                 .put<int32_t>(-(1 << 30))
                                 .put<int32_t>(i * 11));
        if (i == 20) log.format(0x81, "ATT2", "Qh", "TimeUS,Short");
        if (i == 30) log.packet(0x99, Body().put<uint32_t>(0));
    }
    return log;
}

struct Outcome {
    std::vector<std::string> records;
    int bytes;
    int packets;
};

Outcome runInChunks(const std::vector<uint8_t>& bytes, const std::vector<size_t>& cuts) {
    dataFlashReader reader;
    Outcome o;
    size_t at = 0;
    for (size_t cut : cuts) {
        reader.parseBuffer(bytes.data() + at, cut - at);
        // Taking records between chunks must not change what later chunks give.
        for (auto& j : drainAsJson(reader)) o.records.push_back(j);
        at = cut;
    }
    reader.parseBuffer(bytes.data() + at, bytes.size() - at);
    for (auto& j : drainAsJson(reader)) o.records.push_back(j);
    o.bytes = reader.bytesSeen();
    o.packets = reader.packetsSeen();
    return o;
}

TEST(DataFlashReader, NewReaderIsEmpty) {
    dataFlashReader reader;
    EXPECT_EQ(reader.numAvailable(), 0);
    EXPECT_EQ(reader.bytesSeen(), 0);
    EXPECT_EQ(reader.packetsSeen(), 0);
    EXPECT_EQ(notReadyText(reader), "Not ready to provide data!");
    EXPECT_EQ(reader.numAvailable(), 0);
}

TEST(DataFlashReader, FormatPacketAloneCountsBytesOnly) {
    LogWriter log;
    log.format(0x81, "ATT", "Qf", "TimeUS,Roll");
    dataFlashReader reader;
    reader.parseBuffer(log.bytes.data(), log.bytes.size());
    EXPECT_EQ(reader.bytesSeen(), 89);
    EXPECT_EQ(reader.packetsSeen(), 0);
    EXPECT_EQ(reader.numAvailable(), 0);
}

TEST(DataFlashReader, RecordsComeOutInStreamOrderAndKeepTheirValues) {
    LogWriter log;
    log.format(0x81, "ATT", "Qf", "TimeUS,Roll")
        .packet(0x81, Body().put<uint64_t>(111).put<float>(1.5f))
        .packet(0x81, Body().put<uint64_t>(222).put<float>(-2.0f));
    dataFlashReader reader;
    reader.parseBuffer(log.bytes.data(), log.bytes.size());
    EXPECT_EQ(reader.packetsSeen(), 2);
    ASSERT_EQ(reader.numAvailable(), 2);
    Record first(reader.getPacket());
    EXPECT_EQ(reader.numAvailable(), 1);
    Record second(reader.getPacket());
    EXPECT_EQ(reader.numAvailable(), 0);
    EXPECT_EQ(first->to_json(),
              "{\n    \"packet_name\": \"ATT\",\n    \"packet_id\": 129,\n"
              "    \"TimeUS\": 111,\n    \"Roll\": 1.500000\n}\n");
    EXPECT_EQ(second->to_json(),
              "{\n    \"packet_name\": \"ATT\",\n    \"packet_id\": 129,\n"
              "    \"TimeUS\": 222,\n    \"Roll\": -2.000000\n}\n");
    EXPECT_EQ(notReadyText(reader), "Not ready to provide data!");
}

TEST(DataFlashReader, GarbageCountsBytesNotPackets) {
    const std::vector<uint8_t> noise = {1, 2, 3, 0xA3, 0x00, 0x95, 0x80, 0xA3, 0x95, 0x70, 9};
    dataFlashReader reader;
    reader.parseBuffer(noise.data(), noise.size());
    reader.parseBuffer(noise.data(), 0);
    EXPECT_EQ(reader.bytesSeen(), static_cast<int>(noise.size()));
    EXPECT_EQ(reader.packetsSeen(), 0);
    EXPECT_EQ(reader.numAvailable(), 0);
}

TEST(DataFlashReader, EmptyBufferChangesNothing) {
    LogWriter log;
    log.format(0x81, "A", "B", "v").packet(0x81, Body().put<uint8_t>(1));
    dataFlashReader reader;
    reader.parseBuffer(log.bytes.data(), log.bytes.size() - 1);  // the packet's last byte is still due
    reader.parseBuffer(nullptr, 0);
    EXPECT_EQ(reader.bytesSeen(), static_cast<int>(log.bytes.size() - 1));
    EXPECT_EQ(reader.numAvailable(), 0);
    reader.parseByte(log.bytes.back());
    EXPECT_EQ(reader.numAvailable(), 1);
}

TEST(DataFlashReader, QueuedRecordsAreReleasedWithTheReader) {
    const LogWriter log = mixedLog();
    auto reader = std::make_unique<dataFlashReader>();
    reader->parseBuffer(log.bytes.data(), log.bytes.size());
    EXPECT_GT(reader->numAvailable(), 40);
    reader.reset();  // the sanitizer build's leak check sees any record left behind
    deleteStruct(nullptr);
}

// A record taken before its type is redefined, and kept after its reader is
// gone, still has its names and values (the sanitizer build would see them
// read from freed memory otherwise).
TEST(DataFlashReader, RecordOutlivesItsReplacedFormatAndItsReader) {
    LogWriter log;
    log.format(0x81, "OLD", "QZ", "TimeUS,OldText");
    log.packet(0x81, Body().put<uint64_t>(11).text("before", 64));
    const size_t firstEnd = log.bytes.size();
    log.format(0x81, "NEW", "h", "Short");
    log.packet(0x81, Body().put<int16_t>(-3));
    auto reader = std::make_unique<dataFlashReader>();
    reader->parseBuffer(log.bytes.data(), firstEnd);
    Record old(reader->getPacket());
    reader->parseBuffer(log.bytes.data() + firstEnd, log.bytes.size() - firstEnd);
    ASSERT_EQ(reader->numAvailable(), 1);
    Record replaced(reader->getPacket());
    reader.reset();
    EXPECT_EQ(old->getName(), "OLD");
    ASSERT_EQ(old->getNumChildren(), 2);
    EXPECT_EQ(old->innerVector()[1]->getName(), "OldText");
    EXPECT_NE(old->to_json().find("\"OldText\": \"before\""), std::string::npos);
    EXPECT_EQ(replaced->getName(), "NEW");
    ASSERT_EQ(replaced->getNumChildren(), 1);
    EXPECT_EQ(replaced->innerVector()[0]->getName(), "Short");
}

// The same log fed whole, byte by byte and in random pieces gives the same
// records and counters.
TEST(DataFlashReader, ChunkingDoesNotMatter) {
    const LogWriter log = mixedLog();
    const std::vector<uint8_t>& bytes = log.bytes;
    const Outcome whole = runInChunks(bytes, {});
    ASSERT_EQ(whole.packets, 40 + 14);  // the undescribed packet is not one
    EXPECT_EQ(whole.bytes, static_cast<int>(bytes.size()));
    ASSERT_EQ(whole.records.size(), 54u);

    std::vector<size_t> everyByte;
    for (size_t i = 1; i < bytes.size(); ++i) everyByte.push_back(i);
    const Outcome single = runInChunks(bytes, everyByte);
    EXPECT_EQ(single.records, whole.records);
    EXPECT_EQ(single.bytes, whole.bytes);
    EXPECT_EQ(single.packets, whole.packets);

    const uint32_t seed = testSeed("chunking");
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    for (int round = 0; round < 20; ++round) {
        std::uniform_int_distribution<size_t> pos(1, bytes.size() - 1);
        std::vector<size_t> cuts(static_cast<size_t>(round * 5 + 1));
        for (auto& c : cuts) c = pos(rng);
        std::sort(cuts.begin(), cuts.end());
        const Outcome split = runInChunks(bytes, cuts);
        ASSERT_EQ(split.records, whole.records) << "round " << round;
        ASSERT_EQ(split.bytes, whole.bytes);
        ASSERT_EQ(split.packets, whole.packets);
    }
}

// parseBuffer goes through parseByte, so a derived reader sees every byte.
TEST(DataFlashReader, BufferFeedingHonoursAnOverriddenParseByte) {
    struct CountingReader : dataFlashReader {
        void parseByte(uint8_t byte) override {
            ++calls;
            dataFlashReader::parseByte(byte);
        }
        size_t calls = 0;
    };
    const LogWriter log = mixedLog();
    CountingReader reader;
    reader.parseBuffer(log.bytes.data(), log.bytes.size());
    EXPECT_EQ(reader.calls, log.bytes.size());
}

// A byte that completes no data packet allocates nothing: with every
// allocation failing, noise and all but the last byte of a packet go through.
TEST(DataFlashReader, BytesThatCompleteNoPacketAllocateNothing) {
    LogWriter log;
    log.format(0x81, "ATT", "QZ", "TimeUS,Msg");
    const size_t formatEnd = log.bytes.size();
    log.raw({0xA3, 0x00, 0xA3, 0x95, 0x42, 0x01, 0x02}).packet(0x81, Body().put<uint64_t>(5).text("m", 64));
    dataFlashReader reader;
    reader.parseBuffer(log.bytes.data(), formatEnd);
    {
        failing_allocator::Scope fail(0);
        reader.parseBuffer(log.bytes.data() + formatEnd, log.bytes.size() - formatEnd - 1);
        EXPECT_FALSE(failing_allocator::fired());
    }
    EXPECT_EQ(reader.bytesSeen(), static_cast<int>(log.bytes.size() - 1));
    reader.parseByte(log.bytes.back());
    EXPECT_EQ(reader.numAvailable(), 1);
}

// ------------------------------------------------------------ exceptions

// A record that cannot be built: the exception passes out of parseBuffer at
// the packet's last byte, the counters have moved, nothing is queued and the
// bytes after it are not fed; feeding resumes cleanly afterwards.
TEST(DataFlashReaderFailure, RecordBuildFailureStopsTheBufferAtThatByte) {
    LogWriter log;
    log.format(0x81, "ATT", "QZ", "TimeUS,Msg");
    const size_t formatEnd = log.bytes.size();
    log.packet(0x81, Body().put<uint64_t>(1).text("first", 64));
    const size_t firstEnd = log.bytes.size();
    log.packet(0x81, Body().put<uint64_t>(2).text("second", 64));

    dataFlashReader reader;
    reader.parseBuffer(log.bytes.data(), formatEnd);
    bool threw = false;
    {
        // The decoder's view array, then the record: fail the first
        // allocation of the first packet's completion.
        failing_allocator::Scope fail(0);
        try {
            reader.parseBuffer(log.bytes.data() + formatEnd, log.bytes.size() - formatEnd);
        } catch (const std::bad_alloc&) {
            threw = true;
        }
    }
    ASSERT_TRUE(threw);
    EXPECT_EQ(reader.bytesSeen(), static_cast<int>(firstEnd));
    EXPECT_EQ(reader.packetsSeen(), 1);
    EXPECT_EQ(reader.numAvailable(), 0);

    reader.parseBuffer(log.bytes.data() + firstEnd, log.bytes.size() - firstEnd);
    EXPECT_EQ(reader.packetsSeen(), 2);
    ASSERT_EQ(reader.numAvailable(), 1);
    Record r(reader.getPacket());
    EXPECT_NE(r->to_json().find("\"Msg\": \"second\""), std::string::npos);
}

// Each allocation on the way from the last byte to the queued record may fail;
// every failure leaves nothing leaked and nothing queued.
TEST(DataFlashReaderFailure, EveryAllocationOfARecordCanFail) {
    LogWriter log;
    log.format(0x81, "ATT", "QfNZ", "TimeUS,Roll,Name,Text");
    const size_t formatEnd = log.bytes.size();
    log.packet(0x81, Body().put<uint64_t>(1).put<float>(2.0f).text("n", 16).text("z", 64));
    std::string expected;
    {
        dataFlashReader reader;
        reader.parseBuffer(log.bytes.data(), log.bytes.size());
        std::unique_ptr<introspect::Struct> r(reader.getPacket());
        expected = r->to_json();
    }
    // Queueing the packet: a failure passes out with the bytes and the packet
    // counted, and nothing queued.
    long queueFailures = 0;
    for (long n = 0; n < 100; ++n) {
        dataFlashReader reader;
        reader.parseBuffer(log.bytes.data(), formatEnd);
        bool threw = false;
        {
            failing_allocator::Scope fail(n);
            try {
                reader.parseBuffer(log.bytes.data() + formatEnd, log.bytes.size() - formatEnd);
            } catch (const std::bad_alloc&) {
                threw = true;
            }
        }
        EXPECT_EQ(reader.packetsSeen(), 1);
        EXPECT_EQ(reader.bytesSeen(), static_cast<int>(log.bytes.size()));
        if (!threw) {
            EXPECT_EQ(reader.numAvailable(), 1);
            break;
        }
        EXPECT_EQ(reader.numAvailable(), 0);
        ++queueFailures;
    }
    EXPECT_GE(queueFailures, 1);
    EXPECT_LT(queueFailures, 100);
    // Building the record: a failure passes out of getPacket and the packet
    // stays queued, whole, for the next call.
    long recordFailures = 0;
    for (long n = 0; n < 100; ++n) {
        dataFlashReader reader;
        reader.parseBuffer(log.bytes.data(), log.bytes.size());
        introspect::Struct* record = nullptr;
        {
            failing_allocator::Scope fail(n);
            try {
                record = reader.getPacket();
            } catch (const std::bad_alloc&) {
            }
        }
        if (record != nullptr) {
            EXPECT_EQ(record->to_json(), expected);
            Brackwater::deleteStruct(record);
            break;
        }
        ++recordFailures;
        ASSERT_EQ(reader.numAvailable(), 1);
        std::unique_ptr<introspect::Struct> r(reader.getPacket());
        EXPECT_EQ(r->to_json(), expected);
    }
    // The record with its members and values in one block, and its member
    // list.
    EXPECT_EQ(recordFailures, 2);
}

// A format packet whose description cannot be built: the exception passes
// out of parseByte and that byte is not counted.
TEST(DataFlashReaderFailure, DecoderExceptionLeavesTheByteUncounted) {
    LogWriter log;
    log.format(0x81, "ATT", "Q", "TimeUS");
    dataFlashReader reader;
    reader.parseBuffer(log.bytes.data(), log.bytes.size() - 1);
    bool threw = false;
    {
        failing_allocator::Scope fail(0);
        try {
            reader.parseByte(log.bytes.back());
        } catch (const std::bad_alloc&) {
            threw = true;
        }
    }
    ASSERT_TRUE(threw);
    EXPECT_EQ(reader.bytesSeen(), static_cast<int>(log.bytes.size() - 1));
    EXPECT_EQ(reader.packetsSeen(), 0);
}

}  // namespace
