// The MAVLink framer against its rules, on thousands of seeded adversarial
// streams, with the MAVLink library's own parser as the reference:
//  1. every frame mavlink_parse_char accepts is reported on the same byte,
//     unless it overlaps a frame reported before;
//  2. reported frames are valid, never overlap, come in stream order, and are
//     reported at most one frame length after their last byte;
//  3. at the end of the input nothing is lost: no valid frame lies wholly
//     outside the reported ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "mav_random.h"
#include "formats/mavlink/mavlink_framer.h"
#include "real_logs.h"
#include "test_seed.h"

using Brackwater::mavlinkDialectTable;
using Brackwater::mavlinkFrameSpan;
using Brackwater::mavlinkFramer;
using mavtest::Bytes;

namespace {

const Brackwater::mavlinkDialectTable& common() { return *Brackwater::mavlinkDialectTable::find("common"); }

// Whether the library parser, fresh, accepts exactly these bytes as one frame
// on their last byte.
bool libraryAcceptsAlone(const Bytes& stream, uint64_t start, size_t length) {
    mavlink_reset_channel_status(MAVLINK_COMM_1);
    mavlink_message_t m;
    mavlink_status_t s;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t r = mavlink_parse_char(MAVLINK_COMM_1, stream[start + i], &m, &s);
        if (r != 0) return i + 1 == length;
    }
    return false;
}

// The frame a start byte at `start` announces, if its header is complete and
// acceptable; its length, else 0.
size_t announcedLength(const Bytes& stream, size_t start) {
    if (start + 3 > stream.size()) return 0;
    if (stream[start] == 0xFE) return 8u + stream[start + 1];
    if (stream[start] != 0xFD || (stream[start + 2] & ~1u) != 0) return 0;
    return 12u + stream[start + 1] + ((stream[start + 2] & 1u) ? 13u : 0u);
}

void appendRandom(Bytes& to, std::mt19937& rng, size_t n, bool startBytes) {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t pick = rng() % 8;
        to.push_back(startBytes && pick == 0 ? 0xFD : startBytes && pick == 1 ? 0xFE : static_cast<uint8_t>(rng()));
    }
}

// A stream built to hit the framer's hard cases: good frames, damaged ones,
// false starts of every length, start bytes inside payloads and time stamps,
// bad flags, runs of start bytes, and truncated frames at the end.
Bytes adversarialStream(std::mt19937& rng) {
    Bytes s;
    const int pieces = 4 + static_cast<int>(rng() % 24);
    for (int i = 0; i < pieces; ++i) {
        switch (rng() % 10) {
            case 0:
            case 1:
            case 2:
                mavtest::append(s, mavtest::randomFrame(rng).frame);
                break;
            case 3: {  // a good frame with one byte changed
                Bytes f = mavtest::randomFrame(rng).frame;
                f[1 + rng() % (f.size() - 1)] ^= static_cast<uint8_t>(1 + rng() % 255);
                mavtest::append(s, f);
                break;
            }
            case 4: {  // a .tlog time stamp, sometimes with a start byte in it
                Bytes ts(8);
                for (auto& b : ts) b = static_cast<uint8_t>(rng());
                if (rng() % 2) ts[2 + rng() % 6] = (rng() % 2) ? 0xFD : 0xFE;
                mavtest::append(s, ts);
                break;
            }
            case 5:  // a false start with any length, then flags 0 or 1
                s.push_back((rng() % 2) ? 0xFD : 0xFE);
                s.push_back(static_cast<uint8_t>(rng()));
                s.push_back(static_cast<uint8_t>(rng() % 2));
                break;
            case 6:  // noise with start bytes
                appendRandom(s, rng, rng() % 40, true);
                break;
            case 7: {  // a run of one start byte
                const uint8_t b = (rng() % 2) ? 0xFD : 0xFE;
                s.insert(s.end(), rng() % 300, b);
                break;
            }
            case 8: {  // a good frame with start bytes planted in its payload
                Bytes f = mavtest::randomFrame(rng).frame;
                const size_t header = f[0] == 0xFE ? 6 : 10;
                for (size_t k = 0; k < f[1] && k < 4; ++k)
                    f[header + rng() % f[1]] = (rng() % 2) ? 0xFD : 0xFE;
                // Fix the checksum again so the frame stays good.
                const size_t crc = header + f[1];
                Bytes head(f.begin(), f.begin() + static_cast<long>(crc));
                const mavlink_msg_entry_t* e =
                    mavlink_get_msg_entry(f[0] == 0xFE ? f[5] : (f[7] | f[8] << 8 | f[9] << 16));
                mavtest::appendChecksum(head, e->crc_extra);
                head.insert(head.end(), f.begin() + static_cast<long>(crc) + 2, f.end());
                mavtest::append(s, head);
                break;
            }
            default: {  // bad incompatibility flags
                Bytes f = mavtest::v2(0, mavtest::heartbeatPayload(static_cast<uint32_t>(rng()), 1, 2, 3, 4),
                                      MAVLINK_MSG_ID_HEARTBEAT_CRC, {}, static_cast<uint8_t>(2 + rng() % 254));
                mavtest::append(s, f);
            }
        }
    }
    if (rng() % 3 == 0) {  // cut short at the end
        const Bytes f = mavtest::randomFrame(rng).frame;
        s.insert(s.end(), f.begin(), f.begin() + static_cast<long>(rng() % f.size()));
    }
    return s;
}

