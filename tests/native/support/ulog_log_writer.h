// A small writer of ULog logs for tests: the header, then messages appended
// one call each, laid out as PX4's logger lays them out (little-endian,
// unaligned), plus raw bytes for damage. Bodies of data messages are built
// with ulogBody.
#ifndef QUILLMERE_TEST_ULOG_LOG_WRITER_H
#define QUILLMERE_TEST_ULOG_LOG_WRITER_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ulogtest {

// Little-endian bytes of a message body, appended field by field.
class ulogBody {
public:
    template <typename T>
    ulogBody& put(T v) {
        // Copies v in the machine's own byte order, which is the log's order on a little-endian
        // host: 0x0102 as uint16_t gives 02 01. The width follows T, so a plain put(5) writes four
        // bytes; the named helpers below fix the width instead.
        uint8_t b[sizeof(T)];
        std::memcpy(b, &v, sizeof v);
        bytes.insert(bytes.end(), b, b + sizeof b);
        return *this;
    }
    ulogBody& u8(uint8_t v) { return put(v); }
    ulogBody& u16(uint16_t v) { return put(v); }
    ulogBody& u64(uint64_t v) { return put(v); }
    ulogBody& i32(int32_t v) { return put(v); }
    ulogBody& f32(float v) { return put(v); }
    // Adds neither a length nor a terminator; whoever needs a length writes it first, as keyed
    // does.
    ulogBody& text(const std::string& s) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    ulogBody& zeros(size_t n) {
        bytes.insert(bytes.end(), n, 0);
        return *this;
    }
    std::vector<uint8_t> bytes;
};

class ulogWriter {
public:
    // The header takes 16 bytes: seven of magic, one of version and eight of timestamp. The first
    // message therefore starts at offset 16.
    explicit ulogWriter(uint64_t startTimestamp = 1000, uint8_t version = 1) {
        const uint8_t magic[7] = {'U', 'L', 'o', 'g', 0x01, 0x12, 0x35};
        log.assign(magic, magic + 7);
        log.push_back(version);
        ulogBody b;
        b.u64(startTimestamp);
        raw(b.bytes);
    }

    // Any message: a 3-byte header (body size, type), then the body.
    ulogWriter& message(char type, const std::vector<uint8_t>& body) {
        ulogBody h;
        // The size counts the body alone, not these three bytes. It has 16 bits, so a body must
        // not exceed 65535 bytes.
        h.u16(static_cast<uint16_t>(body.size())).u8(static_cast<uint8_t>(type));
        raw(h.bytes);
        return raw(body);
    }
    ulogWriter& raw(const std::vector<uint8_t>& bytes) {
        log.insert(log.end(), bytes.begin(), bytes.end());
        return *this;
    }

    // Flag bits; returns the log offset of the first appended offset field,
    // for setAppendedOffset once the appended data's place is known.
    size_t flags(const std::vector<uint8_t>& compat, const std::vector<uint8_t>& incompat) {
        ulogBody b;
        // Shorter vectors are filled up with zeros and entries past the eighth are ignored, so the
        // body keeps its 40 bytes.
        for (size_t i = 0; i < 8; ++i) b.u8(i < compat.size() ? compat[i] : 0);
        for (size_t i = 0; i < 8; ++i) b.u8(i < incompat.size() ? incompat[i] : 0);
        // Taken before the message is appended: 3 bytes of header and 16 of flags precede the
        // offsets. Directly after the log header this gives 16 + 3 + 16 = 35.
        const size_t offsets = log.size() + 3 + 16;
        b.zeros(24);
        message('B', b.bytes);
        return offsets;
    }
    void setAppendedOffset(size_t field, int index, uint64_t offset) {
        // Overwrites bytes already in the log, so flags must have run first and index must be 0 to
        // 2. With field 35, index 1 writes at 43.
        std::memcpy(&log[field + 8 * static_cast<size_t>(index)], &offset, sizeof offset);
    }

    ulogWriter& format(const std::string& text) { return message('F', ulogBody().text(text).bytes); }

