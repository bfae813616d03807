#include "tables/column_buffer.h"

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
constexpr size_t kMapBytes = columnBuffer::kMappedFrom;
constexpr size_t kPage = 4096;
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

// Bytes of whole pages: what writing the first `bytes` of a mapping takes.
size_t wholePages(size_t bytes) { return (bytes + kPage - 1) & ~(kPage - 1); }

// The pages of released mapped buffers, kept by size for the next buffers to
// write into. A fresh page costs a fault and the kernel's zeroing on its
// first write, a large share of decoding time when every batch writes new
// columns; a kept page costs nothing. The store counts what its mappings
// cost, the pages written in them (a batch's columns reserve room for a full
// batch and most write less), holds at most its limit of that and kPerSize
// mappings of each size, and unmaps what does not fit.
class pageStore {
public:
    struct kept {
        uint8_t* at = nullptr;
        size_t written = 0;  // bytes of pages written in it, whole pages
    };

    static pageStore& instance() {
        // Never destroyed: buffers may be released during the interpreter's
        // own teardown, after static destructors would have run.
        static pageStore* store = new pageStore();
        return *store;
    }

    // A kept mapping of this size (kMapBytes times a power of two), or one
    // with `at` null.
    kept take(size_t bytes) noexcept {
        const int c = sizeClass(bytes);
        if (c >= kSizes) return {};
        std::lock_guard<std::mutex> lock(mutex_);
        ring& r = rings_[c];
        if (r.count == 0) return {};
        // Of the newest few (what was released last is what the next buffers
        // are most likely to ask for again), the one with the most pages
        // written: the next buffer most likely fills its mapping.
        const size_t newest = (r.first + r.count - 1) % kPerSize;
        size_t best = newest;
        for (size_t i = 1; i < std::min<size_t>(r.count, 8); ++i) {
            const size_t at = (r.first + r.count - 1 - i) % kPerSize;
            if (r.slots[at].written > r.slots[best].written) best = at;
        }
        const kept k = r.slots[best];
        r.slots[best] = r.slots[newest];
        --r.count;
        held_ -= k.written;
        heldOf_[c] -= k.written;
        KEPT_UNPOISON(k.at, bytes);
        return k;
    }

    // Keeps a mapping of a size take() gives, `written` bytes of it written.
    // When the store is full, the oldest mappings of the size it holds most
    // of are unmapped to make room.
    void give(uint8_t* at, size_t bytes, size_t written) noexcept {
        const int c = sizeClass(bytes);
        written = std::min(wholePages(written), bytes);
        if (c >= kSizes || written > limit_) {
            munmap(at, bytes);
            return;
        }
        // Mappings making room are unmapped with the lock released: an unmap
        // waits for every core that ran one of the process's threads, and
        // other threads taking and giving pages would wait for it too.
        for (;;) {
            unmapped room;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ring& r = rings_[c];
                if (held_ + written <= limit_ && r.count < kPerSize) {
                    keep(c, at, bytes, written);
                    return;
                }
                room = popOldest(held_ + written > limit_ ? largestShare() : c);
            }
            munmap(room.at, room.bytes);
        }
    }

    size_t trim() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t released = held_;
        for (int c = 0; c < kSizes; ++c) {
            while (rings_[c].count > 0) {
                const unmapped m = popOldest(c);
                munmap(m.at, m.bytes);
            }
        }
        return released;
    }

    size_t held() noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        return held_;
    }

private:
    static constexpr int kSizes = 12;  // 128 KiB to 256 MiB
    // Decoding many tables at once has a few columns of each in the smaller
    // sizes: thousands of 128 KiB mappings alive together.
    static constexpr size_t kPerSize = 4096;

    struct ring {  // oldest at `first`, newest at first + count - 1
        kept slots[kPerSize];
        size_t first = 0;
        size_t count = 0;
    };

    struct unmapped {
        uint8_t* at;
        size_t bytes;
    };

    // The oldest kept mapping of this size, out of the store (the lock held).
    unmapped popOldest(int c) noexcept {
        ring& r = rings_[c];
        const kept k = r.slots[r.first];
        r.first = (r.first + 1) % kPerSize;
        --r.count;
        held_ -= k.written;
        heldOf_[c] -= k.written;
        KEPT_UNPOISON(k.at, kMapBytes << c);
        return {k.at, kMapBytes << c};
    }

    // Puts a mapping in the store, which has room for it (the lock held).
    void keep(int c, uint8_t* at, size_t bytes, size_t written) noexcept {
        ring& r = rings_[c];
        KEPT_POISON(at, bytes);
        // A mapping mostly written goes where take() looks first, one
        // mostly untouched (a table's last, short batch) where it looks
        // last and evicts first: the next full batches then write into
        // pages that are already there.
        if (written >= bytes / 2) {
            r.slots[(r.first + r.count) % kPerSize] = kept{at, written};
        } else {
            r.first = (r.first + kPerSize - 1) % kPerSize;
            r.slots[r.first] = kept{at, written};
        }
        ++r.count;
        held_ += written;
        heldOf_[c] += written;
    }

    // The size whose kept mappings hold the most written pages (one with a
    // mapping kept, even if none is written).
    int largestShare() const noexcept {
        int largest = -1;
        for (int c = 0; c < kSizes; ++c) {
            if (rings_[c].count == 0) continue;
            if (largest < 0 || heldOf_[c] > heldOf_[largest]) largest = c;
        }
        return largest;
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
    ring rings_[kSizes];
    size_t heldOf_[kSizes] = {};
    size_t held_ = 0;
    size_t limit_ = 0;
};

// Fresh mappings take the system's page size, without asking for large
// pages: a batch's columns reserve a full batch and most write a part of it,
// and a large page is 2 MiB zeroed and held for its first written byte
// (reading a 1 GB log held 2.6 GB instead of 1.9 GB, and asking let the
// kernel compact memory inside the faults, several seconds of them). Kept
// pages make faults rare enough where logs are read one after another.
uint8_t* freshPages(size_t bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
}

}  // namespace

size_t releaseKeptPages() noexcept { return pageStore::instance().trim(); }
size_t keptPageBytes() noexcept { return pageStore::instance().held(); }

void columnBuffer::release() noexcept {
    if (mapped_) pageStore::instance().give(data_, capacity_, std::max(written_, size_));
    else std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = written_ = 0;
    mapped_ = false;
}

columnBuffer::~columnBuffer() { release(); }

columnBuffer::columnBuffer(columnBuffer&& o) noexcept
    : data_(o.data_), size_(o.size_), capacity_(o.capacity_), written_(o.written_), mapped_(o.mapped_) {
    o.data_ = nullptr;
    o.size_ = o.capacity_ = o.written_ = 0;
    o.mapped_ = false;
}

columnBuffer& columnBuffer::operator=(columnBuffer&& o) noexcept {
    if (this != &o) {
        release();
        data_ = o.data_;
        size_ = o.size_;
        capacity_ = o.capacity_;
        written_ = o.written_;
        mapped_ = o.mapped_;
        o.data_ = nullptr;
        o.size_ = o.capacity_ = o.written_ = 0;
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
    const pageStore::kept k = pageStore::instance().take(grown);
    uint8_t* p = k.at;
    if (p == nullptr && mapped_) {
        void* moved = mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) throw std::bad_alloc();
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
    written_ = std::max(k.written, size);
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
