// Shared pieces of the native reader benchmarks: a real log repeated to a
// given size, and a timed run of a reader over it in the 512-byte chunks the
// Python layer feeds, with every record taken and released.
#ifndef QUILLMERE_BENCH_COMMON_H
#define QUILLMERE_BENCH_COMMON_H

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "packets/readers.h"

namespace bench {

namespace fs = std::filesystem;

struct Timing {
    double seconds = 1e30;  // best of the rounds
    uint64_t count = 0;     // what one round produced
};

// Best of three rounds of run(), which returns what it counted.
template <typename Run>
Timing bestOfThree(Run run) {
    Timing t;
    for (int round = 0; round < 3; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        t.count = run();
        const auto t1 = std::chrono::steady_clock::now();
        t.seconds = std::min(t.seconds, std::chrono::duration<double>(t1 - t0).count());
    }
    return t;
}

// The largest log in the shared data folder with this extension (any case).
inline fs::path largestLog(const std::string& extension) {
    fs::path best;
    std::uintmax_t bestSize = 0;
    std::error_code ec;
    const fs::path dir(QUILLMERE_SHARED_DATA);
    if (!fs::is_directory(dir, ec)) return best;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string ext = e.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (ext == extension && e.file_size() > bestSize) {
            bestSize = e.file_size();
            best = e.path();
        }
    }
    return best;
}

// argv[1] or the largest log of that kind, repeated to argv[2] (default 100)
// megabytes. Empty when there is nothing to read; the caller says why.
inline std::vector<uint8_t> repeatedLog(int argc, char** argv, const std::string& extension) {
    const fs::path log = argc > 1 ? fs::path(argv[1]) : largestLog(extension);
    const double minMB = argc > 2 ? std::atof(argv[2]) : 100.0;
    std::vector<uint8_t> data;
    if (log.empty()) {
        std::printf("skipped: no %s log given and none found in %s\n", extension.c_str(), QUILLMERE_SHARED_DATA);
        return data;
    }
    std::ifstream in(log, std::ios::binary);
    const std::vector<uint8_t> one((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (one.empty()) {
        std::printf("skipped: cannot read %s\n", log.string().c_str());
        return data;
    }
    const size_t want = static_cast<size_t>(minMB * 1e6);
    data.reserve(want + one.size());
    while (data.size() < want) data.insert(data.end(), one.begin(), one.end());
    std::printf("log: %s (%zu bytes) repeated to %.1f MB\n", log.filename().string().c_str(), one.size(),
                static_cast<double>(data.size()) / 1e6);
    return data;
}

// A fresh reader over all of data, records drained after every chunk.
template <typename Reader>
Timing timeReader(const std::vector<uint8_t>& data) {
    return bestOfThree([&data] {
        Reader reader;
        uint64_t taken = 0;
        for (size_t at = 0; at < data.size(); at += 512) {
            reader.parseBuffer(data.data() + at, std::min<size_t>(512, data.size() - at));
            while (reader.numAvailable() > 0) {
                Brackwater::deleteStruct(reader.getPacket());
                ++taken;
            }
        }
        return taken;
    });
}

// The same run with every finished packet dropped from the queue instead of
// made into a record: what the reader costs before any record is built.
template <typename Reader>
Timing timeReaderWithoutRecords(const std::vector<uint8_t>& data) {
    return bestOfThree([&data] {
        Reader reader;
        uint64_t dropped = 0;
        for (size_t at = 0; at < data.size(); at += 512) {
            reader.parseBuffer(data.data() + at, std::min<size_t>(512, data.size() - at));
            while (!reader.packets().empty()) {
                reader.packets().pop();
                ++dropped;
            }
        }
        return dropped;
    });
}

inline void report(const char* what, const char* unit, const Timing& t, size_t bytes) {
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("%-62s %8.1f MB/s  (%llu %s, %.2f M/s, best of 3: %.3f s)\n", what, mb / t.seconds,
                static_cast<unsigned long long>(t.count), unit, static_cast<double>(t.count) / t.seconds / 1e6,
                t.seconds);
}

// What building, taking and releasing the records adds to the reader without
// them, per record and as a share of the whole run.
inline void reportRecordCost(const Timing& withRecords, const Timing& without) {
    const double perRecord = (withRecords.seconds - without.seconds) / static_cast<double>(withRecords.count) * 1e9;
    std::printf("%62s %8.1f ns a record over the reader alone (%.0f %% of the run)\n", "", perRecord,
                100.0 * (withRecords.seconds - without.seconds) / withRecords.seconds);
}

}  // namespace bench

#endif
