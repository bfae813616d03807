#include "tables/column_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "tables/column_pages.h"

namespace Brackwater {

// Every buffer is a block of the column pages, in sizes that are powers of
// two: decoding a large log leaves no heap fragments behind, and no heap
// arena grows or shrinks by system calls under the process's memory-map lock
// while threads decode. Released, blocks are kept for later buffers up to a
// limit and their pages given back beyond it.

size_t releaseKeptPages() noexcept { return columnPages::trim(); }
size_t keptPageBytes() noexcept { return columnPages::held(); }

void columnBuffer::release() noexcept {
    if (data_ != nullptr) columnPages::give(data_, capacity_, std::max(written_, size_), size_);
    data_ = nullptr;
    size_ = capacity_ = written_ = 0;
}

columnBuffer::~columnBuffer() { release(); }

columnBuffer::columnBuffer(columnBuffer&& o) noexcept
    : data_(o.data_), size_(o.size_), capacity_(o.capacity_), written_(o.written_) {
    o.data_ = nullptr;
    o.size_ = o.capacity_ = o.written_ = 0;
}

columnBuffer& columnBuffer::operator=(columnBuffer&& o) noexcept {
    if (this != &o) {
        release();
        data_ = o.data_;
        size_ = o.size_;
        capacity_ = o.capacity_;
        written_ = o.written_;
        o.data_ = nullptr;
        o.size_ = o.capacity_ = o.written_ = 0;
    }
    return *this;
}

void columnBuffer::moveTo(size_t capacity) {
    // A block taken (from the thread's cache, or carved: never a system call
    // of its own) and what is written copied over; a failure leaves the
    // buffer as it was.
    const columnPages::block k = columnPages::take(capacity);
    const size_t size = size_;
    if (size > 0) std::memcpy(k.at, data_, size);
    release();
    data_ = k.at;
    size_ = size;
    capacity_ = capacity;
    written_ = std::max(k.written, size);
}

void columnBuffer::reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    moveTo(columnPages::blockSize(std::max(capacity, capacity_ * 2)));
}

void columnBuffer::shrink() noexcept {
    if (data_ == nullptr || size_ >= columnPages::kPageBytes) return;
    // Sharing pages, a small batch's values take what they fill.
    const size_t fits = columnPages::blockSize(std::max<size_t>(size_, 1));
    if (fits >= capacity_) return;
    try {
        moveTo(fits);
    } catch (const std::bad_alloc&) {
        // Kept as it is: the room beyond the size is only not given back.
    }
}

}  // namespace Brackwater
