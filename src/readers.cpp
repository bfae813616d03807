#include "readers.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <stdexcept>

#include "mavlink_introspect_gen.h"

namespace Brackwater {

void deleteStruct(introspect::Struct* s) { delete s; }

namespace {

// Low 32 bits of a 64-bit counter, in a signed int.
int low32(uint64_t count) { return static_cast<int>(static_cast<uint32_t>(count)); }

introspect::Struct* popFront(std::deque<introspect::Struct*>& queue) {
    introspect::Struct* s = queue.front();
    queue.pop_front();
    return s;
}

void releaseAll(std::deque<introspect::Struct*>& queue) {
    for (introspect::Struct* s : queue) deleteStruct(s);
    queue.clear();
}

}  // namespace

// ---------------------------------------------------------------- DataFlash

dataFlashReader::dataFlashReader()
    : parser(), msg(), results(), hasData(false), numBytes(0), numPackets(0) {}

dataFlashReader::~dataFlashReader() { releaseAll(results); }

void dataFlashReader::parseByte(uint8_t byte) {
    const bool ok = parser.parseDataFlash(byte, msg);
    ++numBytes;
    hasData = ok;
    if (!ok) return;
    ++numPackets;
    const cStruct d = parser.getIntrospectiveStruct(msg);
    // The record is owned by this frame until it sits in the queue, so a
    // failing push_back cannot leak it.
    std::unique_ptr<introspect::Struct> record(new introspect::Struct(&d));
    results.push_back(record.get());
    record.release();
}

void dataFlashReader::parseBuffer(const uint8_t* buf, uint64_t len) {
    for (uint64_t i = 0; i < len; ++i) parseByte(buf[i]);
}

int dataFlashReader::numAvailable() { return static_cast<int>(results.size()); }
int dataFlashReader::bytesSeen() { return low32(numBytes); }
int dataFlashReader::packetsSeen() { return low32(numPackets); }

introspect::Struct* dataFlashReader::getPacket() {
    if (numAvailable() <= 0) throw "Not ready to provide data!";
    return popFront(results);
}

// ---------------------------------------------------------------- MAVLink

int mavLinkReader::channel = 1;

namespace {

constexpr size_t unboxerCount = sizeof(unboxers) / sizeof(unboxers[0]);

const mavlinkDialectTable& dialectNamed(const std::string& name) {
    const mavlinkDialectTable* table = mavlinkDialectTable::find(name);
    if (table == nullptr) throw std::invalid_argument("unknown MAVLink dialect '" + name + "'");
    return *table;
}

}  // namespace

mavLinkReader::mavLinkReader(const std::string& dialect)
    : mychannel(channel), results(), hasData(false), numBytes(0), numPackets(0),
      framer(dialectNamed(dialect)) {
    // Channel numbers are never reused; refusing the last one keeps the
    // counter from overflowing.
    if (channel == std::numeric_limits<int>::max()) throw "no MAVLink channel left";
    std::memset(&status, 0, sizeof status);
    std::memset(&msg, 0, sizeof msg);
    ++channel;
}

mavLinkReader::~mavLinkReader() { releaseAll(results); }

void mavLinkReader::parseByte(uint8_t byte) {
    // Frames left over from a call that threw while building a record come
    // first.
    queueReady();
    hasData = false;
    ++numBytes;
    framer.push(byte);
    const size_t done = framer.ready();
    numPackets += done;
    hasData = done > 0;
    queueReady();
}

void mavLinkReader::endOfInput() {
    queueReady();
    framer.finish();
    const size_t done = framer.ready();
    numPackets += done;
    hasData = done > 0;
    queueReady();
}

void mavLinkReader::queueReady() {
    while (framer.ready() > 0) {
        const mavlinkFrameSpan frame = framer.takeReady();
        framer.copyFrame(frame, &msg);
        const uint32_t id = msg.msgid;
        const unboxer unbox = id < unboxerCount ? unboxers[id] : nullptr;
        if (unbox == nullptr) continue;  // cannot happen: every dialect id is catalogued
        const cStruct* d = unbox(&msg);
        // Owned here until it sits in the queue, so a failing push_back cannot
        // leak it.
        std::unique_ptr<introspect::Struct> record(new introspect::Struct(d));
        results.push_back(record.get());
        record.release();
    }
}

void mavLinkReader::parseBuffer(const uint8_t* buf, uint64_t len) {
    for (uint64_t i = 0; i < len; ++i) parseByte(buf[i]);
}

int mavLinkReader::numAvailable() { return static_cast<int>(results.size()); }
int mavLinkReader::bytesSeen() { return low32(numBytes); }
int mavLinkReader::packetsSeen() { return low32(numPackets); }

introspect::Struct* mavLinkReader::getPacket() {
    if (numAvailable() <= 0) throw "Not ready to provide data!";
    return popFront(results);
}

}  // namespace Brackwater
