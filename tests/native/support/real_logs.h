// The real logs the tests read: those of the shared folder of public logs
// beside the repository when it is present, else the two small ones shipped
// in tests/data (the shared folder holds their originals).
#ifndef QUILLMERE_TEST_REAL_LOGS_H
#define QUILLMERE_TEST_REAL_LOGS_H

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <system_error>
#include <vector>

inline std::filesystem::path realLogDir() {
    std::error_code ec;
    if (std::filesystem::is_directory(QUILLMERE_SHARED_DATA, ec)) return QUILLMERE_SHARED_DATA;
    return QUILLMERE_SHIPPED_DATA;
}

// The real logs whose suffix is one of `suffixes` (lower case; the file's is
// compared in any case), sorted by name.
inline std::vector<std::filesystem::path> realLogs(std::initializer_list<const char*> suffixes) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(realLogDir(), ec)) {
        std::string ext = entry.path().extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        if (!entry.is_regular_file(ec)) continue;
        for (const char* s : suffixes)
            if (ext == s) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

#endif
