#include "column_buffer.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

namespace Brackwater {

namespace {

// Buffers from 256 KiB up are mapped pages of their own: they grow by
// remapping, without a copy, and give their memory back when released, so
// decoding a large log leaves no heap fragments behind.
constexpr size_t kMapBytes = 256u << 10;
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

}  // namespace

void columnBuffer::release() noexcept {
    if (mapped_) munmap(data_, capacity_);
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
    grown = (grown + kPage - 1) / kPage * kPage;
    void* p;
    if (mapped_) {
        p = mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) throw std::bad_alloc();
    } else {
        p = mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        if (size_ > 0) std::memcpy(p, data_, size_);
        std::free(data_);
        mapped_ = true;
    }
    adviseLarge(p, grown);
    data_ = static_cast<uint8_t*>(p);
    capacity_ = grown;
}

void columnBuffer::shrink() noexcept {
    if (data_ == nullptr || size_ == capacity_) return;
    if (!mapped_) {
        if (void* p = std::realloc(data_, size_ > 0 ? size_ : 1)) {
            data_ = static_cast<uint8_t*>(p);
            capacity_ = size_ > 0 ? size_ : 1;
        }
        return;
    }
    const size_t keep = (size_ + kPage - 1) / kPage * kPage;
    if (keep > 0 && keep < capacity_ && mremap(data_, capacity_, keep, 0) != MAP_FAILED) capacity_ = keep;
}

}  // namespace Brackwater
