#include "tables/column_pages.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include <sys/mman.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMERE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QUILLMERE_ASAN 1
#endif
#ifdef QUILLMERE_ASAN
#include <sanitizer/asan_interface.h>
// Kept blocks are poisoned: a buffer used after its release is still caught.
#define KEPT_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KEPT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KEPT_POISON(p, n) ((void)(p), (void)(n))
#define KEPT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace Brackwater {
namespace columnPages {

namespace {

constexpr size_t kPage = kPageBytes;
// Sizes 0 to kCarved - 1 (64 bytes to 64 MiB) are carved from regions; sizes
// up to kKept - 1 (256 MiB) are kept when released. Sizes from kPaged up
// take pages of their own.
constexpr int kCarved = 21;
constexpr int kKept = 23;
constexpr int kPaged = 6;
static_assert((kBlockFrom << kPaged) == kPageBytes, "the first size of whole pages");
static_assert((kBlockFrom << (kCarved - 1)) == kRegionBytes, "the largest carved block is a region");
// Decoding many tables at once has a few columns of each in the smaller
// sizes: thousands of blocks of one size alive together.
constexpr size_t kShared = 4096;  // blocks of one size in the store
constexpr size_t kCached = 64;    // blocks of one size in a thread's cache
// A thread's cache holds at most this much written memory; what it holds
// counts against the limit like the store's.
constexpr size_t kCacheBytes = 8u << 20;
// Blocks moved between a cache and the store at once: the store's lock is
// taken once for several buffers.
constexpr size_t kMoved = 16;
// Written pages past what a block's last holder used go back to the system
// from this many bytes.
constexpr size_t kIdleTailBytes = 64u << 10;

size_t classBytes(int c) { return kBlockFrom << c; }
int sizeClass(size_t bytes) {
    int c = 0;
    while (classBytes(c) < bytes) ++c;
    return c;
}
// Bytes of whole pages: what writing the first `bytes` of a block takes.
size_t wholePages(size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

std::atomic<size_t> mappings{0};

// Fresh memory takes the system's page size, without asking for large pages:
// a batch's columns reserve a full batch and most write a part of it, and a
// large page is 2 MiB zeroed and held for its first written byte (reading a
// 1 GB log held 2.6 GB instead of 1.9 GB, and asking let the kernel compact
// memory inside the faults, several seconds of them). A region reserves
// address space only: its pages are taken from the system as they are
// written.
uint8_t* freshMapping(size_t bytes, bool region) {
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (region ? MAP_NORESERVE : 0);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    mappings.fetch_add(1, std::memory_order_relaxed);
    return static_cast<uint8_t*>(p);
}

// Blocks of one size, the oldest at `first`. A mostly written block goes
// where takeBest() looks, one mostly untouched (a table's last, short batch)
// where it looks last and where the oldest are evicted: the next full
// batches then write into pages that are already there.
template <size_t N>
struct shelf {
    block slots[N];
    size_t first = 0;
    size_t count = 0;

    void put(block b, size_t bytes) {  // with room for it
        if (b.written >= bytes / 2) {
            slots[(first + count) % N] = b;
        } else {
            first = (first + N - 1) % N;
            slots[first] = b;
        }
        ++count;
    }
    // Of the newest few (what was released last is what the next buffers
    // are most likely to ask for again), the one with the most pages
    // written: the next buffer most likely fills its block.
    block takeBest() {
        const size_t newest = (first + count - 1) % N;
        size_t best = newest;
        for (size_t i = 1; i < std::min<size_t>(count, 8); ++i) {
            const size_t at = (first + count - 1 - i) % N;
            if (slots[at].written > slots[best].written) best = at;
        }
        const block b = slots[best];
        slots[best] = slots[newest];
        --count;
        return b;
    }
    block takeOldest() {
        const block b = slots[first];
        first = (first + 1) % N;
        --count;
        return b;
    }
};

// The blocks every thread may take: those released by threads whose caches
// were full or that have ended, and the address space of blocks whose pages
// went back to the system ("empty", written nowhere). Its lock is taken a
// few blocks at a time, never per buffer growth.
class sharedStore {
public:
    static sharedStore& instance() {
        // Never destroyed: buffers may be released during the interpreter's
        // own teardown, after static destructors would have run.
        static sharedStore* store = new sharedStore();
        return *store;
    }

    size_t limit() const { return limit_; }
    // Written bytes kept in every cache and the store.
    std::atomic<size_t> total{0};

    // Whether take() may find a block of size `c`: read without the lock.
    bool mayHave(int c) const { return available_[c].load(std::memory_order_relaxed) > 0; }

    // Up to `most` blocks of size `c` into `out`, the most written first,
    // then empty ones; how many. They stay counted in `total`.
    size_t take(int c, block* out, size_t most) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t n = 0;
        for (; n < most && kept_[c].count > 0; ++n) {
            out[n] = kept_[c].takeBest();
            heldOf_[c] -= out[n].written;
        }
        if (c < kCarved)
            for (; n < most && !empty_[c].empty(); ++n) {
                out[n] = block{empty_[c].back(), 0};
                empty_[c].pop_back();
            }
        counted(c);
        return n;
    }

    // Blocks a cache hands on (already counted in `total`).
    void adopt(int c, const block* blocks, size_t n) noexcept {
        block evicted[kMoved];
        size_t out = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < n; ++i) {
                if (kept_[c].count == kShared) {
                    evicted[out] = kept_[c].takeOldest();
                    heldOf_[c] -= evicted[out].written;
                    ++out;
                }
                kept_[c].put(blocks[i], classBytes(c));
                heldOf_[c] += blocks[i].written;
            }
            counted(c);
        }
        for (size_t i = 0; i < out; ++i) drop(c, evicted[i]);
    }

