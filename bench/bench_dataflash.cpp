// Throughput of the DataFlash reader on a real log repeated to at least
// 100 MB, beside a plain memchr scan of the same bytes for the header byte as
// the floor, and beside the same reader with its packets dropped instead of
// made into records.
//
// usage: bench_dataflash [LOG.bin] [MIN_MEGABYTES]
#include <cstring>

#include "bench_common.h"

int main(int argc, char** argv) {
    const std::vector<uint8_t> data = bench::repeatedLog(argc, argv, ".bin");
    if (data.empty()) return 0;
    const bench::Timing scan = bench::bestOfThree([&data] {
        uint64_t found = 0;
        const uint8_t* p = data.data();
        const uint8_t* end = p + data.size();
        while (const void* hit = std::memchr(p, 0xA3, static_cast<size_t>(end - p))) {
            ++found;
            p = static_cast<const uint8_t*>(hit) + 1;
        }
        return found;
    });
    bench::report("memchr scan for 0xA3 (floor)", "hits", scan, data.size());
    const bench::Timing bare = bench::timeReaderWithoutRecords<Brackwater::dataFlashReader>(data);
    bench::report("dataFlashReader, 512-byte chunks, packets dropped unbuilt", "packets", bare, data.size());
    const bench::Timing records = bench::timeReader<Brackwater::dataFlashReader>(data);
    bench::report("dataFlashReader, 512-byte chunks, records taken and released", "packets", records, data.size());
    bench::reportRecordCost(records, bare);
    std::printf("%62s %8.1f x slower than the memchr floor\n", "", records.seconds / scan.seconds);
    return 0;
}
