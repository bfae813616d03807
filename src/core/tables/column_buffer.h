// Column buffers: growable byte buffers for column values, moved to pages
// of their own once large, with the pages of released buffers kept for the
// next ones.
#ifndef QUILLMERE_COLUMN_BUFFER_H
#define QUILLMERE_COLUMN_BUFFER_H

#include <cstddef>
#include <cstdint>

namespace Brackwater {

// Released buffers' pages are kept for later buffers, up to a sixteenth of
// the memory (at most 256 MiB) in pages written; this gives them all back to
// the system and says how many bytes of written pages that was.
size_t releaseKeptPages() noexcept;
// The bytes of written pages kept now (pages reserved but never written take
// no memory and are not counted).
size_t keptPageBytes() noexcept;

// A growable byte buffer that does not zero what it grows by.
class columnBuffer {
public:
    // From this capacity up a buffer is pages of its own, kept for the next
    // buffers when released; below it, heap memory.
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
    // only its values); a mapped buffer keeps its mapping whole.
    void shrink() noexcept;
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }
    size_t capacity() const { return capacity_; }

private:
    void release() noexcept;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    // How far the buffer's mapping may have been written, by it or by the
    // buffers that had its pages before: what keeping the pages costs.
    size_t written_ = 0;
    bool mapped_ = false;  // large buffers are pages of their own
};

}  // namespace Brackwater

#endif
