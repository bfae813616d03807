#include "packets/readers.h"

#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <stdexcept>
#include <typeinfo>

#include "mavlink_introspect_gen.h"

namespace Brackwater {

void deleteStruct(introspect::Struct* s) { delete s; }

namespace {

// Low 32 bits of a 64-bit counter, in a signed int.
int low32(uint64_t count) { return static_cast<int>(static_cast<uint32_t>(count)); }

// The oldest packet as a new record; it leaves the queue only once built.
// The reader's descriptor scratch is not needed: records are built from the
// plan itself.
introspect::Struct* takeRecord(packetQueue& queue, std::vector<cMember>& /*members*/) {
    if (queue.empty()) throw "Not ready to provide data!";
    introspect::Struct* record = introspect::Struct::fromPlan(queue.frontPlan(), queue.front().bytes);
    queue.pop();
    return record;
}

}  // namespace

// ---------------------------------------------------------------- DataFlash

dataFlashReader::dataFlashReader()
    : parser(), msg(), results(), hasData(false), numBytes(0), numPackets(0) {}

dataFlashReader::~dataFlashReader() = default;

void dataFlashReader::parseByte(uint8_t byte) { feed(&byte, 1); }

void dataFlashReader::parseBuffer(const uint8_t* buf, uint64_t len) {
    // A derived reader that overrides parseByte sees every byte through it.
    if (typeid(*this) != typeid(dataFlashReader)) {
        for (uint64_t i = 0; i < len; ++i) parseByte(buf[i]);
        return;
    }
    feed(buf, len);
}

void dataFlashReader::feed(const uint8_t* buf, uint64_t len) {
    size_t pos = 0;
    bool inParser = false;
    hasData = false;
    try {
        uint8_t type;
        const uint8_t* body;
        for (;;) {
            inParser = true;
            if (!parser.nextPacket(buf, static_cast<size_t>(len), pos, msg, type, body)) break;
            inParser = false;
            ++numPackets;
            hasData = pos == len;
            queuePacket(type, body);
        }
    } catch (...) {
        // The byte whose decoding threw is not counted; one that completed a
        // packet whose queueing threw is.
        numBytes += inParser ? pos - 1 : pos;
        throw;
    }
    numBytes += len;
}

void dataFlashReader::queuePacket(uint8_t type, const uint8_t* body) {
    const std::shared_ptr<const decodePlan>& plan = parser.planFor(type);
    if (plan == nullptr) throw "unknown packet type";
    results.push({plan, body, parser.bodyLength(type), nullptr, 0});
}

int dataFlashReader::numAvailable() { return static_cast<int>(results.size()); }
int dataFlashReader::bytesSeen() { return low32(numBytes); }
int dataFlashReader::packetsSeen() { return low32(numPackets); }

introspect::Struct* dataFlashReader::getPacket() { return takeRecord(results, members); }

// ---------------------------------------------------------------- MAVLink

int mavLinkReader::channel = 1;

namespace {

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

mavLinkReader::~mavLinkReader() = default;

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
        const framedPacket packet = mavlinkPacket(framer, framer.takeReady());
        if (packet.plan == nullptr) continue;  // cannot happen: every dialect id is catalogued
        results.push(packet);
    }
}

void mavLinkReader::parseBuffer(const uint8_t* buf, uint64_t len) {
    // A derived reader that overrides parseByte sees every byte through it.
    if (typeid(*this) != typeid(mavLinkReader)) {
        for (uint64_t i = 0; i < len; ++i) parseByte(buf[i]);
        return;
    }
    queueReady();  // frames left over from a call that threw
    hasData = false;
    uint64_t pos = 0;
    while (pos < len) {
        const size_t taken = framer.feed(buf + pos, static_cast<size_t>(len - pos));
        pos += taken;
        numBytes += taken;
        const size_t done = framer.ready();
        if (done == 0) continue;
        numPackets += done;
        // Whether the buffer's last byte completed a frame.
        hasData = pos == len && framer.lastReportedOn() + 1 == framer.position();
        queueReady();
    }
}

int mavLinkReader::numAvailable() { return static_cast<int>(results.size()); }
int mavLinkReader::bytesSeen() { return low32(numBytes); }
int mavLinkReader::packetsSeen() { return low32(numPackets); }

introspect::Struct* mavLinkReader::getPacket() { return takeRecord(results, members); }

}  // namespace Brackwater
