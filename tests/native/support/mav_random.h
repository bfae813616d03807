// Random valid MAVLink frames of the common set, for tests that build
// streams: MAVLink 1 when the id allows, MAVLink 2 unsigned or signed, payload
// full or cut short. Includes the common headers of the MAVLink library.
#ifndef QUILLMERE_TESTS_MAV_RANDOM_H
#define QUILLMERE_TESTS_MAV_RANDOM_H

#include <random>
#include <vector>

#include "mav_encoder.h"
#include "mavlink_introspect_gen.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Waddress-of-packed-member"
#include "common/mavlink.h"
#pragma GCC diagnostic pop

namespace mavtest {

// The messages of the frame parser's table (the common set) that the
// catalogue holds, so that every accepted frame yields a record.
inline const std::vector<mavlink_msg_entry_t>& commonEntries() {
    static const std::vector<mavlink_msg_entry_t> entries = [] {
        std::vector<mavlink_msg_entry_t> out;
        for (uint32_t id = 0; id < sizeof(unboxers) / sizeof(unboxers[0]); ++id) {
            const mavlink_msg_entry_t* e = mavlink_get_msg_entry(id);
            if (e != nullptr && unboxers[id] != nullptr) out.push_back(*e);
        }
        return out;
    }();
    return entries;
}

// A random valid frame of the common set: MAVLink 1 when the id allows,
// MAVLink 2 unsigned or signed, payload full or cut short.
struct Sent {
    Bytes frame;
    uint32_t msgid;
    Bytes payload;
};

inline Sent randomFrame(std::mt19937& rng) {
    const auto& entries = commonEntries();
    const mavlink_msg_entry_t& e = entries[rng() % entries.size()];
    const size_t len = (rng() % 4 == 0) ? 1 + rng() % e.max_msg_len : e.max_msg_len;
    Bytes payload(len);
    for (auto& b : payload) b = static_cast<uint8_t>(rng());
    mavtest::Header h{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng())};
    const int kind = static_cast<int>(rng() % 3);
    Bytes frame;
    if (kind == 0 && e.msgid < 256) {
        frame = mavtest::v1(static_cast<uint8_t>(e.msgid), payload, e.crc_extra, h);
    } else if (kind == 1) {
        Bytes sig(13);
        for (auto& b : sig) b = static_cast<uint8_t>(rng());
        frame = mavtest::v2(e.msgid, payload, e.crc_extra, h, 0x01, sig);
    } else {
        frame = mavtest::v2(e.msgid, payload, e.crc_extra, h);
    }
    return {frame, e.msgid, payload};
}

// What the reader must hand out for a frame: its payload at full length.
inline Bytes expectedBytes(const Sent& s) {
    Bytes b = s.payload;
    b.resize(mavlink_get_msg_entry(s.msgid)->max_msg_len, 0);
    return b;
}

}  // namespace mavtest

#endif
