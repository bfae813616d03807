#include "formats/mavlink/mavlink_framer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "formats/mavlink/mavlink_source.h"
#include "mavlink_introspect_gen.h"

namespace Brackwater {

namespace {

constexpr size_t kIdCount = sizeof(unboxers) / sizeof(unboxers[0]);
constexpr size_t kPrefetchAhead = 512;

// ---------------------------------------------------------------- checksum
//
// MAVLink's X.25 checksum (CRC-16/MCRF4XX) one byte at a time is
//   crc' = (crc >> 8) ^ T[(crc ^ byte) & 0xFF],
// which is linear over GF(2) in (crc, byte). So with S(i) the running checksum
// of the whole stream before byte i, the checksum of bytes [a, b) started from
// 0xFFFF is S(b) ^ A^(b-a)(S(a) ^ 0xFFFF), where A is one step with a zero
// byte. A^n is applied with n's binary digits, from tables of A^(2^k).
//
// The running checksum itself advances eight bytes at a time: by linearity,
// eight steps are the sum of each input byte's contribution, looked up in the
// table of its distance from the end, so the lookups do not wait on each other.

// The most bytes a frame's checksum covers before its extra byte: a
// MAVLink 2 header after the start byte, and the longest payload.
constexpr unsigned kMaxChecked = 9 + 255;

struct ChecksumTables {
    uint16_t step[256];
    uint16_t ahead[16][256];   // a byte's contribution k steps before the end
    // A^n(0xFFFF): what the checksum's start value leaves after n bytes.
    uint16_t startAfter[kMaxChecked + 1];
    uint16_t powLow[9][256];   // A^(2^k) of the low byte
    uint16_t powHigh[9][256];  // A^(2^k) of the high byte

