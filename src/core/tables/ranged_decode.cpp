#include "tables/ranged_decode.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#endif
#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace Brackwater {

namespace {

constexpr uint8_t kHeader1 = DataFlash::DFParser::headerByte1;
constexpr uint8_t kHeader2 = DataFlash::DFParser::headerByte2;
constexpr uint8_t kFormatType = DataFlash::DFParser::idDescriptorPacketByte;
constexpr size_t kFormatLength = DataFlash::DFParser::idDescriptorPacketLen;
constexpr size_t kStamp = 8;              // a .tlog's time stamp before each frame
constexpr size_t kChain = 16;             // packets that chain before and after a range start
constexpr size_t kLead = 1024;            // bytes of chained packets before a range start
constexpr size_t kSearch = 4u << 20;      // how far past its target a range start is looked for
constexpr size_t kSlice = 1u << 20;       // bytes fed between looks at whether to stop
constexpr uint64_t kMinRange = 8u << 20;  // smallest range placed by the log's size

bool startByte(uint8_t b) { return b == 0xFD || b == 0xFE; }

// A MAVLink frame's length from its header, or 0 when the bytes cannot begin
// an intact frame of a catalogued message.
size_t frameLength(const uint8_t* p, size_t n) {
    if (!mavlinkFrameIntact(p, n)) return 0;
    if (p[0] == 0xFE) return size_t{8} + p[1];
    return size_t{12} + p[1] + ((p[2] & 1u) ? 13u : 0u);
}

struct formatTable {
    // Per packet type, the offset of the format packet in force, -1 for none.
    int64_t at[256];
    formatTable() { std::fill(at, at + 256, int64_t{-1}); }
    uint8_t lengthOf(const uint8_t* data, uint8_t type) const {
        if (type == kFormatType) return static_cast<uint8_t>(kFormatLength);
        return at[type] < 0 ? 0 : data[at[type] + 4];
    }
};

// The length of the packet (a .tlog: the stamp and frame) at `at` if it is
// one the log's structure shows: a DataFlash header with a type of known
// length; a MAVLink frame whose checksum matches, in a .tlog behind a stamp
// holding no start byte. 0 otherwise.
size_t unitAt(const uint8_t* data, size_t size, size_t at, logFormat format, const formatTable& formats) {
    // A ULog log's definitions lie only at its start: it is one range.
    if (format == logFormat::ulog) return 0;
    if (format == logFormat::dataflash) {
        if (at + 3 > size || data[at] != kHeader1 || data[at + 1] != kHeader2) return 0;
        const size_t n = formats.lengthOf(data, data[at + 2]);
        return n >= 4 && at + n <= size ? n : 0;
    }
    const size_t before = format == logFormat::tlog ? kStamp : 0;
    if (at + before >= size || !startByte(data[at + before])) return 0;
    for (size_t i = at; i < at + before; ++i)
        if (startByte(data[i])) return 0;
    const size_t n = frameLength(data + at + before, size - at - before);
    return n == 0 ? 0 : before + n;
}

// A range start at or after `from`, before `limit`: a packet boundary inside
// a run of packets that chain (kLead bytes and at least kChain packets
// before it, kChain after or the log's end), so that a decoder reading the
// log is almost surely between packets there. 0 for none.
uint64_t rangeStart(const uint8_t* data, size_t size, uint64_t from, uint64_t limit, logFormat format,
                    const formatTable& formats) {
    for (uint64_t p = from; p < limit; ++p) {
        if (unitAt(data, size, p, format, formats) == 0) continue;
        uint64_t q = p;
        size_t units = 0;
        bool chained = true;
        while (chained && (units < kChain || q - p < kLead)) {
            const size_t n = unitAt(data, size, q, format, formats);
            chained = n != 0;
            q += n;
            ++units;
        }
        if (!chained || q >= size) continue;
        const uint64_t seam = q;
        for (size_t k = 0; chained && k < kChain && q < size; ++k) {
            const size_t n = unitAt(data, size, q, format, formats);
            chained = n != 0;
            q += n;
        }
        if (chained) return seam;
    }
    return 0;
}

bool samePlan(const decodePlan* a, const decodePlan* b) {
    if (a == nullptr || b == nullptr) return a == b;
    if (a->name != b->name || a->type != b->type || a->extent != b->extent || a->fields.size() != b->fields.size())
        return false;
    for (size_t i = 0; i < a->fields.size(); ++i) {
        const planField& x = a->fields[i];
        const planField& y = b->fields[i];
        if (x.name != y.name || x.offset != y.offset || x.elements != y.elements || x.type != y.type ||
            x.format != y.format)
            return false;
    }
    return true;
}

DataFlash::DFDescriptionPacket formatAt(const uint8_t* data, int64_t at) {
    DataFlash::DFDescriptionPacket f;
    std::memcpy(&f, data + at, sizeof f);
    return f;
}

// Gives back the whole pages of data[from, to), a read-only mapping of a
// file: they leave the process's resident memory and stay in the page cache.
void giveBack(const uint8_t* data, uint64_t from, uint64_t to) {
#if defined(__unix__) || defined(__APPLE__)
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    if (page == 0 || reinterpret_cast<uintptr_t>(data) % page != 0) return;
    from = (from + page - 1) / page * page;
    to = to / page * page;
    if (to > from) madvise(const_cast<uint8_t*>(data) + from, static_cast<size_t>(to - from), MADV_DONTNEED);
#else
    (void)data, (void)from, (void)to;
#endif
}

}  // namespace

