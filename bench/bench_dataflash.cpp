// Throughput of the DataFlash reader on a real log repeated to at least
// 100 MB, beside a plain memchr scan of the same bytes for the header byte as
// the floor.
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
    bench::report("dataFlashReader, 512-byte chunks, records taken and released", "packets",
                  bench::timeReader<Brackwater::dataFlashReader>(data), data.size());
    return 0;
}
