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

    void feed(const uint8_t* data, size_t n, framedSink& sink) override;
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

}  // namespace Brackwater

#endif
