// Time windows: which packets of a log lie in a window of time since boot,
// decided from each packet's bytes as framed, before anything is decoded.
//
// A window is half-open, [start, end) in seconds since boot, optionally
// narrowed to a list of spans (each half-open too): a packet is in it when
// its time is at or after start, before end, and inside one of the spans.
//
// A packet's time is its type's boot time field, by the time base's rule
// (timeFieldOf). A packet whose type has none, or whose time_usec holds UNIX
// time, takes a time from the packets before it:
//  - DataFlash: the time of the latest packet before it that had one (of any
//    type). The packets that give a window its meaning (FMT, FMTU, UNIT,
//    MULT, PARM, VER, MSG) are kept wherever they lie.
//  - .tlog: its stamp on its sender's boot clock (sender_clock.h), the time
//    tables and the packet stream give it. One stamped before its sender's
//    first timed frame is placed once that comes: its verdict waits, and
//    with it those of the frames after it, so that a reader holding them
//    keeps them in log order.
//  - raw MAVLink: none; it has no time, as in tables and the packet stream.
// A packet of unknown time is in the window only when the window has neither
// a start nor spans.
#ifndef QUILLMERE_TIME_WINDOW_H
#define QUILLMERE_TIME_WINDOW_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <utility>
#include <vector>

#include "formats/framed_source.h"
#include "packets/decode_plan.h"
#include "formats/log_format.h"
#include "time/sender_clock.h"

namespace Brackwater {

struct timeWindow {
    double start = -std::numeric_limits<double>::infinity();
    double end = std::numeric_limits<double>::infinity();
    std::vector<std::pair<double, double>> spans;  // none: no narrowing

    // Whether any packet can fall outside.
    bool bounded() const;
    bool contains(double t) const;
    // A packet of unknown time.
    bool containsUnknown() const { return start == -std::numeric_limits<double>::infinity() && spans.empty(); }
};

// Whether a DataFlash packet type gives a window its meaning: kept whatever
// its time.
bool keptWhateverTime(const decodePlan& plan);

// Follows the time of a log's packets, all of them, in log order, and says
// which lie in the window.
class windowClock {
public:
    windowClock(const timeWindow& window, logFormat format);

    // A DataFlash packet, its body as it lies (`available` bytes; fields
    // past them read zero).
    bool inside(const decodePlan& plan, const uint8_t* body, size_t available);
    // A packet as its framed source handed it over, by its format's rule: a
    // MAVLink packet by its sender and (.tlog) the time stamp before its
    // frame, a DataFlash packet by its body (one piece) alone.
    bool inside(const framedPacket& packet, uint8_t sysid, uint8_t compid, uint64_t stamp);
    // (Inline, DataFlash's rule called directly: a cutter asks for every
    // packet. The pieces are passed, never the view's address, so that a
    // caller's view can stay in registers.)
    bool inside(const framedView& p) {
        if (format_ == logFormat::dataflash) return inside(*p.packet.plan, p.packet.first, p.packet.firstLength);
        return inside(framedPacket{p.packet.plan, p.packet.first, p.packet.firstLength, p.packet.second,
                                   p.packet.secondLength},
                      p.sysid, p.compid, p.stamp);
    }
    // Whether packets of this plan give a window its meaning, kept whatever
    // their time (keptWhateverTime, in a DataFlash log).
    bool givesMeaning(const decodePlan& plan) { return timeOf(plan).meaning; }

    // A .tlog frame: its verdict, or `waits` while an earlier frame's (or
    // its own) does. A reader holds each frame that waits, in order, and
    // after every frame (and at the end) takes the verdicts that are final
    // with released(), oldest first.
    enum class verdict : uint8_t { outside, inside, waits };
    verdict judge(const framedPacket& packet, uint8_t sysid, uint8_t compid, uint64_t stamp);
    // The oldest waiting frame's verdict, when final: true with `in` set.
    bool released(bool& in);
    // The end of the log: every waiting verdict is final.
    void finish() { finished_ = true; }
    size_t waiting() const { return waiting_.size(); }

    const timeWindow& window() const { return window_; }

private:
    struct typeTime {
        uint64_t serial = 0;   // the plan this was found for; 0: none yet
        int32_t offset = -1;   // of the time field in the bytes; -1: none
        cType type = NONE;
        double perSecond = 0;  // units of the field per second
        bool meaning = false;  // DataFlash: kept whatever its time
        frameTimeField frame;  // MAVLink
    };
    const typeTime& timeOf(const decodePlan& plan);

    timeWindow window_;
    logFormat format_;
    std::vector<typeTime> types_;  // by DataFlash type or MAVLink id

    // DataFlash: the latest packet time.
    bool lastKnown_ = false;
    double last_ = 0.0;
    // .tlog
    senderClocks senders_;
    bool finished_ = false;
    struct held {
        uint16_t sender;
        uint64_t stamp;
        bool placed;  // its time is known (or it has none): `in` is final
        bool in;
    };
    std::deque<held> waiting_;
    placedTime placeTlog(const framedPacket& packet, uint8_t sysid, uint8_t compid, uint64_t stamp, bool& placed);
};

}  // namespace Brackwater

#endif