    ChecksumTables() {
        for (unsigned v = 0; v < 256; ++v) {
            uint8_t tmp = static_cast<uint8_t>(v);
            tmp = static_cast<uint8_t>(tmp ^ (tmp << 4));
            step[v] = static_cast<uint16_t>((tmp << 8) ^ (tmp << 3) ^ (tmp >> 4));
        }
        for (unsigned v = 0; v < 256; ++v) {
            ahead[0][v] = step[v];
            for (int k = 1; k < 16; ++k) ahead[k][v] = zeroStep(ahead[k - 1][v]);
        }
        startAfter[0] = 0xFFFF;
        for (unsigned n = 1; n <= kMaxChecked; ++n) startAfter[n] = zeroStep(startAfter[n - 1]);
        for (unsigned v = 0; v < 256; ++v) {
            powLow[0][v] = zeroStep(static_cast<uint16_t>(v));
            powHigh[0][v] = zeroStep(static_cast<uint16_t>(v << 8));
        }
        for (int k = 1; k < 9; ++k) {
            for (unsigned v = 0; v < 256; ++v) {
                powLow[k][v] = power(k - 1, power(k - 1, static_cast<uint16_t>(v)));
                powHigh[k][v] = power(k - 1, power(k - 1, static_cast<uint16_t>(v << 8)));
            }
        }
    }
    uint16_t zeroStep(uint16_t crc) const {
        return static_cast<uint16_t>((crc >> 8) ^ step[crc & 0xFF]);
    }
    uint16_t power(int k, uint16_t x) const {
        return static_cast<uint16_t>(powLow[k][x & 0xFF] ^ powHigh[k][x >> 8]);
    }
};

const ChecksumTables& checksumTables() {
    static const ChecksumTables tables;
    return tables;
}

inline uint16_t checksumStep(const ChecksumTables& t, uint16_t crc, uint8_t byte) {
    return static_cast<uint16_t>((crc >> 8) ^ t.step[(crc ^ byte) & 0xFF]);
}

// Eight steps at once.
inline uint16_t checksumStep8(const ChecksumTables& t, uint16_t crc, const uint8_t* b) {
    const unsigned x = crc ^ (b[0] | (unsigned{b[1]} << 8));
    return static_cast<uint16_t>(t.ahead[7][x & 0xFF] ^ t.ahead[6][x >> 8] ^ t.ahead[5][b[2]] ^
                                 t.ahead[4][b[3]] ^ t.ahead[3][b[4]] ^ t.ahead[2][b[5]] ^
                                 t.ahead[1][b[6]] ^ t.ahead[0][b[7]]);
}

inline uint64_t littleEndian64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap64(v);
#endif
    return v;
}

// Sixteen steps at once, the bytes as two little-endian words: only the
// first two bytes depend on the checksum so far, so the other lookups need
// not wait for it.
inline uint16_t checksumStep16(const ChecksumTables& t, uint16_t crc, uint64_t lo, uint64_t hi) {
    lo ^= crc;
    const auto& a = t.ahead;
    return static_cast<uint16_t>(
        a[15][lo & 0xFF] ^ a[14][(lo >> 8) & 0xFF] ^ a[13][(lo >> 16) & 0xFF] ^ a[12][(lo >> 24) & 0xFF] ^
        a[11][(lo >> 32) & 0xFF] ^ a[10][(lo >> 40) & 0xFF] ^ a[9][(lo >> 48) & 0xFF] ^ a[8][lo >> 56] ^
        a[7][hi & 0xFF] ^ a[6][(hi >> 8) & 0xFF] ^ a[5][(hi >> 16) & 0xFF] ^ a[4][(hi >> 24) & 0xFF] ^
        a[3][(hi >> 32) & 0xFF] ^ a[2][(hi >> 40) & 0xFF] ^ a[1][(hi >> 48) & 0xFF] ^ a[0][hi >> 56]);
}

// The same from the bytes in memory: a load and a lookup a byte.
inline uint16_t checksumStep16(const ChecksumTables& t, uint16_t crc, const uint8_t* b) {
    const unsigned x = crc ^ (b[0] | (unsigned{b[1]} << 8));
    const auto& a = t.ahead;
    return static_cast<uint16_t>(a[15][x & 0xFF] ^ a[14][x >> 8] ^ a[13][b[2]] ^ a[12][b[3]] ^ a[11][b[4]] ^
                                 a[10][b[5]] ^ a[9][b[6]] ^ a[8][b[7]] ^ a[7][b[8]] ^ a[6][b[9]] ^ a[5][b[10]] ^
                                 a[4][b[11]] ^ a[3][b[12]] ^ a[2][b[13]] ^ a[1][b[14]] ^ a[0][b[15]]);
}

// The checksum (started from 0xFFFF) of the n <= kMaxChecked bytes at p,
// of which the 15 before p may be read too. By linearity it is A^n(0xFFFF)
// plus the checksum started from 0, and started from 0 leading zero bytes
// change nothing: so the bytes are taken from up to 15 before p, those
// before p masked to zero, in whole blocks of 16, with no loop for the rest.
inline uint16_t checksumAligned(const ChecksumTables& t, const uint8_t* p, size_t n) {
    static constexpr uint8_t keep[32] = {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                         0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                         0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const size_t lead = (16 - n % 16) % 16;
    const uint8_t* q = p - lead;
    const uint8_t* end = p + n;
    uint16_t crc = checksumStep16(t, 0, littleEndian64(q) & littleEndian64(keep + 16 - lead),
                                  littleEndian64(q + 8) & littleEndian64(keep + 24 - lead));
    for (q += 16; q < end; q += 16) crc = checksumStep16(t, crc, q);
    return static_cast<uint16_t>(crc ^ t.startAfter[n]);
}

// The index of the first start byte (0xFD or 0xFE) in b[i, n), or n.
inline size_t nextStartByte(const uint8_t* b, size_t i, size_t n) {
#if defined(__SSE2__)
    const __m128i v2 = _mm_set1_epi8(static_cast<char>(0xFD));
    const __m128i v1 = _mm_set1_epi8(static_cast<char>(0xFE));
    for (; i + 16 <= n; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const int hits = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, v2), _mm_cmpeq_epi8(x, v1)));
        if (hits != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    for (; i < n; ++i)
        if (b[i] == 0xFD || b[i] == 0xFE) return i;
    return n;
}

inline uint16_t checksumShift(const ChecksumTables& t, unsigned n, uint16_t x) {
    for (int k = 0; n != 0; ++k, n >>= 1)
        if (n & 1u) x = t.power(k, x);
    return x;
}

// ---------------------------------------------------------------- messages

struct MessageEntry {
    uint8_t crcExtra;
    uint8_t maxLength;
};

const MessageEntry* messageEntries() {
    static const std::unique_ptr<MessageEntry[]> entries = [] {
        std::unique_ptr<MessageEntry[]> e(new MessageEntry[kIdCount]());
        for (const mavlinkMessageInfo& m : mavlinkMessages) e[m.id] = {m.crcExtra, m.maxLength};
        return e;
    }();
    return entries.get();
}

}  // namespace

