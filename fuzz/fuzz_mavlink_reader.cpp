// Arbitrary bytes into a MAVLink reader.
#include "fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzReader<Brackwater::mavLinkReader>(data, size);
}
