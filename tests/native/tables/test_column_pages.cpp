// The column pages across threads: blocks carved from a thread's region
// without a mapping each, released blocks serving other threads once their
// thread ends, the rest of an ended thread's region serving later blocks,
// every byte kept as a buffer grows through every size, written pages kept
// within the limit whichever threads release them, and a failed growth
// leaving its buffer whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "tables/column_buffer.h"
#include "tables/column_pages.h"

using Brackwater::columnBuffer;
namespace columnPages = Brackwater::columnPages;

namespace {

// Runs `f` on a thread of its own, which ends (and hands its cache on)
// before this returns.
template <typename F>
void onAThreadOfItsOwn(F f) {
    std::thread t(f);
    t.join();
}

uint8_t patternAt(size_t i, uint8_t seed) { return static_cast<uint8_t>((i * 131 + seed) ^ (i >> 9)); }

}  // namespace

// A thread's buffers, of every size up to a region, are carved from regions
// it maps once each: growing them makes no mapping per buffer, and no two
// share memory.
TEST(ColumnPages, BuffersGrowWithoutAMappingEach) {
    onAThreadOfItsOwn([] {
        const size_t before = columnPages::mappingsMade();
        std::vector<columnBuffer> buffers(400);
        size_t bytes = 0;
        for (size_t i = 0; i < buffers.size(); ++i) {
            const size_t n = size_t{64} << (i % 11);  // 64 bytes to 64 KiB
            std::memset(buffers[i].grow(n), static_cast<int>(i), n);
            bytes += buffers[i].capacity();
        }
        const size_t regions = bytes / columnPages::kRegionBytes + 2;
        EXPECT_LE(columnPages::mappingsMade() - before, regions) << bytes << " bytes of buffers";
        std::vector<std::pair<const uint8_t*, const uint8_t*>> spans;
        for (size_t i = 0; i < buffers.size(); ++i) {
            const columnBuffer& b = buffers[i];
            spans.emplace_back(b.data(), b.data() + b.capacity());
            for (size_t k = 0; k < b.size(); ++k) ASSERT_EQ(b.data()[k], static_cast<uint8_t>(i)) << i;
        }
        std::sort(spans.begin(), spans.end());
        for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first) << "overlap";
    });
}

// Batches reserve far more than they write: a thread reserving 96 blocks of
// 16 MiB, a few pages written in each, maps its address space a GiB at a
// time, not a region per few blocks.
TEST(ColumnPages, LargeReservationsShareAMappingPerGibibyte) {
    onAThreadOfItsOwn([] {
        const size_t before = columnPages::mappingsMade();
        std::vector<columnBuffer> buffers(96);
        for (size_t i = 0; i < buffers.size(); ++i) {
            buffers[i].reserve(16u << 20);
            std::memset(buffers[i].grow(8192), static_cast<int>(i), 8192);
        }
        const size_t reserved = buffers.size() * (16u << 20);
        EXPECT_LE(columnPages::mappingsMade() - before, reserved / columnPages::kReservedBytes + 2);
        for (size_t i = 0; i < buffers.size(); ++i)
            for (size_t k = 0; k < 8192; k += 512) ASSERT_EQ(buffers[i].data()[k], static_cast<uint8_t>(i)) << i;
    });
}

// A block's pages past what its last holder used go back when it is
// released: a short batch in a block a full one wrote keeps only its own
// pages, and the next holder is told how far the block is written.
TEST(ColumnPages, PagesPastWhatTheLastHolderUsedGoBack) {
    onAThreadOfItsOwn([] {
        Brackwater::releaseKeptPages();
        const size_t bytes = 1u << 20;
        const size_t before = columnPages::held();
        {
            columnBuffer full;
            std::memset(full.grow(bytes), 1, bytes);
        }
        EXPECT_EQ(columnPages::held() - before, bytes) << "a filled block keeps every page";
        {
            columnBuffer shorter;  // the most written block of its size: the one just released
            shorter.reserve(bytes);
            EXPECT_EQ(columnPages::held(), before) << "taken, its pages are the holder's";
            std::memset(shorter.grow(5000), 2, 5000);
        }
        EXPECT_EQ(columnPages::held() - before, 8192u) << "two pages used, the rest given back";
        Brackwater::releaseKeptPages();
    });
}