namespace {

// The starts of a format packet's first three bytes (header and type) that
// a vector step from `i` found, as a mask of hits, each checked.
template <typename Check>
inline void eachHit(uint32_t hits, size_t i, Check& check) {
    for (; hits != 0; hits &= hits - 1) check(i + static_cast<size_t>(__builtin_ctz(hits)));
}

// Those starts in [i, to), whole in the log, a vector at a time: a step
// runs only while all its starts lie before `to` and its loads, reaching
// two bytes on, inside the log. Each returns where its loop stopped, for
// the bytes left.
#if defined(__SSE2__)
template <typename Check>
size_t formatHeadersSse2(const uint8_t* data, size_t size, size_t i, size_t to, Check&& check) {
    const __m128i h1 = _mm_set1_epi8(static_cast<char>(kHeader1));
    const __m128i h2 = _mm_set1_epi8(static_cast<char>(kHeader2));
    const __m128i h3 = _mm_set1_epi8(static_cast<char>(kFormatType));
    // Sixteen starts at a time: header, second header byte and type compared
    // at once.
    for (; i + 16 <= to && i + 18 <= size; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 2));
        eachHit(static_cast<uint32_t>(_mm_movemask_epi8(_mm_and_si128(
                    _mm_and_si128(_mm_cmpeq_epi8(a, h1), _mm_cmpeq_epi8(b, h2)), _mm_cmpeq_epi8(c, h3)))),
                i, check);
    }
    return i;
}
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QUILLMERE_SCAN_AVX2 1
// The same, thirty-two starts at a time, on processors that have AVX2: half
// the instructions per byte of the log.
template <typename Check>
__attribute__((target("avx2"))) size_t formatHeadersAvx2(const uint8_t* data, size_t size, size_t i, size_t to,
                                                          Check&& check) {
    const __m256i h1 = _mm256_set1_epi8(static_cast<char>(kHeader1));
    const __m256i h2 = _mm256_set1_epi8(static_cast<char>(kHeader2));
    const __m256i h3 = _mm256_set1_epi8(static_cast<char>(kFormatType));
    for (; i + 32 <= to && i + 34 <= size; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 2));
        eachHit(static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(
                    _mm256_and_si256(_mm256_cmpeq_epi8(a, h1), _mm256_cmpeq_epi8(b, h2)), _mm256_cmpeq_epi8(c, h3)))),
                i, check);
    }
    return i;
}

bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

}  // namespace

