// Feeding a framed source from a consumer that knows its own sink class:
// where the source's format frames in a loop of its own header (DataFlash),
// that loop is instantiated for the sink's class, so that each packet is
// handed over by a direct call, the view in registers; other sources are fed
// through framedSource::feed, one virtual call per packet. Either way the
// packets, their order and what the source counts are the same.
#ifndef QUILLMERE_FRAMED_FEED_H
#define QUILLMERE_FRAMED_FEED_H

#include <cstddef>
#include <cstdint>

#include "formats/dataflash/dataflash_source.h"
#include "formats/framed_source.h"

namespace Brackwater {

// `Sink`: a final class deriving from framedSink, befriending
// framedSinkAccess if it derives privately.
template <class Sink>
inline void feedFramed(framedSource& source, const uint8_t* data, size_t n, Sink& sink) {
    switch (source.loop()) {
        case framedSource::inlineLoop::dataflash:
            static_cast<dataflashSource&>(source).feedTo(data, n, sink);
            return;
        case framedSource::inlineLoop::none:
            break;
    }
    source.feed(data, n, framedSinkAccess::base(sink));
}

}  // namespace Brackwater

#endif