// ---------------------------------------------------------------- dialects

mavlinkDialectTable::mavlinkDialectTable(std::string name, const uint16_t* ids, size_t count)
    : name_(std::move(name)), bits_((kIdCount + 63) / 64, 0),
      limit_(static_cast<uint32_t>(kIdCount)), count_(count) {
    for (size_t i = 0; i < count; ++i) bits_[ids[i] >> 6] |= uint64_t{1} << (ids[i] & 63);
}

namespace {

const std::vector<std::unique_ptr<mavlinkDialectTable>>& allDialects() {
    static const std::vector<std::unique_ptr<mavlinkDialectTable>> tables = [] {
        std::vector<std::unique_ptr<mavlinkDialectTable>> t;
        for (const mavlinkDialect& d : mavlinkDialects)
            t.emplace_back(new mavlinkDialectTable(d.name, d.ids, d.count));
        return t;
    }();
    return tables;
}

}  // namespace

const mavlinkDialectTable* mavlinkDialectTable::find(const std::string& name) {
    for (const auto& d : allDialects())
        if (d->name() == name) return d.get();
    return nullptr;
}

std::vector<std::string> mavlinkDialectTable::names() {
    std::vector<std::string> out;
    for (const auto& d : allDialects()) out.push_back(d->name());
    return out;
}

bool mavlinkFrameIntact(const uint8_t* p, size_t n) {
    if (n < 8 || (p[0] != 0xFE && p[0] != 0xFD)) return false;
    const bool v2 = p[0] == 0xFD;
    if (v2 && (p[2] & ~1u) != 0) return false;  // an incompatibility flag no frame has
    const size_t header = v2 ? 10 : 6;
    const size_t crcAt = header + p[1];
    const size_t length = crcAt + 2 + (v2 && (p[2] & 1u) ? 13 : 0);
    if (n < length) return false;
    const uint32_t id = v2 ? (p[7] | (uint32_t{p[8]} << 8) | (uint32_t{p[9]} << 16)) : p[5];
    static const mavlinkDialectTable* const every = mavlinkDialectTable::find("all");
    if (every == nullptr || !every->has(id)) return false;
    const ChecksumTables& t = checksumTables();
    uint16_t crc = 0xFFFF;
    for (size_t i = 1; i < crcAt; ++i) crc = checksumStep(t, crc, p[i]);
    crc = checksumStep(t, crc, messageEntries()[id].crcExtra);
    return p[crcAt] == (crc & 0xFF) && p[crcAt + 1] == (crc >> 8);
}

// ---------------------------------------------------------------- framer

mavlinkFramer::mavlinkFramer(const mavlinkDialectTable& table) : table_(table) {
    // Built here, before any byte, so pushing never allocates.
    messageEntries();
    checksumTables();
    std::memset(ring_, 0, sizeof ring_);
    std::memset(checkpoints_, 0, sizeof checkpoints_);
    std::memset(endHead_, 0, sizeof endHead_);
    std::memset(startNext_, 0, sizeof startNext_);
    std::memset(endBits_, 0, sizeof endBits_);
}

uint16_t mavlinkFramer::runningSum(uint64_t q) const {
    const ChecksumTables& t = checksumTables();
    uint64_t from = q - q % kCheckpointEvery;
    uint16_t sum = checkpoints_[(from / kCheckpointEvery) & kCheckpointMask];
    for (; from < q; ++from) sum = checksumStep(t, sum, at(from));
    return sum;
}

void mavlinkFramer::store(const uint8_t* bytes, size_t n) {
    const size_t offset = static_cast<size_t>(stored_ & kMask);
    const size_t first = std::min<size_t>(n, kWindow - offset);
    std::memcpy(ring_ + offset, bytes, first);
    std::memcpy(ring_, bytes + first, n - first);

    const ChecksumTables& t = checksumTables();
    uint64_t q = stored_;
    uint16_t sum = sum_;
    size_t i = 0;
    for (; i < n && q % kCheckpointEvery != 0; ++i) {
        sum = checksumStep(t, sum, bytes[i]);
        if (++q % kCheckpointEvery == 0) checkpoints_[(q / kCheckpointEvery) & kCheckpointMask] = sum;
    }
    for (; n - i >= kCheckpointEvery; i += kCheckpointEvery) {
        sum = checksumStep8(t, sum, bytes + i);
        q += kCheckpointEvery;
        checkpoints_[(q / kCheckpointEvery) & kCheckpointMask] = sum;
    }
    for (; i < n; ++i, ++q) sum = checksumStep(t, sum, bytes[i]);  // short of the next checkpoint
    stored_ = q;
    sum_ = sum;
}