std::vector<uint64_t> dataflashFormatPackets(const uint8_t* data, size_t size, size_t from, size_t to) {
    std::vector<uint64_t> out;
    to = std::min(to, size >= kFormatLength ? size - kFormatLength + 1 : 0);
    auto check = [&](size_t p) {
        const size_t next = p + kFormatLength;
        if (next + 2 <= size && (data[next] != kHeader1 || data[next + 1] != kHeader2)) return;
        out.push_back(p);
    };
    size_t i = from;
#if defined(QUILLMERE_SCAN_AVX2)
    if (haveAvx2()) i = formatHeadersAvx2(data, size, i, to, check);
#endif
#if defined(__SSE2__)
    i = formatHeadersSse2(data, size, i, to, check);
#endif
    for (; i < to; ++i)
        if (data[i] == kHeader1 && data[i + 1] == kHeader2 && data[i + 2] == kFormatType) check(i);
    return out;
}

struct rangedDecoder::range {
    uint64_t start = 0;
    uint64_t end = 0;
    formatTable formats;  // DataFlash: in force at the start, as the scan found them
    std::unique_ptr<tableDecoder> decoder;
    size_t next = 0;  // the range after the last one its decoder went through
    size_t through = 0;  // the seams it went through, counted uncertain when done
    bool done = false;
    std::atomic<bool> absorbed{false};  // the decoder of a range before went through it
    std::exception_ptr error;
};

rangedDecoder::rangedDecoder(tableDecoder& into, const tableOptions& options, const uint8_t* data, size_t size,
                             const rangeOptions& ranges)
    : into_(into), options_(options), data_(data), size_(size), ahead_(ranges.ahead), mapped_(ranges.mapped) {
    if (ranges.threads == 0) throw std::invalid_argument("threads must be at least 1");
    const bool dataflash = options.format == logFormat::dataflash;

    // The format packets of the whole log, scanned in parts side by side.
    std::vector<uint64_t> formats;
    if (dataflash && size > 0) {
        const unsigned parts = ranges.threads;
        std::vector<std::vector<uint64_t>> found(parts);
        std::vector<std::thread> scanners;
        std::exception_ptr failed;
        std::mutex failedMutex;
        for (unsigned k = 0; k < parts; ++k) {
            const size_t from = size / parts * k, to = k + 1 == parts ? size : size / parts * (k + 1);
            auto scan = [&, k, from, to] {
                try {
                    // In blocks: a mapped file's pages are given back after
                    // each, so that the scan does not make it all resident.
                    constexpr size_t kBlock = 16u << 20;
                    for (size_t at = from; at < to; at += kBlock) {
                        const size_t end = std::min(to, at + kBlock);
                        for (uint64_t p : dataflashFormatPackets(data, size, at, end)) found[k].push_back(p);
                        if (ranges.mapped) giveBack(data, at, end);
                    }
                } catch (...) {
                    std::lock_guard<std::mutex> lock(failedMutex);
                    failed = std::current_exception();
                }
            };
            if (k + 1 == parts) scan();
            else scanners.emplace_back(scan);
        }
        for (std::thread& t : scanners) t.join();
        if (failed) std::rethrow_exception(failed);
        for (auto& part : found) formats.insert(formats.end(), part.begin(), part.end());
    }

    // Range starts: as given, or placed at packet boundaries.
    std::vector<uint64_t> starts{0};
    size_t nextFormat = 0;
    formatTable inForce;
    auto formatsBefore = [&](uint64_t at) {
        // Format packets wholly before `at` are in force there.
        while (nextFormat < formats.size() && formats[nextFormat] + kFormatLength <= at) {
            const uint64_t p = formats[nextFormat++];
            inForce.at[data[p + 3]] = static_cast<int64_t>(p);
        }
        return inForce;
    };
    std::vector<formatTable> tables{formatTable()};
    if (options.window.bounded()) {
        // A packet without a time of its own takes that of the packets
        // before it, which a range starting mid-log cannot know: one range.
    } else if (!ranges.seams.empty()) {
        std::vector<uint64_t> seams = ranges.seams;
        std::sort(seams.begin(), seams.end());
        for (uint64_t s : seams)
            if (s > starts.back() && s < size) {
                starts.push_back(s);
                tables.push_back(formatsBefore(s));
            }
    } else {
        uint64_t spacing = ranges.rangeBytes;
        if (spacing == 0) spacing = std::max<uint64_t>(kMinRange, size / (uint64_t{4} * ranges.threads) + 1);
        for (uint64_t target = spacing; target < size; target += spacing) {
            if (target <= starts.back()) continue;
            const formatTable& here = formatsBefore(target);
            const uint64_t limit = std::min<uint64_t>(size, target + kSearch);
            const uint64_t p = rangeStart(data, size, target, limit, options.format, here);
            if (p > starts.back()) {
                starts.push_back(p);
                tables.push_back(formatsBefore(p));
            }
            // Placing a start reads the format packets before it and the
            // packets around it: their pages go back as placing goes on, or
            // a stream would hold pages of the whole log (each read brings
            // its neighbours in) until it reached them.
            if (ranges.mapped) giveBack(data, target - spacing, std::min<uint64_t>(size, target + kSearch));
        }
    }
    for (size_t i = 0; i < starts.size(); ++i) {
        std::unique_ptr<range> r(new range());
        r->start = starts[i];
        r->end = i + 1 < starts.size() ? starts[i + 1] : size;
        r->formats = tables[i];
        ranges_.push_back(std::move(r));
    }

    const unsigned threads = static_cast<unsigned>(std::min<size_t>(ranges.threads, ranges_.size()));
    try {
        for (unsigned k = 0; k < threads; ++k) threads_.emplace_back(&rangedDecoder::work, this);
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : threads_) t.join();
        throw;
    }
}

