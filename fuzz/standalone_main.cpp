// Driver for the fuzz entry points where libFuzzer is not available (gcc).
//   fuzz_x FILE...        runs each file once
//   fuzz_x --random N S   runs N seeded random inputs (seed S), biased towards
//                         the byte values that start packets and frames
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> randomInput(std::mt19937_64& rng) {
    static const uint8_t interesting[] = {0xA3, 0x95, 0x80, 0xFD, 0xFE, 0x00, 0xFF, 0x01, 0x59};
    std::uniform_int_distribution<int> length(0, 4096);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> pick(0, 3);
    std::vector<uint8_t> out(static_cast<size_t>(length(rng)));
    for (uint8_t& b : out) {
        b = pick(rng) == 0 ? interesting[static_cast<size_t>(byte(rng)) % sizeof interesting]
                           : static_cast<uint8_t>(byte(rng));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--random") {
        const long runs = std::strtol(argv[2], nullptr, 10);
        const unsigned long long seed = std::strtoull(argv[3], nullptr, 10);
        std::printf("random inputs: %ld, seed %llu\n", runs, seed);
        std::mt19937_64 rng(seed);
        for (long i = 0; i < runs; ++i) {
            const std::vector<uint8_t> input = randomInput(rng);
            LLVMFuzzerTestOneInput(input.data(), input.size());
        }
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot open %s\n", argv[i]);
            return 2;
        }
        const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)),
                                         std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    return 0;
}
