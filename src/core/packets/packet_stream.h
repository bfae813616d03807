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

#include "formats/dataflash/dataflash.h"
#include "formats/framed_source.h"
#include "packets/decode_plan.h"
#include "formats/log_format.h"
#include "formats/mavlink/mavlink_framer.h"
#include "formats/mavlink/outside_dialect.h"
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

class packetStream {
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

    uint64_t bytesSeen() const { return bytes_; }
    // UTC at boot, once the packets met so far tell it (DataFlash GPS
    // packets with a date; MAVLink system_time).
    const utcOffset& utc() const { return clock_.offset(); }
    // Intact MAVLink frames of messages the dialect does not decode, per id.
    const std::map<uint32_t, uint64_t>& undecodedFrames() const;

private:
    bool wanted(const std::string& name) const;
    void feedMavlink(const uint8_t* data, size_t n);
    // A format read through its framed source (ULog): its packets queued.
    struct sourceTaker;
    void takeFramed(const framedView& packet);
    void queueFrames();
    void settle();
    void trimFront();

    packetStreamOptions options_;
    packetQueue queue_;
    std::deque<header> headers_;
    uint64_t bytes_ = 0;
    utcClock clock_;
    bool dfClock_[256] = {};  // per DataFlash type: its packets may tell UTC
    std::unique_ptr<windowClock> window_;  // with a bounded window only

    // DataFlash
    std::unique_ptr<DataFlash::DFParser> parser_;
    DataFlash::DFPacket packet_;
    const decodePlan* dfPlan_[256] = {};  // the plan each type's decision was made for
    bool dfWanted_[256] = {};

    // MAVLink
    std::unique_ptr<mavlinkFramer> framer_;
    std::unique_ptr<outsideDialectFrames> outside_;
    std::vector<int8_t> mavWanted_;  // per id: 0 undecided, 1 kept, -1 dropped
    std::vector<frameTimeField> timeFields_;  // per id
    std::vector<bool> timeLooked_;
    senderClocks senders_;   // .tlog
    bool finished_ = false;
    size_t settled_ = 0;  // queued packets from the oldest on that are placed
    std::map<uint32_t, uint64_t> none_;

    // A format read through its framed source (ULog)
    std::unique_ptr<framedSource> source_;
    std::vector<uint64_t> sourcePlan_;  // per type: the serial of the plan decided for
    std::vector<bool> sourceWanted_;
};

}  // namespace Brackwater

#endif
