// Arbitrary bytes into a DataFlash reader.
#include "fuzz_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return fuzzReader<Brackwater::dataFlashReader>(data, size);
}
