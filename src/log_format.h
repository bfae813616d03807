// Log format detection: which kind of log the first bytes show.
#ifndef QUILLMERE_LOG_FORMAT_H
#define QUILLMERE_LOG_FORMAT_H

#include <cstddef>
#include <cstdint>

namespace Brackwater {

enum class logFormat { dataflash, tlog, mavlink };

// "dataflash", "tlog" or "mavlink".
const char* logFormatName(logFormat format);

// The format the first bytes of a log show: a DataFlash header; MAVLink
// frames each behind an 8-byte time stamp (a .tlog); or MAVLink frames. False
// when they show none of these.
bool detectLogFormat(const uint8_t* head, size_t n, logFormat& format);

}  // namespace Brackwater

#endif