// Blocks released by a thread that has ended serve the next thread's
// buffers, written pages and all, with no new mapping.
TEST(ColumnPages, AnEndedThreadsBlocksServeTheNextThread) {
    Brackwater::releaseKeptPages();
    const size_t count = 48, bytes = 256u << 10;
    std::set<const uint8_t*> released;
    onAThreadOfItsOwn([&] {
        std::vector<columnBuffer> buffers(count);
        for (columnBuffer& b : buffers) {
            std::memset(b.grow(bytes), 3, bytes);
            released.insert(b.data());
        }
    });
    ASSERT_EQ(columnPages::held(), count * bytes) << "every released block kept";
    onAThreadOfItsOwn([&] {
        const size_t mappings = columnPages::mappingsMade();
        std::vector<columnBuffer> buffers(count);
        for (columnBuffer& b : buffers) {
            b.reserve(bytes);
            EXPECT_EQ(released.count(b.data()), 1u) << "a block the ended thread released";
        }
        EXPECT_EQ(columnPages::mappingsMade(), mappings);
        EXPECT_EQ(columnPages::held(), 0u);
    });
    Brackwater::releaseKeptPages();
}

// What an ended thread left of its region is carved by later threads: a
// thread that took one small block, at the start of a region of its own,
// leaves the rest of the region, one of whose blocks of half the largest
// carved size serves the next thread's large buffer without a mapping of its
// own.
TEST(ColumnPages, WhatAnEndedThreadLeftOfItsRegionServesLaterBuffers) {
    Brackwater::releaseKeptPages();
    const uint8_t* region = nullptr;
    onAThreadOfItsOwn([&] {
        columnBuffer small;
        small.reserve(64u << 10);  // a thread's first block starts its first region
        region = small.data();
    });
    onAThreadOfItsOwn([&] {
        const size_t mappings = columnPages::mappingsMade();
        columnBuffer large;
        large.reserve(columnPages::kRegionBytes / 2);
        EXPECT_EQ(columnPages::mappingsMade(), mappings);
        EXPECT_GE(large.data(), region + (64u << 10));
        EXPECT_LE(large.data() + large.capacity(), region + columnPages::kReservedBytes);
    });
}

// One buffer grown by appends of uneven sizes through every size of block,
// past a region's size (a block of its own): every byte stays where it was
// written.
TEST(ColumnPages, GrowingThroughEverySizeKeepsEveryByte) {
    columnBuffer b;
    const size_t total = columnPages::kRegionBytes + (9u << 20);
    size_t step = 1;
    while (b.size() < total) {
        const size_t n = std::min(step, total - b.size());
        const size_t from = b.size();
        uint8_t* at = b.grow(n);
        for (size_t i = 0; i < n; ++i) at[i] = patternAt(from + i, 7);
        step = step * 3 + 1;
    }
    ASSERT_EQ(b.size(), total);
    EXPECT_GE(b.capacity(), total);
    for (size_t i = 0; i < total; ++i)
        if (b.data()[i] != patternAt(i, 7)) FAIL() << "byte " << i << " of " << total;
}

// A small batch's values, sealed, move to a block of their size: the room
// reserved for a full batch goes back, the bytes stay.
TEST(ColumnPages, ShrinkingASmallBufferKeepsItsBytesInABlockOfItsSize) {
    struct Case {
        size_t reserved, written, capacityAfter;
    };
    for (const Case c : {Case{100u << 10, 300, 512}, Case{64u << 10, 1, 64}, Case{8192, 4000, 4096},
                         Case{1u << 20, 5000, 1u << 20}}) {
        columnBuffer b;
        b.reserve(c.reserved);
        for (size_t i = 0; i < c.written; ++i) b.begin()[i] = patternAt(i, 1);
        b.setSize(c.written);
        b.shrink();
        EXPECT_EQ(b.capacity(), c.capacityAfter) << c.reserved << " reserved, " << c.written << " written";
        ASSERT_EQ(b.size(), c.written);
        for (size_t i = 0; i < c.written; ++i) ASSERT_EQ(b.data()[i], patternAt(i, 1)) << i;
    }
}

