#include "formats/ulog/ulog_source.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <string>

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

// An information or multi-information message's body: the latest data time
// before it, its value as a number (NaN when it is no number) and as an
// integer (0 when it is none; a uint64_t's bits), whether it is a multi one
// and continues the previous value of its key, its type and key text, then
// its text (a char array's; empty for any other type) in a char field of a
// few sizes, as logged strings are.
constexpr uint16_t kNumberAt = 8, kIntegerAt = 16, kMultiAt = 24, kContinuedAt = 25, kTypeAt = 26;
constexpr uint16_t kKeyRoom = 255, kKeyAt = kTypeAt + kKeyRoom, kInfoTextAt = kKeyAt + kKeyRoom;
constexpr size_t kInfoTextRooms[] = {64, 256, 1024, 4096, 65535 - kInfoTextAt};

std::shared_ptr<const decodePlan> informationPlan(size_t room) {
    auto plan = std::make_shared<decodePlan>();
    plan->name = ulogSource::kInformationName;
    plan->type = ulogSource::kInformationType;
    plan->fields.emplace_back("timestamp", 0, 1, UINT64_T, 0);
    plan->fields.emplace_back("number", kNumberAt, 1, DOUBLE, 0);
    plan->fields.emplace_back("integer", kIntegerAt, 1, INT64_T, 0);
    plan->fields.emplace_back("multi", kMultiAt, 1, BOOL, 0);
    plan->fields.emplace_back("continued", kContinuedAt, 1, BOOL, 0);
    plan->fields.emplace_back("type", kTypeAt, kKeyRoom, CHAR, 0);
    plan->fields.emplace_back("key", kKeyAt, kKeyRoom, CHAR, 0);
    plan->fields.emplace_back("text", kInfoTextAt, static_cast<uint16_t>(room), CHAR, 0);
    plan->extent = static_cast<uint16_t>(kInfoTextAt + room);
    return plan;
}

// A default parameter's body: the latest data time before it, its value,
// its default types (bit 0 system, bit 1 current configuration), whether it
// is an int32_t (else a float) and its name.
constexpr uint16_t kDefaultTypesAt = 16, kDefaultIntegerAt = 17, kDefaultNameAt = 18;

std::shared_ptr<const decodePlan> makeDefaultParameterPlan() {
    auto plan = std::make_shared<decodePlan>();
    plan->name = ulogSource::kDefaultParameterName;
    plan->type = ulogSource::kDefaultParameterType;
    plan->fields.emplace_back("timestamp", 0, 1, UINT64_T, 0);
    plan->fields.emplace_back("value", kValueAt, 1, DOUBLE, 0);
    plan->fields.emplace_back("default_types", kDefaultTypesAt, 1, UINT8_T, 0);
    plan->fields.emplace_back("integer", kDefaultIntegerAt, 1, BOOL, 0);
    plan->fields.emplace_back("name", kDefaultNameAt, kNameRoom, CHAR, 0);
    plan->extent = kDefaultNameAt + kNameRoom;
    return plan;
}

// A dropout's body: the latest data time before it and its duration.
std::shared_ptr<const decodePlan> makeDropoutPlan() {
    auto plan = std::make_shared<decodePlan>();
    plan->name = ulogSource::kDropoutName;
    plan->type = ulogSource::kDropoutType;
    plan->fields.emplace_back("timestamp", 0, 1, UINT64_T, 0);
    plan->fields.emplace_back("duration_ms", 8, 1, UINT16_T, 0);
    plan->extent = 10;
    return plan;
}

size_t copyText(uint8_t* to, std::string_view text, size_t room) {
    const size_t n = text.size() < room ? text.size() : room;
    if (n) std::memcpy(to, text.data(), n);
    return n;
}

}  // namespace

