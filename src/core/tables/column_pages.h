// The memory of column buffers: blocks of 64 bytes times a power of two,
// carved from large regions that each thread maps for itself, and the
// blocks of released buffers kept for the next ones, first in the releasing
// thread's own cache and then in a store all threads share.
//
// Growing a buffer costs no system call and takes no lock shared by the
// threads: a thread maps a region of 1 GiB once and carves blocks from it,
// and its cache hands blocks out and takes them back. Caches and the store
// trade blocks a few at a time. Threads decoding side by side therefore do
// not queue on the process's memory map, as they do when every buffer is a
// mapping of its own or the heap's arenas grow and shrink a page at a time.
#ifndef QUILLMERE_COLUMN_PAGES_H
#define QUILLMERE_COLUMN_PAGES_H

#include <cstddef>
#include <cstdint>

namespace Brackwater {
namespace columnPages {

// The smallest block.
constexpr size_t kBlockFrom = 64;
// Blocks smaller than a page share their pages: their memory is not counted
// as kept nor given back page by page; they hold what the most buffers of
// their size alive at once held, as the heap would.
constexpr size_t kPageBytes = 4096;
// Blocks up to this size are carved from a thread's regions; larger ones are
// mappings of their own.
constexpr size_t kRegionBytes = 64u << 20;
// The address space a thread maps at once to carve blocks from (a region of
// kRegionBytes when that much cannot be had). A batch's columns reserve a
// full batch each and most write a part of it, so a log decoded in many
// ranges reserves many times the memory it writes: in regions of 64 MiB,
// 564 mappings for a 1 GB log on 15 threads, each taking the process's
// memory-map lock for writing while the other threads' page faults wait.
//
// Under AddressSanitizer it is one region: what a thread leaves of its
// reservation is poisoned whole, which writes an eighth of its size as
// shadow memory (128 MiB for each thread that ends with a GiB reserved).
#if defined(__SANITIZE_ADDRESS__)
#define QUILLMERE_PAGES_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLMERE_PAGES_ASAN 1
#endif
#endif
#ifdef QUILLMERE_PAGES_ASAN
constexpr size_t kReservedBytes = kRegionBytes;
#else
constexpr size_t kReservedBytes = size_t{1} << 30;
#endif

// The block size for at least `bytes`: kBlockFrom times a power of two.
// Throws std::bad_alloc past what a size can say.
size_t blockSize(size_t bytes);

struct block {
    uint8_t* at = nullptr;
    size_t written = 0;  // bytes of pages written in it before, whole pages
};

// A block of `bytes` (a blockSize), kept or new. Throws std::bad_alloc when
// the system has no memory for it; nothing changes then.
block take(size_t bytes);
// Takes back a block from take(), `written` bytes of it written (by every
// holder it had), the first `used` by its last holder. It is kept for the
// next take() while the kept blocks' written pages stay within the limit;
// beyond it pages go back to the system, and so do written pages past the
// used ones from 64 KiB on.
void give(uint8_t* at, size_t bytes, size_t written, size_t used) noexcept;

// Gives back to the system the written pages of the kept blocks of the
// calling thread's cache and of the shared store; returns their bytes.
// Other threads' caches (each at most 8 MiB) keep theirs until those threads
// end or release more than their cache holds.
size_t trim() noexcept;
// The bytes of written pages kept, in every cache and the store.
size_t held() noexcept;
// The most bytes of written pages kept at once: a sixteenth of the memory,
// from 16 MiB to 256 MiB.
size_t limit() noexcept;
// The mappings made so far (regions and blocks of their own): what tells
// that buffers grow without a system call each.
size_t mappingsMade() noexcept;

}  // namespace columnPages
}  // namespace Brackwater

#endif
