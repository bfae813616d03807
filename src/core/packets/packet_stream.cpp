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
    const mavlinkDialectTable* table = mavlinkDialectTable::find(options_.dialect);
    if (table == nullptr) throw std::invalid_argument("unknown MAVLink dialect '" + options_.dialect + "'");
    framer_.reset(new mavlinkFramer(*table));
    outside_.reset(new outsideDialectFrames(*table));
    mavWanted_.assign(kIdCount, 0);
    bootField_.assign(kIdCount, -2);
    for (std::string& t : options_.types) t = lowered(t);
}

packetStream::~packetStream() = default;

bool packetStream::wanted(const std::string& name) const {
    if (!options_.filter) return true;
    const std::string key = options_.format == logFormat::dataflash ? name : lowered(name);
    return std::find(options_.types.begin(), options_.types.end(), key) != options_.types.end();
}

void packetStream::pop() {
    queue_.pop();
    headers_.pop_front();
}

void packetStream::feed(const uint8_t* data, size_t n) {
    if (framer_) {
        feedMavlink(data, n);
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
        headers_.push_back(header{0, 0, 0, false, 0});
        try {
            queue_.push(framedPacket{plan, body, parser_->bodyLength(type), nullptr, 0});
        } catch (...) {
            headers_.pop_back();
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
        const uint8_t sysid = framer_->sysid(frame);
        const uint64_t stamp = options_.format == logFormat::tlog ? framer_->stampBefore(frame) : 0;
        if (options_.format == logFormat::tlog) noteBootTime(piece, *plan, sysid, stamp);
        if (window_ && !window_->inside(framedPacket{plan, piece.first, piece.firstLength, piece.second,
                                                     piece.secondLength},
                                        sysid, stamp))
            continue;
        int8_t& decided = mavWanted_[piece.msgid];
        if (decided == 0) decided = wanted(plan->name) ? 1 : -1;
        if (decided < 0) continue;
        const header h{sysid, framer_->compid(frame), stamp, bootKnown_[sysid], bootStamp_[sysid]};
        headers_.push_back(h);
        try {
            queue_.push(framedPacket{plan, piece.first, piece.firstLength, piece.second, piece.secondLength});
        } catch (...) {
            headers_.pop_back();
            throw;
        }
    }
}

void packetStream::noteBootTime(const mavlinkFramer::payloadPieces& piece, const decodePlan& plan, uint8_t sysid,
                                uint64_t stamp) {
    int32_t& at = bootField_[piece.msgid];
    if (at == -2) {
        at = -1;
        for (const planField& f : plan.fields)
            if (f.name == "time_boot_ms" && f.type == UINT32_T && f.elements == 1) at = f.offset;
    }
    if (at < 0) return;
    // Payload bytes past the frame's end (a MAVLink 2 payload cut of its
    // trailing zeros) read zero.
    uint32_t ms = 0;
    for (size_t i = 0; i < 4; ++i) {
        const size_t k = static_cast<size_t>(at) + i;
        const uint8_t b = k < piece.firstLength                        ? piece.first[k]
                          : k - piece.firstLength < piece.secondLength ? piece.second[k - piece.firstLength]
                                                                        : 0;
        ms |= uint32_t{b} << (8 * i);
    }
    bootKnown_[sysid] = true;
    bootStamp_[sysid] = static_cast<int64_t>(stamp) - static_cast<int64_t>(ms) * 1000;
}

void packetStream::finish() {
    if (!framer_) return;
    outside_->finish();
    framer_->finish();
    queueFrames();
}

const std::map<uint32_t, uint64_t>& packetStream::undecodedFrames() const {
    return outside_ ? outside_->counts() : none_;
}

}  // namespace Brackwater
