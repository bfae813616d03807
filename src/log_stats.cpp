/*
 * Accumulates byte, packet and per-sender counts from frames that were already found intact,
 * without looking at their contents. Each frame updates its sender's entry, found through a table
 * indexed by system and component id. Parts of a log counted separately are joined with append(),
 * in log order, and the skipped bytes are derived on request as what no packet claimed.
 */
#include "log_stats.h"

#include <algorithm>

#include "dataflash.h"

namespace Brackwater {

namespace {
constexpr uint64_t kTlogStamp = 8;
}  // namespace

void logStats::mavlinkFrame(const frame& f, bool tlog, uint64_t stamp) {
    // What can fail comes first: a failure counts nothing.
    if (linkSlot_.empty()) linkSlot_.assign(256 * 256, 0);
    if (!f.decoded && f.msgid >= undecoded_.size()) undecoded_.resize(size_t{f.msgid} + 1, 0);
    // Slots hold the index plus one, so that 0 can mean a sender not seen yet.
    uint32_t& slot = linkSlot_[size_t{f.sysid} * 256 + f.compid];
    if (slot == 0) {
        linkStats fresh;
        fresh.sysid = f.sysid;
        fresh.compid = f.compid;
        links_.push_back(fresh);
        slot = static_cast<uint32_t>(links_.size());
    }

    // The bytes between the newest frame and this one, of which a .tlog's
    // time stamp takes up to 8; a whole stamp is read as the frame's time.
    const uint64_t before = f.start - std::min(f.start, frameEnd_);
    uint64_t owned = f.length;
    if (tlog) owned += std::min(kTlogStamp, before);
    // With the newest frame ending at 100 and this one starting at 105, the frame owns the 5 bytes
    // between but has no whole stamp, so the stamp passed in is ignored.
    const bool timed = tlog && before >= kTlogStamp;
    frameEnd_ = f.start + f.length;
    packetBytes_ += owned;
    if (f.decoded) ++packets_;
    else ++undecoded_[f.msgid];

    linkStats& link = links_[slot - 1];
    if (link.frames > 0) {
        // The cast wraps the sequence, so 0 follows 255. After 10, a frame numbered 14 is one gap
        // and 3 lost.
        const uint8_t expected = static_cast<uint8_t>(link.lastSequence + 1);
        if (f.sequence != expected) {
            ++link.gaps;
            link.lost += static_cast<uint8_t>(f.sequence - expected);
        }
    }
    if (link.frames == 0) link.firstSequence = f.sequence;
    link.lastSequence = f.sequence;
    ++link.frames;
    if (timed) {
        if (!link.stamped) link.firstStamp = stamp;
        link.stamped = true;
        link.lastStamp = stamp;
    }
}

void logStats::append(const logStats& later) {
    if (linkSlot_.empty() && !later.links_.empty()) linkSlot_.assign(256 * 256, 0);
    if (later.undecoded_.size() > undecoded_.size()) undecoded_.resize(later.undecoded_.size(), 0);
    // Reserved for the case that no sender is shared, so the merging below cannot fail halfway on
    // an allocation.
    links_.reserve(links_.size() + later.links_.size());
    for (size_t id = 0; id < later.undecoded_.size(); ++id) undecoded_[id] += later.undecoded_[id];
    for (const linkStats& next : later.links_) {
        uint32_t& slot = linkSlot_[size_t{next.sysid} * 256 + next.compid];
        if (slot == 0) {
            // A sender new to this side is copied whole and gets no gap for the join, as there is
            // no earlier frame to follow.
            links_.push_back(next);
            slot = static_cast<uint32_t>(links_.size());
            continue;
        }
        linkStats& link = links_[slot - 1];
        // The sender's first frame after the join follows its last before.
        const uint8_t expected = static_cast<uint8_t>(link.lastSequence + 1);
        if (next.firstSequence != expected) {
            ++link.gaps;
            link.lost += static_cast<uint8_t>(next.firstSequence - expected);
        }
        link.frames += next.frames;
        link.gaps += next.gaps;
        link.lost += next.lost;
        link.lastSequence = next.lastSequence;
        if (next.stamped) {
            if (!link.stamped) link.firstStamp = next.firstStamp;
            link.stamped = true;
            link.lastStamp = next.lastStamp;
        }
    }
    bytes_ += later.bytes_;
    packets_ += later.packets_;
    packetBytes_ += later.packetBytes_;
    formatPackets_ += later.formatPackets_;
    frameEnd_ = later.frameEnd_;
}

uint64_t logStats::bytesSkipped() const {
    const uint64_t used = packetBytes_ + formatPackets_ * DataFlash::DFParser::idDescriptorPacketLen;
    // Clamped to zero because the unsigned difference would wrap if more packet bytes than read
    // bytes have been counted so far.
    return used > bytes_ ? 0 : bytes_ - used;
}

std::vector<std::pair<uint32_t, uint64_t>> logStats::undecoded() const {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    for (size_t id = 0; id < undecoded_.size(); ++id)
        if (undecoded_[id] != 0) out.emplace_back(static_cast<uint32_t>(id), undecoded_[id]);
    return out;
}

std::vector<linkStats> logStats::links() const {
    // Sorts a copy: linkSlot_ refers to positions in links_, which must keep their order.
    std::vector<linkStats> out = links_;
    std::sort(out.begin(), out.end(), [](const linkStats& a, const linkStats& b) {
        return a.sysid != b.sysid ? a.sysid < b.sysid : a.compid < b.compid;
    });
    return out;
}

}  // namespace Brackwater
