#include "packets/readers.h"

#include <limits>
#include <memory>
#include <stdexcept>

#include "formats/log_format.h"
#include "formats/mavlink/mavlink_framer.h"

namespace Brackwater {

void deleteStruct(introspect::Struct* s) { delete s; }

namespace {

// Low 32 bits of a 64-bit counter, in a signed int.
int low32(uint64_t count) { return static_cast<int>(static_cast<uint32_t>(count)); }

}  // namespace

// ---------------------------------------------------------------- both

framedReader::framedReader(std::unique_ptr<framedSource> source, const std::type_info& own)
    : source_(std::move(source)), own_(own) {}

framedReader::~framedReader() = default;

void framedReader::parseByte(uint8_t byte) { source_->feed(&byte, 1, *this); }

void framedReader::parseBuffer(const uint8_t* buf, uint64_t len) {
    // A derived reader that overrides parseByte sees every byte through it.
    if (typeid(*this) != own_) {
        for (uint64_t i = 0; i < len; ++i) parseByte(buf[i]);
        return;
    }
    source_->feed(buf, static_cast<size_t>(len), *this);
}

void framedReader::packet(const framedView& p) {
    // Every packet a source frames has a layout (a DataFlash type is framed
    // once described, a MAVLink message once catalogued).
    if (!p.packet.plan) return;
    results_.push(p.packet);
}

int framedReader::numAvailable() { return static_cast<int>(results_.size()); }
int framedReader::bytesSeen() { return low32(source_->position()); }
int framedReader::packetsSeen() { return low32(source_->packetsFramed()); }

introspect::Struct* framedReader::getPacket() {
    // The oldest packet as a new record; it leaves the queue only once built.
    if (results_.empty()) throw "Not ready to provide data!";
    introspect::Struct* record = introspect::Struct::fromPlan(results_.frontPlan(), results_.front().bytes);
    results_.pop();
    return record;
}

// ---------------------------------------------------------------- DataFlash

dataFlashReader::dataFlashReader() : framedReader(makeFramedSource(logFormat::dataflash), typeid(dataFlashReader)) {}

// ---------------------------------------------------------------- MAVLink

int mavLinkReader::channel = 1;

namespace {

framedSourceOptions framingWith(const std::string& dialect) {
    framedSourceOptions o;
    o.framing = dialect;
    o.queued = true;
    return o;
}

}  // namespace

mavLinkReader::mavLinkReader(const std::string& dialect)
    : framedReader(makeFramedSource(logFormat::mavlink, framingWith(dialect)), typeid(mavLinkReader)),
      mychannel_(channel),
      dialect_(mavlinkDialectTable::find(dialect)->name()) {
    // Channel numbers are never reused; refusing the last one keeps the
    // counter from overflowing.
    if (channel == std::numeric_limits<int>::max()) throw "no MAVLink channel left";
    ++channel;
}

void mavLinkReader::endOfInput() { finishSource(); }

}  // namespace Brackwater
