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

}  // namespace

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
