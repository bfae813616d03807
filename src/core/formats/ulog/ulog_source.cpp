#include "formats/ulog/ulog_source.h"

#include <cstring>

namespace Brackwater {

namespace {

constexpr size_t kMessageHeader = 3;  // msg_size, msg_type
constexpr size_t kDataHeader = kMessageHeader + 2;  // and the msg_id

// A logged string's body as its packets lay it out: timestamp, level, tag,
// then the text in a char field of a few sizes, so that a short string is
// not padded to the longest a message may hold.
constexpr uint16_t kTextAt = 11;
constexpr size_t kTextRooms[] = {64, 256, 1024, 4096, 65535 - kTextAt};

std::shared_ptr<const decodePlan> stringPlan(size_t room) {
    auto plan = std::make_shared<decodePlan>();
    plan->name = ulogSource::kLoggedStringName;
    plan->type = ulogSource::kLoggedStringType;
    plan->fields.emplace_back("timestamp", 0, 1, UINT64_T, 0);
    plan->fields.emplace_back("level", 8, 1, UINT8_T, 0);
    plan->fields.emplace_back("tag", 9, 1, UINT16_T, 0);
    plan->fields.emplace_back("message", kTextAt, static_cast<uint16_t>(room), CHAR, 0);
    plan->extent = static_cast<uint16_t>(kTextAt + room);
    return plan;
}

// A parameter's body: the latest data time before it (its own for an
// initial one: the log's start), its value (an int32_t or float, either
// exact in a double), whether it was set before the data section, and its
// name (a key is at most 255 bytes, its type included).
constexpr uint16_t kValueAt = 8, kInitialAt = 16, kNameAt = 17, kNameRoom = 255;

std::shared_ptr<const decodePlan> makeParameterPlan() {
    auto plan = std::make_shared<decodePlan>();
    plan->name = ulogSource::kParameterName;
    plan->type = ulogSource::kParameterType;
    plan->fields.emplace_back("timestamp", 0, 1, UINT64_T, 0);
    plan->fields.emplace_back("value", kValueAt, 1, DOUBLE, 0);
    plan->fields.emplace_back("initial", kInitialAt, 1, BOOL, 0);
    plan->fields.emplace_back("name", kNameAt, kNameRoom, CHAR, 0);
    plan->extent = kNameAt + kNameRoom;
    return plan;
}

}  // namespace

void ulogSource::parameter(const ULog::item& item, framedSink& sink) {
    const cType type = item.value.scalarType();
    if (type != INT32_T && type != FLOAT) return;  // no parameter type: nothing to tell
    if (!parameterPlan_) parameterPlan_ = makeParameterPlan();
    const std::string_view name = item.value.key;
    uint8_t body[kNameAt + kNameRoom];
    const double value = item.value.asDouble();
    std::memcpy(body, &item.timestamp, 8);
    std::memcpy(body + kValueAt, &value, 8);
    body[kInitialAt] = item.initial ? 1 : 0;
    const size_t nameLength = name.size() < kNameRoom ? name.size() : kNameRoom;
    std::memcpy(body + kNameAt, name.data(), nameLength);
    // The message: its header, key length, key, value.
    const size_t length = kMessageHeader + 1 + item.value.type.size() + 1 + name.size() + item.value.size;
    framedView view{{parameterPlan_, body, kNameAt + nameLength, nullptr, 0},
                    kParameterType,
                    item.offset,
                    static_cast<uint32_t>(length),
                    item.value.bytes + item.value.size - length,
                    length,
                    nullptr,
                    0,
                    false,
                    0,
                    0,
                    0,
                    false,
                    0,
                    true};
    packetBytes_ += length;
    sink.packet(view);
}

void ulogSource::loggedString(const ULog::item& item, framedSink& sink) {
    size_t k = 0;
    while (kTextRooms[k] < item.text.size()) ++k;  // the last room holds any message
    if (stringPlans_.size() <= k) stringPlans_.resize(k + 1);
    if (!stringPlans_[k]) stringPlans_[k] = stringPlan(kTextRooms[k]);
    stringBody_.resize(kTextAt + item.text.size());
    std::memcpy(stringBody_.data(), &item.timestamp, 8);  // little-endian hosts only, as the plans read
    stringBody_[8] = item.level;
    std::memcpy(stringBody_.data() + 9, &item.tag, 2);
    if (!item.text.empty()) std::memcpy(stringBody_.data() + kTextAt, item.text.data(), item.text.size());
    const size_t length = kMessageHeader + (item.tagged ? 11 : 9) + item.text.size();
    framedView view{{stringPlans_[k], stringBody_.data(), stringBody_.size(), nullptr, 0},
                    kLoggedStringType,
                    item.offset,
                    static_cast<uint32_t>(length),
                    reinterpret_cast<const uint8_t*>(item.text.data()) + item.text.size() - length,
                    length,
                    nullptr,
                    0,
                    false,
                    0,
                    0,
                    0,
                    false,
                    0,
                    true};
    view.tabled = false;
    packetBytes_ += length;
    sink.packet(view);
}

void ulogSource::feed(const uint8_t* data, size_t n, framedSink& sink) {
    size_t pos = 0;
    ULog::item item;
    try {
        while (parser_.next(data, n, pos, item)) {
            if (item.kind == ULog::itemKind::loggedString) {
                ++framed_;
                loggedString(item, sink);
            } else if (item.kind == ULog::itemKind::parameter) {
                ++framed_;
                parameter(item, sink);
            } else if (item.kind == ULog::itemKind::data) {
                ++framed_;
                const size_t length = kDataHeader + item.bodySize;
                framedView view{item.framed(),
                                item.topic->msgId,
                                item.offset,
                                static_cast<uint32_t>(length),
                                item.body - kDataHeader,
                                length,
                                nullptr,
                                0,
                                false,
                                0,
                                0,
                                0,
                                false,
                                0,
                                true};
                view.instance = item.topic->multiId;
                packetBytes_ += length;
                sink.packet(view);
            }
        }
    } catch (...) {
        position_ = parser_.counts().bytes;
        throw;
    }
    position_ = parser_.counts().bytes;
}

uint64_t ulogSource::otherMessageBytes() const {
    const ULog::parserCounts& c = parser_.counts();
    const uint64_t notOther = packetBytes_ + c.skippedBytes + c.truncatedBytes;
    return c.bytes > notOther ? c.bytes - notOther : 0;
}

void ulogSource::finish(framedSink& sink) {
    (void)sink;
    parser_.endOfInput();
}

}  // namespace Brackwater
