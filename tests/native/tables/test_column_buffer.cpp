// Column buffers against a plain byte vector: growing past the point where
// they move to pages of their own and past 2 MiB, shrinking, moving and
// being released and made afresh, many buffers alive at once, every byte is
// where it was written and no two live buffers share memory.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <unistd.h>

#include "tables/column_buffer.h"
#include "test_seed.h"

using Brackwater::columnBuffer;

namespace {

struct Tracked {
    std::unique_ptr<columnBuffer> buffer{new columnBuffer()};
    std::vector<uint8_t> model;
};

void appendBytes(Tracked& t, size_t n, uint8_t tag) {
    uint8_t* at = t.buffer->grow(n);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = static_cast<uint8_t>(tag + t.model.size());
        at[i] = b;
        t.model.push_back(b);
    }
}

bool matches(const Tracked& t) {
    return t.buffer->size() == t.model.size() &&
           (t.model.empty() || std::equal(t.model.begin(), t.model.end(), t.buffer->data()));
}

}  // namespace

// Appends of these sizes, to many buffers at once, with buffers released and
// made afresh between them: small, across the move to mapped pages (256 KiB),
// and past 2 MiB.
struct BufferCase {
    const char* what;
    size_t live;        // buffers alive at once
    size_t appendMost;  // bytes of one append, at most
    size_t rounds;
};

class ColumnBufferTest : public ::testing::TestWithParam<BufferCase> {};