rangedDecoder::~rangedDecoder() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
}

size_t rangedDecoder::seamsUncertain() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return uncertain_;
}

namespace {

// glibc grows a thread's heap a page at a time, each page an mprotect that
// takes the process's memory-map lock for writing, and every other thread's
// page faults wait behind it: a 1 GB log on 15 threads made 5,600 of them
// for the decoders' formats, layouts and stages. Grown once at the start by
// about what a range's decoder takes (and left grown: glibc keeps the pages
// it made writable for the next allocations), the heaps make 450. The pages
// are not written here, so they take no memory until used.
void growThreadHeap() {
    constexpr size_t kPiece = 96u << 10;  // below the size glibc maps on its own
    constexpr size_t kPieces = 24;         // about 2 MiB
    void* pieces[kPieces];
    for (void*& p : pieces) p = std::malloc(kPiece);
    for (void* p : pieces) std::free(p);
}

}  // namespace

void rangedDecoder::work() {
    growThreadHeap();
    for (;;) {
        size_t i;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The next range not yet gone through by a decoder before it,
            // within `ahead` of the one next taken over.
            changed_.wait(lock, [this] {
                while (claimed_ < ranges_.size() && ranges_[claimed_]->absorbed) ++claimed_;
                return stopping_ || claimed_ >= ranges_.size() || ahead_ == 0 || claimed_ <= taken_ + ahead_;
            });
            if (stopping_ || claimed_ >= ranges_.size()) return;
            i = claimed_++;
        }
        decode(i);
    }
}

void rangedDecoder::seed(tableDecoder& decoder, size_t i) const {
    DataFlash::DFParser* parser = decoder.dataflashParser();
    if (parser == nullptr) return;
    for (int64_t at : ranges_[i]->formats.at)
        if (at >= 0) parser->newFormat(formatAt(data_, at));
}