inline void mavlinkFramer::step(uint8_t byte) {
    const uint64_t p = pos_++;

    // A start byte two bytes back has its MAVLink 2 header flags now, one a
    // byte back its MAVLink 1 length: each becomes a candidate ending at a
    // known byte. (Registered in order of their start.)
    if (at(p - 2) == kStx2 && (byte & ~1u) == 0 && p >= base_ + 2) {
        const unsigned len = at(p - 1);
        addCandidate(p - 2, p - 2 + 11 + len + ((byte & 1u) ? 13u : 0u));
    }
    if (at(p - 1) == kStx1 && p >= base_ + 1) addCandidate(p - 1, p - 1 + 7 + byte);

    if (!modelActive_) {
        if (byte == kStx1 || byte == kStx2) modelStart(p, byte == kStx2);
    } else if (p == modelNext_) {
        modelStep(p, byte);
    }
    if (endHead_[p & kMask] != 0) resolveCandidates(p);
}

void mavlinkFramer::push(uint8_t byte) {
    store(&byte, 1);
    step(byte);
}

size_t mavlinkFramer::feed(const uint8_t* bytes, size_t n) { return feedImpl<frameSink>(bytes, n, nullptr); }

size_t mavlinkFramer::feedTo(const uint8_t* bytes, size_t n, frameSink& sink) { return feedToDirect(bytes, n, sink); }

void mavlinkFramer::drainTo(frameSink& sink) { drainToDirect(sink); }

template <class Sink>
size_t mavlinkFramer::feedToDirect(const uint8_t* bytes, size_t n, Sink& sink) {
    drainToDirect(sink);  // left by a sink that threw, while still readable
    const size_t taken = feedImpl(bytes, n, &sink);
    drainToDirect(sink);
    return taken;
}

template <class Sink>
void mavlinkFramer::drainToDirect(Sink& sink) {
    while (ready() > 0) sink.frame(view(takeReady()));
}

template <class Sink>
size_t mavlinkFramer::feedImpl(const uint8_t* bytes, size_t n, Sink* sink) {
    // The fast path may finish a frame begun in the first kFeedMax bytes
    // beyond them, so that a frame across that line does not hand the next
    // bytes to the full framer.
    const size_t avail = std::min<size_t>(n, kFeedMax + kMaxFrame);
    if (n > kFeedMax) n = kFeedMax;
    const uint64_t from = pos_;  // bytes[i] lies at position from + i
    size_t i = 0;
    while (i < n) {
        if (fast_ && settled()) {
            // What the full framer reported comes first.
            if (sink != nullptr) drainToDirect(*sink);
            size_t k = 0;
            try {
                chain(bytes + i, avail - i, n - i, sink, k);
            } catch (...) {
                if (k > 0) advanceFast(bytes, from, k, false);
                throw;
            }
            if (k > 0) {
                advanceFast(bytes, from, k, sink == nullptr);
                i += k;
                continue;
            }
        }
        // The full framer, over a short stretch when the fast path may take
        // over again after it (it hands back as soon as nothing is in
        // flight), else over the rest.
        const size_t to = fast_ ? std::min(n, i + kFullStretch) : n;
        if (from + to > stored_) store(bytes + (stored_ - from), static_cast<size_t>(from + to - stored_));
        i = frameFully(bytes, i, to);
    }
    return i;
}

void mavlinkFramer::advanceFast(const uint8_t* feedBytes, uint64_t from, size_t k, bool all) {
    dropSettledCandidates();
    const uint64_t end = pos_ + k;
    if (end > stored_) {
        // Without the frames to keep readable, the bytes before the last few
        // are never read again: the full framer looks back two bytes, a stamp
        // eight, the running checksum's restart seven.
        if (!all && end - stored_ > kKeptTail) stored_ = end - kKeptTail;
        storeSkipped(feedBytes + (stored_ - from), static_cast<size_t>(end - stored_));
    }
    pos_ = end;
}

