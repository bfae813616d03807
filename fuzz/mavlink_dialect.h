// The one place where a MAVLink fuzz input chooses the reader's message table.
//
// The first byte of every fuzz_mavlink_reader input (and the byte after the
// kind byte of a fuzz_record_json input that picks MAVLink) is the dialect
// byte. Today the reader has a single message table, the common message set,
// so every value builds the same reader; the byte is read all the same, so
// that corpora keep their meaning when the choice arrives.
//
// When mavLinkReader's constructor takes a dialect, map the byte onto the
// available tables here (for instance `dialect % number of tables`) and pass
// the result on: every MAVLink entry point builds its readers through this
// function.
#ifndef QUILLMERE_FUZZ_MAVLINK_DIALECT_H
#define QUILLMERE_FUZZ_MAVLINK_DIALECT_H

#include <cstdint>
#include <memory>

#include "readers.h"

namespace qfuzz {

inline std::unique_ptr<Brackwater::mavLinkReader> makeMavlinkReader(uint8_t dialect) {
    // >>> dialect choice: the default constructor until the reader takes one.
    static_cast<void>(dialect);
    return std::make_unique<Brackwater::mavLinkReader>();
    // <<< dialect choice
}

}  // namespace qfuzz

#endif
