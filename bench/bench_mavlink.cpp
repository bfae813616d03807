// Throughput of the MAVLink reader on a real telemetry log repeated to at
// least 100 MB, beside the MAVLink library's own mavlink_parse_char over the
// same bytes (framing only, no records) and beside the reader with its packets
// dropped instead of made into records; then on hostile streams made to cost
// a framer the most (runs of start bytes, noise full of them), as a ratio to
// the real log.
//
// usage: bench_mavlink [LOG.tlog] [MIN_MEGABYTES]
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
#include "common/mavlink.h"
#pragma GCC diagnostic pop

#include <random>

#include "bench_common.h"

namespace {

struct Hostile {
    const char* what;
    std::vector<uint8_t> bytes;
};

std::vector<Hostile> hostileStreams(size_t size) {
    std::mt19937 rng(20261216);
    std::vector<Hostile> out;
    out.push_back({"all 0xFE (MAVLink 1 false starts, id 254 is known)", std::vector<uint8_t>(size, 0xFE)});
    out.push_back({"all 0xFD (MAVLink 2 false starts, bad flags)", std::vector<uint8_t>(size, 0xFD)});
    std::vector<uint8_t> v2Run;
    while (v2Run.size() < size) {  // 0xFD, then flags 0: every start a long candidate
        for (uint8_t b : {0xFD, 0xFD, 0x00}) v2Run.push_back(b);
    }
    out.push_back({"0xFD 0xFD 0x00 repeated (long MAVLink 2 candidates)", v2Run});
    std::vector<uint8_t> noise(size);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    out.push_back({"uniform noise", noise});
    for (auto& b : noise) {
        const uint32_t r = rng() % 4;
        b = r == 0 ? 0xFD : r == 1 ? 0xFE : static_cast<uint8_t>(rng());
    }
    out.push_back({"noise, half of it start bytes", noise});
    return out;
}

}  // namespace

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
    const bench::Timing ours = bench::bestOfThree([&data] {
        Brackwater::mavlinkFramer framer(*Brackwater::mavlinkDialectTable::find("common"));
        uint64_t frames = 0;
        for (size_t at = 0; at < data.size();) {
            at += framer.feed(data.data() + at, data.size() - at);
            while (framer.ready() > 0) {
                framer.takeReady();
                ++frames;
            }
        }
        return frames;
    });
    bench::report("mavlinkFramer, framing only (hidden frames too)", "frames", ours, data.size());
    // As the table decoder frames: every catalogued message, each frame
    // handed to a sink as it is found.
    struct Counter final : Brackwater::mavlinkFramer::frameSink {
        uint64_t frames = 0;
        void frame(const Brackwater::mavlinkFramer::frameView&) override { ++frames; }
    };
    const bench::Timing sunk = bench::bestOfThree([&data] {
        Brackwater::mavlinkFramer framer(*Brackwater::mavlinkDialectTable::find("all"));
        Counter counter;
        for (size_t at = 0; at < data.size();) at += framer.feedTo(data.data() + at, data.size() - at, counter);
        return counter.frames;
    });
    bench::report("mavlinkFramer, every message, frames to a sink", "frames", sunk, data.size());
    const bench::Timing bare = bench::timeReaderWithoutRecords<Brackwater::mavLinkReader>(data);
    bench::report("mavLinkReader, 512-byte chunks, packets dropped unbuilt", "packets", bare, data.size());
    const bench::Timing real = bench::timeReader<Brackwater::mavLinkReader>(data);
    bench::report("mavLinkReader, 512-byte chunks, records taken and released", "records", real, data.size());
    bench::reportRecordCost(real, bare);
    std::printf("%62s %8.2f x the time of mavlink_parse_char\n", "", real.seconds / framing.seconds);
    const double realRate = static_cast<double>(data.size()) / real.seconds;

    const size_t hostileSize = 20000000;
    std::printf("\nhostile streams, %.0f MB each, the same reader (ratio to the real log):\n",
                static_cast<double>(hostileSize) / 1e6);
    for (const Hostile& h : hostileStreams(hostileSize)) {
        const bench::Timing t = bench::timeReader<Brackwater::mavLinkReader>(h.bytes);
        bench::report(h.what, "records", t, h.bytes.size());
        std::printf("%62s %8.2f x the real log\n", "", static_cast<double>(h.bytes.size()) / t.seconds / realRate);
    }
    return 0;
}
