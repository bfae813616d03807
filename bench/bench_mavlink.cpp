// Throughput of the MAVLink reader on a real telemetry log repeated to at
// least 100 MB, fed in the 512-byte chunks the Python layer uses, with every
// record taken and released. The MAVLink library's own mavlink_parse_char
// over the same bytes (framing only, no records) is printed beside it.
//
// usage: bench_mavlink [LOG.tlog] [MIN_MEGABYTES]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "readers.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
#include "common/mavlink.h"
#pragma GCC diagnostic pop

namespace fs = std::filesystem;

namespace {

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

fs::path largestTlog() {
    fs::path best;
    std::uintmax_t bestSize = 0;
    std::error_code ec;
    const fs::path dir(QUILLMERE_SHARED_DATA);
    if (!fs::is_directory(dir, ec)) return best;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().extension() == ".tlog" && e.file_size() > bestSize) {
            bestSize = e.file_size();
            best = e.path();
        }
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path log = argc > 1 ? fs::path(argv[1]) : largestTlog();
    const double minMB = argc > 2 ? std::atof(argv[2]) : 100.0;
    if (log.empty()) {
        std::printf("skipped: no telemetry log given and none found in %s\n", QUILLMERE_SHARED_DATA);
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

    double bestLib = 1e30, bestRead = 1e30;
    uint64_t libFrames = 0, packets = 0;
    for (int round = 0; round < 3; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        mavlink_reset_channel_status(MAVLINK_COMM_0);
        mavlink_message_t msg;
        mavlink_status_t status;
        uint64_t frames = 0;
        for (uint8_t b : data) frames += mavlink_parse_char(MAVLINK_COMM_0, b, &msg, &status);
        auto t1 = std::chrono::steady_clock::now();
        bestLib = std::min(bestLib, seconds(t0, t1));
        libFrames = frames;

        t0 = std::chrono::steady_clock::now();
        Brackwater::mavLinkReader reader;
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
    std::printf("mavlink_parse_char, framing only: %8.1f MB/s  (%llu frames, best of 3: %.3f s)\n", mb / bestLib,
                static_cast<unsigned long long>(libFrames), bestLib);
    std::printf("mavLinkReader, 512-byte chunks, records taken and released: %8.1f MB/s  "
                "(%llu records, %.2f M records/s, best of 3: %.3f s)\n",
                mb / bestRead, static_cast<unsigned long long>(packets), static_cast<double>(packets) / bestRead / 1e6,
                bestRead);
    return 0;
}
