// Writes small DataFlash logs for tests, so every fixture states what it holds:
//
//   LogWriter log;
//   log.format(0x81, "ATT", "Qf", "TimeUS,Roll")
//      .packet(0x81, Body().put<uint64_t>(1000).put<float>(1.5f));
//
// The writer's own table of format characters is kept apart from the
// decoder's, so tests compare the decoder against an independent statement.
#ifndef QUILLMERE_TESTS_DATAFLASH_LOG_WRITER_H
#define QUILLMERE_TESTS_DATAFLASH_LOG_WRITER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace dftest {

// Bytes of one member of each format character; 0 for characters the format
// does not know.
inline size_t formatCharBytes(char c) {
    switch (c) {
        case 'b': case 'B': case 'M': return 1;
        case 'h': case 'H': case 'c': case 'C': return 2;
        case 'i': case 'I': case 'e': case 'E': case 'L': case 'f': case 'n': return 4;
        case 'q': case 'Q': case 'd': return 8;
        case 'N': return 16;
        case 'Z': case 'a': return 64;
        default: return 0;
    }
}

inline size_t formatBytes(const std::string& fmt) {
    size_t n = 0;
    for (char c : fmt) n += formatCharBytes(c);
    return n;
}

// A packet body: values appended little-endian, back to back.
class Body {
public:
    template <typename T>
    Body& put(T value) {
        const size_t at = bytes.size();
        bytes.resize(at + sizeof(T));
        std::memcpy(bytes.data() + at, &value, sizeof(T));  // the test hosts are little-endian
        return *this;
    }
    // Text padded with NUL (or cut) to exactly width bytes.
    Body& text(const std::string& s, size_t width) {
        for (size_t i = 0; i < width; ++i) bytes.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
        return *this;
    }
    Body& raw(std::vector<uint8_t> more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
    std::vector<uint8_t> bytes;
};

class LogWriter {
public:
    static constexpr uint8_t kFormatType = 0x80;
    static constexpr size_t kFormatLength = 89;

    // A format packet whose length is 3 plus the bytes its characters take.
    LogWriter& format(uint8_t type, const std::string& name, const std::string& fmt, const std::string& labels) {
        return formatWithLength(type, static_cast<uint8_t>(3 + formatBytes(fmt)), name, fmt, labels);
    }

    // A format packet with any declared length; fields longer than their slot
    // are cut, shorter ones NUL-padded.
    LogWriter& formatWithLength(uint8_t type, uint8_t len, const std::string& name, const std::string& fmt,
                                const std::string& labels) {
        Body b;
        b.put<uint8_t>(type).put<uint8_t>(len).text(name, 4).text(fmt, 16).text(labels, 64);
        return packet(kFormatType, b);
    }

    // A packet: the two header bytes, the type byte, then the body as given.
    LogWriter& packet(uint8_t type, const Body& body) {
        bytes.push_back(0xA3);
        bytes.push_back(0x95);
        bytes.push_back(type);
        bytes.insert(bytes.end(), body.bytes.begin(), body.bytes.end());
        return *this;
    }

    LogWriter& raw(std::vector<uint8_t> more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }

    std::vector<uint8_t> bytes;
};

}  // namespace dftest

#endif
