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

// Hands each frame the framer finds to a framed sink as a framed view, as
// the framer finds it (mavlinkFramer::feedToDirect calls it directly).
struct mavlinkSourceRelay final : mavlinkFramer::frameSink {
    mavlinkSourceRelay(framedSink& to, uint64_t& reportedCount, bool stampedFrames,
                       const mavlinkDialectTable* decodingTable)
        : sink(to), reported(reportedCount), stamped(stampedFrames), decoding(decodingTable), plans(mavlinkPlans()) {}

    void frame(const mavlinkFramer::frameView& v) override {
        ++reported;
        static const std::shared_ptr<const decodePlan> none;
        const framedView view{{v.msgid < plans.count ? plans.byId[v.msgid] : none, v.first, v.firstLength,
                               v.second, v.secondLength},
                              v.msgid,
                              v.span.start,
                              v.span.length,
                              v.bytes.first,
                              v.bytes.firstLength,
                              v.bytes.second,
                              v.bytes.secondLength,
                              true,
                              v.sysid,
                              v.compid,
                              v.sequence,
                              stamped,
                              stamped ? v.stamp : 0,
                              decoding == nullptr || decoding->has(v.msgid)};
        sink.packet(view);
    }

    framedSink& sink;
    uint64_t& reported;
    const bool stamped;
    const mavlinkDialectTable* const decoding;  // null: every message framed is decoded
    const mavlinkPlanTable plans;
};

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
    mavlinkSourceRelay relayTo(framedSink& sink) {
        return mavlinkSourceRelay(sink, reported_, stamped_, decoding_);
    }

    bool stamped_;
    bool queued_;
    mavlinkFramer framer_;
    const mavlinkDialectTable* decoding_;  // null: every message framed is decoded
    std::unique_ptr<outsideDialectFrames> outside_;  // when counting them
    uint64_t reported_ = 0;
    mavlinkPlanTable plans_{};
};

}  // namespace Brackwater

#endif
