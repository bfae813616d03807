// Makes a chosen later allocation of this test binary fail with
// std::bad_alloc, to walk every allocation of an operation and check that
// each failure leaves no leak and a consistent state behind.
#ifndef QUILLMERE_TESTS_FAILING_ALLOCATOR_H
#define QUILLMERE_TESTS_FAILING_ALLOCATOR_H

#include <cstddef>

namespace failing_allocator {

// The allocation after `n` successful ones fails (n = 0: the next one).
void failAfter(long n);
// No allocation fails any more.
void disarm();
// Whether an armed failure has been raised since the last arming.
bool fired();

// Arms for the scope; disarms on leaving it, whatever happens.
class Scope {
public:
    explicit Scope(long n) { failAfter(n); }
    ~Scope() { disarm(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
};

}  // namespace failing_allocator

#endif
