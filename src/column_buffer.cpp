#include "column_buffer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <new>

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
// Kept pages are poisoned: a buffer used after its release is still caught.
#define KEPT_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define KEPT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define KEPT_POISON(p, n) ((void)(p), (void)(n))
#define KEPT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace Brackwater {

namespace {

// Buffers from 128 KiB up are mapped pages of their own, in sizes that are
// powers of two, so decoding a large log leaves no heap fragments behind;
// released, their pages are kept for later buffers up to a limit (pageStore)
// and given back beyond it. Below that the heap keeps and reuses memory
// itself.
constexpr size_t kMapBytes = 128u << 10;
constexpr int kMapShift = 17;  // log2(kMapBytes)
constexpr size_t kPage = 4096;
// Mappings from 2 MiB up ask for large pages where the system offers them on
// request: one fault for 2 MiB of values instead of 512.
constexpr size_t kLargePages = 2u << 20;

void adviseLarge(void* p, size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    if (bytes >= kLargePages) madvise(p, bytes, MADV_HUGEPAGE);  // advice only: a refusal changes nothing
#else
    (void)p;
    (void)bytes;
#endif
}

// The mapping size for at least `bytes`: kMapBytes times a power of two.
size_t mappingSize(size_t bytes) {
    size_t size = kMapBytes;
    while (size < bytes) {
        if (size > (SIZE_MAX >> 1)) throw std::bad_alloc();
        size <<= 1;
    }
    return size;
}

int sizeClass(size_t mappingBytes) {
    int c = 0;
    while ((kMapBytes << c) < mappingBytes) ++c;
    return c;
}

// The pages of released mapped buffers, kept by size for the next buffers to
// write into. A fresh page costs a fault and the kernel's zeroing on its
// first write, a large share of decoding time when every batch writes new
// columns; a kept page costs nothing. The store holds at most its limit in
// bytes and kPerSize mappings of each size, and unmaps what does not fit.
class pageStore {
public:
    static pageStore& instance() {
        // Never destroyed: buffers may be released during the interpreter's
        // own teardown, after static destructors would have run.
        static pageStore* store = new pageStore();
        return *store;
    }

    // A kept mapping of this size (kMapBytes times a power of two), or nullptr.
    uint8_t* take(size_t bytes) noexcept {
        const int c = sizeClass(bytes);
        if (c >= kSizes) return nullptr;
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_[c] == 0) return nullptr;
        held_ -= bytes;
        uint8_t* at = kept_[c][--count_[c]];
        KEPT_UNPOISON(at, bytes);
        return at;
    }

    // Keeps a mapping of a size take() gives. When the store is full, the
    // oldest mappings of the size it holds most of are unmapped to make room:
    // what was released last is what the next buffers are most likely to
    // ask for again.
    void give(uint8_t* at, size_t bytes) noexcept {
        const int c = sizeClass(bytes);
        if (c < kSizes && bytes <= limit_) {
            std::lock_guard<std::mutex> lock(mutex_);
            while (held_ + bytes > limit_) evictOldestOfLargestShare();
            if (count_[c] == kPerSize) evictOldest(c);
            KEPT_POISON(at, bytes);
            kept_[c][count_[c]++] = at;
            held_ += bytes;
            return;
        }
        munmap(at, bytes);
    }

    size_t trim() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t released = held_;
        for (int c = 0; c < kSizes; ++c) {
            for (size_t i = 0; i < count_[c]; ++i) {
                KEPT_UNPOISON(kept_[c][i], kMapBytes << c);
                munmap(kept_[c][i], kMapBytes << c);
            }
            count_[c] = 0;
        }
        held_ = 0;
        return released;
    }

    size_t held() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }

private:
    static constexpr int kSizes = 12;  // 128 KiB to 256 MiB
    static constexpr size_t kPerSize = 256;

    void evictOldest(int c) noexcept {
        KEPT_UNPOISON(kept_[c][0], kMapBytes << c);
        munmap(kept_[c][0], kMapBytes << c);
        std::memmove(&kept_[c][0], &kept_[c][1], (count_[c] - 1) * sizeof(kept_[c][0]));
        --count_[c];
        held_ -= kMapBytes << c;
    }

    void evictOldestOfLargestShare() noexcept {
        int largest = 0;
        for (int c = 1; c < kSizes; ++c) {
            if ((count_[c] << c) > (count_[largest] << largest)) largest = c;
        }
        evictOldest(largest);
    }

    pageStore() {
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
    uint8_t* kept_[kSizes][kPerSize];
    size_t count_[kSizes] = {};
    size_t held_ = 0;
    size_t limit_ = 0;
};

uint8_t* freshPages(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    adviseLarge(p, bytes);
    return static_cast<uint8_t*>(p);
}

}  // namespace

size_t releaseKeptPages() noexcept { return pageStore::instance().trim(); }
size_t keptPageBytes() noexcept { return pageStore::instance().held(); }

void columnBuffer::release() noexcept {
    if (mapped_) pageStore::instance().give(data_, capacity_);
    else std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapped_ = false;
}

columnBuffer::~columnBuffer() { release(); }

columnBuffer::columnBuffer(columnBuffer&& o) noexcept
    : data_(o.data_), size_(o.size_), capacity_(o.capacity_), mapped_(o.mapped_) {
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
    o.mapped_ = false;
}

columnBuffer& columnBuffer::operator=(columnBuffer&& o) noexcept {
    if (this != &o) {
        release();
        data_ = o.data_;
        size_ = o.size_;
        capacity_ = o.capacity_;
        mapped_ = o.mapped_;
        o.data_ = nullptr;
        o.size_ = o.capacity_ = 0;
        o.mapped_ = false;
    }
    return *this;
}

void columnBuffer::reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    size_t grown = capacity_ < 64 ? 64 : capacity_ * 2;
    if (grown < capacity) grown = capacity;
    if (grown < kMapBytes) {
        void* p = std::realloc(data_, grown);
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(p);
        capacity_ = grown;
        return;
    }
    grown = mappingSize(grown);
    // Moving to kept pages costs a copy of what is written, which is cheaper
    // than the faults of growing into fresh pages; without kept pages a
    // mapped buffer grows where it is, without a copy.
    uint8_t* p = pageStore::instance().take(grown);
    if (p == nullptr && mapped_) {
        void* moved = mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) throw std::bad_alloc();
        adviseLarge(moved, grown);
        data_ = static_cast<uint8_t*>(moved);
        capacity_ = grown;
        return;
    }
    if (p == nullptr) p = freshPages(grown);
    const size_t size = size_;
    if (size > 0) std::memcpy(p, data_, size);
    release();
    data_ = p;
    size_ = size;
    capacity_ = grown;
    mapped_ = true;
}

void columnBuffer::shrink() noexcept {
    // A mapped buffer keeps its mapping whole, to go back to the store in a
    // size it can give again; its pages past the size take no memory unless
    // an earlier buffer wrote them.
    if (data_ == nullptr || size_ == capacity_ || mapped_) return;
    if (void* p = std::realloc(data_, size_ > 0 ? size_ : 1)) {
        data_ = static_cast<uint8_t*>(p);
        capacity_ = size_ > 0 ? size_ : 1;
    }
}

}  // namespace Brackwater
