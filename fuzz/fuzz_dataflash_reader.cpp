// A DataFlash reader fed arbitrary bytes in pieces chosen by the input's plan
// byte; its records must match those of a reader fed the same bytes whole.
// Input: [plan] [stream ...] (see fuzz_harness.h).
#include "fuzz_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qfuzz::Input in{data, size};
    const uint8_t plan = in.take();
    Brackwater::dataFlashReader byPlan;
    Brackwater::dataFlashReader whole;
    qfuzz::chunkingMatchesWhole(byPlan, whole, in, plan);
    return 0;
}