struct Reported {
    mavlinkFrameSpan span;
    uint64_t onByte;  // the byte after which it was ready
};

std::string where(uint32_t seed, int stream, uint64_t byte) {
    return "seed " + std::to_string(seed) + " stream " + std::to_string(stream) + " byte " + std::to_string(byte);
}

}  // namespace

TEST(MavLinkFramer, FollowsItsRulesOnAdversarialStreams) {
    const uint32_t seed = testSeed("framer rules");
    std::mt19937 rng(seed);
    size_t libraryFrames = 0, hiddenFrames = 0, deferredFrames = 0;
    for (int n = 0; n < 5000; ++n) {
        const Bytes stream = adversarialStream(rng);
        mavlinkFramer framer(common());
        mavlink_reset_channel_status(MAVLINK_COMM_0);
        mavlink_message_t libMsg;
        mavlink_status_t libStatus;
        std::vector<Reported> reported;
        auto take = [&](uint64_t onByte) {
            while (framer.ready() > 0) reported.push_back({framer.takeReady(), onByte});
        };
        for (uint64_t i = 0; i < stream.size(); ++i) {
            const size_t before = reported.size();
            framer.push(stream[i]);
            take(i);
            if (mavlink_parse_char(MAVLINK_COMM_0, stream[i], &libMsg, &libStatus) != 1) continue;
            ++libraryFrames;
            const bool v1 = (libStatus.flags & MAVLINK_STATUS_FLAG_IN_MAVLINK1) != 0;
            const size_t length = (v1 ? 8u : 12u) + libMsg.len + ((!v1 && (libMsg.incompat_flags & 1)) ? 13u : 0u);
            const uint64_t start = i + 1 - length;
            const bool overlapsEarlier = std::any_of(reported.begin(), reported.begin() + static_cast<long>(before),
                                                     [&](const Reported& r) {
                                                         return r.span.start + r.span.length > start;
                                                     });
            if (overlapsEarlier) continue;
            ASSERT_GT(reported.size(), before) << "library frame not reported on its byte, " << where(seed, n, i);
            EXPECT_EQ(reported.back().span.start, start) << where(seed, n, i);
            EXPECT_EQ(reported.back().span.length, length) << where(seed, n, i);
        }
        framer.finish();
        take(stream.size());

        uint64_t nextFree = 0;
        for (const Reported& r : reported) {
            const uint64_t last = r.span.start + r.span.length - 1;
            ASSERT_GE(r.span.start, nextFree) << "overlapping or out of order, " << where(seed, n, r.onByte);
            ASSERT_LT(last, stream.size());
            nextFree = last + 1;
            EXPECT_GE(r.onByte, last);
            EXPECT_LE(r.onByte - last, mavlinkFramer::kMaxFrame) << where(seed, n, r.onByte);
            deferredFrames += r.onByte > last;
            // The parser frames a 0xFD that ends a rejected MAVLink 1 frame as
            // MAVLink 1; a fresh parser cannot be asked about such a frame.
            if (stream[r.span.start] == 0xFD && !r.span.v2) continue;
            EXPECT_TRUE(libraryAcceptsAlone(stream, r.span.start, r.span.length))
                << "reported frame is not valid, " << where(seed, n, r.onByte);
        }
        // Nothing lost: every valid frame overlaps a reported one.
        size_t k = 0;
        for (size_t s = 0; s < stream.size(); ++s) {
            while (k < reported.size() && reported[k].span.start + reported[k].span.length <= s) ++k;
            const size_t length = announcedLength(stream, s);
            if (length == 0 || s + length > stream.size()) continue;
            const bool covered = k < reported.size() && reported[k].span.start <= s + length - 1;
            if (covered) continue;
            EXPECT_FALSE(libraryAcceptsAlone(stream, s, length))
                << "valid frame at " << s << " lost, " << where(seed, n, s);
        }
        hiddenFrames += reported.size();
    }
    std::printf("[ framer ] %zu frames accepted by the library parser; %zu reported in all, %zu after their last byte\n",
                libraryFrames, hiddenFrames, deferredFrames);
    EXPECT_GT(libraryFrames, 5000u);
    EXPECT_GT(hiddenFrames, libraryFrames);
}

