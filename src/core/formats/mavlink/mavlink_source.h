// The framed source of a MAVLink stream, raw or a .tlog (framed_source.h):
// the framer's frames with the catalogue's layouts, their senders and, in a
// .tlog, the time stamp before each.
#ifndef QUILLMERE_MAVLINK_SOURCE_H
#define QUILLMERE_MAVLINK_SOURCE_H

#include <memory>

#include "formats/framed_source.h"
#include "formats/mavlink/mavlink_framer.h"
#include "formats/mavlink/outside_dialect.h"

namespace Brackwater {

class mavlinkSource final : public framedSource {
public:
    // `stamped`: a .tlog. Throws std::invalid_argument for a dialect name
    // that is no dialect.
    mavlinkSource(bool stamped, const framedSourceOptions& options);

    void feed(const uint8_t* data, size_t n, framedSink& sink) override;
    void finish(framedSink& sink) override;
    uint64_t position() const override { return framer_.position(); }
    uint64_t packetsFramed() const override { return reported_; }
    bool restartable() const override { return framer_.restartable() && framer_.ready() == 0; }
    uint64_t layoutPackets() const override { return 0; }
    std::string typeKey(const std::string& name) const override;
    const std::map<uint32_t, uint64_t>& undecodedFrames() const override;

    const mavlinkDialectTable& framing() const { return framer_.table(); }

private:
    // Hands the frames reported and not yet taken to `sink`, oldest first.
    void drain(framedSink& sink);

    bool stamped_;
    mavlinkFramer framer_;
    const mavlinkDialectTable* decoding_;  // null: every message framed is decoded
    std::unique_ptr<outsideDialectFrames> outside_;  // when counting them
    uint64_t reported_ = 0;
};

}  // namespace Brackwater

#endif
