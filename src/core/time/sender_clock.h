// Sender clocks: each MAVLink sender (system and component id) of a .tlog
// keeps its own boot clock, and a frame's stamp (when the frame reached the
// ground, UTC by the ground station's clock) is mapped onto it.
//
// A frame that carries its sender's time_boot_ms (a "timed" frame) shows an
// offset, stamp minus boot time. (time_usec below 1e15 us is the frame's own
// time, but not the clock's: ArduPilot's GPS_RAW_INT gives the time of the
// fix, seconds behind.) The frame reached the ground late by its trip over the link,
// never early, so the smallest offset of a boot so far is the closest to the
// truth: a frame without a time of its own (HEARTBEAT, VFR_HUD, STATUSTEXT,
// or time_usec holding UNIX time) is placed at its stamp less the smallest
// offset that the timed frames of its sender stamped strictly before it
// showed. The ground clock may be anywhere (it is never compared with GPS
// time), only the stamps' steps matter.
//
// A boot time stepping backwards by more than kRebootStep starts a new boot
// segment (the sender rebooted), numbered from 0 per sender. A rebooting
// sender falls silent, then sends frames without a time (its heartbeats)
// before its first timed one: a frame stamped more than kSilentMicros after
// its segment's last timed frame, while a later segment's first timed frame
// follows within kHoldMicros, belongs to that later boot and takes its
// first offset (a stream holds it until it knows). A frame stamped
// no later than its sender's first timed frame takes that frame's offset,
// when it is stamped at most kHoldMicros before it; earlier, or of a sender
// without a timed frame, it has no time. A reader streaming the log holds
// such frames until the first timed frame of their sender comes, or the
// stamps pass kHoldMicros beyond them (then they have no time), and the
// frames after them, to keep the log's order.
//
// Everything here depends on the timed frames only, by their stamps, so a
// table's rows get their times after decoding, from their sender and stamp
// columns, exactly as a stream placed them while reading.
#ifndef QUILLMERE_SENDER_CLOCK_H
#define QUILLMERE_SENDER_CLOCK_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "packets/decode_plan.h"

namespace Brackwater {

// Where a MAVLink message's own time since boot lies in its payload.
struct frameTimeField {
    int32_t offset = -1;  // in the payload; -1: none
    cType type = NONE;
    int64_t microsPerUnit = 0;  // 1000 for time_boot_ms, 1 for time_usec
    bool mayBeUnix = false;     // time_usec: from 1e15 us on, UNIX time
    bool clock = false;         // time_boot_ms: the sender's clock

    static frameTimeField of(const decodePlan& plan);
    // The boot time in microseconds, or -1 when the frame carries none (no
    // field, or UNIX time). Payload bytes past the frame's end read zero.
    int64_t bootMicros(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength) const;
};

// The time a frame was given: seconds since its sender's boot, and which of
// its sender's boot segments that clock belongs to.
struct placedTime {
    bool known = false;
    double seconds = 0.0;
    int32_t segment = -1;
};

class senderClocks {
public:
    static constexpr int64_t kRebootStep = 1000000;   // us backwards
    // A sender's streams of timed frames run at 1 Hz or more: silent longer
    // than this after its last timed frame, it stopped (a reboot restarts
    // them only after the boot, which takes longer).
    static constexpr uint64_t kSilentMicros = 1000000;  // us of stamps
    // ArduPilot sends only its heartbeats until the ground station asks for
    // its streams: 14.7 s of them before the first timed frame in one real
    // mission, so the hold spans a minute of stamps.
    static constexpr uint64_t kHoldMicros = 60000000;  // us of stamps
    // Frames a streaming reader holds at most: a log whose stamps stand
    // still must not fill memory (beyond it the oldest is placed by what is
    // known, where a table, placing after the fact, may know more).
    static constexpr size_t kHoldFrames = 1u << 16;

    static uint16_t senderOf(uint8_t sysid, uint8_t compid) { return uint16_t(sysid << 8 | compid); }

    // A timed frame: its stamp and the boot time it carries (us). Returns
    // its place (its own time, the segment it starts or continues).
    placedTime noteTimed(uint16_t sender, uint64_t stamp, int64_t bootMicros);
    // Any frame, in log order, as a reader streaming the log meets it: a
    // timed one moves the clock. Its place, with `placed` false while it
    // must wait (settled() tells when).
    placedTime meet(uint16_t sender, uint64_t stamp, const frameTimeField& field, int64_t bootMicros,
                    bool& placed);
    uint64_t latestStamp() const { return latest_; }
    // A frame of this sender without a time of its own, by its stamp, as far
    // as the timed frames noted so far tell.
    placedTime place(uint16_t sender, uint64_t stamp) const;
    // The segment of a timed frame noted before (by its stamp).
    int32_t segmentOfTimed(uint16_t sender, uint64_t stamp) const;
    // Whether place() of an untimed frame is final once frames up to
    // `latestStamp` were noted: its sender has a timed frame stamped no later
    // than it and had not fallen silent before it (else a timed frame
    // after it, of the same boot or the next), or the stamps have passed
    // its hold.
    bool settled(uint16_t sender, uint64_t stamp, uint64_t latestStamp) const;

    // The timed frames of the frames that follow (a decoder of the next
    // range of the log), as if this one had noted them too.
    void append(const senderClocks& later);
    bool empty() const { return senders_.empty(); }

private:
    struct segment {
        uint64_t firstStamp = 0;
        uint64_t lastStamp = 0;  // of its latest timed frame
        int64_t firstBoot = 0;
        int64_t lastBoot = 0;
        // Where the smallest offset so far fell: (stamp, offset us), the
        // offsets decreasing.
        std::vector<std::pair<uint64_t, int64_t>> lows;
    };
    using track = std::vector<segment>;
    std::map<uint16_t, track> senders_;
    uint64_t latest_ = 0;  // the latest stamp met
    // The sender noted last (map nodes stay put), to spare a lookup per
    // frame in a run of one sender's frames; a copy starts without it.
    uint16_t lastSender_ = 0;
    track* last_ = nullptr;
    track& trackOf(uint16_t sender);

public:
    senderClocks() = default;
    senderClocks(const senderClocks& other) : senders_(other.senders_), latest_(other.latest_) {}
    senderClocks& operator=(const senderClocks& other) {
        senders_ = other.senders_;
        latest_ = other.latest_;
        last_ = nullptr;
        return *this;
    }

    static placedTime placeIn(const track& t, uint64_t stamp);
};

}  // namespace Brackwater

#endif