// feed() skips the bytes that decide nothing and takes up to kFeedMax bytes a
// call: in pieces of any size, with the stream ended (finish()) at the same
// places, it reports exactly the frames pushing byte by byte reports, says on
// which byte the newest was reported, and every frame's bytes (header,
// payload, checksum, signature, the .tlog stamp before it) are still readable
// when the call that reported it returns.
namespace {

// What a reader can take of a reported frame: its span, its bytes (payload,
// then sysid, compid, checksum, signature, the stamp before it) and the byte
// after which it was ready.
struct Seen {
    mavlinkFrameSpan span;
    Bytes bytes;
    uint64_t onByte;
};

void takeSeen(mavlinkFramer& f, std::vector<Seen>& out, uint64_t onByte) {
    while (f.ready() > 0) {
        const mavlinkFrameSpan span = f.takeReady();
        const mavlinkFramer::payloadPieces p = f.payload(span);
        Bytes bytes(p.first, p.first + p.firstLength);
        bytes.insert(bytes.end(), p.second, p.second + p.secondLength);
        mavlink_message_t m{};
        f.copyFrame(span, &m);
        bytes.insert(bytes.end(), {f.sysid(span), f.compid(span), m.ck[0], m.ck[1]});
        bytes.insert(bytes.end(), m.signature, m.signature + 13);
        const uint64_t stamp = f.stampBefore(span);
        for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<uint8_t>(stamp >> (8 * k)));
        out.push_back({span, bytes, onByte});
    }
}

struct FeedCount {
    size_t frames = 0;
    uint64_t fast = 0;  // of them reported by the fast path
};

// Feeds `stream` in pieces of random sizes (the fast path on or off), ended
// (finish()) after each of `ends`, and expects exactly the frames pushing it
// byte by byte through the full framer reports, on the same bytes, readable
// when the call that reported them returns.
FeedCount feedEqualsPush(const Bytes& stream, const std::vector<size_t>& ends, std::mt19937& rng, bool fast,
                         const std::string& what, const mavlinkDialectTable& table = common()) {
    const size_t sizes[] = {1, 2, 3, 7, 64, 300, 1023, 5000};
    mavlinkFramer byByte(table), byPiece(table);
    byPiece.setFastPath(fast);
    std::vector<Seen> expected, got;
    size_t at = 0;
    for (size_t end : ends) {
        for (; at < end; ++at) {
            byByte.push(stream[at]);
            takeSeen(byByte, expected, at);
        }
        byByte.finish();
        takeSeen(byByte, expected, end - 1);
    }
    EXPECT_EQ(byByte.fastFrames(), 0u) << "push() takes the fast path, " << what;
    at = 0;
    for (size_t end : ends) {
        while (at < end) {
            const size_t want = std::min(end - at, sizes[rng() % (sizeof sizes / sizeof sizes[0])]);
            const size_t taken = byPiece.feed(stream.data() + at, want);
            EXPECT_GT(taken, 0u);
            EXPECT_LE(taken, want);
            if (taken == 0 || taken > want) return {};
            at += taken;
            const size_t before = got.size();
            takeSeen(byPiece, got, 0);
            if (got.size() > before && got.size() <= expected.size()) {
                EXPECT_EQ(byPiece.lastReportedOn(), expected[got.size() - 1].onByte)
                    << what << " frame " << got.size() - 1;
            }
        }
        byPiece.finish();
        takeSeen(byPiece, got, 0);
    }
    EXPECT_EQ(got.size(), expected.size()) << what;
    for (size_t i = 0; i < std::min(got.size(), expected.size()); ++i) {
        EXPECT_EQ(got[i].span.start, expected[i].span.start) << what << " frame " << i;
        EXPECT_EQ(got[i].span.length, expected[i].span.length) << what << " frame " << i;
        EXPECT_EQ(got[i].span.v2, expected[i].span.v2) << what << " frame " << i;
        EXPECT_EQ(got[i].bytes, expected[i].bytes) << what << " frame " << i;
        if (got[i].span.start != expected[i].span.start) break;  // one report of a shifted stream is enough
    }
    if (!fast) {
        EXPECT_EQ(byPiece.fastFrames(), 0u) << what;
    }
    return {got.size(), byPiece.fastFrames()};
}

