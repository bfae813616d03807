#include "packets/packet_stream.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "mavlink_introspect_gen.h"

namespace Brackwater {

namespace {
constexpr size_t kIdCount = sizeof(unboxers) / sizeof(unboxers[0]);

std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}
}  // namespace

packetStream::packetStream(const packetStreamOptions& options) : options_(options), packet_() {
    if (options_.window.bounded()) window_.reset(new windowClock(options_.window, options_.format));
    if (options_.format == logFormat::dataflash) {
        parser_.reset(new DataFlash::DFParser());
        return;
    }
    if (options_.format == logFormat::ulog) {
        source_ = makeFramedSource(options_.format);
        return;
    }
    const mavlinkDialectTable* table = mavlinkDialectTable::find(options_.dialect);
    if (table == nullptr) throw std::invalid_argument("unknown MAVLink dialect '" + options_.dialect + "'");
    framer_.reset(new mavlinkFramer(*table));
    outside_.reset(new outsideDialectFrames(*table));
    mavWanted_.assign(kIdCount, 0);
    timeFields_.assign(kIdCount, frameTimeField());
    timeLooked_.assign(kIdCount, false);
    for (std::string& t : options_.types) t = lowered(t);
}

packetStream::~packetStream() = default;

bool packetStream::wanted(const std::string& name) const {
    if (!options_.filter) return true;
    // DataFlash and ULog names as the log writes them, MAVLink's in any case.
    const std::string key = options_.format == logFormat::mavlink || options_.format == logFormat::tlog
                                ? lowered(name)
                                : name;
    return std::find(options_.types.begin(), options_.types.end(), key) != options_.types.end();
}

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

struct packetStream::sourceTaker final : framedSink {
    explicit sourceTaker(packetStream& s) : stream(s) {}
    void packet(const framedView& v) override { stream.takeFramed(v); }
    packetStream& stream;
};

void packetStream::takeFramed(const framedView& p) {
    const std::shared_ptr<const decodePlan>& plan = p.packet.plan;
    if (!plan) return;
    if (p.type >= sourcePlan_.size()) {
        sourcePlan_.resize(size_t{p.type} + 1, 0);
        sourceWanted_.resize(size_t{p.type} + 1, false);
    }
    if (sourcePlan_[p.type] != plan->serial) {
        sourcePlan_[p.type] = plan->serial;
        sourceWanted_[p.type] = wanted(plan->name);
    }
    if (!sourceWanted_[p.type]) return;
    headers_.push_back(header{0, 0, 0, placedTime(), false, false, p.instance});
    ++settled_;
    try {
        queue_.push(p.packet);
    } catch (...) {
        headers_.pop_back();
        --settled_;
        throw;
    }
}

void packetStream::feed(const uint8_t* data, size_t n) {
    if (framer_) {
        feedMavlink(data, n);
        return;
    }
    if (source_) {
        sourceTaker taker(*this);
        const uint64_t before = source_->position();
        try {
            source_->feed(data, n, taker);
        } catch (...) {
            bytes_ += source_->position() - before;
            throw;
        }
        bytes_ += n;
        return;
    }
    size_t pos = 0;
    uint8_t type;
    const uint8_t* body;
    while (parser_->nextPacket(data, n, pos, packet_, type, body)) {
        const std::shared_ptr<const decodePlan>& plan = parser_->planFor(type);
        if (!plan) continue;
        if (dfPlan_[type] != plan.get()) {
            dfPlan_[type] = plan.get();
            dfWanted_[type] = wanted(plan->name);
            dfClock_[type] = utcClock::informs(*plan, logFormat::dataflash);
        }
        if (dfClock_[type] && !clock_.known()) {
            uint8_t laidOut[256];  // DataFlash bodies hold at most 253 bytes
            framedPacket{plan, body, parser_->bodyLength(type), nullptr, 0}.copyTo(laidOut);
            clock_.note(*plan, laidOut);
        }
        if (window_ && !window_->inside(*plan, body, parser_->bodyLength(type))) continue;
        if (!dfWanted_[type]) continue;
        headers_.push_back(header{0, 0, 0, placedTime(), false, false, 0});
        ++settled_;
        try {
            queue_.push(framedPacket{plan, body, parser_->bodyLength(type), nullptr, 0});
        } catch (...) {
            headers_.pop_back();
            --settled_;
            throw;
        }
    }
    bytes_ += n;
}

void packetStream::feedMavlink(const uint8_t* data, size_t n) {
    outside_->feed(data, n);
    size_t pos = 0;
    while (pos < n) {
        const size_t taken = framer_->feed(data + pos, n - pos);
        pos += taken;
        bytes_ += taken;
        queueFrames();
    }
}

void packetStream::queueFrames() {
    while (framer_->ready() > 0) {
        const mavlinkFrameSpan frame = framer_->takeReady();
        const mavlinkFramer::payloadPieces piece = framer_->payload(frame);
        if (piece.msgid >= kIdCount) continue;
        const std::shared_ptr<const decodePlan>& plan = mavlinkPlan(piece.msgid);
        if (!plan) continue;
        if (piece.msgid == 2 && !clock_.known() && utcClock::informs(*plan, options_.format)) {  // system_time
            uint8_t laidOut[256];  // MAVLink payloads hold at most 255 bytes
            framedPacket{plan, piece.first, piece.firstLength, piece.second, piece.secondLength}.copyTo(laidOut);
            clock_.note(*plan, laidOut);
        }
        const uint8_t sysid = framer_->sysid(frame), compid = framer_->compid(frame);
        const bool tlog = options_.format == logFormat::tlog;
        const uint64_t stamp = tlog ? framer_->stampBefore(frame) : 0;
        const framedPacket packet{plan, piece.first, piece.firstLength, piece.second, piece.secondLength};
        header h{sysid, compid, stamp, placedTime(), false, false, 0};
        if (tlog) {
            // Every frame moves its sender's clock, kept or not.
            if (!timeLooked_[piece.msgid]) {
                timeLooked_[piece.msgid] = true;
                timeFields_[piece.msgid] = frameTimeField::of(*plan);
            }
            const frameTimeField& field = timeFields_[piece.msgid];
            const int64_t boot = field.bootMicros(piece.first, piece.firstLength, piece.second, piece.secondLength);
            bool placed;
            h.time = senders_.meet(senderClocks::senderOf(sysid, compid), stamp, field, boot, placed);
            h.pending = !placed;
            settle();
            // The window by the packet's place (one waiting is judged when placed).
            if (window_ && !h.pending &&
                !(h.time.known ? window_->window().contains(h.time.seconds) : window_->window().containsUnknown()))
                continue;
        } else if (window_ && !window_->inside(packet, sysid, compid, stamp)) {
            continue;
        }
        int8_t& decided = mavWanted_[piece.msgid];
        if (decided == 0) decided = wanted(plan->name) ? 1 : -1;
        if (decided < 0) continue;
        headers_.push_back(h);
        if (!h.pending && settled_ + 1 == headers_.size()) ++settled_;
        try {
            queue_.push(packet);
        } catch (...) {
            if (settled_ == headers_.size()) --settled_;
            headers_.pop_back();
            throw;
        }
    }
}

void packetStream::finish() {
    if (source_) {
        sourceTaker taker(*this);
        source_->finish(taker);
        return;
    }
    if (!framer_) return;
    outside_->finish();
    framer_->finish();
    queueFrames();
    finished_ = true;
    settle();
}

const std::map<uint32_t, uint64_t>& packetStream::undecodedFrames() const {
    return outside_ ? outside_->counts() : none_;
}

}  // namespace Brackwater
