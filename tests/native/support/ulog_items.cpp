// Prints every item the ULog parser hands out from a log as one JSON line:
// each topic's layout before its first packet, every data packet with its
// values in layout order, information, parameters, defaults, logged strings,
// dropouts, and the parser's counts at the end. compare_pyulog.py compares
// this with pyulog's reading of the same log.
//
// usage: quillmere_ulog_items FILE [PIECE_BYTES]   (default 4096)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "ulog_json.h"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FILE [PIECE_BYTES]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::perror(argv[1]);
        return 2;
    }
    const std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t piece = argc == 3 ? static_cast<size_t>(std::strtoull(argv[2], nullptr, 10)) : 4096;
    const std::vector<std::string> lines =
        ulogjson::linesOf(data.data(), data.size(), [piece](size_t) { return piece; });
    for (const std::string& line : lines) std::printf("%s\n", line.c_str());
    return lines.empty() || lines.back().compare(0, 17, "{\"kind\":\"error\"") == 0 ? 1 : 0;
}