// What a reader takes from a frame: its payload, sender, sequence and stamp.
Bytes readerBytes(const mavlinkFramer::payloadPieces& p, uint8_t sysid, uint8_t compid, uint8_t sequence,
                  uint64_t stamp) {
    Bytes bytes(p.first, p.first + p.firstLength);
    bytes.insert(bytes.end(), p.second, p.second + p.secondLength);
    bytes.insert(bytes.end(), {sysid, compid, sequence});
    for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<uint8_t>(stamp >> (8 * k)));
    return bytes;
}

// Records the frames handed to it, and throws on some of them after
// recording them, as a reader whose allocation fails would: at random, and
// at the latest on the 32nd frame since its last throw, so that every long
// stream has its throws whatever the seed.
struct RecordingSink final : mavlinkFramer::frameSink {
    std::vector<Seen> seen;
    std::mt19937* rng = nullptr;  // null: never throws
    unsigned sinceThrow = 0;
    void frame(const mavlinkFramer::frameView& v) override {
        const mavlinkFramer::payloadPieces p{v.msgid, v.first, v.firstLength, v.second, v.secondLength};
        seen.push_back({v.span, readerBytes(p, v.sysid, v.compid, v.sequence, v.stamp), 0});
        if (rng == nullptr) return;
        if ((*rng)() % 16 == 0 || ++sinceThrow == 32) {
            sinceThrow = 0;
            throw std::runtime_error("sink");
        }
    }
};

// feedTo() hands a sink exactly the frames pushing byte by byte reports, in
// order, with the same bytes, leaving nothing on the ready list; and a sink
// that throws loses nothing when feeding goes on from position().
FeedCount sinkEqualsPush(const Bytes& stream, const std::vector<size_t>& ends, std::mt19937& rng, bool throwing,
                         const std::string& what, const mavlinkDialectTable& table = common()) {
    const size_t sizes[] = {1, 2, 3, 7, 64, 300, 1023, 5000};
    mavlinkFramer byByte(table), toSink(table);
    std::vector<Seen> expected;
    const auto take = [&expected](mavlinkFramer& f, uint64_t onByte) {
        while (f.ready() > 0) {
            const mavlinkFrameSpan span = f.takeReady();
            expected.push_back(
                {span, readerBytes(f.payload(span), f.sysid(span), f.compid(span), f.sequence(span), f.stampBefore(span)),
                 onByte});
        }
    };
    size_t at = 0;
    for (size_t end : ends) {
        for (; at < end; ++at) {
            byByte.push(stream[at]);
            take(byByte, at);
        }
        byByte.finish();
        take(byByte, end - 1);
    }
    RecordingSink sink;
    if (throwing) sink.rng = &rng;
    size_t throws = 0;
    at = 0;
    for (size_t end : ends) {
        while (at < end) {
            const size_t want = std::min(end - at, sizes[rng() % (sizeof sizes / sizeof sizes[0])]);
            const size_t before = sink.seen.size();
            try {
                const size_t taken = toSink.feedTo(stream.data() + at, want, sink);
                EXPECT_GT(taken, 0u);
                EXPECT_LE(taken, want);
                if (taken == 0 || taken > want) return {};
                at += taken;
                EXPECT_EQ(toSink.ready(), 0u) << what;
            } catch (const std::runtime_error&) {
                ++throws;
                at = static_cast<size_t>(toSink.position());
            }
            if (sink.seen.size() > before && sink.seen.size() <= expected.size() && toSink.ready() == 0) {
                EXPECT_EQ(toSink.lastReportedOn(), expected[sink.seen.size() - 1].onByte)
                    << what << " frame " << sink.seen.size() - 1;
            }
        }
        // What a throw left is taken before the end moves the stream's start.
        for (bool ended = false;;) {
            try {
                toSink.drainTo(sink);
                if (ended) break;
                toSink.finish();
                ended = true;
            } catch (const std::runtime_error&) {
                ++throws;
            }
        }
    }
    EXPECT_EQ(sink.seen.size(), expected.size()) << what;
    for (size_t i = 0; i < std::min(sink.seen.size(), expected.size()); ++i) {
        EXPECT_EQ(sink.seen[i].span.start, expected[i].span.start) << what << " frame " << i;
        EXPECT_EQ(sink.seen[i].span.length, expected[i].span.length) << what << " frame " << i;
        EXPECT_EQ(sink.seen[i].span.v2, expected[i].span.v2) << what << " frame " << i;
        EXPECT_EQ(sink.seen[i].bytes, expected[i].bytes) << what << " frame " << i;
        if (sink.seen[i].span.start != expected[i].span.start) break;
    }
    if (throwing && expected.size() > 64) {
        EXPECT_GT(throws, 0u) << what;
    }
    return {sink.seen.size(), toSink.fastFrames()};
}