// Written pages kept stay within the limit whichever threads release them.
TEST(ColumnPages, ReleasesFromSeveralThreadsKeepNoMoreThanTheLimit) {
    Brackwater::releaseKeptPages();
    const size_t each = columnPages::limit() / 2 + (4u << 20);  // four threads: twice the limit
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([each] {
            std::vector<columnBuffer> buffers(each / (2u << 20));
            for (columnBuffer& b : buffers) std::memset(b.grow(2u << 20), 1, 2u << 20);
        });
    for (std::thread& t : threads) t.join();
    EXPECT_GT(columnPages::held(), 0u);
    EXPECT_LE(columnPages::held(), columnPages::limit());
    Brackwater::releaseKeptPages();
    EXPECT_EQ(columnPages::held(), 0u) << "every cache was handed on when its thread ended";
}

// A growth the system has no memory for throws std::bad_alloc and leaves the
// buffer as it was: its bytes, size, capacity and place.
TEST(ColumnPages, AFailedGrowthLeavesTheBufferWhole) {
    struct Case {
        const char* what;
        size_t asked;
    };
    const Case cases[] = {
        {"more than the address space", size_t{1} << 50},
        {"more than a size can say", SIZE_MAX},
    };
    for (const Case& c : cases) {
        columnBuffer b;
        for (size_t i = 0; i < 5000; ++i) b.grow(1)[0] = patternAt(i, 3);
        const uint8_t* at = b.data();
        const size_t capacity = b.capacity();
        EXPECT_THROW(b.reserve(c.asked), std::bad_alloc) << c.what;
        EXPECT_THROW(b.grow(c.asked - b.size()), std::bad_alloc) << c.what;
        EXPECT_EQ(b.data(), at) << c.what;
        EXPECT_EQ(b.capacity(), capacity) << c.what;
        ASSERT_EQ(b.size(), 5000u) << c.what;
        for (size_t i = 0; i < 5000; ++i) ASSERT_EQ(b.data()[i], patternAt(i, 3)) << c.what;
        b.grow(100);  // and it still grows
    }
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PAGES_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PAGES_UNDER_ASAN 1
#endif
#ifndef PAGES_UNDER_ASAN
// When no new region can be mapped (the process's address space is capped),
// the growth that needed one fails and leaves its buffer whole; the buffers
// grown before keep their bytes. (Not under ASan, whose shadow memory needs
// an uncapped address space.)
TEST(ColumnPagesDeathTest, ARegionThatCannotBeMappedLeavesTheBufferWhole) {
    EXPECT_EXIT(
        {
            // A thousand small buffers first, then the address space capped
            // at what the process has mapped, plus a little: growing them
            // one by one to 16 MiB soon needs a region that cannot be mapped.
            std::vector<columnBuffer> buffers(1000);
            for (size_t i = 0; i < buffers.size(); ++i)
                std::memset(buffers[i].grow(1000), static_cast<int>(i), 1000);
            FILE* statm = std::fopen("/proc/self/statm", "r");
            unsigned long pages = 0;
            if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) std::exit(3);
            std::fclose(statm);
            rlimit cap{};
            getrlimit(RLIMIT_AS, &cap);
            cap.rlim_cur = pages * 4096 + (8u << 20);
            if (setrlimit(RLIMIT_AS, &cap) != 0) std::exit(4);
            for (size_t i = 0; i < buffers.size(); ++i) {
                columnBuffer& b = buffers[i];
                const uint8_t* at = b.data();
                try {
                    b.reserve(16u << 20);
                } catch (const std::bad_alloc&) {
                    if (b.data() != at || b.size() != 1000) std::exit(5);
                    for (size_t j = 0; j < buffers.size(); ++j)
                        for (size_t k = 0; k < 1000; k += 111)
                            if (buffers[j].data()[k] != static_cast<uint8_t>(j)) std::exit(6);
                    std::exit(i > 0 ? 0 : 7);
                }
            }
            std::exit(9);  // the cap was never met
        },
        ::testing::ExitedWithCode(0), "");
}
#endif
