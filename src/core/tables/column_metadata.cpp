/*
 * Packs key/value pairs into one byte string, and finds a number's text by trying rising
 * precisions.
 */
#include "tables/column_metadata.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace Brackwater {

std::string encodeMetadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (pairs.empty()) return std::string();
    std::string out;
    auto put32 = [&](int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    // The pair "a", "bc" alone takes 4 + 4 + 1 + 4 + 2 = 15 bytes.
    put32(static_cast<int32_t>(pairs.size()));
    for (const auto& kv : pairs) {
        put32(static_cast<int32_t>(kv.first.size()));
        out += kv.first;
        put32(static_cast<int32_t>(kv.second.size()));
        out += kv.second;
    }
    return out;
}

std::string shortestDecimal(double v) {
    char buf[32];
    // Seventeen significant digits restore any finite double; 0.1 already stops at one, while NaN
    // never compares equal and runs through all.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

}  // namespace Brackwater
