#include "formats/dataflash/dataflash_source.h"

#include <cstring>

namespace Brackwater {

namespace {
constexpr size_t kHeader = 3;  // A3 95, then the type
}  // namespace

dataflashSource::dataflashSource() : packet_() {
    const uint8_t begin[2] = {DataFlash::DFParser::headerByte1, DataFlash::DFParser::headerByte2};
    std::memcpy(&packet_.begin, begin, sizeof begin);  // the parser never writes them
    parser_.formatSeen = &dataflashSource::formatSeen;
    parser_.formatSeenContext = this;
}

void dataflashSource::formatSeen(void* self, const uint8_t* bytes) {
    dataflashSource& source = *static_cast<dataflashSource*>(self);
    if (source.sink_ != nullptr) source.sink_->layout(bytes, DataFlash::DFParser::idDescriptorPacketLen);
}

std::string dataflashSource::typeKey(const std::string& name) const { return typeNameKey(name, false); }

void dataflashSource::feed(const uint8_t* data, size_t n, framedSink& sink) {
    const uint64_t base = position_;
    size_t pos = 0;
    sink_ = &sink;
    // The byte whose framing threw is not taken; one that completed a
    // packet whose sink threw is.
    const auto failed = [&](size_t taken) {
        position_ = base + taken;
        sink_ = nullptr;
    };
    uint8_t type;
    const uint8_t* body;
    for (;;) {
        bool found;
        try {
            found = parser_.nextPacket(data, n, pos, packet_, type, body);
        } catch (...) {
            failed(pos - 1);
            throw;
        }
        if (!found) break;
        ++framed_;
        typeEntry& t = types_[type];
        if (t.made != parser_.layoutsMade()) {
            t.made = parser_.layoutsMade();
            t.plan = parser_.planFor(type);
            t.length = parser_.bodyLength(type);
        }
        const size_t length = t.length;
        const uint64_t end = base + pos;  // one past the packet's last byte
        // The body lies in `data` (the packet whole there, header before
        // it) or in packet_ (begun in an earlier feed).
        const framedView view{{t.plan, body, length, nullptr, 0},
                              type,
                              end - length - kHeader,
                              static_cast<uint32_t>(length + kHeader),
                              body - kHeader,
                              length + kHeader,
                              nullptr,
                              0,
                              false,
                              0,
                              0,
                              0,
                              false,
                              0,
                              true};
        try {
            sink.packet(view);
        } catch (...) {
            failed(pos);
            throw;
        }
    }
    position_ = base + n;
    sink_ = nullptr;
}

}  // namespace Brackwater
