/*
 * Decides packet by packet, from raw bytes, whether a packet falls in a time window. A per-type
 * cache, filled on a type's first packet, says where its time lies. DataFlash packets read that
 * field and share one running time, so packets must arrive in log order. MAVLink packets take
 * their time from the frame, and .tlog stamps also go through the sender clocks. For a .tlog,
 * judge() queues frames whose verdict is not final, and released() hands them back oldest first.
 */
#include "time/time_window.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <stdexcept>

#include "tables/table_layout.h"
#include "time/time_base.h"

namespace Brackwater {

namespace {

// The `width` bytes at `offset` of a packet whose bytes lie in one or two
// pieces; bytes past its end read zero.
void readAt(const uint8_t* first, size_t firstLength, const uint8_t* second, size_t secondLength, size_t offset,
            size_t width, uint8_t* out) {
    if (offset + width <= firstLength) {
        std::memcpy(out, first + offset, width);
        return;
    }
    // Byte by byte, for a value that straddles the two pieces or runs past the end. With
    // firstLength 10, offset 8 and width 4, two bytes come from each piece. The subtraction cannot
    // wrap, as it is reached only when k >= firstLength.
    for (size_t i = 0; i < width; ++i) {
        const size_t k = offset + i;
        out[i] = k < firstLength                    ? first[k]
                 : k - firstLength < secondLength ? second[k - firstLength]
                                                  : 0;
    }
}

}  // namespace

bool timeWindow::bounded() const {
    return start != -std::numeric_limits<double>::infinity() || end != std::numeric_limits<double>::infinity() ||
           !spans.empty();
}

bool timeWindow::contains(double t) const {
    // Negated as a whole so that a NaN time fails, even in an unbounded window.
    if (!(t >= start && t < end)) return false;
    if (spans.empty()) return true;
    for (const auto& s : spans)
        if (t >= s.first && t < s.second) return true;
    return false;
}

// Goes by name alone, without looking at the log's format; timeOf() adds that condition.
bool keptWhateverTime(const decodePlan& plan) {
    static const char* const kinds[] = {"FMT", "FMTU", "UNIT", "MULT", "PARM", "VER", "MSG"};
    for (const char* k : kinds)
        if (plan.name == k) return true;
    return false;
}

windowClock::windowClock(const timeWindow& window, logFormat format) : window_(window), format_(format) {
    // Thrown while constructing, so no clock ever exists for a ULog log.
    if (format == logFormat::ulog) throw std::invalid_argument("time windows are not supported for ULog logs");
}

// The reference points into types_, which a later call may resize: use it before asking for
// another plan.
const windowClock::typeTime& windowClock::timeOf(const decodePlan& plan) {
    if (plan.type >= types_.size()) types_.resize(size_t{plan.type} + 1);
    typeTime& t = types_[plan.type];
    // A type met again under a different plan has another serial, so its entry is rebuilt from
    // scratch.
    if (t.serial == plan.serial) return t;
    t = typeTime();
    t.serial = plan.serial;
    std::vector<std::string> names;
    std::vector<bool> numeric;
    for (const planField& f : plan.fields) {
        names.push_back(f.name);
        // Pushed for unkept fields too, so that field.column indexes plan.fields directly. The
        // range test relies on the order of the cType enumerators.
        numeric.push_back(f.kept && f.elements == 1 && f.type >= BOOL && f.type <= DOUBLE && f.type != CHAR);
    }
    const timeField field = timeFieldOf(names, numeric, format_);
    if ((field.what == timeField::kind::boot || field.what == timeField::kind::bootOrUnix) && field.column >= 0) {
        const planField& f = plan.fields[static_cast<size_t>(field.column)];
        t.offset = f.offset;
        t.type = f.type;
        // A TimeMS of 2500 is later divided by 1e3, giving 2.5 s.
        t.perSecond = field.scale == 1e-3 ? 1e3 : 1e6;
    }
    if (format_ != logFormat::dataflash) t.frame = frameTimeField::of(plan);
    t.meaning = format_ == logFormat::dataflash && keptWhateverTime(plan);
    return t;
}

bool windowClock::inside(const decodePlan& plan, const uint8_t* body, size_t available) {
    const typeTime& t = timeOf(plan);
    if (t.offset >= 0) {
        uint8_t raw[8];
        readAt(body, available, nullptr, 0, static_cast<size_t>(t.offset), static_cast<size_t>(cTypeSize[t.type]),
               raw);
        last_ = asDouble(raw, t.type) / t.perSecond;
        lastKnown_ = true;
    }
    // Tested only after last_ is updated, so a packet kept regardless still moves the time that
    // later packets without one inherit.
    if (t.meaning) return true;
    return lastKnown_ ? window_.contains(last_) : window_.containsUnknown();
}

placedTime windowClock::placeTlog(const framedPacket& packet, uint8_t sysid, uint8_t compid, uint64_t stamp,
                                  bool& placed) {
    const typeTime& t = timeOf(*packet.plan);
    const int64_t boot = t.frame.bootMicros(packet.first, packet.firstLength, packet.second, packet.secondLength);
    return senders_.meet(senderClocks::senderOf(sysid, compid), stamp, t.frame, boot, placed);
}

bool windowClock::inside(const framedPacket& packet, uint8_t sysid, uint8_t compid, uint64_t stamp) {
    if (format_ == logFormat::dataflash) return inside(*packet.plan, packet.first, packet.firstLength);
    placedTime time;
    if (format_ == logFormat::tlog) {
        bool placed;
        // `placed` is dropped here: the frame is judged at once by what is known now, where
        // judge() would make it wait.
        time = placeTlog(packet, sysid, compid, stamp, placed);
    } else {
        const int64_t boot = timeOf(*packet.plan).frame.bootMicros(packet.first, packet.firstLength, packet.second,
                                                                   packet.secondLength);
        if (boot >= 0) time = placedTime{true, static_cast<double>(boot) / 1e6, 0};
    }
    return time.known ? window_.contains(time.seconds) : window_.containsUnknown();
}

windowClock::verdict windowClock::judge(const framedPacket& packet, uint8_t sysid, uint8_t compid,
                                        uint64_t stamp) {
    bool placed;
    const placedTime time = placeTlog(packet, sysid, compid, stamp, placed);
    const bool in = time.known ? window_.contains(time.seconds) : window_.containsUnknown();
    // A placed frame still queues behind waiting ones, otherwise it would overtake them and break
    // log order.
    if (placed && waiting_.empty()) return in ? verdict::inside : verdict::outside;
    waiting_.push_back(held{senderClocks::senderOf(sysid, compid), stamp, placed, in});
    return verdict::waits;
}

// Call until it returns false, since one newly placed frame can free several behind it.
bool windowClock::released(bool& in) {
    if (waiting_.empty()) return false;
    held& h = waiting_.front();
    // An unplaced frame becomes final when the log has ended, its sender's clock has settled for
    // its stamp, or more than kHoldFrames frames wait. Its provisional `in` is then replaced.
    if (!h.placed) {
        // Held past kHoldFrames, a frame is judged by what is known.
        if (!finished_ && !senders_.settled(h.sender, h.stamp, senders_.latestStamp()) &&
            waiting_.size() <= senderClocks::kHoldFrames)
            return false;
        const placedTime time = senders_.place(h.sender, h.stamp);
        h.in = time.known ? window_.contains(time.seconds) : window_.containsUnknown();
    }
    in = h.in;
    // Comes last because h refers to the element removed.
    waiting_.pop_front();
    return true;
}

}  // namespace Brackwater
