#include "formats/mavlink/outside_dialect.h"

#include <string>
#include <vector>

namespace Brackwater {

namespace {

// The dialect that frames every catalogued message.
const mavlinkDialectTable& everyMessage() {
    static const mavlinkDialectTable* every = [] {
        const mavlinkDialectTable* widest = nullptr;
        for (const std::string& name : mavlinkDialectTable::names()) {
            const mavlinkDialectTable* t = mavlinkDialectTable::find(name);
            if (widest == nullptr || t->size() > widest->size()) widest = t;
        }
        return widest;
    }();
    return *every;
}

}  // namespace

outsideDialectFrames::outsideDialectFrames(const mavlinkDialectTable& dialect) : dialect_(dialect) {
    const mavlinkDialectTable& every = everyMessage();
    if (&every != &dialect && every.size() > dialect.size()) every_.reset(new mavlinkFramer(every));
}

outsideDialectFrames::~outsideDialectFrames() = default;

void outsideDialectFrames::take() {
    while (every_->ready() > 0) {
        const mavlinkFrameSpan frame = every_->takeReady();
        const uint32_t id = every_->payload(frame).msgid;
        if (!dialect_.has(id)) ++counts_[id];
    }
}

void outsideDialectFrames::feed(const uint8_t* data, size_t n) {
    if (!every_) return;
    size_t pos = 0;
    while (pos < n) {
        pos += every_->feed(data + pos, n - pos);
        take();
    }
}

void outsideDialectFrames::finish() {
    if (!every_) return;
    every_->finish();
    take();
}

const mavlinkDialectTable* smallestDialectWith(const std::vector<uint32_t>& ids) {
    const mavlinkDialectTable* best = nullptr;
    for (const std::string& name : mavlinkDialectTable::names()) {
        const mavlinkDialectTable* t = mavlinkDialectTable::find(name);
        bool all = true;
        for (uint32_t id : ids) all = all && t->has(id);
        if (all && (best == nullptr || t->size() < best->size())) best = t;
    }
    return best;
}

}  // namespace Brackwater