// A .tlog as a vehicle writes it, big-endian time stamps before frames of
// every kind (MAVLink 1, 2, signed), with the irregularities at which the
// fast path hands over: a byte of a frame changed (checksum, length, id,
// flags), a message outside the table, bad flags, bytes between a frame and
// the next stamp, a start byte in a stamp, noise, a lone start byte, a frame
// cut short, and a stream that ends inside a frame.
Bytes tlogStream(std::mt19937& rng) {
    Bytes s;
    const int frames = 20 + static_cast<int>(rng() % 200);
    uint64_t stamp = 0x0005D1A2B3C4D5E6ull + rng();
    for (int i = 0; i < frames; ++i) {
        stamp += rng() % 200000;
        Bytes ts;
        for (int k = 7; k >= 0; --k) ts.push_back(static_cast<uint8_t>(stamp >> (8 * k)));
        Bytes f = mavtest::randomFrame(rng).frame;
        switch (rng() % 32) {
            case 0:  // a byte of the frame changed
                f[1 + rng() % (f.size() - 1)] ^= static_cast<uint8_t>(1 + rng() % 255);
                break;
            case 1: {  // a message outside the table, with a good checksum
                f = mavtest::v2(0xABCDEF, Bytes(1 + rng() % 40, 0x55), 0x12);
                break;
            }
            case 2:  // bad incompatibility flags
                if (f[0] == 0xFD) f[2] = static_cast<uint8_t>(2 + rng() % 254);
                break;
            case 3:  // bytes between the frame and the next stamp
                appendRandom(f, rng, 1 + rng() % 12, rng() % 2 == 0);
                break;
            case 4:  // a start byte in the stamp
                ts[2 + rng() % 6] = (rng() % 2) ? 0xFD : 0xFE;
                break;
            case 5:  // noise instead of the stamp
                ts.clear();
                appendRandom(ts, rng, rng() % 40, true);
                break;
            case 6:  // a lone start byte before the stamp
                ts.insert(ts.begin(), (rng() % 2) ? 0xFD : 0xFE);
                break;
            case 7:  // the frame cut short
                f.resize(rng() % f.size());
                break;
            default:
                break;
        }
        mavtest::append(s, ts);
        mavtest::append(s, f);
    }
    if (rng() % 3 == 0) s.resize(s.size() - rng() % std::min<size_t>(s.size(), 60));
    return s;
}

}  // namespace

// feed() skips the bytes that decide nothing and takes up to kFeedMax bytes a
// call: in pieces of any size, with the stream ended (finish()) at the same
// places, it reports exactly the frames pushing byte by byte reports, says on
// which byte the newest was reported, and every frame's bytes (header,
// payload, checksum, signature, the .tlog stamp before it) are still readable
// when the call that reported it returns. With the fast path and without.
TEST(MavLinkFramer, FeedingPiecesEqualsPushingBytes) {
    const uint32_t seed = testSeed("framer pieces");
    std::mt19937 rng(seed);
    size_t frames = 0;
    for (int n = 0; n < 3000; ++n) {
        Bytes stream;
        // Several streams back to back, so that pieces cross the window.
        for (int k = 0; k < 4; ++k) {
            const Bytes s = adversarialStream(rng);
            stream.insert(stream.end(), s.begin(), s.end());
        }
        std::vector<size_t> ends;  // the stream is ended after these bytes
        if (rng() % 2 == 0) ends.push_back(rng() % stream.size());
        ends.push_back(stream.size());
        frames += feedEqualsPush(stream, ends, rng, n % 2 == 0, where(seed, n, 0)).frames;
        if (HasFailure()) return;
    }
    EXPECT_GT(frames, 10000u);
}

