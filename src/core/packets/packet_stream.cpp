#include "packets/packet_stream.h"

#include <algorithm>

#include "formats/framed_feed.h"

namespace Brackwater {

packetStream::packetStream(const packetStreamOptions& options) : options_(options) {
    framedSourceOptions source;
    source.framing = options_.dialect;
    source.countOutside = true;
    source.queued = true;  // frames wait in the framer's window, as a reader's do
    source_ = makeFramedSource(options_.format, source);
    if (options_.window.bounded()) window_.reset(new windowClock(options_.window, options_.format));
    for (std::string& t : options_.types) t = source_->typeKey(t);
}

packetStream::~packetStream() = default;

void packetStream::pop() {
    queue_.pop();
    headers_.pop_front();
    if (settled_ > 0) --settled_;
    trimFront();
}

void packetStream::trimFront() {
    while (settled_ > 0 && headers_.front().dropped) {
        queue_.pop();
        headers_.pop_front();
        --settled_;
    }
}

void packetStream::settle() {
    while (settled_ < headers_.size()) {
        header& h = headers_[settled_];
        if (h.pending) {
            const uint16_t sender = senderClocks::senderOf(h.sysid, h.compid);
            if (!finished_ && !senders_.settled(sender, h.stamp, senders_.latestStamp()) &&
                headers_.size() - settled_ <= senderClocks::kHoldFrames)
                break;
            h.time = senders_.place(sender, h.stamp);
            h.pending = false;
            if (window_) h.dropped = !(h.time.known ? window_->window().contains(h.time.seconds)
                                                    : window_->window().containsUnknown());
        }
        ++settled_;
    }
    trimFront();
}

void packetStream::feed(const uint8_t* data, size_t n) { feedFramed(*source_, data, n, *this); }

// Inlined into the source's loop where feedFramed runs it for this class.
// The view's address is given to no call (they take a copy of its pieces),
// so that the view can stay in registers.
__attribute__((always_inline)) inline void packetStream::packet(const framedView& p) {
    const std::shared_ptr<const decodePlan>& plan = p.packet.plan;
    if (!plan) return;
    const auto pieces = [&p] {
        return framedPacket{p.packet.plan, p.packet.first, p.packet.firstLength, p.packet.second,
                            p.packet.secondLength};
    };
    if (p.type >= types_.size()) types_.resize(size_t{p.type} + 1);
    typeDecision& t = types_[p.type];
    if (t.serial != plan->serial) {
        t.serial = plan->serial;
        t.wanted = !options_.filter || std::find(options_.types.begin(), options_.types.end(),
                                                 source_->typeKey(plan->name)) != options_.types.end();
        t.clock = utcClock::informs(*plan, options_.format);
        t.time = p.stamped ? frameTimeField::of(*plan) : frameTimeField();
    }
    if (t.clock && !clock_.known()) {
        uint8_t laidOut[256];  // bodies and payloads hold at most 255 bytes
        pieces().copyTo(laidOut);
        clock_.note(*plan, laidOut);
    }
    header h{p.sysid, p.compid, p.stamp, placedTime(), false, false, p.instance};
    if (p.stamped) {
        // Every stamped packet moves its sender's clock, kept or not.
        const framedPacket& body = p.packet;
        const int64_t boot = t.time.bootMicros(body.first, body.firstLength, body.second, body.secondLength);
        bool placed;
        h.time = senders_.meet(senderClocks::senderOf(p.sysid, p.compid), p.stamp, t.time, boot, placed);
        h.pending = !placed;
        settle();
        // The window by the packet's place (one waiting is judged when placed).
        if (window_ && !h.pending &&
            !(h.time.known ? window_->window().contains(h.time.seconds) : window_->window().containsUnknown()))
            return;
    } else if (window_ && !window_->inside(p)) {
        return;
    }
    if (!t.wanted) return;
    headers_.push_back(h);
    if (!h.pending && settled_ + 1 == headers_.size()) ++settled_;
    try {
        queue_.push(pieces());
    } catch (...) {
        if (settled_ == headers_.size()) --settled_;
        headers_.pop_back();
        throw;
    }
}

void packetStream::finish() {
    source_->finish(*this);
    finished_ = true;
    settle();
}

}  // namespace Brackwater