size_t mavlinkFramer::frameFully(const uint8_t* bytes, size_t i, size_t n) {
    // Most bytes need nothing beyond being stored: they start no candidate,
    // decide nothing for the parser model and end no candidate. Only a start
    // byte and the two after it, the model's next decision and a candidate's
    // end do; the bytes between are skipped, found by a scan for start bytes.
    uint64_t p = pos_;
    while (i < n) {
        const uint8_t byte = bytes[i];
        const uint8_t back1 = at(p - 1);
        // (After a MAVLink 2 start byte, the byte two on is the next event.)
        if (byte == kStx1 || byte == kStx2 || back1 == kStx1 || back1 == kStx2 || at(p - 2) == kStx2 ||
            p < base_ + 2 || (modelActive_ && p == modelNext_) || endHead_[p & kMask] != 0) {
            pos_ = p;
            step(byte);
            ++p;
            ++i;
            if (fast_ && anyReported_ && reportedLast_ + 1 == p && !modelActive_ && deferredCount_ == 0) break;
            continue;
        }
        uint64_t stop = p + (nextStartByte(bytes, i, n) - i);
        if (modelActive_ && modelNext_ > p && modelNext_ < stop) stop = modelNext_;
        stop = nextCandidateEnd(p, stop);
        i += static_cast<size_t>(stop - p);
        p = stop;
    }
    pos_ = p;
    return i;
}

template <class Sink>
void mavlinkFramer::chain(const uint8_t* b, size_t n, size_t startsBefore, Sink* sink, size_t& taken) {
    const ChecksumTables& t = checksumTables();
    const MessageEntry* entries = messageEntries();
    size_t i = 0;
    while (i < startsBefore) {
        // The bytes before the next start byte start nothing and end nothing.
        const size_t f = nextStartByte(b, i, startsBefore);
        if (f == startsBefore || n - f < 3) break;
        // Frames are read once, in order, a few cycles a byte: the bytes a
        // few frames on are asked for from memory now. (Past the end, or
        // unmapped, a prefetch does nothing.)
        __builtin_prefetch(b + f + kPrefetchAhead);
        const bool v2 = b[f] == kStx2;
        size_t header = 6, signature = 0;
        if (v2) {
            if ((b[f + 2] & ~1u) != 0) break;
            header = 10;
            signature = (b[f + 2] & 1u) ? 13 : 0;
        }
        const size_t crcAt = f + header + b[f + 1];
        const size_t end = crcAt + 2 + signature;  // one past the frame
        if (end > n) break;
        const uint32_t id = v2 ? b[f + 7] | (uint32_t{b[f + 8]} << 8) | (uint32_t{b[f + 9]} << 16) : b[f + 5];
        if (!table_.has(id)) break;
        uint16_t crc;
        if (f >= 15) {
            crc = checksumAligned(t, b + f + 1, crcAt - f - 1);
        } else {  // too near the start of the bytes to read before them
            crc = 0xFFFF;
            size_t k = f + 1;
            for (; crcAt - k >= 8; k += 8) crc = checksumStep8(t, crc, b + k);
            for (; k < crcAt; ++k) crc = checksumStep(t, crc, b[k]);
        }
        crc = checksumStep(t, crc, entries[id].crcExtra);
        if (b[crcAt] != (crc & 0xFF) || b[crcAt + 1] != (crc >> 8)) break;
        ++fastFrames_;
        i = end;
        if (sink == nullptr) {
            report(pos_ + f, pos_ + end - 1, v2);
            reportedOn_ = pos_ + end - 1;  // reported on its last byte
            taken = i;
            continue;
        }
        // As report() would, with nothing before it in flight.
        anyReported_ = true;
        reportedLast_ = reportedOn_ = pos_ + end - 1;
        taken = i;
        const frameView v{{pos_ + f, static_cast<uint16_t>(end - f), v2},
                          id,
                          b[f + (v2 ? 5 : 3)],
                          b[f + (v2 ? 6 : 4)],
                          b[f + (v2 ? 4 : 2)],
                          stampAt(b, f),
                          b + f + header,
                          b[f + 1],
                          nullptr,
                          0,
                          {b + f, end - f, nullptr, 0}};
        sink->frame(v);
    }
    taken = i;
}

void mavlinkFramer::dropSettledCandidates() {
    // Every candidate left starts before pos_ and so ends by pos_ + kMaxFrame.
    const uint64_t to = pos_ + kMaxFrame;
    for (uint64_t q = nextCandidateEnd(pos_, to); q < to; q = nextCandidateEnd(q + 1, to)) {
        endHead_[q & kMask] = 0;
        endBits_[(q & kMask) / 64] &= ~(uint64_t{1} << (q % 64));
    }
}

