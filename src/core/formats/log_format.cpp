#include "formats/log_format.h"

#include <cstring>
#include <stdexcept>

#include "formats/dataflash/dataflash.h"
#include "formats/dataflash/dataflash_source.h"
#include "formats/mavlink/mavlink_framer.h"
#include "formats/mavlink/mavlink_source.h"
#include "formats/ulog/ulog_parser.h"
#include "formats/ulog/ulog_source.h"

namespace Brackwater {

std::string typeNameKey(std::string name, logFormat format) {
    if (format == logFormat::mavlink || format == logFormat::tlog)
        for (char& c : name)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

const char* logFormatName(logFormat format) {
    switch (format) {
        case logFormat::dataflash: return "dataflash";
        case logFormat::tlog: return "tlog";
        case logFormat::mavlink: return "mavlink";
        case logFormat::ulog: return "ulog";
    }
    return "?";
}

namespace {

using DataFlash::DFParser;

// The length of the MAVLink frame announced at p, or 0 when p holds no
// plausible frame start (start byte, and for MAVLink 2 acceptable flags).
size_t announcedFrame(const uint8_t* p, size_t avail) {
    if (avail < 3) return 0;
    if (p[0] == 0xFE) return 8u + p[1];
    if (p[0] == 0xFD && (p[2] & ~1u) == 0) return 12u + p[1] + ((p[2] & 1u) ? 13u : 0u);
    return 0;
}

// How many frames follow one another from `at`, each after `gap` bytes.
int chainedFrames(const uint8_t* head, size_t n, size_t at, size_t gap) {
    int frames = 0;
    while (at + gap < n) {
        const size_t len = announcedFrame(head + at + gap, n - at - gap);
        if (len == 0) break;
        ++frames;
        at += gap + len;
    }
    return frames;
}

// The first DataFlash format packet in head[0, limit) that another packet
// header, or the end of what was seen, follows; n when there is none.
size_t firstFormatPacket(const uint8_t* head, size_t n, size_t limit) {
    const size_t length = DFParser::idDescriptorPacketLen;
    for (size_t at = 0; at + 3 <= n && at < limit; ++at) {
        const void* hit = std::memchr(head + at, DFParser::headerByte1, (limit < n ? limit : n) - at);
        if (hit == nullptr) break;
        at = static_cast<size_t>(static_cast<const uint8_t*>(hit) - head);
        if (at + 3 > n) break;
        if (head[at + 1] != DFParser::headerByte2 || head[at + 2] != DFParser::idDescriptorPacketByte) continue;
        const size_t next = at + length;
        if (next >= n) return at;
        if (head[next] == DFParser::headerByte1 && (next + 1 == n || head[next + 1] == DFParser::headerByte2))
            return at;
    }
    return n;
}

}  // namespace

bool detectLogFormat(const uint8_t* head, size_t n, logFormat& format) {
    if (n > logFormatSample) n = logFormatSample;
    if (n >= sizeof ULog::kMagic && std::memcmp(head, ULog::kMagic, sizeof ULog::kMagic) == 0) {
        format = logFormat::ulog;
        return true;
    }
    if (n >= 3 && head[0] == DFParser::headerByte1 && head[1] == DFParser::headerByte2) {
        format = logFormat::dataflash;
        return true;
    }
    const size_t scan = n < logFormatSearch ? n : logFormatSearch;
    const size_t dataflashAt = firstFormatPacket(head, n, scan);
    // The first intact frame before any DataFlash format packet. Whether
    // frames follow it directly or each behind a time stamp tells a raw
    // stream from a .tlog.
    for (size_t at = 0; at < scan && at < dataflashAt; ++at) {
        if (head[at] != 0xFE && head[at] != 0xFD) continue;
        if (!mavlinkFrameIntact(head + at, n - at)) continue;
        const int plain = chainedFrames(head, n, at, 0);
        const int stamped = at >= 8 ? chainedFrames(head, n, at - 8, 8) : 0;
        format = stamped >= plain ? logFormat::tlog : logFormat::mavlink;
        return true;
    }
    if (dataflashAt < n) {
        format = logFormat::dataflash;
        return true;
    }
    return false;
}

const std::map<uint32_t, uint64_t>& framedSource::undecodedFrames() const {
    static const std::map<uint32_t, uint64_t> none;
    return none;
}

std::unique_ptr<framedSource> makeFramedSource(logFormat format, const framedSourceOptions& options) {
    switch (format) {
        case logFormat::dataflash: return std::unique_ptr<framedSource>(new dataflashSource());
        case logFormat::tlog: return std::unique_ptr<framedSource>(new mavlinkSource(true, options));
        case logFormat::mavlink: return std::unique_ptr<framedSource>(new mavlinkSource(false, options));
        case logFormat::ulog: return std::unique_ptr<framedSource>(new ulogSource());
    }
    throw std::invalid_argument("unknown log format");
}

}  // namespace Brackwater
