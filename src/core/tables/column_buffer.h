// Column buffers: growable byte buffers for column values, moved to blocks
// of the column pages (tables/column_pages.h) once large, with the blocks of
// released buffers kept for the next ones.
#ifndef QUILLMERE_COLUMN_BUFFER_H
#define QUILLMERE_COLUMN_BUFFER_H

#include <cstddef>
#include <cstdint>

namespace Brackwater {

// Released buffers' pages are kept for later buffers, up to a sixteenth of
// the memory (at most 256 MiB) in pages written; this gives back to the
// system those of the calling thread and of the store all threads share, and
// says how many bytes of written pages that was.
size_t releaseKeptPages() noexcept;
// The bytes of written pages kept now (pages reserved but never written take
// no memory and are not counted).
size_t keptPageBytes() noexcept;

// A growable byte buffer that does not zero what it grows by.
class columnBuffer {
public:
    // A buffer this large fills pages of its own: from here a table's
    // columns are given a full batch's room at once (tableDecoder).
    static constexpr size_t kMappedFrom = 128u << 10;

    columnBuffer() = default;
    ~columnBuffer();
    columnBuffer(columnBuffer&& other) noexcept;
    columnBuffer& operator=(columnBuffer&& other) noexcept;
    columnBuffer(const columnBuffer&) = delete;
    columnBuffer& operator=(const columnBuffer&) = delete;

    uint8_t* grow(size_t n) {  // n more bytes at the end, to be written
        if (size_ + n > capacity_) reserve(size_ + n);
        uint8_t* at = data_ + size_;
        size_ += n;
        return at;
    }
    void reserve(size_t capacity);
    // Where the bytes are, for a writer that fills the reserved space itself
    // and then says how much it filled (at most the capacity).
    uint8_t* begin() { return data_; }
    void setSize(size_t n) {
        size_ = n;
        if (n > written_) written_ = n;
    }
    // Gives back what was reserved beyond the size (a finished batch keeps
    // only its values): a buffer of less than a page moves to a block of its
    // size; a larger one keeps its block whole (its pages past the size take
    // no memory unless an earlier buffer wrote them).
    void shrink() noexcept;
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }

private:
    void release() noexcept;
    void moveTo(size_t capacity);  // a block of this size, the bytes kept
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    // How far the buffer's block may have been written, by it or by the
    // buffers that had it before: what keeping its pages costs.
    size_t written_ = 0;
};

}  // namespace Brackwater

#endif