void mavlinkFramer::storeSkipped(const uint8_t* bytes, size_t n) {
    const size_t offset = static_cast<size_t>(stored_ & kMask);
    const size_t first = std::min<size_t>(n, kWindow - offset);
    std::memcpy(ring_ + offset, bytes, first);
    std::memcpy(ring_, bytes + first, n - first);
    stored_ += n;
    // Checksums are only asked for from stored_ on: the running checksum may
    // start afresh at any value, here 0 at the checkpoint before stored_.
    const ChecksumTables& t = checksumTables();
    uint64_t q = stored_ - stored_ % kCheckpointEvery;
    checkpoints_[(q / kCheckpointEvery) & kCheckpointMask] = 0;
    uint16_t sum = 0;
    for (; q < stored_; ++q) sum = checksumStep(t, sum, at(q));
    sum_ = sum;
}

uint64_t mavlinkFramer::nextCandidateEnd(uint64_t from, uint64_t to) const {
    for (uint64_t q = from; q < to;) {
        const unsigned slot = static_cast<unsigned>(q & kMask);
        const uint64_t word = endBits_[slot / 64] >> (slot % 64);
        if (word != 0) return std::min(to, q + static_cast<uint64_t>(__builtin_ctzll(word)));
        q += 64 - slot % 64;
    }
    return to;
}

void mavlinkFramer::addCandidate(uint64_t start, uint64_t last) {
    const uint16_t slot = static_cast<uint16_t>(start & kMask);
    uint16_t& head = endHead_[last & kMask];
    startNext_[slot] = head;
    head = static_cast<uint16_t>(slot + 1);
    endBits_[(last & kMask) / 64] |= uint64_t{1} << (last % 64);
}

bool mavlinkFramer::checksumOk(uint64_t s, bool v2, uint64_t crcPos) const {
    const uint32_t id = v2 ? (at(s + 7) | (uint32_t{at(s + 8)} << 8) | (uint32_t{at(s + 9)} << 16))
                           : at(s + 5);
    if (!table_.has(id)) return false;  // the parser treats it as a bad checksum
    const ChecksumTables& t = checksumTables();
    const unsigned n = static_cast<unsigned>(crcPos - s - 1);
    uint16_t crc = static_cast<uint16_t>(runningSum(crcPos) ^
                                         checksumShift(t, n, static_cast<uint16_t>(runningSum(s + 1) ^ 0xFFFF)));
    crc = checksumStep(t, crc, messageEntries()[id].crcExtra);
    return at(crcPos) == (crc & 0xFF) && at(crcPos + 1) == (crc >> 8);
}

void mavlinkFramer::report(uint64_t start, uint64_t last, bool v2) {
    // Only a frame wholly after every reported one: reports never overlap
    // and stay in stream order.
    if (anyReported_ && start <= reportedLast_) return;
    anyReported_ = true;
    reportedLast_ = last;
    if (readyTaken_ == readyCount_) readyTaken_ = readyCount_ = 0;
    if (readyCount_ == kWindow) {
        // Frames not taken for a whole window are overwritten by now anyway:
        // the oldest make room. (Readers take them after every frame.)
        const size_t drop = readyTaken_ > 0 ? readyTaken_ : 1;
        std::memmove(ready_, ready_ + drop, (readyCount_ - drop) * sizeof ready_[0]);
        readyCount_ -= drop;
        readyTaken_ = 0;
    }
    ready_[readyCount_++] = {start, static_cast<uint16_t>(last - start + 1), v2};
    reportedOn_ = pos_ - 1;  // step() has moved past its byte
}

void mavlinkFramer::releaseDeferred() {
    for (size_t i = 0; i < deferredCount_; ++i) {
        const mavlinkFrameSpan& f = deferred_[i];
        report(f.start, f.start + f.length - 1, f.v2);
    }
    deferredCount_ = 0;
}

void mavlinkFramer::modelAccepts(uint64_t last) {
    modelActive_ = false;
    if (anyReported_ && modelStart_ <= reportedLast_) {
        // Overlaps a frame reported before: not reported, so what waited on
        // it is judged on its own.
        releaseDeferred();
        return;
    }
    deferredCount_ = 0;  // every waiting candidate lies inside this frame
    report(modelStart_, last, modelV2_);
}

