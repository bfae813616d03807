#include "log_format.h"

#include "dataflash.h"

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

// How many frames follow one another from `at`, each after `gap` bytes, and
// whether the chain ends exactly at the end of what was seen.
int chainedFrames(const uint8_t* head, size_t n, size_t at, size_t gap, bool& toEnd) {
    int frames = 0;
    while (at + gap < n) {
        const size_t len = announcedFrame(head + at + gap, n - at - gap);
        if (len == 0) break;
        ++frames;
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
    // chain of one frame counts only when it fills what was seen.
    const size_t scan = n < 1024 ? n : 1024;
    bool fallback = false;
    logFormat fallbackFormat = logFormat::mavlink;
    for (size_t at = 0; at < scan; ++at) {
        if (head[at] != 0xFE && head[at] != 0xFD) continue;
        bool plainToEnd = false, stampedToEnd = false;
        const int plain = chainedFrames(head, n, at, 0, plainToEnd);
        const int stamped = at >= 8 ? chainedFrames(head, n, at - 8, 8, stampedToEnd) : 0;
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
