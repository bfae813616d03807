// A small MAVLink frame writer for tests: builds MAVLink 1 and 2 frames byte
// by byte from a payload, so tests can also build frames the MAVLink
// headers' pack functions refuse to (bad checksums, odd flags, short
// payloads, messages of other dialects).
#ifndef QUILLMERE_TESTS_MAV_ENCODER_H
#define QUILLMERE_TESTS_MAV_ENCODER_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace mavtest {

using Bytes = std::vector<uint8_t>;

// Appends `from` to `to`, room made first: GCC 12 warns (-Warray-bounds)
// about the reallocating path of an insert into a vector whose size it knows.
inline void append(Bytes& to, const Bytes& from) {
    if (to.capacity() - to.size() < from.size()) to.reserve(std::max(2 * to.capacity(), to.size() + from.size()));
    to.insert(to.end(), from.begin(), from.end());
}

// CRC-16/MCRF4XX, the MAVLink frame checksum.
inline void crcAdd(uint16_t& crc, uint8_t b) {
    uint8_t t = static_cast<uint8_t>(b ^ (crc & 0xFF));
    t = static_cast<uint8_t>(t ^ (t << 4));
    crc = static_cast<uint16_t>((crc >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4));
}

// Checksum over everything after the start byte, seeded with the message's
// checksum seed byte at the end, appended little-endian.
inline void appendChecksum(Bytes& frame, uint8_t crcExtra) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 1; i < frame.size(); ++i) crcAdd(crc, frame[i]);
    crcAdd(crc, crcExtra);
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<uint8_t>(crc >> 8));
}

struct Header {
    uint8_t seq = 0;
    uint8_t sysid = 1;
    uint8_t compid = 1;
};

inline Bytes v1(uint8_t msgid, const Bytes& payload, uint8_t crcExtra, Header h = {}) {
    Bytes f = {0xFE, static_cast<uint8_t>(payload.size()), h.seq, h.sysid, h.compid, msgid};
    append(f, payload);
    appendChecksum(f, crcExtra);
    return f;
}

// A signature, when given, is appended after the checksum unchecked; the
// caller sets the signed flag (0x01) in incompatFlags.
inline Bytes v2(uint32_t msgid, const Bytes& payload, uint8_t crcExtra, Header h = {},
                uint8_t incompatFlags = 0, const Bytes& signature = {}) {
    Bytes f = {0xFD,
               static_cast<uint8_t>(payload.size()),
               incompatFlags,
               0,
               h.seq,
               h.sysid,
               h.compid,
               static_cast<uint8_t>(msgid & 0xFF),
               static_cast<uint8_t>((msgid >> 8) & 0xFF),
               static_cast<uint8_t>((msgid >> 16) & 0xFF)};
    append(f, payload);
    appendChecksum(f, crcExtra);
    append(f, signature);
    return f;
}

// Little-endian field writers for payloads.
inline void put8(Bytes& b, uint8_t v) { b.push_back(v); }
inline void put16(Bytes& b, uint16_t v) {
    for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void put64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void putFloat(Bytes& b, float v) {
    uint32_t u;
    std::memcpy(&u, &v, sizeof u);
    put32(b, u);
}

// heartbeat (id 0) payload in wire order: custom_mode, type, autopilot,
// base_mode, system_status, mavlink_version.
inline Bytes heartbeatPayload(uint32_t customMode, uint8_t type, uint8_t autopilot,
                              uint8_t baseMode, uint8_t systemStatus, uint8_t version = 3) {
    Bytes p;
    put32(p, customMode);
    put8(p, type);
    put8(p, autopilot);
    put8(p, baseMode);
    put8(p, systemStatus);
    put8(p, version);
    return p;
}

}  // namespace mavtest

#endif