void mavlinkFramer::modelStart(uint64_t p, bool v2) {
    modelActive_ = true;
    modelV2_ = v2;
    modelSigned_ = false;
    modelStart_ = p;
    modelCrcEnd_ = modelLast_ = 0;
    modelNext_ = p + (v2 ? 2 : 1);  // where the frame's end becomes known
}

// The bytes where an exact model of mavlink_parse_char, reading the frame at
// modelStart_, decides something: its length (MAVLink 1) or flags (MAVLink 2),
// its checksum, the end of its signature.
void mavlinkFramer::modelStep(uint64_t p, uint8_t byte) {
    const uint64_t s = modelStart_;
    if (modelLast_ == 0) {
        if (!modelV2_) {
            modelCrcEnd_ = modelLast_ = s + 7 + byte;
        } else {
            if ((byte & ~1u) != 0) {
                // Incompatible flags: dropped on this byte, and the hunt for
                // a start byte resumes after it.
                modelActive_ = false;
                releaseDeferred();
                return;
            }
            modelSigned_ = (byte & 1u) != 0;
            modelCrcEnd_ = s + 11 + at(s + 1);
            modelLast_ = modelCrcEnd_ + (modelSigned_ ? 13 : 0);
        }
        modelNext_ = modelCrcEnd_;
        return;
    }
    if (p == modelCrcEnd_) {
        if (!checksumOk(s, modelV2_, p - 1)) {
            modelActive_ = false;
            releaseDeferred();
            // The parser restarts on a MAVLink 2 start byte that ends a
            // rejected frame, keeping the rejected frame's protocol version.
            if (byte == kStx2) modelStart(p, modelV2_);
            return;
        }
        if (!modelSigned_) {
            modelAccepts(p);
            return;
        }
        modelNext_ = modelLast_;
        return;
    }
    modelAccepts(p);  // the signature is complete
}

void mavlinkFramer::resolveCandidates(uint64_t p) {
    uint16_t entry = endHead_[p & kMask];
    endHead_[p & kMask] = 0;
    endBits_[(p & kMask) / 64] &= ~(uint64_t{1} << (p % 64));
    // The valid candidates ending here, by start: usually none or one.
    uint64_t valid[kMaxFrame];
    size_t count = 0;
    for (; entry != 0; entry = startNext_[entry - 1]) {
        const uint64_t s = p - ((p - (entry - 1u)) & kMask);
        if (anyReported_ && s <= reportedLast_) continue;  // overlaps a reported frame
        const bool v2 = at(s) == kStx2;
        if (!checksumOk(s, v2, s + (v2 ? 10u : 6u) + at(s + 1))) continue;
        size_t i = count++;
        for (; i > 0 && valid[i - 1] > s; --i) valid[i] = valid[i - 1];
        valid[i] = s;
    }
    if (count == 0) return;
    if (!modelActive_ || modelStart_ >= valid[0]) {
        // The others overlap this one, so only it can be reported.
        report(valid[0], p, at(valid[0]) == kStx2);
        return;
    }
    // Inside the frame the parser is reading: they wait for that frame.
    for (size_t i = 0; i < count; ++i)
        deferred_[deferredCount_++] = {valid[i], static_cast<uint16_t>(p - valid[i] + 1), at(valid[i]) == kStx2};
}

void mavlinkFramer::finish() {
    releaseDeferred();
    modelActive_ = false;
    base_ = pos_;
    std::memset(endHead_, 0, sizeof endHead_);
    std::memset(endBits_, 0, sizeof endBits_);
}

bool mavlinkFramer::restartable() const {
    if (modelActive_ || deferredCount_ != 0) return false;
    // Every candidate starts on a start byte; one reaching past the bytes
    // framed started within kMaxFrame of them, and one starting inside a
    // reported frame is dropped.
    uint64_t from = std::max(base_, pos_ >= kMaxFrame ? pos_ - kMaxFrame : 0);
    if (anyReported_) from = std::max(from, reportedLast_ + 1);
    for (uint64_t p = from; p < pos_; ++p)
        if (at(p) == kStx1 || at(p) == kStx2) return false;
    return true;
}

mavlinkFrameSpan mavlinkFramer::takeReady() { return ready_[readyTaken_++]; }

void mavlinkFramer::copyBytes(uint64_t from, size_t n, uint8_t* out) const {
    const size_t at = static_cast<size_t>(from & kMask);
    const size_t first = std::min<size_t>(n, kWindow - at);
    std::memcpy(out, ring_ + at, first);
    std::memcpy(out + first, ring_, n - first);
}