void ulogSource::untabled(const std::shared_ptr<const decodePlan>& plan, uint16_t type, const ULog::item& item,
                          const uint8_t* body, size_t bodySize, const uint8_t* messageEnd, size_t length,
                          framedSink& sink) {
    framedView view{{plan, body, bodySize, nullptr, 0},
                    type,
                    item.offset,
                    static_cast<uint32_t>(length),
                    messageEnd - length,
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

void ulogSource::information(const ULog::item& item, framedSink& sink) {
    const ULog::keyedValue& v = item.value;
    const cType scalar = v.scalarType();
    std::string hex;
    if (!v.isText() && (scalar == NONE || scalar == CHAR)) {
        static const char digits[] = "0123456789abcdef";
        hex.reserve(2 * v.size);
        for (size_t i = 0; i < v.size; ++i) {
            hex.push_back(digits[v.bytes[i] >> 4]);
            hex.push_back(digits[v.bytes[i] & 15]);
        }
    }
    std::string_view text = v.isText() ? v.text() : std::string_view{hex};
    if (text.size() > kInfoTextRooms[std::size(kInfoTextRooms) - 1])
        text = text.substr(0, kInfoTextRooms[std::size(kInfoTextRooms) - 1]);
    size_t k = 0;
    while (kInfoTextRooms[k] < text.size()) ++k;
    if (informationPlans_.size() <= k) informationPlans_.resize(k + 1);
    if (!informationPlans_[k]) informationPlans_[k] = informationPlan(kInfoTextRooms[k]);
    informationBody_.assign(kInfoTextAt + text.size(), 0);
    uint8_t* body = informationBody_.data();
    const double number = scalar == NONE || scalar == CHAR ? std::nan("") : v.asDouble();
    int64_t integer = v.asInteger();
    if (scalar == UINT64_T) std::memcpy(&integer, v.bytes, 8);  // its bits, read back unsigned
    std::memcpy(body, &item.timestamp, 8);
    std::memcpy(body + kNumberAt, &number, 8);
    std::memcpy(body + kIntegerAt, &integer, 8);
    body[kMultiAt] = item.kind == ULog::itemKind::multiInformation ? 1 : 0;
    body[kContinuedAt] = item.continued ? 1 : 0;
    copyText(body + kTypeAt, v.type, kKeyRoom);
    copyText(body + kKeyAt, v.key, kKeyRoom);
    copyText(body + kInfoTextAt, text, text.size());
    // The message: its header, is_continued (multi only), key length, key, value.
    const size_t length = kMessageHeader + (body[kMultiAt] ? 2 : 1) + v.type.size() + 1 + v.key.size() + v.size;
    untabled(informationPlans_[k], kInformationType, item, body, informationBody_.size(), v.bytes + v.size, length,
             sink);
}

void ulogSource::defaultParameter(const ULog::item& item, framedSink& sink) {
    const cType type = item.value.scalarType();
    if (type != INT32_T && type != FLOAT) return;  // no parameter type: nothing to tell
    if (!defaultParameterPlan_) defaultParameterPlan_ = makeDefaultParameterPlan();
    uint8_t body[kDefaultNameAt + kNameRoom] = {};
    const double value = item.value.asDouble();
    std::memcpy(body, &item.timestamp, 8);
    std::memcpy(body + kValueAt, &value, 8);
    body[kDefaultTypesAt] = item.defaultTypes;
    body[kDefaultIntegerAt] = type == INT32_T ? 1 : 0;
    const size_t nameLength = copyText(body + kDefaultNameAt, item.value.key, kNameRoom);
    // The message: its header, default types, key length, key, value.
    const size_t length = kMessageHeader + 2 + item.value.type.size() + 1 + item.value.key.size() + item.value.size;
    untabled(defaultParameterPlan_, kDefaultParameterType, item, body, kDefaultNameAt + nameLength,
             item.value.bytes + item.value.size, length, sink);
}

void ulogSource::dropout(const ULog::item& item, framedSink& sink) {
    if (!dropoutPlan_) dropoutPlan_ = makeDropoutPlan();
    uint8_t body[10];
    std::memcpy(body, &item.timestamp, 8);
    std::memcpy(body + 8, &item.durationMs, 2);
    // The message as the log holds it (the parser keeps no view of it).
    const uint8_t message[5] = {2, 0, 'O', static_cast<uint8_t>(item.durationMs & 0xFF),
                                static_cast<uint8_t>(item.durationMs >> 8)};
    untabled(dropoutPlan_, kDropoutType, item, body, sizeof body, message + sizeof message, sizeof message, sink);
}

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
    untabled(stringPlans_[k], kLoggedStringType, item, stringBody_.data(), stringBody_.size(),
             reinterpret_cast<const uint8_t*>(item.text.data()) + item.text.size(), length, sink);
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
            } else if (item.kind == ULog::itemKind::information || item.kind == ULog::itemKind::multiInformation) {
                ++framed_;
                information(item, sink);
            } else if (item.kind == ULog::itemKind::defaultParameter) {
                ++framed_;
                defaultParameter(item, sink);
            } else if (item.kind == ULog::itemKind::dropout) {
                ++framed_;
                dropout(item, sink);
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
