// Cutting a log: the packets of a log that lie in a time window (and are of
// the types asked for), copied byte for byte into a log of the same format.
// A .tlog frame keeps the time stamp before it; a ULog log becomes a valid
// log of the window (ulog_cut.h); a DataFlash log keeps every
// format packet and the packets that give the rest meaning (FMTU, UNIT,
// MULT, PARM, VER, MSG), whatever their time or type. Bytes that belong to no
// packet (damage) are left out. The log is read in chunks; what is kept waits
// in a buffer of about one chunk until it is drained to a file.
#ifndef QUILLMERE_LOG_CUT_H
#define QUILLMERE_LOG_CUT_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formats/framed_source.h"
#include "formats/log_format.h"
#include "cut/ulog_cut.h"
#include "time/time_window.h"

namespace Brackwater {

struct cutOptions {
    logFormat format = logFormat::dataflash;
    timeWindow window;
    // Packet types to keep (DataFlash names and ULog topics as written;
    // MAVLink names in any case); with `filter` false, every type.
    bool filter = false;
    std::vector<std::string> types;
};

struct cutCounts {
    uint64_t packets = 0;      // read: DataFlash format and data packets, or MAVLink frames
    uint64_t kept = 0;         // copied
    uint64_t keptData = 0;     // copied, other than DataFlash FMT, FMTU, UNIT, MULT, PARM, VER, MSG
    uint64_t bytesRead = 0;
    uint64_t bytesWritten = 0;
};

class logCutter final : private framedSink {
    friend struct framedSinkAccess;  // its packets handed over directly (framed_feed.h)

public:
    explicit logCutter(const cutOptions& options);
    ~logCutter();
    logCutter(const logCutter&) = delete;
    logCutter& operator=(const logCutter&) = delete;

    // Reads the next bytes of the log; the packets kept join the output.
    void feed(const uint8_t* data, size_t n);
    // The end of the log (a MAVLink frame in progress is abandoned).
    void finish();

    // The kept bytes not yet drained.
    const std::vector<uint8_t>& output() const { return out_; }
    // Writes the output to a file descriptor and empties it: 0, or the errno
    // of a failed write (the output then stays as it was, less what went).
    int drain(int fd);
    const cutCounts& counts() const { return counts_; }

private:
    // 2: kept whatever its time or type (DataFlash FMTU, ...); 1: wanted; -1: not.
    int8_t wanted(const decodePlan& plan);
    void packet(const framedView& packet) override;
    // Format packets are copied whatever their time.
    void layout(const uint8_t* bytes, size_t n) override;

    cutOptions options_;
    cutCounts counts_;
    std::vector<uint8_t> out_;
    windowClock clock_;
    std::unique_ptr<framedSource> source_;
    std::unique_ptr<ulogCutter> ulog_;  // a ULog log's cutter, in place of the source
    std::vector<int8_t> wanted_;       // by type number, as wanted() says; grown as met
    std::vector<uint64_t> wantedFor_;  // the plan serial each decision was made for
    // .tlog frames whose verdict waits (time_window.h): their bytes, each
    // with its length, kept or not as the verdicts come.
    std::vector<uint8_t> held_;
    std::deque<std::pair<size_t, bool>> heldFrames_;  // length, data (not only meaning)
    void release();
    // A packet's bytes as the log holds them, a stamped one's stamp first.
    static void copyPacket(uint8_t* to, const uint8_t* first, size_t firstLength, const uint8_t* second,
                           size_t secondLength, bool stamped, uint64_t stamp);
    static size_t packetLength(const framedView& packet);
};

}  // namespace Brackwater

#endif