namespace {
inline uint64_t bigEndian64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
#elif !defined(__BYTE_ORDER__)
    v = 0;
    for (int k = 0; k < 8; ++k) v = (v << 8) | p[k];
#endif
    return v;
}
}  // namespace

uint64_t mavlinkFramer::stampBefore(const mavlinkFrameSpan& f) const {
    if (f.start < base_ + 8) return 0;
    const uint64_t from = f.start - 8;
    if ((from & kMask) <= kWindow - 8) return bigEndian64(ring_ + (from & kMask));
    uint64_t stamp = 0;
    for (uint64_t p = from; p < f.start; ++p) stamp = (stamp << 8) | at(p);
    return stamp;
}

uint64_t mavlinkFramer::stampAt(const uint8_t* bytes, size_t f) const {
    const uint64_t start = pos_ + f;
    if (start < base_ + 8) return 0;
    if (f >= 8) return bigEndian64(bytes + f - 8);
    // Partly in the window (stored, as every byte before pos_ the framer
    // read again), partly in the bytes given.
    uint64_t stamp = 0;
    for (uint64_t p = start - 8; p < start; ++p) stamp = (stamp << 8) | (p < pos_ ? at(p) : bytes[p - pos_]);
    return stamp;
}

mavlinkFramer::frameView mavlinkFramer::view(const mavlinkFrameSpan& f) const {
    const payloadPieces piece = payload(f);
    return {f, piece.msgid, sysid(f), compid(f), sequence(f), stampBefore(f),
            piece.first, piece.firstLength, piece.second, piece.secondLength, frameBytes(f)};
}

mavlinkFramer::payloadPieces mavlinkFramer::payload(const mavlinkFrameSpan& f) const {
    const uint64_t s = f.start;
    const size_t len = at(s + 1);
    const uint32_t id = f.v2 ? (at(s + 7) | (uint32_t{at(s + 8)} << 8) | (uint32_t{at(s + 9)} << 16)) : at(s + 5);
    const uint64_t from = s + (f.v2 ? 10u : 6u);
    const size_t first = std::min<size_t>(len, kWindow - (from & kMask));
    return {id, ring_ + (from & kMask), first, ring_, len - first};
}

void mavlinkFramer::copyFrame(const mavlinkFrameSpan& f, mavlink_message_t* out) const {
    const uint64_t s = f.start;
    const uint8_t len = at(s + 1);
    out->magic = f.v2 ? kStx2 : kStx1;
    out->len = len;
    unsigned header;
    if (f.v2) {
        out->incompat_flags = at(s + 2);
        out->compat_flags = at(s + 3);
        out->seq = at(s + 4);
        out->sysid = at(s + 5);
        out->compid = at(s + 6);
        out->msgid = (at(s + 7) | (uint32_t{at(s + 8)} << 8) | (uint32_t{at(s + 9)} << 16)) & 0xFFFFFFu;  // 24 bits
        header = 10;
    } else {
        out->incompat_flags = 0;
        out->compat_flags = 0;
        out->seq = at(s + 2);
        out->sysid = at(s + 3);
        out->compid = at(s + 4);
        out->msgid = at(s + 5);
        header = 6;
    }
    auto* payload = reinterpret_cast<uint8_t*>(out->payload64);
    const uint64_t from = s + header;
    const size_t first = std::min<size_t>(len, kWindow - (from & kMask));
    std::memcpy(payload, ring_ + (from & kMask), first);
    std::memcpy(payload + first, ring_, len - first);
    const uint8_t full = out->msgid < kIdCount ? messageEntries()[out->msgid].maxLength : 0;
    if (len < full) std::memset(payload + len, 0, full - len);
    const uint64_t crcPos = from + len;
    out->ck[0] = at(crcPos);
    out->ck[1] = at(crcPos + 1);
    out->checksum = static_cast<uint16_t>(out->ck[0] | (out->ck[1] << 8));
    if (f.v2 && (out->incompat_flags & 1u))
        for (unsigned i = 0; i < 13; ++i) out->signature[i] = at(crcPos + 2 + i);
}

// Beside the virtual interface, the sink the templates above are made for:
// the MAVLink framed source's relay.
template size_t mavlinkFramer::feedToDirect<mavlinkSourceRelay>(const uint8_t*, size_t, mavlinkSourceRelay&);
template void mavlinkFramer::drainToDirect<mavlinkSourceRelay>(mavlinkSourceRelay&);

}  // namespace Brackwater
