/*
 * Replaces the global operator new and delete with malloc and free, sending each new through one
 * shared countdown that picks the allocation to fail.
 */
#include "failing_allocator.h"

#include <cstdlib>
#include <new>

namespace {
long countdown = -1;  // -1: disarmed
bool hasFired = false;

void* allocate(std::size_t size) {
    // After failAfter(2), two allocations take the count from 2 to 0 and the third throws.
    // Disarming before the throw makes the failure one-shot, so later allocations go through.
    if (countdown == 0) {
        countdown = -1;
        hasFired = true;
        throw std::bad_alloc();
    }
    if (countdown > 0) --countdown;
    // malloc(0) may return null, which would look like exhaustion below, so an empty request takes
    // one byte.
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

namespace failing_allocator {
void failAfter(long n) {
    hasFired = false;
    countdown = n;
}
void disarm() { countdown = -1; }
bool fired() { return hasFired; }
}  // namespace failing_allocator

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms (used by std::stable_sort's temporary buffer, among
// others) must allocate from the same heap as the replaced delete frees to.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // An armed failure becomes null here, as an exception leaving a noexcept function would
    // terminate the program.
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