TEST_P(ColumnBufferTest, KeepsEveryByteAcrossReuse) {
    const BufferCase& c = GetParam();
    std::mt19937 rng(testSeed(c.what));
    std::vector<Tracked> buffers(c.live);
    size_t released = 0;
    for (size_t round = 0; round < c.rounds; ++round) {
        Tracked& t = buffers[rng() % buffers.size()];
        switch (rng() % 8) {
            case 0:  // released, then used afresh
                t = Tracked();
                ++released;
                break;
            case 1:  // a batch sealed: what was reserved beyond the size given back
                t.buffer->shrink();
                break;
            case 2: {  // moved, as a batch takes a builder's columns
                std::unique_ptr<columnBuffer> moved(new columnBuffer(std::move(*t.buffer)));
                EXPECT_EQ(t.buffer->size(), 0u);
                t.buffer = std::move(moved);
                break;
            }
            default:
                appendBytes(t, 1 + rng() % c.appendMost, static_cast<uint8_t>(round));
        }
        if (round % 64 == 0) {
            for (const Tracked& b : buffers) ASSERT_TRUE(matches(b)) << c.what << " round " << round;
        }
    }
    for (const Tracked& b : buffers) EXPECT_TRUE(matches(b)) << c.what;
    EXPECT_GT(released, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ColumnBufferTest,
                         ::testing::Values(BufferCase{"small buffers", 16, 300, 4000},
                                           BufferCase{"across the move to mapped pages", 12, 40000, 3000},
                                           BufferCase{"past 2 MiB", 4, 600000, 400}),
                         [](const ::testing::TestParamInfo<BufferCase>& i) { return std::to_string(i.index); });

// Released mapped buffers leave their pages for the next buffers of the same
// size, which take them with what was written there (new values overwrite
// it); releaseKeptPages gives all of them back.
TEST(ColumnBufferPages, ReleasedPagesServeTheNextBufferAndAreGivenBack) {
    Brackwater::releaseKeptPages();
    const size_t bytes = 300u << 10;  // a 512 KiB mapping
    const uint8_t* first = nullptr;
    {
        columnBuffer a;
        std::memset(a.grow(bytes), 0xAB, bytes);
        first = a.data();
    }
    EXPECT_EQ(Brackwater::keptPageBytes(), bytes);
    {
        columnBuffer b;
        uint8_t* at = b.grow(bytes);
        EXPECT_EQ(at, first);
        EXPECT_EQ(Brackwater::keptPageBytes(), 0u);
        for (size_t i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(i);
        for (size_t i = 0; i < bytes; i += 4093) ASSERT_EQ(b.data()[i], static_cast<uint8_t>(i));
    }
    const size_t kept = Brackwater::keptPageBytes();
    EXPECT_EQ(kept, bytes);
    EXPECT_EQ(Brackwater::releaseKeptPages(), kept);
    EXPECT_EQ(Brackwater::keptPageBytes(), 0u);
}

// What a kept mapping costs is the pages written in it, by every buffer that
// had it, not the room reserved: a batch's columns reserve a full batch. A
// buffer that used less of it than those before gives back the pages past
// its own once they are worth a call.
TEST(ColumnBufferPages, CountsThePagesWrittenNotTheRoomReserved) {
    Brackwater::releaseKeptPages();
    struct Case {
        size_t reserved, written;
    };
    for (const Case c : {Case{16u << 20, 10000}, Case{1u << 20, 1}, Case{200u << 10, 0}, Case{4u << 20, 4u << 20}}) {
        Brackwater::releaseKeptPages();
        {
            columnBuffer a;
            a.reserve(c.reserved);
            std::memset(a.begin(), 0x5A, c.written);
            a.setSize(c.written);
        }
        const size_t pages = (c.written + 4095) / 4096 * 4096;
        EXPECT_EQ(Brackwater::keptPageBytes(), pages) << c.reserved << " reserved, " << c.written << " written";
        {
            columnBuffer b;  // takes the same mapping and writes less of it
            b.reserve(c.reserved);
            b.setSize(c.written / 2);
        }
        // The earlier buffer's pages are still there, but for those past
        // what this one used once they come to 64 KiB.
        const size_t used = (c.written / 2 + 4095) / 4096 * 4096;
        EXPECT_EQ(Brackwater::keptPageBytes(), pages - used >= (64u << 10) ? used : pages);
    }
    Brackwater::releaseKeptPages();
}

// Of the mappings a size's buffers released last, the next buffer takes the
// one with the most pages written, whatever the order they came back in: a
// batch's column most likely fills its room, and pages already written cost
// no fault.
TEST(ColumnBufferPages, TheNextBufferTakesTheMostWrittenMapping) {
    const size_t room = 1u << 20;  // one size of mapping
    struct Case {
        const char* what;
        std::vector<size_t> written;  // released in this order
        size_t taken;                 // index of the one the next buffer gets
    };
    const Case cases[] = {
        {"a short last batch released after a full one", {room, 4096}, 0},
        {"a full one released after a short one", {4096, room}, 1},
        {"both mostly written, the fuller one first", {room, room * 3 / 4}, 0},
        {"among several, the fullest in the middle", {room * 5 / 8, room, room * 3 / 4, room * 9 / 16}, 1},
        {"full ones released before many short ones",
         {room, room, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096},
         1},
    };
    for (const Case& c : cases) {
        Brackwater::releaseKeptPages();
        std::vector<const uint8_t*> at;
        {
            std::vector<columnBuffer> buffers(c.written.size());
            for (size_t i = 0; i < buffers.size(); ++i) {
                buffers[i].reserve(room);
                std::memset(buffers[i].begin(), 1, c.written[i]);
                buffers[i].setSize(c.written[i]);
                at.push_back(buffers[i].data());
            }
            for (columnBuffer& b : buffers) b = columnBuffer();  // released in order
        }
        columnBuffer next;
        next.reserve(room);
        EXPECT_EQ(next.data(), at[c.taken]) << c.what;
    }
    Brackwater::releaseKeptPages();
}

// Decoding many tables at once keeps thousands of the smallest mappings
// alive: released together, all of them serve the next buffers.
TEST(ColumnBufferPages, KeepsThousandsOfMappingsOfOneSize) {
    const size_t count = 2000, bytes = 128u << 10;
    const long pages = sysconf(_SC_PHYS_PAGES);
    if (pages > 0 && static_cast<size_t>(pages) * 4096 / 16 < count * bytes)
        GTEST_SKIP() << "the store's limit on this machine is below " << count * bytes << " bytes";
    Brackwater::releaseKeptPages();
    {
        std::vector<columnBuffer> buffers(count);
        for (columnBuffer& b : buffers) std::memset(b.grow(bytes), 1, bytes);
    }
    EXPECT_EQ(Brackwater::keptPageBytes(), count * bytes);
    {
        std::vector<columnBuffer> buffers(count);
        for (columnBuffer& b : buffers) b.grow(bytes);
        EXPECT_EQ(Brackwater::keptPageBytes(), 0u) << "every buffer took a kept mapping";
    }
    Brackwater::releaseKeptPages();
}

// The store keeps at most its limit (at most 256 MiB) of written pages,
// however much is released.
TEST(ColumnBufferPages, KeepsNoMoreThanItsLimit) {
    Brackwater::releaseKeptPages();
    {
        std::vector<columnBuffer> buffers(40);
        for (columnBuffer& b : buffers) std::memset(b.grow(8u << 20), 7, 8u << 20);  // 320 MiB in all
    }
    EXPECT_GT(Brackwater::keptPageBytes(), 0u);
    EXPECT_LE(Brackwater::keptPageBytes(), 256u << 20);
    Brackwater::releaseKeptPages();
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BUFFERS_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BUFFERS_UNDER_ASAN 1
#endif
#ifdef BUFFERS_UNDER_ASAN
// Kept pages are poisoned, so a write through a released buffer's pointer is
// still caught while the pages wait for the next buffer.
TEST(ColumnBufferPagesDeathTest, WritingThroughAReleasedBufferIsCaught) {
    EXPECT_DEATH(
        {
            uint8_t* stale = nullptr;
            {
                columnBuffer a;
                stale = a.grow(300u << 10);
            }
            stale[100] = 1;
        },
        "use-after-poison");
}
#endif
