// Seeds for randomised fixtures: fresh each run and printed, or fixed with
// QUILLMERE_SEED=<n> to replay a run. A fixture whose claim holds only for
// most seeds passes its own fixed default instead of a fresh one.
#ifndef QUILLMERE_TESTS_TEST_SEED_H
#define QUILLMERE_TESTS_TEST_SEED_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

inline uint32_t testSeed(const char* what, uint32_t fixedDefault = 0) {
    const char* fixed = std::getenv("QUILLMERE_SEED");
    const uint32_t seed = fixed          ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10))
                          : fixedDefault ? fixedDefault
                                         : std::random_device{}();
    std::printf("[ seed ] %s: %u (QUILLMERE_SEED=%u replays it)\n", what, seed, seed);
    return seed;
}

#endif
