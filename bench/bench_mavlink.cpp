// Throughput of the MAVLink reader on a real telemetry log repeated to at
// least 100 MB, beside the MAVLink library's own mavlink_parse_char over the
// same bytes (framing only, no records).
//
// usage: bench_mavlink [LOG.tlog] [MIN_MEGABYTES]
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
#include "common/mavlink.h"
#pragma GCC diagnostic pop

#include "bench_common.h"

int main(int argc, char** argv) {
    const std::vector<uint8_t> data = bench::repeatedLog(argc, argv, ".tlog");
    if (data.empty()) return 0;
    const bench::Timing framing = bench::bestOfThree([&data] {
        mavlink_reset_channel_status(MAVLINK_COMM_0);
        mavlink_message_t msg;
        mavlink_status_t status;
        uint64_t frames = 0;
        for (uint8_t b : data) frames += mavlink_parse_char(MAVLINK_COMM_0, b, &msg, &status);
        return frames;
    });
    bench::report("mavlink_parse_char, framing only", "frames", framing, data.size());
    bench::report("mavLinkReader, 512-byte chunks, records taken and released", "records",
                  bench::timeReader<Brackwater::mavLinkReader>(data), data.size());
    return 0;
}
