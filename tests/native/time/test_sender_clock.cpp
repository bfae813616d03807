// Sender clocks: a .tlog stamp placed on its sender's boot clock by the
// smallest offset its timed frames showed, boot segments, the hold before a
// sender's first timed frame, and clocks of a log's ranges joined in order.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "time/sender_clock.h"

using Brackwater::placedTime;
using Brackwater::senderClocks;

namespace {

constexpr uint16_t kVehicle = 1 << 8 | 1;
constexpr uint16_t kGround = 255 << 8 | 190;
constexpr uint64_t kGroundAtBoot = 1700000000000000;  // the ground clock at the vehicle's boot (us)

struct timed {
    uint16_t sender;
    uint64_t stamp;
    int64_t boot;
};

}  // namespace

TEST(SenderClock, UntimedFramesTakeTheSmallestOffsetStampedBefore) {
    senderClocks clocks;
    // Latencies 80, 30, 50 ms: the offset falls to 30 ms at 2 s and stays.
    clocks.noteTimed(kVehicle, kGroundAtBoot + 1000000 + 80000, 1000000);
    clocks.noteTimed(kVehicle, kGroundAtBoot + 2000000 + 30000, 2000000);
    clocks.noteTimed(kVehicle, kGroundAtBoot + 3000000 + 50000, 3000000);
    struct {
        uint64_t stamp;
        double expected;
    } cases[] = {
        {kGroundAtBoot + 500000, 0.42},            // before the first: its offset
        {kGroundAtBoot + 1080000, 1.0},            // at the first's stamp: the first's offset
        {kGroundAtBoot + 2030000, 1.95},           // at the second's own stamp: not yet its offset
        {kGroundAtBoot + 2030001, 2.000001},       // after it
        {kGroundAtBoot + 3500000, 3.47},           // the 50 ms frame changes nothing
    };
    for (const auto& c : cases) {
        const placedTime p = clocks.place(kVehicle, c.stamp);
        ASSERT_TRUE(p.known) << c.stamp;
        EXPECT_NEAR(p.seconds, c.expected, 1e-9) << c.stamp;
        EXPECT_EQ(p.segment, 0);
    }
    // Held no further than the hold before the first timed frame.
    EXPECT_TRUE(clocks.place(kVehicle, kGroundAtBoot + 1080000 - senderClocks::kHoldMicros).known);
    EXPECT_FALSE(clocks.place(kVehicle, kGroundAtBoot + 1080000 - senderClocks::kHoldMicros - 1).known);
    // Another sender has a clock of its own, here none.
    EXPECT_FALSE(clocks.place(kGround, kGroundAtBoot + 2500000).known);
}

TEST(SenderClock, ARebootStartsASegmentWithItsOwnOffset) {
    senderClocks clocks;
    EXPECT_EQ(clocks.noteTimed(kVehicle, kGroundAtBoot + 100000000, 100000000).segment, 0);
    // A small step back (frames of two streams out of order) is the same boot.
    EXPECT_EQ(clocks.noteTimed(kVehicle, kGroundAtBoot + 100500000, 99600000).segment, 0);
    // Rebooted 200 s after the first boot: boot time 0.5 s.
    const uint64_t reboot = kGroundAtBoot + 200000000;
    EXPECT_EQ(clocks.noteTimed(kVehicle, reboot + 500000, 500000).segment, 1);
    const placedTime before = clocks.place(kVehicle, kGroundAtBoot + 100200000);
    const placedTime after = clocks.place(kVehicle, reboot + 2000000);
    EXPECT_EQ(before.segment, 0);
    EXPECT_NEAR(before.seconds, 100.2, 1e-9);
    // Once the first boot fell silent, a frame within the hold before the
    // new boot's first timed frame is the new boot's.
    const placedTime between = clocks.place(kVehicle, kGroundAtBoot + 150000000);
    EXPECT_EQ(between.segment, 1);
    EXPECT_NEAR(between.seconds, -50.0, 1e-9);
    EXPECT_EQ(after.segment, 1);
    EXPECT_NEAR(after.seconds, 2.0, 1e-9);
    EXPECT_EQ(clocks.segmentOfTimed(kVehicle, reboot + 500000), 1);
    EXPECT_EQ(clocks.segmentOfTimed(kVehicle, reboot + 499999), 0);
}

