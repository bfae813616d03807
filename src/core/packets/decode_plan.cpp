/*
 * Turns the MAVLink message catalogue into field layouts, and moves packets through them without
 * parsing at run time. The layouts are built together on first lookup and then shared read-only. A
 * framed packet pairs such a layout with up to two pieces of payload still in the framer. Queueing
 * it flattens the pieces into one run of exactly the layout's extent, which is what lets a view
 * find each field by adding its offset.
 */
#include "packets/decode_plan.h"

#include <atomic>
#include <cstring>

#include "mavlink_introspect_gen.h"

namespace Brackwater {

namespace {
// Atomic, so plans constructed on different threads still draw distinct serials; the first is 1.
std::atomic<uint64_t> nextSerial{1};
constexpr size_t kIdCount = sizeof(unboxers) / sizeof(unboxers[0]);
}  // namespace

decodePlan::decodePlan() : name(), type(0), extent(0), fields(), serial(nextSerial++) {}

// ---------------------------------------------------------------- MAVLink

namespace {

// The catalogue's members tile the payload in wire order, so a member's
// offset is the sum of the widths before it.
std::unique_ptr<decodePlan> planFromCatalogue(uint32_t id) {
    mavlink_message_t empty;
    std::memset(&empty, 0, sizeof empty);
    // The zeroed message is only there to obtain the description: names, types and element counts
    // are read from it, values never.
    const cStruct* d = unboxers[id](&empty);
    std::unique_ptr<decodePlan> plan(new decodePlan());
    plan->name = d->name;
    plan->type = static_cast<uint16_t>(id);
    size_t offset = 0;
    plan->fields.reserve(d->numMembers);
    const char* const* units = mavlinkFieldUnits[id];
    for (uint16_t i = 0; i < d->numMembers; ++i) {
        const cMember& m = d->members[i];
        plan->fields.push_back({m.name, static_cast<uint16_t>(offset), static_cast<uint16_t>(m.elements), m.type, 0});
        if (units != nullptr) plan->fields.back().unit = units[i];
        // For example, a uint32_t, then uint16_t[3], then a uint8_t get offsets 0, 4 and 10, and
        // the extent ends at 11.
        offset += static_cast<size_t>(m.elements) * static_cast<size_t>(cTypeSize[m.type]);
    }
    plan->extent = static_cast<uint16_t>(offset);
    return plan;
}

struct MavlinkPlans {
    std::vector<std::unique_ptr<decodePlan>> owned;
    // Pointers that share no ownership (an empty owner), so copying them
    // touches no reference count: the plans live as long as the process.
    std::vector<std::shared_ptr<const decodePlan>> byId;
    MavlinkPlans() : owned(kIdCount), byId(kIdCount) {
        for (uint32_t id = 0; id < kIdCount; ++id) {
            if (unboxers[id] == nullptr) continue;
            owned[id] = planFromCatalogue(id);
            // Such a pointer tests non-null although its use count is 0; ids without an unboxer
            // stay null.
            byId[id] = std::shared_ptr<const decodePlan>(std::shared_ptr<const decodePlan>(), owned[id].get());
        }
    }
};

}  // namespace

namespace {
const MavlinkPlans& allPlans() {
    static const MavlinkPlans plans;
    return plans;
}
}  // namespace

// An id outside the table yields a reference to a null pointer, so callers must test the result
// before using the plan.
const std::shared_ptr<const decodePlan>& mavlinkPlan(uint32_t msgid) {
    static const std::shared_ptr<const decodePlan> none;
    return msgid < kIdCount ? allPlans().byId[msgid] : none;
}

mavlinkPlanTable mavlinkPlans() { return {allPlans().byId.data(), kIdCount}; }

// ---------------------------------------------------------------- packets

void framedPacket::copyTo(uint8_t* to) const {
    // With extent 10 and pieces of 4 and 3 bytes, the last 3 are zeroed, as MAVLink 2 needs for
    // trimmed trailing zeros; bytes beyond the extent are dropped.
    const size_t extent = plan->extent;
    const size_t a = firstLength < extent ? firstLength : extent;
    if (a > 0) std::memcpy(to, first, a);
    const size_t b = secondLength < extent - a ? secondLength : extent - a;
    if (b > 0) std::memcpy(to + a, second, b);
    if (a + b < extent) std::memset(to + a + b, 0, extent - a - b);
}

framedPacket mavlinkPacket(const mavlinkFramer& framer, const mavlinkFrameSpan& frame) {
    const mavlinkFramer::payloadPieces piece = framer.payload(frame);
    return {mavlinkPlan(piece.msgid), piece.first, piece.firstLength, piece.second, piece.secondLength};
}

// ---------------------------------------------------------------- views

cStruct describe(const packetView& packet, cMember* members) {
    // The caller provides room for one member per field. Names point into the plan and values into
    // the packet's bytes, so both must outlive the result.
    const decodePlan& plan = *packet.plan;
    const size_t n = plan.fields.size();
    for (size_t i = 0; i < n; ++i) {
        const planField& f = plan.fields[i];
        members[i].name = const_cast<char*>(f.name.c_str());
        members[i].value = const_cast<uint8_t*>(packet.bytes + f.offset);
        members[i].elements = f.elements;
        members[i].type = f.type;
    }
    return {const_cast<char*>(plan.name.c_str()), members, static_cast<uint16_t>(n), plan.type};
}

// ---------------------------------------------------------------- queue

void packetQueue::push(const framedPacket& packet) {
    const size_t extent = packet.plan->extent;
    const size_t offset = bytes_.size();
    bytes_.resize(offset + extent);  // may throw: nothing changed yet
    try {
        entries_.push_back({packet.plan, offset});
    } catch (...) {
        // Keeps the two vectors in step: without this, a failed push would leave bytes no entry
        // owns.
        bytes_.resize(offset);
        throw;
    }
    packet.copyTo(bytes_.data() + offset);
}

void packetQueue::pop() {
    ++head_;
    if (head_ == entries_.size()) {
        clear();
        return;
    }
    // Drop the taken front once it is most of the storage, so a queue that
    // never empties (pushing and taking in turn) stays small.
    if (head_ >= 4096 && head_ * 2 >= entries_.size()) {
        const size_t firstByte = entries_[head_].offset;
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(firstByte));
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(head_));
        // Offsets count from the start of the storage: after erasing 4800 bytes, an entry at 5000
        // moves to 200.
        for (Entry& e : entries_) e.offset -= firstByte;
        head_ = 0;
        return;
    }
    entries_[head_ - 1].plan.reset();  // a replaced layout goes with its last packet
}

void packetQueue::clear() {
    entries_.clear();
    bytes_.clear();
    head_ = 0;
}

}  // namespace Brackwater