    // A block released where no cache takes it: kept if the written pages
    // kept stay within the limit once the store has made room, by giving
    // back the oldest blocks of the size it holds most of; else its own
    // pages go back.
    void give(int c, block b) noexcept {
        // Blocks making room are given back with the lock released: an unmap
        // waits for every core that ran one of the process's threads, and
        // other threads trading blocks would wait for it too.
        for (;;) {
            block victim;
            int of = c;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                bool overLimit = total.load(std::memory_order_relaxed) + b.written > limit_;
                const bool full = kept_[c].count == kShared;
                if (!overLimit && !full) {
                    if (total.fetch_add(b.written) + b.written <= limit_) {
                        kept_[c].put(b, classBytes(c));
                        heldOf_[c] += b.written;
                        counted(c);
                        return;
                    }
                    total.fetch_sub(b.written);  // a cache took the room meanwhile
                    overLimit = true;
                }
                if (overLimit) of = largestShare();
                if (of < 0) break;  // nothing kept here to make room with
                victim = kept_[of].takeOldest();
                heldOf_[of] -= victim.written;
                counted(of);
            }
            drop(of, victim);
        }
        pagesBack(c, b);
        if (c < kCarved) keepEmpty(c, b.at);
    }

    // An empty block's address space, for later blocks of its size.
    void keepEmpty(int c, uint8_t* at) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        keepEmptyLocked(c, at);
    }

    // Gives every kept block's written pages back; their bytes.
    size_t trim() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t released = 0;
        for (int c = 0; c < kKept; ++c) {
            while (kept_[c].count > 0) {
                const block b = kept_[c].takeOldest();
                heldOf_[c] -= b.written;
                released += b.written;
                total.fetch_sub(b.written);
                pagesBack(c, b);
                if (c < kCarved) keepEmptyLocked(c, b.at);
            }
            counted(c);
        }
        return released;
    }

