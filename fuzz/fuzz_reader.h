// The body shared by the fuzz entry points: a fresh reader of the given kind
// gets the input in two calls, split at a point taken from the input, and
// every record it completes is rendered and released.
#ifndef QUILLMERE_FUZZ_READER_H
#define QUILLMERE_FUZZ_READER_H

#include <cstddef>
#include <cstdint>

#include "readers.h"

template <typename Reader>
int fuzzReader(const uint8_t* data, size_t size) {
    Reader reader;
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

#endif
