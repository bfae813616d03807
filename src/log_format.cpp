#include "log_format.h"

#include <algorithm>

#include "dataflash.h"
#include "mavlink_introspect_gen.h"

namespace Brackwater {

const char* logFormatName(logFormat format) {
    switch (format) {
        case logFormat::dataflash: return "dataflash";
        case logFormat::tlog: return "tlog";
        case logFormat::mavlink: return "mavlink";
    }
    return "?";
}

namespace {

// The length of the MAVLink frame announced at p, or 0 when p holds no
// plausible frame start (start byte, and for MAVLink 2 acceptable flags).
size_t announcedFrame(const uint8_t* p, size_t avail) {
    if (avail < 3) return 0;
    if (p[0] == 0xFE) return 8u + p[1];
    if (p[0] == 0xFD && (p[2] & ~1u) == 0) return 12u + p[1] + ((p[2] & 1u) ? 13u : 0u);
    return 0;
}

// Whether the `len` bytes at p are a frame of a catalogued message with its
// checksum: what tells a log from bytes that merely hold start bytes.
bool intactFrame(const uint8_t* p, size_t len) {
    const bool v2 = p[0] == 0xFD;
    const size_t end = (v2 ? 10u : 6u) + p[1];  // the first checksum byte
    if (end + 2 > len) return false;
    const uint32_t id = v2 ? (p[7] | (uint32_t{p[8]} << 8) | (uint32_t{p[9]} << 16)) : p[5];
    const mavlinkMessageInfo* first = mavlinkMessages;
    const mavlinkMessageInfo* last = mavlinkMessages + sizeof mavlinkMessages / sizeof mavlinkMessages[0];
    const mavlinkMessageInfo* m =
        std::lower_bound(first, last, id, [](const mavlinkMessageInfo& e, uint32_t v) { return e.id < v; });
    if (m == last || m->id != id) return false;
    uint16_t crc = 0xFFFF;
    auto add = [&crc](uint8_t b) {
        uint8_t t = static_cast<uint8_t>(b ^ (crc & 0xFF));
        t = static_cast<uint8_t>(t ^ (t << 4));
        crc = static_cast<uint16_t>((crc >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4));
    };
    for (size_t i = 1; i < end; ++i) add(p[i]);
    add(m->crcExtra);
    return crc == (p[end] | (p[end + 1] << 8));
}

// How many frames follow one another from `at`, each after `gap` bytes,
// whether the chain ends exactly at the end of what was seen, and how many of
// its frames are intact.
int chainedFrames(const uint8_t* head, size_t n, size_t at, size_t gap, bool& toEnd, int& intact) {
    int frames = 0;
    intact = 0;
    while (at + gap < n) {
        const size_t len = announcedFrame(head + at + gap, n - at - gap);
        if (len == 0) break;
        ++frames;
        if (at + gap + len <= n && intactFrame(head + at + gap, len)) ++intact;
        at += gap + len;
    }
    toEnd = at >= n;
    return frames;
}

}  // namespace

bool detectLogFormat(const uint8_t* head, size_t n, logFormat& format) {
    if (n >= 3 && head[0] == DataFlash::DFParser::headerByte1 && head[1] == DataFlash::DFParser::headerByte2) {
        format = logFormat::dataflash;
        return true;
    }
    // The first start byte from which frames follow one another, directly or
    // each behind an 8-byte time stamp (a log may begin with a partial
    // frame); the longer chain decides, a tie going to the time stamps. A
    // chain of one frame counts only when it fills what was seen, and a chain
    // only when one of its frames is intact.
    const size_t scan = n < 1024 ? n : 1024;
    bool fallback = false;
    logFormat fallbackFormat = logFormat::mavlink;
    for (size_t at = 0; at < scan; ++at) {
        if (head[at] != 0xFE && head[at] != 0xFD) continue;
        bool plainToEnd = false, stampedToEnd = false;
        int plainIntact = 0, stampedIntact = 0;
        int plain = chainedFrames(head, n, at, 0, plainToEnd, plainIntact);
        int stamped = at >= 8 ? chainedFrames(head, n, at - 8, 8, stampedToEnd, stampedIntact) : 0;
        if (plainIntact == 0) plain = 0;
        if (stampedIntact == 0) stamped = 0;
        const bool plainOk = plain >= 2 || (plain == 1 && plainToEnd);
        const bool stampedOk = stamped >= 2 || (stamped == 1 && stampedToEnd);
        if (stampedOk && (!plainOk || stamped >= plain)) {
            format = logFormat::tlog;
            return true;
        }
        if (plainOk) {
            format = logFormat::mavlink;
            return true;
        }
        if (!fallback && (plain > 0 || stamped > 0)) {
            // A single frame followed by something else: kept in case
            // nothing better turns up.
            fallback = true;
            fallbackFormat = stamped >= plain ? logFormat::tlog : logFormat::mavlink;
        }
    }
    if (fallback) format = fallbackFormat;
    return fallback;
}

}  // namespace Brackwater
