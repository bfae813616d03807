// What the fuzz entry points share.
//
// An input is a few control bytes followed by the byte stream a reader gets:
//
//   fuzz_dataflash_reader   [plan] [stream ...]
//   fuzz_mavlink_reader     [dialect] [plan] [stream ...]
//   fuzz_record_json        [kind] [input of one of the two above]
//
// `plan` seeds how the stream is fed: pieces of varying size through
// parseBuffer, runs of single bytes through parseByte, and records taken out
// between pieces. `dialect` picks the MAVLink message table (see
// mavlink_dialect.h). `kind` picks the reader whose records are rendered.
//
// A broken property ends the run through fail(), which aborts: libFuzzer and
// the standalone driver both report that as a crash and keep the input.
#ifndef QUILLMERE_FUZZ_HARNESS_H
#define QUILLMERE_FUZZ_HARNESS_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "packets/readers.h"

namespace qfuzz {

[[noreturn]] inline void fail(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::fputs("fuzz property broken: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

// The input still to be read, front first.
struct Input {
    const uint8_t* data;
    size_t size;

    // The next control byte; 0 once the input is used up.
    uint8_t take() {
        if (size == 0) return 0;
        const uint8_t b = *data++;
        --size;
        return b;
    }
};

// A small deterministic generator (xorshift32) stretched from one byte.
class Plan {
public:
    explicit Plan(uint8_t seed) : state(0x9E3779B9u ^ (static_cast<uint32_t>(seed) * 0x01000193u)) {
        if (state == 0) state = 1;
    }
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    uint32_t below(uint32_t n) { return n == 0 ? 0 : next() % n; }

private:
    uint32_t state;
};

inline uint32_t low32(uint64_t n) { return static_cast<uint32_t>(n); }

// Hands out the oldest record, checking the queue's count on the way.
template <typename Reader>
introspect::Struct* takeOne(Reader& reader) {
    const int before = reader.numAvailable();
    if (before <= 0) fail("takeOne called on an empty queue (%d)", before);
    introspect::Struct* record = reader.getPacket();
    if (record == nullptr) fail("getPacket returned null with %d records queued", before);
    if (reader.numAvailable() != before - 1)
        fail("queue held %d records, %d after one was taken", before, reader.numAvailable());
    return record;
}

// Feeds `stream` to `reader` as the plan says, passes every record handed out
// (in order, during and after feeding) to onRecord, and releases it. Checks
// the byte and packet counters and the empty-queue error along the way.
// Returns the number of records handed out.
template <typename Reader, typename OnRecord>
uint64_t feedByPlan(Reader& reader, const uint8_t* stream, size_t size, uint8_t planSeed,
                    OnRecord&& onRecord) {
    Plan plan(planSeed);
    uint64_t fed = 0;
    uint64_t records = 0;
    auto hand = [&](introspect::Struct* record) {
        ++records;
        std::unique_ptr<introspect::Struct, void (*)(introspect::Struct*)> owned(record,
                                                                               Brackwater::deleteStruct);
        onRecord(*record);
    };
    while (fed < size) {
        const size_t left = size - fed;
        size_t piece;
        switch (plan.below(4)) {
            case 0: piece = 1 + plan.below(8); break;
            case 1: piece = 1 + plan.below(64); break;
            case 2: piece = 1 + plan.below(300); break;
            default: piece = left; break;
        }
        if (piece > left) piece = left;
        if (plan.below(4) == 0) {
            for (size_t i = 0; i < piece; ++i) reader.parseByte(stream[fed + i]);
        } else {
            reader.parseBuffer(stream + fed, piece);
        }
        fed += piece;
        if (static_cast<uint32_t>(reader.bytesSeen()) != low32(fed))
            fail("bytesSeen %u after %llu bytes fed", static_cast<uint32_t>(reader.bytesSeen()),
                 static_cast<unsigned long long>(fed));
        // Sometimes leave records queued across pieces, sometimes take some.
        for (uint32_t n = plan.below(3) == 0 ? 0 : plan.below(4); n > 0 && reader.numAvailable() > 0; --n)
            hand(takeOne(reader));
    }
    while (reader.numAvailable() > 0) hand(takeOne(reader));
    if (reader.numAvailable() != 0) fail("numAvailable %d after draining", reader.numAvailable());

    // Every accepted packet gives exactly one record.
    if (static_cast<uint32_t>(reader.packetsSeen()) != low32(records))
        fail("packetsSeen %u, records handed out %llu", static_cast<uint32_t>(reader.packetsSeen()),
             static_cast<unsigned long long>(records));

    // An empty queue refuses, with its fixed message, and changes nothing.
    bool refused = false;
    try {
        Brackwater::deleteStruct(reader.getPacket());
    } catch (const char* message) {
        refused = std::strcmp(message, "Not ready to provide data!") == 0;
        if (!refused) fail("empty queue refused with \"%s\"", message);
    }
    if (!refused) fail("getPacket on an empty queue handed out a record");
    if (reader.numAvailable() != 0 || static_cast<uint32_t>(reader.bytesSeen()) != low32(fed))
        fail("the refused getPacket changed the reader");
    return records;
}

// The JSON text of every record a reader makes of `stream`, fed whole.
template <typename Reader>
std::vector<std::string> jsonOfWholeStream(Reader& reader, const uint8_t* stream, size_t size) {
    std::vector<std::string> texts;
    reader.parseBuffer(stream, size);
    while (reader.numAvailable() > 0) {
        std::unique_ptr<introspect::Struct, void (*)(introspect::Struct*)> record(takeOne(reader),
                                                                                Brackwater::deleteStruct);
        texts.push_back(record->to_json());
    }
    return texts;
}

// The reader-target body: a reader fed by the plan must hand out exactly the
// records (as JSON text) of a second reader fed the stream in one piece.
template <typename Reader>
void chunkingMatchesWhole(Reader& byPlan, Reader& whole, Input in, uint8_t planSeed) {
    std::vector<std::string> texts;
    feedByPlan(byPlan, in.data, in.size, planSeed,
               [&](introspect::Struct& record) { texts.push_back(record.to_json()); });
    const std::vector<std::string> expected = jsonOfWholeStream(whole, in.data, in.size);
    if (texts.size() != expected.size())
        fail("fed in pieces: %zu records; fed whole: %zu", texts.size(), expected.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        if (texts[i] != expected[i])
            fail("record %zu differs between feeding in pieces and whole:\n%s\nversus\n%s", i,
                 texts[i].c_str(), expected[i].c_str());
    }
}

}  // namespace qfuzz

#endif