private:
    // A kept block's pages back to the system, out of `total`: a carved
    // block's address space stays for later blocks of its size, a block of
    // its own is unmapped.
    void drop(int c, block b) noexcept {
        total.fetch_sub(b.written);
        pagesBack(c, b);
        if (c < kCarved) keepEmpty(c, b.at);
    }
    static void pagesBack(int c, block b) noexcept {
        if (c >= kCarved) {
            KEPT_UNPOISON(b.at, classBytes(c));
            munmap(b.at, classBytes(c));
        } else if (b.written > 0) {
            madvise(b.at, b.written, MADV_DONTNEED);
        }
    }

    void keepEmptyLocked(int c, uint8_t* at) noexcept {
        try {
            empty_[c].push_back(at);
        } catch (const std::bad_alloc&) {
            // No room to note it: the address space itself goes back.
            KEPT_UNPOISON(at, classBytes(c));
            munmap(at, classBytes(c));
        }
        counted(c);
    }

    void counted(int c) noexcept {
        const size_t n = kept_[c].count + (c < kCarved ? empty_[c].size() : 0);
        available_[c].store(n, std::memory_order_relaxed);
    }

    // The size whose kept blocks hold the most written pages, or -1 when
    // none holds any.
    int largestShare() const noexcept {
        int largest = -1;
        for (int c = 0; c < kKept; ++c) {
            if (heldOf_[c] == 0) continue;
            if (largest < 0 || heldOf_[c] > heldOf_[largest]) largest = c;
        }
        return largest;
    }

    sharedStore() {
        // A sixteenth of the memory, from 16 MiB to 256 MiB: enough for the
        // batches of a stream and the tables of a log of a few hundred MB.
        const long pages = sysconf(_SC_PHYS_PAGES);
        const size_t memory = pages > 0 ? static_cast<size_t>(pages) * kPage : 0;
        limit_ = std::min<size_t>(std::max<size_t>(memory / 16, 16u << 20), 256u << 20);
        // A child forked while another thread holds the lock would wait for
        // it forever.
        pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                       [] { instance().mutex_.unlock(); });
    }

    std::mutex mutex_;
    shelf<kShared> kept_[kKept];
    std::vector<uint8_t*> empty_[kCarved];
    size_t heldOf_[kKept] = {};
    std::atomic<size_t> available_[kKept] = {};
    size_t limit_ = 0;
};

// One thread's blocks: the region it carves new blocks from and the blocks
// it released last, which it takes again first. Only its thread touches it.
class threadCache {
public:
    threadCache() = default;
    threadCache(const threadCache&) = delete;
    threadCache& operator=(const threadCache&) = delete;
    ~threadCache();

    block take(int c) {
        shelf<kCached>& s = shelves_[c];
        sharedStore& store = sharedStore::instance();
        if (s.count == 0 && store.mayHave(c)) {
            block got[kMoved];
            const size_t n = store.take(c, got, kMoved);
            for (size_t i = n; i-- > 0;) {
                s.put(got[i], classBytes(c));
                bytes_ += got[i].written;
                bytesOf_[c] += got[i].written;
            }
        }
        if (s.count > 0) {
            const block b = s.takeBest();
            bytes_ -= b.written;
            bytesOf_[c] -= b.written;
            store.total.fetch_sub(b.written);
            return b;
        }
        return block{carve(classBytes(c)), 0};
    }

    void give(int c, block b) noexcept {
        sharedStore& store = sharedStore::instance();
        if (b.written > kCacheBytes) {
            store.give(c, b);
            return;
        }
        if (store.total.fetch_add(b.written) + b.written > store.limit()) {
            store.total.fetch_sub(b.written);
            store.give(c, b);
            return;
        }
        // Room in the cache: its oldest blocks go to the store, a few at once.
        while (shelves_[c].count == kCached || bytes_ + b.written > kCacheBytes) {
            int from = c;
            if (shelves_[c].count < kCached)
                for (int k = 0; k < kCarved; ++k)
                    if (bytesOf_[k] > bytesOf_[from]) from = k;
            handOn(from, kMoved);
        }
        shelves_[c].put(b, classBytes(c));
        bytes_ += b.written;
        bytesOf_[c] += b.written;
    }

    // Every block to the store.
    void handOnAll() noexcept {
        for (int c = 0; c < kCarved; ++c)
            while (shelves_[c].count > 0) handOn(c, kMoved);
    }

private:
    void handOn(int c, size_t most) noexcept {
        shelf<kCached>& s = shelves_[c];
        block moved[kMoved];
        size_t n = 0;
        for (; n < std::min(most, kMoved) && s.count > 0; ++n) {
            moved[n] = s.takeOldest();
            bytes_ -= moved[n].written;
            bytesOf_[c] -= moved[n].written;
        }
        sharedStore::instance().adopt(c, moved, n);
    }

