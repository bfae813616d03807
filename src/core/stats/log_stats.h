// Log statistics: what a log's bytes hold beside the packets decoded from
// them. The bytes that belong to no intact packet (damage), the intact MAVLink
// frames of messages that the chosen dialect does not decode, and for each
// MAVLink sender (system and component id) its frames, the gaps in their
// sequence numbers with the frames those imply were lost, and the first and
// last .tlog time stamp. Fed by the table decoder as it frames the log, so
// counting needs no decoding.
#ifndef QUILLMERE_LOG_STATS_H
#define QUILLMERE_LOG_STATS_H

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "formats/framed_source.h"

namespace Brackwater {

// One MAVLink sender's frames.
struct linkStats {
    uint8_t sysid = 0;
    uint8_t compid = 0;
    uint8_t firstSequence = 0;
    uint8_t lastSequence = 0;
    uint64_t frames = 0;
    // Frames whose sequence number is not the one after the sender's frame
    // before, and the frames those gaps skip: (seq - expected) mod 256 each,
    // as pymavlink's mavloss counts them (a repeated number counts 255).
    uint64_t gaps = 0;
    uint64_t lost = 0;
    // The .tlog time stamps (microseconds since 1970) of the sender's first
    // and last frame in log order that has a whole stamp before it; only in
    // a .tlog.
    bool stamped = false;
    uint64_t firstStamp = 0;
    uint64_t lastStamp = 0;
};

class logStats {
public:
    // Bytes read from the log.
    void read(uint64_t n) { bytes_ += n; }
    // A packet as its source framed it: one with a sender is a frame of that
    // sender's link (mavlinkFrame), one without a packet of its length.
    // (Inline: called for every packet.)
    void packet(const framedView& p) {
        if (!p.sent) {
            packetOfLength(p.length);
            return;
        }
        mavlinkFrame({p.start, static_cast<uint16_t>(p.length), p.sysid, p.compid, p.sequence, p.type, p.decoded},
                     p.stamped, p.stamp);
    }
    // A packet of `length` bytes, header included, that belongs to no link
    // (a DataFlash data packet, a ULog data message or logged string).
    void packetOfLength(uint64_t length) {
        ++packets_;
        packetBytes_ += length;
    }
    // Packets that declare layouts (DataFlash format packets: they hold no
    // data but are intact packets): the source's count went from `was` to
    // `now`, so that counts taken over from a later part of the log stay.
    void layoutPackets(uint64_t was, uint64_t now) { formatPackets_ = formatPackets_ - was + now; }

    // Bytes of intact messages that are neither packets nor layout packets
    // (framedSource::otherMessageBytes): the source's count went from `was`
    // to `now` (it may fall, when the end shows a message cut short), so that
    // counts taken over from a later part of the log (append) stay.
    void otherMessages(uint64_t was, uint64_t now) { otherBytes_ = otherBytes_ - was + now; }

    // An intact MAVLink frame: where it lies in the stream (frames come in
    // stream order and never overlap), its sender, sequence number and
    // message id, and whether the dialect decodes it. In a .tlog (`tlog`)
    // the 8 bytes before the frame are its time stamp, `stamp`, and belong
    // to it (as far as they are not the frame before).
    struct frame {
        uint64_t start;
        uint16_t length;
        uint8_t sysid;
        uint8_t compid;
        uint8_t sequence;
        uint32_t msgid;
        bool decoded;
    };
    // (Inline: called for every frame.)
    void mavlinkFrame(const frame& f, bool tlog, uint64_t stamp) {
        // What can fail comes first: a failure counts nothing.
        if (linkSlot_.empty() || (!f.decoded && f.msgid >= undecoded_.size())) makeRoom(f);
        uint32_t slot = linkSlot_[size_t{f.sysid} * 256 + f.compid];
        if (slot == 0) slot = addLink(f.sysid, f.compid);

        // The bytes between the newest frame and this one, of which a .tlog's
        // time stamp takes up to 8; a whole stamp is read as the frame's time.
        constexpr uint64_t kTlogStamp = 8;
        const uint64_t before = f.start - std::min(f.start, frameEnd_);
        uint64_t owned = f.length;
        if (tlog) owned += std::min(kTlogStamp, before);
        const bool timed = tlog && before >= kTlogStamp;
        frameEnd_ = f.start + f.length;
        packetBytes_ += owned;
        if (f.decoded) ++packets_;
        else ++undecoded_[f.msgid];

        linkStats& link = links_[slot - 1];
        if (link.frames > 0) {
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

    // Adds the statistics of the bytes that follow this one's in the log,
    // counted from a fresh start there: a sender's sequence is followed
    // across the join. (Frame positions are not kept: `later` stays the last
    // part counted.)
    void append(const logStats& later);

    uint64_t bytes() const { return bytes_; }
    // Packets decoded: DataFlash data packets, frames the dialect decodes, or
    // ULog data messages and logged strings.
    uint64_t packets() const { return packets_; }
    uint64_t bytesSkipped() const;
    // (message id, frames) of intact frames the dialect does not decode, by id.
    std::vector<std::pair<uint32_t, uint64_t>> undecoded() const;
    // Every sender, by system and then component id.
    std::vector<linkStats> links() const;

private:
    // The room a frame's counts need; a sender's first frame.
    void makeRoom(const frame& f);
    uint32_t addLink(uint8_t sysid, uint8_t compid);

    uint64_t bytes_ = 0;
    uint64_t packets_ = 0;
    uint64_t packetBytes_ = 0;  // in intact packets, format packets apart
    uint64_t formatPackets_ = 0;
    uint64_t otherBytes_ = 0;  // in intact messages neither packets nor layouts
    uint64_t frameEnd_ = 0;  // just past the newest frame
    std::vector<uint64_t> undecoded_;  // frames by message id; empty until one
    std::vector<uint32_t> linkSlot_;   // by sysid * 256 + compid: index in links_ + 1
    std::vector<linkStats> links_;     // in order of first frame
};

}  // namespace Brackwater

#endif