TEST(SenderClock, FramesAfterASendersSilenceTakeTheClockOfTheBootThatFollows) {
    senderClocks clocks;
    // The first boot's timed frames to 30 s of its clock, then it reboots:
    // silent 5 s, its heartbeats (no time) from 35 s of stamps, its first
    // timed frame at 36 s of stamps, 0.5 s into the new boot.
    for (int64_t ms = 100; ms <= 30000; ms += 100)
        clocks.noteTimed(kVehicle, kGroundAtBoot + uint64_t(ms) * 1000 + 20000, ms * 1000);
    const uint64_t lastOld = kGroundAtBoot + 30000000 + 20000;
    const uint64_t heartbeat = kGroundAtBoot + 35000000;
    // Before the new boot speaks, a stream waits: the sender fell silent.
    EXPECT_TRUE(clocks.settled(kVehicle, lastOld + senderClocks::kSilentMicros, heartbeat));
    EXPECT_FALSE(clocks.settled(kVehicle, heartbeat, heartbeat));
    clocks.noteTimed(kVehicle, kGroundAtBoot + 36000000, 500000);
    EXPECT_TRUE(clocks.settled(kVehicle, heartbeat, kGroundAtBoot + 36000000));
    const placedTime beat = clocks.place(kVehicle, heartbeat);
    EXPECT_EQ(beat.segment, 1);
    EXPECT_NEAR(beat.seconds, -0.5, 1e-9);  // before the new boot's first timed frame
    // The old boot's own last words, within its silence, stay its own.
    const placedTime last = clocks.place(kVehicle, lastOld + senderClocks::kSilentMicros);
    EXPECT_EQ(last.segment, 0);
    EXPECT_NEAR(last.seconds, 31.0, 1e-9);
    // A frame more than the hold before the new boot's first timed frame
    // (a sender silent a long while, no reboot yet) stays on the old clock.
    const uint64_t longBefore = kGroundAtBoot + 36000000 - senderClocks::kHoldMicros - 1;
    EXPECT_EQ(clocks.place(kVehicle, longBefore).segment, 0);
}

TEST(SenderClock, AFrameAfterASilenceOfTheSameBootStaysOnItsClock) {
    senderClocks clocks;
    clocks.noteTimed(kVehicle, kGroundAtBoot + 1000000, 1000000);
    const uint64_t heartbeat = kGroundAtBoot + 4000000;  // the link dropped 3 s
    EXPECT_FALSE(clocks.settled(kVehicle, heartbeat, heartbeat));
    clocks.noteTimed(kVehicle, kGroundAtBoot + 5000000, 5000000);
    EXPECT_TRUE(clocks.settled(kVehicle, heartbeat, kGroundAtBoot + 5000000));
    const placedTime p = clocks.place(kVehicle, heartbeat);
    EXPECT_EQ(p.segment, 0);
    EXPECT_NEAR(p.seconds, 4.0, 1e-9);
}

TEST(SenderClock, AStreamSettlesAFrameWhenItsSenderHasAClockOrTheHoldHasPassed) {
    senderClocks clocks;
    const uint64_t at = kGroundAtBoot + 1000000;
    EXPECT_FALSE(clocks.settled(kVehicle, at, at));
    EXPECT_FALSE(clocks.settled(kVehicle, at, at + senderClocks::kHoldMicros));
    EXPECT_TRUE(clocks.settled(kVehicle, at, at + senderClocks::kHoldMicros + 1));
    clocks.noteTimed(kVehicle, at + 300000, 1000000);
    EXPECT_TRUE(clocks.settled(kVehicle, at, at + 300000));
    EXPECT_TRUE(clocks.settled(kVehicle, at + 300000 + senderClocks::kSilentMicros, at + 300000));
    EXPECT_FALSE(clocks.settled(kGround, at, at + 300000));
}

TEST(SenderClock, ClocksOfALogsRangesJoinedEqualTheWholeLogs) {
    // Two senders, random latencies, a reboot; joined at every cut, the
    // clocks place every stamp as one clock fed the whole log does.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> latency(2000, 90000);
    std::vector<timed> frames;
    for (int i = 0; i < 300; ++i) {
        const int64_t boot = i < 200 ? 1000000 + i * 100000 : (i - 200) * 100000;
        const uint64_t sent = kGroundAtBoot + 1000000 + uint64_t(i) * 100000;
        frames.push_back({kVehicle, sent + uint64_t(latency(random)), boot});
        if (i % 3 == 0) frames.push_back({kGround, sent + uint64_t(latency(random)), 40000000 + i * 100000});
    }
    senderClocks whole;
    for (const timed& f : frames) whole.noteTimed(f.sender, f.stamp, f.boot);
    for (size_t cut : {size_t{1}, size_t{57}, size_t{266}, frames.size() - 1}) {
        senderClocks first, second;
        for (size_t i = 0; i < frames.size(); ++i)
            (i < cut ? first : second).noteTimed(frames[i].sender, frames[i].stamp, frames[i].boot);
        first.append(second);
        for (uint64_t s = kGroundAtBoot; s < kGroundAtBoot + 32000000; s += 37000)
            for (uint16_t sender : {kVehicle, kGround}) {
                const placedTime a = whole.place(sender, s), b = first.place(sender, s);
                ASSERT_EQ(a.known, b.known) << cut << " " << s;
                ASSERT_EQ(a.seconds, b.seconds) << cut << " " << s;
                ASSERT_EQ(a.segment, b.segment) << cut << " " << s;
            }
    }
}
