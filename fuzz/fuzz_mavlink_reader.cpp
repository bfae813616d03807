// A MAVLink reader fed arbitrary bytes in pieces chosen by the input's plan
// byte; its records must match those of a reader fed the same bytes whole.
// Input: [dialect] [plan] [stream ...] (see fuzz_harness.h and
// mavlink_dialect.h).
#include "fuzz_harness.h"
#include "mavlink_dialect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qfuzz::Input in{data, size};
    const uint8_t dialect = in.take();
    const uint8_t plan = in.take();
    const auto byPlan = qfuzz::makeMavlinkReader(dialect);
    const auto whole = qfuzz::makeMavlinkReader(dialect);
    qfuzz::chunkingMatchesWhole(*byPlan, *whole, in, plan);
    return 0;
}
