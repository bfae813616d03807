/*
 * Connects the DataFlash parser to its framed source, so that format packets met during a feed
 * reach that feed's sink through layout().
 */
#include "formats/dataflash/dataflash_source.h"

#include <cstring>

namespace Brackwater {

dataflashSource::dataflashSource() : framedSource(inlineLoop::dataflash), packet_() {
    const uint8_t begin[2] = {DataFlash::DFParser::headerByte1, DataFlash::DFParser::headerByte2};
    std::memcpy(&packet_.begin, begin, sizeof begin);  // the parser never writes them
    parser_.formatSeen = &dataflashSource::formatSeen;
    // A bare address is kept here; the parser's deleted copy operations also stop the source being
    // copied or moved.
    parser_.formatSeenContext = this;
}

void dataflashSource::formatSeen(void* self, const uint8_t* bytes) {
    dataflashSource& source = *static_cast<dataflashSource*>(self);
    // sink_ is null outside feedTo(), as when the parser is driven directly through
    // dataflashParser().
    if (source.sink_ != nullptr) source.sink_->layout(bytes, DataFlash::DFParser::idDescriptorPacketLen);
}

std::string dataflashSource::typeKey(const std::string& name) const { return typeNameKey(name, logFormat::dataflash); }

}  // namespace Brackwater