// Case n of the tests below: three stretches of time-stamped frames, the
// middle one adversarial in every third case (all three in every fifth with
// `oftenDamaged`), and where feeding ends: sometimes early, then at the end.
struct StampedCase {
    Bytes stream;
    std::vector<size_t> ends;
};
StampedCase stampedCase(std::mt19937& rng, int n, bool oftenDamaged) {
    StampedCase t;
    for (int k = 0; k < 3; ++k) {
        const bool damaged = (k == 1 && n % 3 == 0) || (oftenDamaged && n % 5 == 0);
        const Bytes s = damaged ? adversarialStream(rng) : tlogStream(rng);
        t.stream.insert(t.stream.end(), s.begin(), s.end());
    }
    if (rng() % 4 == 0) t.ends.push_back(rng() % t.stream.size());
    t.ends.push_back(t.stream.size());
    return t;
}

// The fast path frames exactly what the full framer frames, on time-stamped
// streams with every irregularity at which it hands over; many frames of such
// streams are its own, though half the pieces fed are too short to hold one.
TEST(MavLinkFramer, FastPathEqualsFullFramerOnTlogStreams) {
    const uint32_t seed = testSeed("framer fast path");
    std::mt19937 rng(seed);
    FeedCount all;
    for (int n = 0; n < 1500; ++n) {
        const StampedCase t = stampedCase(rng, n, false);
        const FeedCount c = feedEqualsPush(t.stream, t.ends, rng, true, where(seed, n, 0));
        if (HasFailure()) return;
        all.frames += c.frames;
        all.fast += c.fast;
    }
    std::printf("[ framer ] %zu frames, %llu by the fast path\n", all.frames,
                static_cast<unsigned long long>(all.fast));
    EXPECT_GT(all.frames, 100000u);
    EXPECT_GT(all.fast, all.frames * 4 / 10);
    EXPECT_LT(all.fast, all.frames);
}

// Handing frames to a sink as they are found, instead of through the ready
// list, changes none of them, on the streams of the two tests above; nor does
// a sink that throws now and then.
TEST(MavLinkFramer, FeedingToASinkEqualsPushingBytes) {
    const uint32_t seed = testSeed("framer sink");
    std::mt19937 rng(seed);
    FeedCount all;
    for (int n = 0; n < 1500; ++n) {
        const StampedCase t = stampedCase(rng, n, true);
        const FeedCount c = sinkEqualsPush(t.stream, t.ends, rng, n % 2 == 1, where(seed, n, 0));
        if (HasFailure()) return;
        all.frames += c.frames;
        all.fast += c.fast;
    }
    EXPECT_GT(all.frames, 100000u);
    EXPECT_GT(all.fast, all.frames * 4 / 10);
}

// And on every real log, with the table the table decoder frames with.
TEST(MavLinkFramer, FastPathEqualsFullFramerOnRealLogs) {
    std::mt19937 rng(20261216);
    const mavlinkDialectTable& every = *mavlinkDialectTable::find("all");
    size_t logs = 0;
    for (const auto& path : realLogs({".tlog", ".mavlink"})) {
        std::ifstream in(path, std::ios::binary);
        const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (stream.empty()) continue;
        const FeedCount c = feedEqualsPush(stream, {stream.size()}, rng, true, path.filename().string(), every);
        sinkEqualsPush(stream, {stream.size()}, rng, false, path.filename().string(), every);
        std::printf("[ framer ] %s: %zu frames, %llu by the fast path\n", path.filename().c_str(), c.frames,
                    static_cast<unsigned long long>(c.fast));
        if (path.extension() == ".tlog" && c.frames > 100) {
            EXPECT_GT(c.fast, c.frames / 2) << path;
        }
        ++logs;
    }
    EXPECT_GT(logs, 0u);
}
