// Throughput of the DataFlash reader on a real log repeated to at least
// 100 MB, fed in the 512-byte chunks the Python layer uses, with every record
// taken and released as it would be. A plain memchr scan of the same bytes for
// the header byte is printed beside it as the floor.
//
// usage: bench_dataflash [LOG.bin] [MIN_MEGABYTES]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "readers.h"

namespace fs = std::filesystem;

namespace {

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

fs::path largestLog() {
    fs::path best;
    std::uintmax_t bestSize = 0;
    std::error_code ec;
    const fs::path dir(QUILLMERE_SHARED_DATA);
    if (!fs::is_directory(dir, ec)) return best;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string ext = e.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext == ".bin" && e.file_size() > bestSize) {
            bestSize = e.file_size();
            best = e.path();
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path log = argc > 1 ? fs::path(argv[1]) : largestLog();
    const double minMB = argc > 2 ? std::atof(argv[2]) : 100.0;
    if (log.empty()) {
        std::printf("skipped: no DataFlash log given and none found in %s\n", QUILLMERE_SHARED_DATA);
        return 0;
    }
    std::ifstream in(log, std::ios::binary);
    const std::vector<uint8_t> one((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (one.empty()) {
        std::fprintf(stderr, "cannot read %s\n", log.string().c_str());
        return 1;
    }
    std::vector<uint8_t> data;
    const size_t want = static_cast<size_t>(minMB * 1e6);
    data.reserve(want + one.size());
    while (data.size() < want) data.insert(data.end(), one.begin(), one.end());
    const double mb = static_cast<double>(data.size()) / 1e6;
    std::printf("log: %s (%zu bytes) repeated to %.1f MB\n", log.filename().string().c_str(), one.size(), mb);

    double bestScan = 1e30, bestRead = 1e30;
    size_t headers = 0;
    uint64_t packets = 0;
    for (int round = 0; round < 3; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        size_t found = 0;
        const uint8_t* p = data.data();
        const uint8_t* end = p + data.size();
        while (p < end) {
            const void* hit = std::memchr(p, 0xA3, static_cast<size_t>(end - p));
            if (!hit) break;
            ++found;
            p = static_cast<const uint8_t*>(hit) + 1;
        }
        auto t1 = std::chrono::steady_clock::now();
        bestScan = std::min(bestScan, seconds(t0, t1));
        headers = found;

        t0 = std::chrono::steady_clock::now();
        Brackwater::dataFlashReader reader;
        uint64_t taken = 0;
        for (size_t at = 0; at < data.size(); at += 512) {
            reader.parseBuffer(data.data() + at, std::min<size_t>(512, data.size() - at));
            while (reader.numAvailable() > 0) {
                Brackwater::deleteStruct(reader.getPacket());
                ++taken;
            }
        }
        t1 = std::chrono::steady_clock::now();
        bestRead = std::min(bestRead, seconds(t0, t1));
        packets = taken;
    }
    std::printf("memchr scan for 0xA3 (floor): %8.1f MB/s  (%zu hits, best of 3: %.3f s)\n", mb / bestScan, headers,
                bestScan);
    std::printf("dataFlashReader, 512-byte chunks, records taken and released: %8.1f MB/s  "
                "(%llu packets, %.2f M packets/s, best of 3: %.3f s)\n",
                mb / bestRead, static_cast<unsigned long long>(packets), static_cast<double>(packets) / bestRead / 1e6,
                bestRead);
    return 0;
}
