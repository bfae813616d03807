/*
 * Sets up the tables behind the per-frame counting, joins the counts of adjoining stretches of a
 * log, and derives the reported totals. A sender is found through linkSlot_, which holds its
 * position in links_ plus one, or 0 while it is unseen. That table must be allocated by makeRoom
 * before addLink writes to it unchecked. Stretches must be appended in log order, because each
 * sender's sequence is compared across the join.
 */
#include "stats/log_stats.h"

#include <algorithm>

#include "formats/dataflash/dataflash.h"

namespace Brackwater {

void logStats::makeRoom(const frame& f) {
    if (linkSlot_.empty()) linkSlot_.assign(256 * 256, 0);
    if (!f.decoded && f.msgid >= undecoded_.size()) undecoded_.resize(size_t{f.msgid} + 1, 0);
}

uint32_t logStats::addLink(uint8_t sysid, uint8_t compid) {
    linkStats fresh;
    fresh.sysid = sysid;
    fresh.compid = compid;
    // Added before the slot is set, so a failed allocation leaves the slot at 0 and the sender
    // still unseen.
    links_.push_back(fresh);
    const uint32_t slot = static_cast<uint32_t>(links_.size());
    linkSlot_[size_t{sysid} * 256 + compid] = slot;
    return slot;
}

void logStats::append(const logStats& later) {
    if (linkSlot_.empty() && !later.links_.empty()) linkSlot_.assign(256 * 256, 0);
    if (later.undecoded_.size() > undecoded_.size()) undecoded_.resize(later.undecoded_.size(), 0);
    // The last step that can fail: the push_back below fits this room, so counts are never left
    // half added.
    links_.reserve(links_.size() + later.links_.size());
    for (size_t id = 0; id < later.undecoded_.size(); ++id) undecoded_[id] += later.undecoded_[id];
    for (const linkStats& next : later.links_) {
        uint32_t& slot = linkSlot_[size_t{next.sysid} * 256 + next.compid];
        if (slot == 0) {
            links_.push_back(next);
            slot = static_cast<uint32_t>(links_.size());
            continue;
        }
        linkStats& link = links_[slot - 1];
        // The sender's first frame after the join follows its last before.
        const uint8_t expected = static_cast<uint8_t>(link.lastSequence + 1);
        if (next.firstSequence != expected) {
            ++link.gaps;
            // The cast takes the difference modulo 256: after sequence 254, a first sequence of 1
            // against the expected 255 adds 2 lost frames, 255 and 0.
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
    otherBytes_ += later.otherBytes_;
    frameEnd_ = later.frameEnd_;
}

uint64_t logStats::bytesSkipped() const {
    const uint64_t used = packetBytes_ + formatPackets_ * DataFlash::DFParser::idDescriptorPacketLen + otherBytes_;
    // Unsigned subtraction would wrap to a huge count if used exceeded bytes_, so that case gives
    // 0.
    return used > bytes_ ? 0 : bytes_ - used;
}

std::vector<std::pair<uint32_t, uint64_t>> logStats::undecoded() const {
    std::vector<std::pair<uint32_t, uint64_t>> out;
    for (size_t id = 0; id < undecoded_.size(); ++id)
        if (undecoded_[id] != 0) out.emplace_back(static_cast<uint32_t>(id), undecoded_[id]);
    return out;
}

std::vector<linkStats> logStats::links() const {
    // A copy is sorted because linkSlot_ refers to positions in links_, which must keep its order.
    std::vector<linkStats> out = links_;
    std::sort(out.begin(), out.end(), [](const linkStats& a, const linkStats& b) {
        return a.sysid != b.sysid ? a.sysid < b.sysid : a.compid < b.compid;
    });
    return out;
}

}  // namespace Brackwater
