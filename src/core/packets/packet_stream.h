// Packet stream: a log of either format decoded into the same queue of
// finished packets that the readers keep, with each MAVLink packet's frame
// header (sender, .tlog time stamp) beside it, an optional filter by type
// name, and the count of intact frames that the dialect does not decode.
#ifndef QUILLMERE_PACKET_STREAM_H
#define QUILLMERE_PACKET_STREAM_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "formats/framed_source.h"
#include "formats/log_format.h"
#include "packets/decode_plan.h"
#include "time/sender_clock.h"
#include "time/time_base.h"
#include "time/time_window.h"

namespace Brackwater {

struct packetStreamOptions {
    logFormat format = logFormat::dataflash;
    std::string dialect = "all";
    // Packet types to keep (DataFlash names as written; MAVLink names in any
    // case). Empty with `filter` false: every type.
    bool filter = false;
    std::vector<std::string> types;
    // Packets outside it are framed, not queued (time_window.h).
    timeWindow window;
};

class packetStream final : private framedSink {
    friend struct framedSinkAccess;  // its packets handed over directly (framed_feed.h)

public:
    // The sender of a MAVLink packet and, in a .tlog, the time stamp written
    // before its frame (UTC microseconds); zeros for DataFlash. `time`: a
    // .tlog packet's place on its sender's boot clock (sender_clock.h).
    struct header {
        uint8_t sysid;
        uint8_t compid;
        uint64_t stamp;
        placedTime time;
        bool pending;  // placed once its sender's clock can tell
        bool dropped;  // placed outside the window
        // The instance of its topic (ULog multi_id); 0 elsewhere.
        uint8_t instance;
    };

    // Throws std::invalid_argument for an unknown dialect.
    explicit packetStream(const packetStreamOptions& options);
    ~packetStream();
    packetStream(const packetStream&) = delete;
    packetStream& operator=(const packetStream&) = delete;

    // Decodes the next bytes; the packets they finish join the queue.
    void feed(const uint8_t* data, size_t n);
    // The end of the log: a MAVLink frame still in progress is abandoned, and
    // frames that only it was hiding are queued.
    void finish();

    packetQueue& packets() { return queue_; }
    // Whether the oldest queued packet is placed, so it may be taken: a
    // .tlog packet waits for its sender's first timed frame, at most while
    // the stamps go kHoldMicros past it (sender_clock.h), or the end.
    bool ready() const { return settled_ > 0; }
    // The oldest queued packet's header; take it before popping the packet.
    const header& frontHeader() const { return headers_.front(); }
    void pop();

    uint64_t bytesSeen() const { return source_->position(); }
    // UTC at boot, once the packets met so far tell it (DataFlash GPS
    // packets with a date; MAVLink system_time).
    const utcOffset& utc() const { return clock_.offset(); }
    // Intact MAVLink frames of messages the dialect does not decode, per id.
    const std::map<uint32_t, uint64_t>& undecodedFrames() const { return source_->undecodedFrames(); }

private:
    void packet(const framedView& packet) override;
    void settle();
    void trimFront();

    // What every packet of a type needs, decided at its first packet of a
    // plan: names are compared here, never per packet.
    struct typeDecision {
        uint64_t serial = 0;  // of the plan decided for; 0: none yet
        bool wanted = false;
        bool clock = false;  // its packets may tell UTC
        frameTimeField time;  // a stamped packet's boot time field
    };

    packetStreamOptions options_;
    std::unique_ptr<framedSource> source_;
    packetQueue queue_;
    std::deque<header> headers_;
    utcClock clock_;
    std::unique_ptr<windowClock> window_;  // with a bounded window only
    std::vector<typeDecision> types_;      // by type number, grown as met
    senderClocks senders_;                 // of stamped packets (.tlog)
    bool finished_ = false;
    size_t settled_ = 0;  // queued packets from the oldest on that are placed
};

}  // namespace Brackwater

#endif
