// Seeds for randomised fixtures: fresh each run and printed, or fixed with
// QUILLMERE_SEED=<n> to replay a run.
#ifndef QUILLMERE_TESTS_TEST_SEED_H
#define QUILLMERE_TESTS_TEST_SEED_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>

inline uint32_t testSeed(const char* what) {
    const char* fixed = std::getenv("QUILLMERE_SEED");
    const uint32_t seed = fixed ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
    std::printf("[ seed ] %s: %u (QUILLMERE_SEED=%u replays it)\n", what, seed, seed);
    return seed;
}

#endif
