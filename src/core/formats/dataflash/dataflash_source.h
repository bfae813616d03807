// The framed source of a DataFlash log (framed_source.h): the parser's
// packets with the layouts its format packets declared.
#ifndef QUILLMERE_DATAFLASH_SOURCE_H
#define QUILLMERE_DATAFLASH_SOURCE_H

#include "formats/dataflash/dataflash.h"
#include "formats/framed_source.h"

namespace Brackwater {

class dataflashSource final : public framedSource {
public:
    dataflashSource();

    void feed(const uint8_t* data, size_t n, framedSink& sink) override { feedTo(data, n, sink); }
    // feed(), the sink's packet() called as its class's own (framed_feed.h).
    template <class Sink>
    void feedTo(const uint8_t* data, size_t n, Sink& sink);
    void finish(framedSink& sink) override { (void)sink; }
    uint64_t position() const override { return position_; }
    uint64_t packetsFramed() const override { return framed_; }
    bool restartable() const override { return parser_.betweenPackets(); }
    uint64_t layoutPackets() const override { return parser_.formatPackets; }
    std::string typeKey(const std::string& name) const override;
    DataFlash::DFParser* dataflashParser() override { return &parser_; }

private:
    static void formatSeen(void* self, const uint8_t* bytes);

    DataFlash::DFParser parser_;
    // The packet being assembled when it spans feeds: its header bytes are
    // written here, so that its bytes as the log holds them lie in one piece.
    DataFlash::DFPacket packet_;
    // Each type's plan and body length, found again only once the parser
    // has made a layout since.
    struct typeEntry {
        uint64_t made = UINT64_MAX;  // the parser's layoutsMade() when found
        std::shared_ptr<const decodePlan> plan;
        size_t length = 0;
    };
    typeEntry types_[256];
    uint64_t position_ = 0;
    uint64_t framed_ = 0;
    framedSink* sink_ = nullptr;  // during feed()
};

namespace dataflashFraming {
constexpr size_t kHeader = 3;  // A3 95, then the type
}  // namespace dataflashFraming

template <class Sink>
void dataflashSource::feedTo(const uint8_t* data, size_t n, Sink& sink) {
    constexpr size_t kHeader = dataflashFraming::kHeader;
    const uint64_t base = position_;
    size_t pos = 0;
    sink_ = &framedSinkAccess::base(sink);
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
            framedSinkAccess::packet(sink, view);
        } catch (...) {
            failed(pos);
            throw;
        }
    }
    position_ = base + n;
    sink_ = nullptr;
}

}  // namespace Brackwater

#endif
