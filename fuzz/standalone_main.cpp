// Driver for the fuzz entry points without libFuzzer (any compiler; CTest
// uses it, and the coverage build replays corpora with it).
//   fuzz_x PATH...        runs each file once; a folder stands for the files
//                         in it (sorted, names starting with '.' left out).
//                         Fails when the paths hold no file at all.
//   fuzz_x --random N S   runs N seeded random inputs (seed S), biased towards
//                         the byte values that start packets and frames
//   fuzz_x --mutate N S FILE
//                         runs N seeded mutations of FILE (bytes overwritten,
//                         runs cut out), which keeps most of the structure of
//                         a real log so the decoders get deep
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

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

std::vector<uint8_t> mutate(const std::vector<uint8_t>& base, std::mt19937_64& rng) {
    std::vector<uint8_t> out = base;
    if (out.empty()) return out;
    std::uniform_int_distribution<size_t> pos(0, out.size() - 1);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> edits(1, 16);
    for (int n = edits(rng); n > 0; --n) {
        const size_t at = pos(rng);
        if (byte(rng) < 32 && out.size() > 1) {
            const size_t len = std::min<size_t>(static_cast<size_t>(byte(rng)) + 1, out.size() - at);
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(at),
                      out.begin() + static_cast<std::ptrdiff_t>(at + len));
            if (out.empty()) break;
            pos = std::uniform_int_distribution<size_t>(0, out.size() - 1);
        } else {
            out[at] = static_cast<uint8_t>(byte(rng));
        }
    }
    return out;
}

// Names the file being run when a broken property or a sanitizer aborts.
std::string abortNote;

void noteAbort(int sig) {
    if (!abortNote.empty()) {
        const ssize_t written = write(STDERR_FILENO, abortNote.data(), abortNote.size());
        static_cast<void>(written);
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

bool readFile(const char* path, std::vector<uint8_t>& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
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
    if (argc == 5 && std::string(argv[1]) == "--mutate") {
        const long runs = std::strtol(argv[2], nullptr, 10);
        const unsigned long long seed = std::strtoull(argv[3], nullptr, 10);
        std::vector<uint8_t> base;
        if (!readFile(argv[4], base)) {
            std::printf("skipped: %s is not readable\n", argv[4]);
            return 77;
        }
        std::printf("mutations of %s: %ld, seed %llu\n", argv[4], runs, seed);
        std::mt19937_64 rng(seed);
        for (long i = 0; i < runs; ++i) {
            const std::vector<uint8_t> input = mutate(base, rng);
            LLVMFuzzerTestOneInput(input.data(), input.size());
        }
        return 0;
    }
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::error_code error;
        if (std::filesystem::is_directory(argv[i], error)) {
            std::vector<std::string> inFolder;
            for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
                if (entry.is_regular_file() && entry.path().filename().string()[0] != '.')
                    inFolder.push_back(entry.path().string());
            }
            std::sort(inFolder.begin(), inFolder.end());
            files.insert(files.end(), inFolder.begin(), inFolder.end());
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.empty()) {
        std::fprintf(stderr, "no input files given\n");
        return 2;
    }
    std::signal(SIGABRT, noteAbort);
    for (const std::string& file : files) {
        abortNote = "aborted while running " + file + "\n";
        std::vector<uint8_t> input;
        if (!readFile(file.c_str(), input)) {
            std::fprintf(stderr, "cannot open %s\n", file.c_str());
            return 2;
        }
        LLVMFuzzerTestOneInput(input.data(), input.size());
    }
    std::printf("inputs run: %zu\n", files.size());
    return 0;
}
