// Feeds arbitrary bytes to a MAVLink reader, split in two calls at a point
// taken from the input, and drains every record it completes.
#include <cstddef>
#include <cstdint>

#include "readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Brackwater::mavLinkReader reader;
    const size_t split = size ? data[0] % (size + 1) : 0;
    reader.parseBuffer(data, split);
    reader.parseBuffer(data + split, size - split);
    while (reader.numAvailable() > 0) {
        introspect::Struct* record = reader.getPacket();
        (void)record->to_json();
        Brackwater::deleteStruct(record);
    }
    return 0;
}
