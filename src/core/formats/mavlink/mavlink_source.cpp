/*
 * Turns a MAVLink byte stream into framed views for a sink, leaving the search for frames to a
 * framer. Frames leave feed() by one of two ways: straight to the sink through a relay, or, when
 * queued, over the framer's ready list and drain(). Both ways add to one count of reported frames,
 * and finish() delivers what the framer held back until the end of the stream.
 */
#include "formats/mavlink/mavlink_source.h"

#include <stdexcept>

namespace Brackwater {

namespace {

const mavlinkDialectTable& dialectNamed(const std::string& name) {
    const mavlinkDialectTable* table = mavlinkDialectTable::find(name);
    if (table == nullptr) throw std::invalid_argument("unknown MAVLink dialect '" + name + "'");
    return *table;
}

}  // namespace

// With framing "all" and decoding "common", frames of both are delivered, but the view's last
// value is false for ids outside "common".
mavlinkSource::mavlinkSource(bool stamped, const framedSourceOptions& options)
    : stamped_(stamped),
      queued_(options.queued),
      framer_(dialectNamed(options.framing)),
      decoding_(options.decoding.empty() || options.decoding == options.framing ? nullptr
                                                                                 : &dialectNamed(options.decoding)) {
    plans_ = mavlinkPlans();
    if (options.countOutside) outside_.reset(new outsideDialectFrames(framer_.table()));
}

std::string mavlinkSource::typeKey(const std::string& name) const { return typeNameKey(name, logFormat::mavlink); }

const std::map<uint32_t, uint64_t>& mavlinkSource::undecodedFrames() const {
    return outside_ ? outside_->counts() : framedSource::undecodedFrames();
}

void mavlinkSource::feed(const uint8_t* data, size_t n, framedSink& sink) {
    if (!queued_) {
        mavlinkSourceRelay to = relayTo(sink);
        framer_.drainToDirect(to);  // frames left by a sink that threw
        if (outside_) outside_->feed(data, n);
        for (size_t pos = 0; pos < n;) pos += framer_.feedToDirect(data + pos, n - pos, to);
        return;
    }
    // These frames were counted when reported, so emptying the list first keeps the addition below
    // from counting them twice.
    drain(sink);  // frames left by a sink that threw
    if (outside_) outside_->feed(data, n);
    for (size_t pos = 0; pos < n;) {
        // One pass takes a limited stretch, so 4096 bytes need several; the list is drained after
        // each because the next may overwrite the window bytes its frames point to.
        pos += framer_.feed(data + pos, n - pos);
        reported_ += framer_.ready();
        drain(sink);
    }
}

void mavlinkSource::finish(framedSink& sink) {
    mavlinkSourceRelay to = relayTo(sink);
    if (queued_) drain(sink);
    else framer_.drainToDirect(to);
    if (outside_) outside_->finish();
    framer_.finish();
    if (queued_) {
        reported_ += framer_.ready();
        drain(sink);
    } else {
        framer_.drainToDirect(to);
    }
}

void mavlinkSource::drain(framedSink& sink) {
    while (framer_.ready() > 0) {
        // The frame is off the list before the sink sees it, so after a throw the next drain
        // starts with the following one.
        const mavlinkFrameSpan frame = framer_.takeReady();
        const mavlinkFramer::payloadPieces piece = framer_.payload(frame);
        const mavlinkFramer::bytePieces raw = framer_.frameBytes(frame);
        const framedView view{{piece.msgid < plans_.count ? plans_.byId[piece.msgid] : mavlinkPlan(piece.msgid),
                               piece.first, piece.firstLength, piece.second,
                               piece.secondLength},
                              piece.msgid,
                              frame.start,
                              frame.length,
                              raw.first,
                              raw.firstLength,
                              raw.second,
                              raw.secondLength,
                              true,
                              framer_.sysid(frame),
                              framer_.compid(frame),
                              framer_.sequence(frame),
                              stamped_,
                              stamped_ ? framer_.stampBefore(frame) : 0,
                              decoding_ == nullptr || decoding_->has(piece.msgid)};
        sink.packet(view);
    }
}

}  // namespace Brackwater
