/*
 * Reads a frame's boot time out of its payload and keeps, per sender, a list of boot segments
 * holding the falling minimum of stamp minus boot time; subtracting that offset turns a bare stamp
 * into seconds since boot. Timed frames are noted in log order, because each is compared only with
 * its sender's last segment, and lookups are binary searches relying on stamp order. Streaming
 * goes through meet, which notes a frame or asks settled before place, while append joins the
 * tracks of consecutive log ranges.
 */
#include "time/sender_clock.h"

#include <algorithm>

#include "tables/table_layout.h"
#include "time/time_base.h"

namespace Brackwater {

frameTimeField frameTimeField::of(const decodePlan& plan) {
    frameTimeField t;
    std::vector<std::string> names;
    std::vector<bool> numeric;
    for (const planField& f : plan.fields) {
        names.push_back(f.name);
        numeric.push_back(f.kept && f.elements == 1 && f.type >= BOOL && f.type <= DOUBLE && f.type != CHAR);
    }
    // The time base's own rule picks the field (tlog: its stamp is no field).
    const timeField field = timeFieldOf(names, numeric, logFormat::mavlink);
    if ((field.what != timeField::kind::boot && field.what != timeField::kind::bootOrUnix) || field.column < 0)
        return t;
    const planField& f = plan.fields[static_cast<size_t>(field.column)];
    t.offset = f.offset;
    t.type = f.type;
    // The exact comparison holds because timeFieldOf assigns this same 1e-3 literal.
    t.microsPerUnit = field.scale == 1e-3 ? 1000 : 1;
    t.mayBeUnix = field.what == timeField::kind::bootOrUnix;
    t.clock = f.name == "time_boot_ms";
    return t;
}

// The payload may come in two pieces, read as one. With firstLength 10, a four-byte field at
// offset 8 takes first[8], first[9], second[0] and second[1]. Zeros past the end restore the
// trailing zero bytes that MAVLink 2 trims.
int64_t frameTimeField::bootMicros(const uint8_t* first, size_t firstLength, const uint8_t* second,
                                   size_t secondLength) const {
    if (offset < 0) return -1;
    uint8_t raw[8] = {};
    const size_t width = static_cast<size_t>(cTypeSize[type]);
    for (size_t i = 0; i < width && i < sizeof raw; ++i) {
        const size_t k = static_cast<size_t>(offset) + i;
        raw[i] = k < firstLength ? first[k] : k - firstLength < secondLength ? second[k - firstLength] : 0;
    }
    const double v = asDouble(raw, type);
    // The negated test also rejects NaN. The 9e15 bound keeps the product in range: times 1000 it
    // stays below 9e18, under the int64_t maximum of about 9.22e18.
    if (!(v >= 0) || (mayBeUnix && v >= timeField::kUnixFromMicros) || v >= 9e15) return -1;
    return static_cast<int64_t>(v) * microsPerUnit;
}

senderClocks::track& senderClocks::trackOf(uint16_t sender) {
    if (last_ == nullptr || lastSender_ != sender) {
        last_ = &senders_[sender];
        lastSender_ = sender;
    }
    return *last_;
}

placedTime senderClocks::noteTimed(uint16_t sender, uint64_t stamp, int64_t bootMicros) {
    track& t = trackOf(sender);
    const int64_t offset = static_cast<int64_t>(stamp) - bootMicros;
    // With lastBoot at 50000000, a boot time of 49000000 continues the segment and 48999999 opens
    // a new one.
    if (t.empty() || bootMicros < t.back().lastBoot - kRebootStep) {
        segment s;
        s.firstStamp = stamp;
        s.firstBoot = bootMicros;
        s.lows.emplace_back(stamp, offset);
        t.push_back(std::move(s));
    } else if (offset < t.back().lows.back().second) {
        // Only a strictly smaller offset is stored, so back() is the segment's minimum: offsets
        // 500, 480, 490 leave 500 and 480.
        t.back().lows.emplace_back(stamp, offset);
    }
    t.back().lastBoot = bootMicros;
    t.back().lastStamp = std::max(t.back().lastStamp, stamp);
    return placedTime{true, static_cast<double>(bootMicros) / 1e6, static_cast<int32_t>(t.size() - 1)};
}

placedTime senderClocks::meet(uint16_t sender, uint64_t stamp, const frameTimeField& field, int64_t bootMicros,
                              bool& placed) {
    latest_ = std::max(latest_, stamp);
    placed = true;
    if (bootMicros >= 0 && field.clock) return noteTimed(sender, stamp, bootMicros);
    // The frame's own time stands even if place finds no segment, which then stays -1.
    if (bootMicros >= 0)
        return placedTime{true, static_cast<double>(bootMicros) / 1e6, place(sender, stamp).segment};
    if (settled(sender, stamp, latest_)) return place(sender, stamp);
    // Nothing is queued here: the caller keeps the frame and asks again as later stamps arrive.
    placed = false;
    return placedTime();
}

placedTime senderClocks::placeIn(const track& t, uint64_t stamp) {
    placedTime out;
    if (t.empty()) return out;
    // The latest segment begun strictly before the stamp; else the first,
    // for a frame at most the hold before it.
    auto after = std::upper_bound(t.begin(), t.end(), stamp,
                                  [](uint64_t s, const segment& g) { return s <= g.firstStamp; });
    int64_t offset;
    if (after == t.begin()) {
        if (t.front().firstStamp - stamp > kHoldMicros) return out;
        // The first low, not the smallest, since later ones were not yet known at that frame.
        offset = t.front().lows.front().second;
    } else if (after != t.end() && stamp > (after - 1)->lastStamp + kSilentMicros &&
               after->firstStamp - stamp <= kHoldMicros) {
        // The sender went silent, rebooted and speaks again before its new
        // boot's first timed frame: that boot's.
        offset = after->lows.front().second;
        // Steps past the new boot so that after - 1 names it when the segment number is computed
        // below.
        ++after;
    } else {
        const segment& g = *(after - 1);
        // With lows at 10 s (500) and 20 s (480), stamps of 15 s and 20 s take 500, and 21 s takes
        // 480.
        auto low = std::upper_bound(g.lows.begin(), g.lows.end(), stamp,
                                    [](uint64_t s, const std::pair<uint64_t, int64_t>& l) { return s <= l.first; });
        offset = (low == g.lows.begin() ? g.lows.front() : *(low - 1)).second;
    }
    out.known = true;
    out.seconds = static_cast<double>(static_cast<int64_t>(stamp) - offset) / 1e6;
    out.segment = static_cast<int32_t>(after == t.begin() ? 0 : after - 1 - t.begin());
    return out;
}

placedTime senderClocks::place(uint16_t sender, uint64_t stamp) const {
    const auto it = senders_.find(sender);
    return it == senders_.end() ? placedTime() : placeIn(it->second, stamp);
}

int32_t senderClocks::segmentOfTimed(uint16_t sender, uint64_t stamp) const {
    const auto it = senders_.find(sender);
    if (it == senders_.end()) return -1;
    const track& t = it->second;
    // Unlike placeIn, an equal stamp counts as inside, because the timed frame that opens a
    // segment belongs to it.
    auto after = std::upper_bound(t.begin(), t.end(), stamp,
                                  [](uint64_t s, const segment& g) { return s < g.firstStamp; });
    return after == t.begin() ? 0 : static_cast<int32_t>(after - 1 - t.begin());
}

bool senderClocks::settled(uint16_t sender, uint64_t stamp, uint64_t latestStamp) const {
    const auto it = senders_.find(sender);
    if (it != senders_.end() && !it->second.empty()) {
        // Known, unless the sender fell silent before it: a timed frame to
        // come tells whether it is the same boot's or the next one's.
        const segment& g = it->second.back();
        if (g.firstStamp > stamp || stamp <= g.lastStamp + kSilentMicros) return true;
    }
    // The first test keeps the unsigned subtraction from wrapping. Exactly kHoldMicros is not yet
    // settled, as placeIn still accepts a first timed frame at that distance.
    return latestStamp > stamp && latestStamp - stamp > kHoldMicros;
}

void senderClocks::append(const senderClocks& later) {
    for (const auto& entry : later.senders_) {
        track& t = senders_[entry.first];
        const track& more = entry.second;
        size_t k = 0;
        // Same reboot test as noteTimed, applied across the seam between the two ranges.
        if (!t.empty() && !more.empty() && more.front().firstBoot >= t.back().lastBoot - kRebootStep) {
            // The same boot goes on: its lows are those below the lowest so far.
            segment& g = t.back();
            for (const auto& low : more.front().lows)
                if (low.second < g.lows.back().second) g.lows.push_back(low);
            g.lastBoot = more.front().lastBoot;
            g.lastStamp = std::max(g.lastStamp, more.front().lastStamp);
            k = 1;
        }
        // A merged first segment is skipped, and the rest are renumbered by position: two segments
        // joined by three more, one merged, make four.
        t.insert(t.end(), more.begin() + static_cast<std::ptrdiff_t>(k), more.end());
    }
}

}  // namespace Brackwater
