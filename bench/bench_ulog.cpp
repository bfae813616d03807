// Throughput of the ULog parser on a real log grown to at least 100 MB: its
// definitions once, then its data section repeated with every timestamp
// shifted past the previous copy's (data and logged strings), so the large
// log reads as one long flight. Beside it, the floor: a walk along the
// chain of message headers (size, type) that every ULog reader must make,
// and a memchr scan of the same bytes.
//
// usage: bench_ulog [LOG.ulg] [MIN_MEGABYTES]
#include <cstring>

#include "bench_common.h"
#include "formats/ulog/ulog_parser.h"

namespace {

// Where the data section starts: the first subscription or logged string.
size_t dataSectionStart(const std::vector<uint8_t>& log) {
    size_t at = ULog::kHeaderSize;
    while (at + 3 <= log.size()) {
        const uint8_t type = log[at + 2];
        if (type == 'A' || type == 'L' || type == 'C') return at;
        at += 3 + static_cast<size_t>(log[at] | (log[at + 1] << 8));
    }
    return log.size();
}

void addTo(std::vector<uint8_t>& log, size_t at, uint64_t shift) {
    uint64_t t;
    std::memcpy(&t, &log[at], sizeof t);
    t += shift;
    std::memcpy(&log[at], &t, sizeof t);
}

// The log grown as said above; empty (with the reason printed) when it
// cannot be.
std::vector<uint8_t> grownLog(int argc, char** argv) {
    const bench::fs::path path = argc > 1 ? bench::fs::path(argv[1]) : bench::largestLog(".ulg");
    const double minMB = argc > 2 ? std::atof(argv[2]) : 100.0;
    std::vector<uint8_t> out;
    if (path.empty()) {
        std::printf("skipped: no .ulg log given and none found in %s\n", QUILLMERE_SHARED_DATA);
        return out;
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> one((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Where each timestamp of the data section lies, and the section's span.
    std::vector<size_t> stamps;
    uint64_t first = UINT64_MAX, last = 0;
    try {
        ULog::parser p;
        ULog::item it;
        size_t pos = 0;
        while (p.next(one.data(), one.size(), pos, it)) {
            size_t at = 0;
            if (it.kind == ULog::itemKind::data && it.hasTimestamp)
                at = it.offset + 5 + static_cast<size_t>(it.topic->timestampOffset);
            else if (it.kind == ULog::itemKind::loggedString)
                at = it.offset + 3 + (it.tagged ? 3 : 1);
            else
                continue;
            stamps.push_back(at);
            first = std::min(first, it.timestamp);
            last = std::max(last, it.timestamp);
        }
        if (p.hasAppendedData()) {
            std::printf("skipped: %s has appended data; give a log without\n", path.string().c_str());
            return out;
        }
    } catch (const ULog::formatError& e) {
        std::printf("skipped: %s: %s\n", path.string().c_str(), e.what());
        return out;
    }
    const size_t start = dataSectionStart(one);
    if (stamps.empty() || start >= one.size()) {
        std::printf("skipped: %s has no data\n", path.string().c_str());
        return out;
    }
    const uint64_t span = last - first + 1000;
    const size_t want = static_cast<size_t>(minMB * 1e6);
    out.assign(one.begin(), one.end());
    for (uint64_t copy = 1; out.size() < want; ++copy) {
        const size_t base = out.size();
        out.insert(out.end(), one.begin() + static_cast<std::ptrdiff_t>(start), one.end());
        for (size_t at : stamps)
            if (at >= start) addTo(out, base + (at - start), copy * span);
    }
    std::printf("log: %s (%zu bytes, data section from %zu) grown to %.1f MB\n", path.filename().string().c_str(),
                one.size(), start, static_cast<double>(out.size()) / 1e6);
    return out;
}

// The parser over all of data in pieces of `piece` bytes, items counted;
// with `touch`, every field of every data packet is read as a double too.
bench::Timing timeParser(const std::vector<uint8_t>& data, size_t piece, bool touch) {
    return bench::bestOfThree([&] {
        ULog::parser p;
        ULog::item it;
        uint64_t items = 0;
        double sink = 0;
        for (size_t at = 0; at < data.size(); at += piece) {
            const size_t n = std::min(piece, data.size() - at);
            size_t pos = 0;
            while (p.next(data.data() + at, n, pos, it)) {
                ++items;
                if (!touch || it.kind != ULog::itemKind::data) continue;
                for (const Brackwater::planField& f : it.topic->plan->fields) {
                    visitElementType(f.type, [&](auto v) {
                        using T = decltype(v);
                        if constexpr (!std::is_same_v<T, std::nullptr_t> && !std::is_same_v<T, bool>) {
                            std::memcpy(&v, it.body + f.offset, sizeof v);
                            sink += static_cast<double>(v);
                        }
                    });
                }
            }
        }
        p.endOfInput();
        if (sink == 0.12345) std::printf(" ");  // keeps the reads
        return items;
    });
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<uint8_t> data = grownLog(argc, argv);
    if (data.empty()) return 0;
    const bench::Timing scan = bench::bestOfThree([&data] {
        uint64_t found = 0;
        const uint8_t* p = data.data();
        const uint8_t* end = p + data.size();
        while (const void* hit = std::memchr(p, 'D', static_cast<size_t>(end - p))) {
            ++found;
            p = static_cast<const uint8_t*>(hit) + 1;
        }
        return found;
    });
    bench::report("memchr scan for 'D'", "hits", scan, data.size());
    const bench::Timing walk = bench::bestOfThree([&data] {
        uint64_t messages = 0;
        size_t at = ULog::kHeaderSize;
        while (at + 3 <= data.size()) {
            at += 3 + static_cast<size_t>(data[at] | (data[at + 1] << 8));
            ++messages;
        }
        return messages;
    });
    bench::report("walk along the message headers (floor)", "messages", walk, data.size());
    const bench::Timing whole = timeParser(data, data.size(), false);
    bench::report("ULog parser, one piece, items taken", "items", whole, data.size());
    const bench::Timing chunks = timeParser(data, 512, false);
    bench::report("ULog parser, 512-byte pieces, items taken", "items", chunks, data.size());
    const bench::Timing big = timeParser(data, 1 << 16, true);
    bench::report("ULog parser, 64 KiB pieces, every field read", "items", big, data.size());
    std::printf("%62s %8.1f x slower than the header walk (one piece)\n", "", whole.seconds / walk.seconds);
    return 0;
}
