// The MAVLink framer's fast path against the full framer: fed in pieces
// chosen by the input, with the fast path, the framer must report exactly the
// frames that pushing the same bytes one by one through the full framer
// reports, on the same bytes, with the same bytes readable.
//
//   [options] [plan] [input ...]
//
// options: bits 0-1 the message table (all, common, ardupilotmega, minimal);
// bit 2: the input is a recipe for a .tlog rather than the stream itself, so
// that most of it is well-formed time-stamped frames, where the fast path
// runs, with the damage the recipe asks for. Recipe steps, by their first
// byte `op`: op & 3 == 0, the next op >> 2 bytes as they are; otherwise a
// stamp (8 bytes), then a frame of a catalogued message (2 bytes pick it),
// MAVLink 1 if op & 4 and its id allows, signed if op & 8, its payload length
// (1 byte) and payload, and with op & 0x80 one of its bytes changed (2 bytes:
// where, what).
#include <string>
#include <vector>

#include "fuzz_harness.h"
#include "formats/mavlink/mavlink_framer.h"
#include "mavlink_introspect_gen.h"

namespace {

using Brackwater::mavlinkFramer;
using Brackwater::mavlinkFrameSpan;

void crcAdd(uint16_t& crc, uint8_t b) {
    uint8_t t = static_cast<uint8_t>(b ^ (crc & 0xFF));
    t = static_cast<uint8_t>(t ^ (t << 4));
    crc = static_cast<uint16_t>((crc >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4));
}

std::vector<uint8_t> tlogFromRecipe(qfuzz::Input& in) {
    constexpr size_t kMessages = sizeof(mavlinkMessages) / sizeof(mavlinkMessages[0]);
    std::vector<uint8_t> s;
    while (in.size > 0) {
        const uint8_t op = in.take();
        if ((op & 3u) == 0) {
            for (unsigned k = op >> 2; k > 0 && in.size > 0; --k) s.push_back(in.take());
            continue;
        }
        for (int k = 0; k < 8; ++k) s.push_back(in.take());
        const unsigned pick = in.take() | (unsigned{in.take()} << 8);
        const mavlinkMessageInfo& m = mavlinkMessages[pick % kMessages];
        const bool v1 = (op & 4u) != 0 && m.id < 256;
        const bool sign = !v1 && (op & 8u) != 0;
        const uint8_t len = static_cast<uint8_t>(in.take() % (m.maxLength + 1u));
        const size_t start = s.size();
        if (v1) {
            s.insert(s.end(), {0xFE, len, in.take(), in.take(), in.take(), static_cast<uint8_t>(m.id)});
        } else {
            s.insert(s.end(), {0xFD, len, static_cast<uint8_t>(sign ? 1 : 0), 0, in.take(), in.take(), in.take(),
                               static_cast<uint8_t>(m.id & 0xFF), static_cast<uint8_t>(m.id >> 8), 0});
        }
        for (unsigned k = 0; k < len; ++k) s.push_back(in.take());
        uint16_t crc = 0xFFFF;
        for (size_t k = start + 1; k < s.size(); ++k) crcAdd(crc, s[k]);
        crcAdd(crc, m.crcExtra);
        s.push_back(static_cast<uint8_t>(crc & 0xFF));
        s.push_back(static_cast<uint8_t>(crc >> 8));
        if (sign)
            for (int k = 0; k < 13; ++k) s.push_back(in.take());
        if (op & 0x80u) {
            const size_t at = start + in.take() % (s.size() - start);
            s[at] = static_cast<uint8_t>(s[at] ^ (in.take() | 1u));
        }
    }
    return s;
}

struct Seen {
    mavlinkFrameSpan span;
    uint64_t onByte;
    std::string bytes;  // payload, sysid, compid, checksum, signature, stamp
};

// Frames reported by one call were all ready after the same byte, known only
// for the newest (lastReportedOn); the others get kUnknown.
constexpr uint64_t kUnknown = UINT64_MAX;

void take(mavlinkFramer& f, std::vector<Seen>& out) {
    while (f.ready() > 0) {
        const mavlinkFrameSpan span = f.takeReady();
        Seen s{span, f.ready() == 0 ? f.lastReportedOn() : kUnknown, {}};
        const mavlinkFramer::payloadPieces p = f.payload(span);
        s.bytes.append(reinterpret_cast<const char*>(p.first), p.firstLength);
        s.bytes.append(reinterpret_cast<const char*>(p.second), p.secondLength);
        mavlink_message_t m{};
        f.copyFrame(span, &m);
        s.bytes += static_cast<char>(f.sysid(span));
        s.bytes += static_cast<char>(f.compid(span));
        s.bytes.append(reinterpret_cast<const char*>(m.ck), 2);
        s.bytes.append(reinterpret_cast<const char*>(m.signature), 13);
        s.bytes += std::to_string(f.stampBefore(span));
        out.push_back(std::move(s));
    }
}

// The frames a framer reported, `fast` of them by its fast path, against
// those pushing byte by byte reported.
void compare(const char* how, const std::vector<Seen>& got, const std::vector<Seen>& expected, uint64_t fast) {
    if (got.size() != expected.size())
        qfuzz::fail("%s: %zu frames, full framer: %zu (%llu by the fast path)", how, got.size(), expected.size(),
                    static_cast<unsigned long long>(fast));
    for (size_t i = 0; i < got.size(); ++i) {
        const Seen& g = got[i];
        const Seen& e = expected[i];
        if (g.span.start != e.span.start || g.span.length != e.span.length || g.span.v2 != e.span.v2 ||
            (g.onByte != kUnknown && e.onByte != kUnknown && g.onByte != e.onByte) || g.bytes != e.bytes)
            qfuzz::fail("frame %zu: %s at %llu (%u bytes, on %llu), full framer at %llu (%u bytes, on %llu)%s",
                        i, how, static_cast<unsigned long long>(g.span.start), g.span.length,
                        static_cast<unsigned long long>(g.onByte), static_cast<unsigned long long>(e.span.start),
                        e.span.length, static_cast<unsigned long long>(e.onByte),
                        g.bytes != e.bytes ? ", other bytes" : "");
    }
}

// The next piece to feed, of the `left` bytes before the next end: a few,
// a few hundred or all, as the plan says.
size_t pieceLength(qfuzz::Plan& plan, size_t left) {
    switch (plan.below(3)) {
        case 0: return std::min<size_t>(left, 1 + plan.below(16));
        case 1: return std::min<size_t>(left, 1 + plan.below(700));
        default: return left;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qfuzz::Input in{data, size};
    const uint8_t options = in.take();
    qfuzz::Plan plan(in.take());
    static const char* tables[] = {"all", "common", "ardupilotmega", "minimal"};
    const Brackwater::mavlinkDialectTable* table = Brackwater::mavlinkDialectTable::find(tables[options & 3u]);
    if (table == nullptr) qfuzz::fail("no table %s", tables[options & 3u]);
    std::vector<uint8_t> built;
    if (options & 4u) built = tlogFromRecipe(in);
    const uint8_t* stream = (options & 4u) ? built.data() : in.data;
    const size_t n = (options & 4u) ? built.size() : in.size;

    // The full framer, a byte at a time: each frame's byte is the one after
    // which it was ready.
    mavlinkFramer full(*table);
    std::vector<Seen> expected;
    const size_t end = plan.below(4) == 0 && n > 0 ? plan.below(static_cast<uint32_t>(n)) : n;  // ended early too
    for (size_t i = 0; i < n; ++i) {
        full.push(stream[i]);
        take(full, expected);
        if (i + 1 == end) {
            full.finish();
            take(full, expected);
        }
    }
    full.finish();
    take(full, expected);
    if (full.fastFrames() != 0) qfuzz::fail("push() took the fast path");

    const qfuzz::Plan sinkPlan = plan;  // the same pieces for feedTo() below
    mavlinkFramer fast(*table);
    std::vector<Seen> got;
    for (size_t at = 0; at < n;) {
        const size_t want = pieceLength(plan, (at < end ? end : n) - at);
        const size_t taken = fast.feed(stream + at, want);
        if (taken == 0 || taken > want) qfuzz::fail("feed took %zu of %zu bytes", taken, want);
        at += taken;
        take(fast, got);
        if (at == end) {
            fast.finish();
            take(fast, got);
        }
    }
    fast.finish();
    take(fast, got);
    compare("fast path", got, expected, fast.fastFrames());

    // Again with the frames handed to a sink, those of the fast path read in
    // the bytes fed: the same frames and bytes.
    struct Collect final : mavlinkFramer::frameSink {
        const uint8_t* stream = nullptr;
        std::vector<Seen> seen;
        void frame(const mavlinkFramer::frameView& v) override {
            Seen s{v.span, kUnknown, {}};
            s.bytes.append(reinterpret_cast<const char*>(v.first), v.firstLength);
            s.bytes.append(reinterpret_cast<const char*>(v.second), v.secondLength);
            s.bytes += static_cast<char>(v.sysid);
            s.bytes += static_cast<char>(v.compid);
            const uint8_t* f = stream + v.span.start;
            const size_t crcAt = (v.span.v2 ? 10u : 6u) + f[1];
            s.bytes.append(reinterpret_cast<const char*>(f + crcAt), 2);
            const bool signedFrame = v.span.v2 && (f[2] & 1u) != 0;
            s.bytes += signedFrame ? std::string(reinterpret_cast<const char*>(f + crcAt + 2), 13)
                                   : std::string(13, '\0');
            s.bytes += std::to_string(v.stamp);
            seen.push_back(std::move(s));
        }
    } collect;
    collect.stream = stream;
    qfuzz::Plan pieces = sinkPlan;
    mavlinkFramer sunk(*table);
    for (size_t at = 0; at < n;) {
        const size_t want = pieceLength(pieces, (at < end ? end : n) - at);
        const size_t taken = sunk.feedTo(stream + at, want, collect);
        if (taken == 0 || taken > want) qfuzz::fail("feedTo took %zu of %zu bytes", taken, want);
        if (sunk.ready() != 0) qfuzz::fail("feedTo left %zu frames ready", sunk.ready());
        at += taken;
        if (at == end) {
            sunk.finish();
            sunk.drainTo(collect);
        }
    }
    sunk.finish();
    sunk.drainTo(collect);
    compare("sink", collect.seen, expected, sunk.fastFrames());
    return 0;
}
