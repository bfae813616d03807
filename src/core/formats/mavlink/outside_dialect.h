// Frames outside a dialect: intact MAVLink frames of catalogued messages that
// a dialect does not frame, counted per message id, and the smallest dialect
// that does frame a message.
#ifndef QUILLMERE_OUTSIDE_DIALECT_H
#define QUILLMERE_OUTSIDE_DIALECT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "formats/mavlink/mavlink_framer.h"

namespace Brackwater {

// Frames the same bytes as a decoder of `dialect` does, with the table of
// every catalogued message, and counts the frames whose message the dialect
// lacks. Does nothing (and costs nothing) for a dialect that lacks none.
class outsideDialectFrames {
public:
    explicit outsideDialectFrames(const mavlinkDialectTable& dialect);
    ~outsideDialectFrames();
    outsideDialectFrames(const outsideDialectFrames&) = delete;
    outsideDialectFrames& operator=(const outsideDialectFrames&) = delete;

    void feed(const uint8_t* data, size_t n);
    // The end of the stream (see mavlinkFramer::finish).
    void finish();
    // Frames per message id, ids in increasing order.
    const std::map<uint32_t, uint64_t>& counts() const { return counts_; }

private:
    void take();

    const mavlinkDialectTable& dialect_;
    std::unique_ptr<mavlinkFramer> every_;  // null when the dialect lacks nothing
    std::map<uint32_t, uint64_t> counts_;
};

// The dialect with the fewest messages that frames every one of `ids` (of two
// equally small, the first in the generated list); null when none does.
const mavlinkDialectTable* smallestDialectWith(const std::vector<uint32_t>& ids);

}  // namespace Brackwater

#endif
