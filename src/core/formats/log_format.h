// Log format detection: which kind of log the first bytes show.
#ifndef QUILLMERE_LOG_FORMAT_H
#define QUILLMERE_LOG_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace Brackwater {

// Each format frames its logs with a framed source of its own
// (framed_source.h), made by makeFramedSource.
enum class logFormat { dataflash, tlog, mavlink, ulog };

// "dataflash", "tlog", "mavlink" or "ulog".
const char* logFormatName(logFormat format);

// The key by which a type asked for by name meets the packets of that type
// in a log of this format: MAVLink message names in any case (ASCII letters
// folded to lower case, as the catalogue's names are); DataFlash and ULog
// names exactly as the log writes them (ATT and Att are two types). Every
// type filter and lookup by name matches through this one rule.
std::string typeNameKey(std::string name, logFormat format);

// The bytes from a log's start that detection looks at: callers pass this
// many (or the whole of a shorter log); bytes beyond are not looked at.
constexpr size_t logFormatSample = 8192;
// What shows a format must begin within this many bytes of the start: a log
// may begin with a partial packet or other junk.
constexpr size_t logFormatSearch = 4096;

// The format the first bytes of a log show, false when they show none:
//  - ULog: the log starts with its magic ("ULog" 01 12 35);
//  - DataFlash: the log starts with a packet header (A3 95), or a format
//    packet (A3 95 80) is followed by another packet header or by the end of
//    what was seen;
//  - MAVLink: an intact frame (a catalogued message whose checksum matches),
//    then frames back to back (a raw stream) or each behind an 8-byte time
//    stamp (a .tlog): the longer chain of frame headers from it decides, a
//    tie going to the time stamps.
// The earliest of these in the bytes wins.
bool detectLogFormat(const uint8_t* head, size_t n, logFormat& format);

}  // namespace Brackwater

#endif
