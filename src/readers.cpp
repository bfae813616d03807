#include "readers.h"

#include <memory>
#include <new>

#include "common/mavlink.h"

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

}  // namespace Brackwater