    // `I`, `P` (and `M`, `Q` through their prefix byte): key "type name", value bytes.
    static std::vector<uint8_t> keyed(const std::string& typeAndName, const std::vector<uint8_t>& value) {
        ulogBody b;
        // The key's length is a single byte, so "type name" may have at most 255 characters.
        // "float X" gives 7, then the seven characters, then the value.
        b.u8(static_cast<uint8_t>(typeAndName.size())).text(typeAndName);
        b.bytes.insert(b.bytes.end(), value.begin(), value.end());
        return b.bytes;
    }
    ulogWriter& info(const std::string& typeAndName, const std::vector<uint8_t>& value) {
        return message('I', keyed(typeAndName, value));
    }
    ulogWriter& infoText(const std::string& name, const std::string& text) {
        // The array length comes from the text itself, so key and value agree: "abc" is declared
        // as char[3].
        return info("char[" + std::to_string(text.size()) + "] " + name, ulogBody().text(text).bytes);
    }
    ulogWriter& multiInfo(bool continued, const std::string& name, const std::string& text) {
        // The flag byte comes before the key length; the rest is laid out as in an information
        // message.
        std::vector<uint8_t> body{static_cast<uint8_t>(continued ? 1 : 0)};
        const std::vector<uint8_t> rest =
            keyed("char[" + std::to_string(text.size()) + "] " + name, ulogBody().text(text).bytes);
        body.insert(body.end(), rest.begin(), rest.end());
        return message('M', body);
    }
    ulogWriter& paramInt(const std::string& name, int32_t v) {
        return message('P', keyed("int32_t " + name, ulogBody().i32(v).bytes));
    }
    ulogWriter& paramFloat(const std::string& name, float v) {
        return message('P', keyed("float " + name, ulogBody().f32(v).bytes));
    }
    ulogWriter& defaultParamFloat(uint8_t defaultTypes, const std::string& name, float v) {
        // As in multiInfo, one byte precedes the keyed part, here the default types as given.
        std::vector<uint8_t> body{defaultTypes};
        const std::vector<uint8_t> rest = keyed("float " + name, ulogBody().f32(v).bytes);
        body.insert(body.end(), rest.begin(), rest.end());
        return message('Q', body);
    }
    ulogWriter& subscribe(uint8_t multiId, uint16_t msgId, const std::string& topic) {
        // The topic name has no length of its own; it runs to the end of the body.
        return message('A', ulogBody().u8(multiId).u16(msgId).text(topic).bytes);
    }
    ulogWriter& unsubscribe(uint16_t msgId) { return message('R', ulogBody().u16(msgId).bytes); }
    ulogWriter& data(uint16_t msgId, const ulogBody& body) {
        ulogBody b;
        // The id is added here, so the caller's body holds just the topic's fields, including any
        // timestamp.
        b.u16(msgId);
        b.bytes.insert(b.bytes.end(), body.bytes.begin(), body.bytes.end());
        return message('D', b.bytes);
    }
    ulogWriter& logged(char level, uint64_t timestamp, const std::string& text) {
        // The level is written as the character's code, so pass '6' rather than 6.
        return message('L', ulogBody().u8(static_cast<uint8_t>(level)).u64(timestamp).text(text).bytes);
    }
    ulogWriter& tagged(char level, uint16_t tag, uint64_t timestamp, const std::string& text) {
        // Differs from logged by the two tag bytes between level and timestamp.
        return message('C', ulogBody().u8(static_cast<uint8_t>(level)).u16(tag).u64(timestamp).text(text).bytes);
    }
    ulogWriter& sync() {
        return message('S', {0x2F, 0x73, 0x13, 0x20, 0x25, 0x0C, 0xBB, 0x12});
    }
    ulogWriter& dropout(uint16_t ms) { return message('O', ulogBody().u16(ms).bytes); }

    // Also the offset at which the next message will start, which is the value to pass to
    // setAppendedOffset before appending data.
    size_t size() const { return log.size(); }
    std::vector<uint8_t> log;
};

}  // namespace ulogtest

#endif