bool rangedDecoder::certainSeam(tableDecoder& before, size_t next) const {
    if (!before.restartable()) return false;
    const range& r = *ranges_[next];
    if (options_.format == logFormat::tlog) {
        // A frame starting inside the next range's first time stamp would
        // read its own stamp from bytes before the range.
        for (uint64_t p = r.start; p < std::min<uint64_t>(size_, r.start + kStamp); ++p)
            if (startByte(data_[p])) return false;
    }
    DataFlash::DFParser* parser = before.dataflashParser();
    if (parser == nullptr) return true;
    // The formats in force are those the next range started with.
    for (unsigned t = 0; t < 256; ++t) {
        const int64_t at = r.formats.at[t];
        std::unique_ptr<DataFlash::DFFormatDescription> expected;
        if (at >= 0) expected.reset(new DataFlash::DFFormatDescription(formatAt(data_, at)));
        const uint8_t length = at >= 0 ? data_[at + 4] : 0;
        if (parser->bodyLength(static_cast<uint8_t>(t)) != (length < 3 ? 0u : length - 3u)) return false;
        if (!samePlan(parser->planFor(static_cast<uint8_t>(t)).get(), expected ? expected->plan.get() : nullptr))
            return false;
    }
    return true;
}

void rangedDecoder::decode(size_t i) {
    range& r = *ranges_[i];
    size_t next = i + 1;
    std::unique_ptr<tableDecoder> decoder;
    std::exception_ptr error;
    size_t through = 0;  // seams gone through
    try {
        decoder.reset(new tableDecoder(options_));
        seed(*decoder, i);
        uint64_t end = r.end;
        for (uint64_t at = r.start;;) {
            while (at < end) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // A decoder before goes through this range, or all stop.
                    if (stopping_ || r.absorbed) return;
                }
                const size_t n = static_cast<size_t>(std::min<uint64_t>(kSlice, end - at));
                decoder->feed(data_ + at, n);
                at += n;
            }
            if (next >= ranges_.size()) break;
            bool orphaned;
            {
                // The next range taken by a decoder that was itself gone
                // through (by this one): nobody else decodes it now.
                std::lock_guard<std::mutex> lock(mutex_);
                orphaned = ranges_[next]->absorbed;
            }
            if (!orphaned && certainSeam(*decoder, next)) break;
            // Not certain: decoded on from here, the next range's own
            // decoding dropped.
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Checked with the taking, under one lock: a decoder before
                // that went through this range may already have stopped at
                // the next seam, counting on the next range's own decoding.
                if (stopping_ || r.absorbed) return;
                range& gone = *ranges_[next];
                // Its decoder may have finished first: the seams it counted
                // are this decoder's to count now, as it goes through them.
                if (gone.done) uncertain_ -= gone.through;
                gone.absorbed = true;
                gone.decoder.reset();
            }
            ++through;
            end = ranges_[next]->end;
            ++next;
        }
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (r.absorbed) return;  // gone through by a decoder before, meanwhile
        r.decoder = std::move(decoder);
        r.next = next;
        r.through = through;
        r.error = error;
        r.done = true;
        uncertain_ += through;
    }
    changed_.notify_all();
}

bool rangedDecoder::next() {
    for (;;) {
        const step s = nextWithin(1000);
        if (s != step::waiting) return s == step::taken;
    }
}

rangedDecoder::step rangedDecoder::nextWithin(unsigned waitMs) {
    std::unique_ptr<tableDecoder> decoder;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (taken_ >= ranges_.size()) return step::finished;
        range& r = *ranges_[taken_];
        if (!changed_.wait_for(lock, std::chrono::milliseconds(waitMs), [&r] { return r.done; }))
            return step::waiting;
        if (r.error) std::rethrow_exception(r.error);
        decoder = std::move(r.decoder);
        taken_ = r.next;
    }
    changed_.notify_all();
    into_.takeOver(*decoder);
    decoder.reset();
    bool last;
    uint64_t through;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        last = taken_ >= ranges_.size();
        through = last ? size_ : ranges_[taken_]->start;
    }
    release(through);
    if (last) into_.finish();
    return step::taken;
}

void rangedDecoder::release(uint64_t through) {
    if (!mapped_ || through <= released_) return;
    giveBack(data_, released_, through);
    released_ = through;
}

}  // namespace Brackwater
