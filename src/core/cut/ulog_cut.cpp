/*
 * Sorts the messages of a ULog stream into a shorter log as the parser meets them. The parser
 * calls back through seen() into message(), which either drops a message, holds it in a side
 * buffer or appends it to the shared output. The first wanted data, logged string or dropout
 * inside the window calls start(), which writes the header and all that was held; later messages
 * then go straight to the output. If none comes, finish() makes that call.
 */
#include "cut/ulog_cut.h"

#include <algorithm>
#include <cstring>

#include "cut/log_cut.h"

namespace Brackwater {

namespace {
constexpr size_t kMessageHeader = 3;
constexpr size_t kFlagsBody = 40;  // compat[8], incompat[8], appended offsets[3]
}  // namespace

ulogCutter::ulogCutter(const timeWindow& window, bool filter, const std::vector<std::string>& topics,
                       std::vector<uint8_t>& out, cutCounts& counts)
    : window_(window), filter_(filter), topics_(topics), out_(out), counts_(counts) {
    parser_.setMessageHook(&ulogCutter::seen, this);
}

void ulogCutter::seen(void* self, uint8_t type, const uint8_t* message, size_t length, const ULog::item* item) {
    static_cast<ulogCutter*>(self)->message(type, message, length, item);
}

bool ulogCutter::wantedTopic(const std::string& name) {
    if (!filter_) return true;
    auto found = wanted_.find(name);
    if (found == wanted_.end())
        found = wanted_.emplace(name, std::find(topics_.begin(), topics_.end(), name) != topics_.end()).first;
    return found->second;
}

void ulogCutter::keep(const uint8_t* message, size_t length, bool data) {
    ++counts_.kept;
    if (data) ++counts_.keptData;
    out_.insert(out_.end(), message, message + length);
}

// Held messages are tallied apart and join the kept count only in start(), when they are really
// written.
void ulogCutter::wait(std::vector<uint8_t>& into, const uint8_t* message, size_t length) {
    into.insert(into.end(), message, message + length);
    ++waiting_;
}

void ulogCutter::message(uint8_t type, const uint8_t* message, size_t length, const ULog::item* item) {
    ++counts_.packets;
    const bool timed = item != nullptr;
    // Timestamps are in microseconds and the window in seconds: 2500000 is tested as 2.5. A
    // message without an item is never inside, so the cases below may use item once inside holds.
    const bool inside = timed && window_.contains(static_cast<double>(item->timestamp) * 1e-6);
    switch (type) {
        case 'B': {
            // The cut holds no appended data: its bit and offsets cleared.
            flags_.assign(message, message + length);
            // The bit is in message byte 11 (3 + 8) and the offsets fill bytes 19 to 42; a message
            // under 43 bytes is stored unaltered.
            if (length >= kMessageHeader + kFlagsBody) {
                flags_[kMessageHeader + 8] &= static_cast<uint8_t>(~1u);
                std::memset(flags_.data() + kMessageHeader + 16, 0, 24);
            }
            return;
        }
        case 'F':
        case 'Q':
            if (started_) keep(message, length, false);
            else wait(definitions_, message, length);
            return;
        case 'I':
        case 'M':
            if (!started_) wait(definitions_, message, length);
            else if (inside) keep(message, length, false);
            return;
        case 'A':
        case 'R':
            if (started_) keep(message, length, false);
            else wait(subscriptions_, message, length);
            return;
        case 'P': {
            // Until the start a newer value replaces the held one, even inside the window, but
            // keeps its key's first place in the order: A=1, B=5, A=2 is written as A=2, B=5.
            if (!started_) {
                if (!timed) return;  // a parameter of no type this reader knows
                const std::string key(item->value.key);
                auto found = parameters_.find(key);
                if (found == parameters_.end()) parameterOrder_.push_back(key);
                parameters_[key].assign(message, message + length);
            } else if (inside) {
                keep(message, length, false);
            }
            return;
        }
        case 'D':
            if (!inside || !wantedTopic(item->topic->plan->name)) return;
            // The start must come before keep(), or data would precede the header and the
            // definitions it relies on.
            if (!started_) start();
            keep(message, length, true);
            return;
        case 'L':
        case 'C':
        case 'O':
            if (!inside) return;
            if (!started_) start();
            keep(message, length, false);
            return;
        default:
            return;  // sync messages and types this reader does not know
    }
}

void ulogCutter::start() {
    started_ = true;
    // The source's header: magic, version, start time.
    uint8_t header[ULog::kHeaderSize];
    std::memcpy(header, ULog::kMagic, sizeof ULog::kMagic);
    header[7] = parser_.version();
    const uint64_t startTime = parser_.startTimestamp();
    std::memcpy(header + 8, &startTime, 8);
    out_.insert(out_.end(), header, header + sizeof header);
    out_.insert(out_.end(), flags_.begin(), flags_.end());
    // Two held definitions, one subscription, one parameter and the flags add 5 to the kept count.
    counts_.kept += flags_.empty() ? 0 : 1;
    out_.insert(out_.end(), definitions_.begin(), definitions_.end());
    for (const std::string& key : parameterOrder_) {
        const std::vector<uint8_t>& m = parameters_[key];
        out_.insert(out_.end(), m.begin(), m.end());
        ++counts_.kept;
    }
    out_.insert(out_.end(), subscriptions_.begin(), subscriptions_.end());
    counts_.kept += waiting_;
    waiting_ = 0;
    definitions_.clear();
    definitions_.shrink_to_fit();
    subscriptions_.clear();
    subscriptions_.shrink_to_fit();
    parameters_.clear();
}

void ulogCutter::feed(const uint8_t* data, size_t n) {
    size_t pos = 0;
    ULog::item item;
    // The hook does the work during next(), so the items it returns are ignored.
    while (parser_.next(data, n, pos, item)) {
    }
    counts_.bytesRead += n;
}

void ulogCutter::finish() {
    parser_.endOfInput();
    // Without a header there is no version or start time to copy, and the output stays empty.
    if (!started_ && parser_.headerRead()) start();
}

}  // namespace Brackwater
