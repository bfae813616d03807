// Decode plans: the layout of one packet type, made once (from a DataFlash
// format packet or a catalogue entry) and then used for every packet of that
// type by every output: records, Python packets, columns. A plan reads a
// packet straight from its bytes; nothing is decoded per byte.
//
// And the queue a reader keeps of finished packets: each entry is a plan and
// the packet's bytes, held compactly until the caller takes the packet in
// whatever form it wants.
#ifndef QUILLMERE_DECODE_PLAN_H
#define QUILLMERE_DECODE_PLAN_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "formats/mavlink/mavlink_framer.h"
#include "packets/table.h"

namespace Brackwater {

// Whether a field of this type is part of a packet: a key of its dict, a
// member of its record, a column of its table. Type 0 (a field left out) and
// unknown values are not; a NONE field is, and decoding it fails.
constexpr bool keptType(cType t) { return t >= BOOL && t <= NONE; }

struct planField {
    std::string name;
    uint16_t offset;    // of the first element in the packet's bytes
    uint16_t elements;  // 0 for a field left out (it would lie past the body)
    cType type;         // 0 for a field left out
    char format;        // DataFlash format character; 0 for MAVLink
    bool kept;          // keptType(type), decided once with the plan
    // MAVLink: the unit the definitions declare ("cdeg", "mV", ...); null
    // for none and for other formats, whose logs declare their own.
    const char* unit = nullptr;

    planField(std::string name_, uint16_t offset_, uint16_t elements_, cType type_, char format_)
        : name(std::move(name_)), offset(offset_), elements(elements_), type(type_), format(format_),
          kept(keptType(type_)) {}
};

struct decodePlan {
    std::string name;
    uint16_t type;    // DataFlash packet type or MAVLink message id
    uint16_t extent;  // bytes the fields span: every packet provides them
    std::vector<planField> fields;
    // Unique for the process's lifetime: outputs that cache per plan (keys,
    // column builders) tell plans apart by it, even when an address is reused.
    uint64_t serial;

    decodePlan();
};

// The plan of a catalogued MAVLink message (fields in wire order over the
// full payload), or null. Built once, shared by every reader, never freed:
// copies of the pointer count nothing.
const std::shared_ptr<const decodePlan>& mavlinkPlan(uint32_t msgid);
// The same plans by message id, below `count`: for a caller that looks one up
// for every frame.
struct mavlinkPlanTable {
    const std::shared_ptr<const decodePlan>* byId;
    size_t count;
};
mavlinkPlanTable mavlinkPlans();

// A packet as its framing found it: its plan (empty for a type that has
// none) and its bytes as they lie, in one or two pieces (the end of a ring,
// then its start). Every output takes a packet's bytes through copyTo.
struct framedPacket {
    const std::shared_ptr<const decodePlan>& plan;
    const uint8_t* first;
    size_t firstLength;
    const uint8_t* second;
    size_t secondLength;

    // The plan's extent of bytes, as the plan reads them: the packet's own
    // bytes, cut or zero-extended. `to` has room for plan->extent bytes.
    void copyTo(uint8_t* to) const;
};

// A framed MAVLink message, not yet overwritten: its plan by message id and
// its payload in the framer's window.
framedPacket mavlinkPacket(const mavlinkFramer& framer, const mavlinkFrameSpan& frame);

// A finished packet: its plan and `plan->extent` bytes laid out as the plan
// reads them (a short packet zero-extended).
struct packetView {
    const decodePlan* plan;
    const uint8_t* bytes;
};

// A view's fields as a cStruct descriptor, for the record constructor: the
// members array (plan->fields.size() entries) is the caller's.
cStruct describe(const packetView& packet, cMember* members);

// Finished packets, first in first out. Bytes are copied once into one
// growing buffer; each entry keeps its plan alive, so a DataFlash type
// redefined while packets of the old layout wait does not disturb them.
class packetQueue {
public:
    size_t size() const { return entries_.size() - head_; }
    bool empty() const { return head_ == entries_.size(); }
    // The oldest packet; valid until the next push or pop.
    packetView front() const {
        const Entry& e = entries_[head_];
        return {e.plan.get(), bytes_.data() + e.offset};
    }
    // The oldest packet's plan, for a caller that must keep it past a pop.
    const std::shared_ptr<const decodePlan>& frontPlan() const { return entries_[head_].plan; }
    void pop();
    // Appends a packet (its plan not empty), its bytes zero-extended (or
    // cut) to the plan's extent. Strong guarantee: on failure nothing
    // changes.
    void push(const framedPacket& packet);
    void clear();

private:
    struct Entry {
        std::shared_ptr<const decodePlan> plan;
        size_t offset;
    };
    std::vector<Entry> entries_;
    std::vector<uint8_t> bytes_;
    size_t head_ = 0;
};

}  // namespace Brackwater

#endif
