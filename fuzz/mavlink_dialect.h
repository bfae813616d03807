// The one place where a MAVLink fuzz input chooses the reader's message table.
//
// The first byte of every fuzz_mavlink_reader input (and the byte after the
// kind byte of a fuzz_record_json input that picks MAVLink) is the dialect
// byte: it picks one of the dialect tables (`dialect % number of tables`), so
// every table is fuzzed, the small ones (which reject most frames) as much as
// "all". Every MAVLink entry point builds its readers through this function.
#ifndef QUILLMERE_FUZZ_MAVLINK_DIALECT_H
#define QUILLMERE_FUZZ_MAVLINK_DIALECT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "packets/readers.h"

namespace qfuzz {

inline std::unique_ptr<Brackwater::mavLinkReader> makeMavlinkReader(uint8_t dialect) {
    static const std::vector<std::string> names = Brackwater::mavlinkDialectTable::names();
    return std::make_unique<Brackwater::mavLinkReader>(names[dialect % names.size()]);
}

}  // namespace qfuzz

#endif
