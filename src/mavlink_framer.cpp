#include "mavlink_framer.h"

#include <cstring>
#include <memory>

#include "mavlink_introspect_gen.h"

namespace Brackwater {

namespace {

constexpr size_t kIdCount = sizeof(unboxers) / sizeof(unboxers[0]);

// ---------------------------------------------------------------- checksum
//
// MAVLink's X.25 checksum (CRC-16/MCRF4XX) one byte at a time is
//   crc' = (crc >> 8) ^ T[(crc ^ byte) & 0xFF],
// which is linear over GF(2) in (crc, byte). So with S(i) the running checksum
// of the whole stream before byte i, the checksum of bytes [a, b) started from
// 0xFFFF is S(b) ^ A^(b-a)(S(a) ^ 0xFFFF), where A is one step with a zero
// byte. A^n is applied with n's binary digits, from tables of A^(2^k).

struct ChecksumTables {
    uint16_t step[256];
    uint16_t powLow[9][256];   // A^(2^k) of the low byte
    uint16_t powHigh[9][256];  // A^(2^k) of the high byte

    ChecksumTables() {
        for (unsigned v = 0; v < 256; ++v) {
            uint8_t tmp = static_cast<uint8_t>(v);
            tmp = static_cast<uint8_t>(tmp ^ (tmp << 4));
            step[v] = static_cast<uint16_t>((tmp << 8) ^ (tmp << 3) ^ (tmp >> 4));
        }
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

// A^n(x) for 0 <= n < 512.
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

// ---------------------------------------------------------------- framer

mavlinkFramer::mavlinkFramer(const mavlinkDialectTable& table)
    : table_(table), crcTable_(checksumTables().step) {
    // Built here, before any byte, so pushing never allocates.
    messageEntries();
    std::memset(ring_, 0, sizeof ring_);
    std::memset(sums_, 0, sizeof sums_);
    std::memset(endHead_, 0, sizeof endHead_);
    std::memset(startNext_, 0, sizeof startNext_);
}

inline void mavlinkFramer::step(uint8_t byte) {
    const uint64_t p = pos_++;
    ring_[p & kMask] = byte;
    sum_ = static_cast<uint16_t>((sum_ >> 8) ^ crcTable_[(sum_ ^ byte) & 0xFF]);
    sums_[p & kMask] = sum_;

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

void mavlinkFramer::push(uint8_t byte) { step(byte); }

size_t mavlinkFramer::feed(const uint8_t* bytes, size_t n) {
    // The common byte only extends the running checksum: it starts no
    // candidate, decides nothing for the parser model and ends no candidate.
    // That path keeps its state in locals (stores to the window could alias
    // members otherwise) and leaves the rest to step().
    const uint16_t* const table = crcTable_;
    uint64_t p = pos_;
    uint16_t sum = sum_;
    uint8_t back1 = at(p - 1), back2 = at(p - 2);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t byte = bytes[i];
        const bool event = back1 == kStx1 || back2 == kStx2 ||
                           (modelActive_ ? p == modelNext_ : (byte == kStx1 || byte == kStx2)) ||
                           endHead_[p & kMask] != 0 || p < base_ + 2;
        if (event) {
            pos_ = p;
            sum_ = sum;
            step(byte);
            sum = sum_;
            if (readyCount_ != readyTaken_) return i + 1;
        } else {
            ring_[p & kMask] = byte;
            sum = static_cast<uint16_t>((sum >> 8) ^ table[(sum ^ byte) & 0xFF]);
            sums_[p & kMask] = sum;
        }
        ++p;
        back2 = back1;
        back1 = byte;
    }
    pos_ = p;
    sum_ = sum;
    return n;
}

void mavlinkFramer::addCandidate(uint64_t start, uint64_t last) {
    const uint16_t slot = static_cast<uint16_t>(start & kMask);
    uint16_t& head = endHead_[last & kMask];
    startNext_[slot] = head;
    head = static_cast<uint16_t>(slot + 1);
}

bool mavlinkFramer::checksumOk(uint64_t s, bool v2, uint64_t crcPos) const {
    const uint32_t id = v2 ? (at(s + 7) | (uint32_t{at(s + 8)} << 8) | (uint32_t{at(s + 9)} << 16))
                           : at(s + 5);
    if (!table_.has(id)) return false;  // the parser treats it as a bad checksum
    const ChecksumTables& t = checksumTables();
    const unsigned n = static_cast<unsigned>(crcPos - s - 1);
    uint16_t crc = static_cast<uint16_t>(sums_[(crcPos - 1) & kMask] ^
                                         checksumShift(t, n, static_cast<uint16_t>(sums_[s & kMask] ^ 0xFFFF)));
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
}

mavlinkFrameSpan mavlinkFramer::takeReady() { return ready_[readyTaken_++]; }

uint64_t mavlinkFramer::stampBefore(const mavlinkFrameSpan& f) const {
    if (f.start < base_ + 8) return 0;
    uint64_t stamp = 0;
    for (uint64_t p = f.start - 8; p < f.start; ++p) stamp = (stamp << 8) | at(p);
    return stamp;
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
        out->msgid = at(s + 7) | (uint32_t{at(s + 8)} << 8) | (uint32_t{at(s + 9)} << 16);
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

}  // namespace Brackwater