    // A new block of `bytes` from the region, at a page boundary from a page
    // up (pages go back to the system whole); a gap left before it and what
    // is left of a region given up become empty blocks.
    uint8_t* carve(size_t bytes) {
        const uintptr_t align = std::min(bytes, kPage);
        uintptr_t at = (reinterpret_cast<uintptr_t>(next_) + align - 1) & ~(align - 1);
        if (next_ == nullptr || at + bytes > reinterpret_cast<uintptr_t>(end_)) {
            size_t reserved = kReservedBytes;
            uint8_t* region = nullptr;
            try {
                region = freshMapping(reserved, true);
            } catch (const std::bad_alloc&) {
                // Address space capped (RLIMIT_AS): a region of the largest
                // block is what carving needs.
                reserved = kRegionBytes;
                region = freshMapping(reserved, true);
            }
            leave(next_, end_, true);
            next_ = region;
            end_ = region + reserved;
            at = reinterpret_cast<uintptr_t>(region);
        }
        leave(next_, reinterpret_cast<uint8_t*>(at), false);
        next_ = reinterpret_cast<uint8_t*>(at) + bytes;
        return reinterpret_cast<uint8_t*>(at);
    }

    // [from, to) as empty blocks, each of a size its address is aligned to
    // (so those of whole pages start at a page), kept here or, for a
    // region given up, in the store for any thread.
    void leave(uint8_t* from, uint8_t* to, bool toStore) noexcept {
        while (from != nullptr && static_cast<size_t>(to - from) >= kBlockFrom) {
            const uintptr_t address = reinterpret_cast<uintptr_t>(from);
            size_t piece = std::min<size_t>(address & (~address + 1), kRegionBytes);
            while (piece > static_cast<size_t>(to - from)) piece >>= 1;
            const int c = sizeClass(piece);
            KEPT_POISON(from, piece);
            if (toStore) {
                sharedStore::instance().keepEmpty(c, from);
            } else {
                if (shelves_[c].count == kCached) handOn(c, kMoved);
                shelves_[c].put(block{from, 0}, piece);
            }
            from += piece;
        }
    }

    shelf<kCached> shelves_[kCarved];
    size_t bytesOf_[kCarved] = {};
    size_t bytes_ = 0;
    uint8_t* next_ = nullptr;
    uint8_t* end_ = nullptr;
};

// Set once the thread's cache is gone (the thread is ending): its buffers
// released after that go to the store.
thread_local bool cacheGone = false;

threadCache::~threadCache() {
    handOnAll();
    leave(next_, end_, true);
    cacheGone = true;
}

threadCache* localCache() noexcept {
    if (cacheGone) return nullptr;
    thread_local threadCache cache;
    return &cache;
}

}  // namespace

size_t blockSize(size_t bytes) {
    size_t size = kBlockFrom;
    while (size < bytes) {
        if (size > (SIZE_MAX >> 1)) throw std::bad_alloc();
        size <<= 1;
    }
    return size;
}

block take(size_t bytes) {
    const int c = sizeClass(bytes);
    block b;
    threadCache* cache = c < kCarved ? localCache() : nullptr;
    if (cache != nullptr) {
        b = cache->take(c);
    } else {
        sharedStore& store = sharedStore::instance();
        if (c < kKept && store.mayHave(c) && store.take(c, &b, 1) == 1) store.total.fetch_sub(b.written);
        else b = block{freshMapping(bytes, false), 0};
    }
    KEPT_UNPOISON(b.at, bytes);
    return b;
}

void give(uint8_t* at, size_t bytes, size_t written, size_t used) noexcept {
    const int c = sizeClass(bytes);
    if (c >= kKept) {
        munmap(at, bytes);
        return;
    }
    KEPT_POISON(at, bytes);
    size_t pages = c < kPaged ? 0 : std::min(wholePages(written), bytes);
    // Pages past what the last holder used were written by holders before
    // it: kept, they would make the next holder's half-built batch hold
    // them all (a stream of batches peaked at 73 MB instead of 63). Given
    // back once they are worth the call; a block its holders fill keeps
    // every page.
    const size_t usedPages = used < bytes ? wholePages(used) : pages;
    if (pages >= usedPages + kIdleTailBytes) {
        madvise(at + usedPages, pages - usedPages, MADV_DONTNEED);
        pages = usedPages;
    }
    const block b{at, pages};
    threadCache* cache = c < kCarved ? localCache() : nullptr;
    if (cache != nullptr) cache->give(c, b);
    else sharedStore::instance().give(c, b);
}

size_t trim() noexcept {
    if (threadCache* cache = localCache()) cache->handOnAll();
    return sharedStore::instance().trim();
}

size_t held() noexcept { return sharedStore::instance().total.load(); }
size_t limit() noexcept { return sharedStore::instance().limit(); }
size_t mappingsMade() noexcept { return mappings.load(std::memory_order_relaxed); }

}  // namespace columnPages
}  // namespace Brackwater
