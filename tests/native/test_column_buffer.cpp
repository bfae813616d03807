// Column buffers against a plain byte vector: growing past the point where
// they move to pages of their own and into large pages, shrinking, moving and
// being released and made afresh, many buffers alive at once, every byte is
// where it was written and no two live buffers share memory.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "column_buffer.h"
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
// and into large pages (2 MiB).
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
                                           BufferCase{"into large pages", 4, 600000, 400}),
                         [](const ::testing::TestParamInfo<BufferCase>& i) { return std::to_string(i.index); });
