#include "formats/ulog/ulog_parser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <type_traits>

namespace ULog {

namespace {

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint64_t u64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

bool isLetter(uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Unknown message types are skipped by their size when they look like a
// message a newer logger could write: a letter for a type and a body no
// longer than any message type carries in practice (as pyulog judges).
constexpr size_t kMaxUnknownBody = 10000;

// The fixed part each known message type's body needs at least.
size_t minimumBody(uint8_t type) {
    switch (type) {
        case 'B': return 16;  // both flag sets; the offsets may be cut
        case 'F': return 2;
        case 'I': return 2;
        case 'M': return 3;
        case 'P': return 2;
        case 'Q': return 3;
        case 'A': return 4;
        case 'R': return 2;
        case 'D': return 2;
        case 'L': return 9;
        case 'C': return 11;
        case 'S': return 8;
        case 'O': return 2;
        default: return 0;
    }
}

bool knownType(uint8_t type) { return minimumBody(type) != 0; }

}  // namespace

cType keyedValue::scalarType() const {
    const cType t = basicType(type);
    return t != NONE && static_cast<size_t>(cTypeSize[t]) == size ? t : NONE;
}

double keyedValue::asDouble() const {
    const cType t = scalarType();
    if (t == BOOL) return bytes[0] != 0 ? 1.0 : 0.0;
    return visitElementType(t, [this](auto v) -> double {
        using T = decltype(v);
        if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, bool>) {
            return 0.0;
        } else {
            std::memcpy(&v, bytes, sizeof v);
            return static_cast<double>(v);
        }
    });
}

int64_t keyedValue::asInteger() const {
    const cType t = scalarType();
    if (t == BOOL) return bytes[0] != 0 ? 1 : 0;
    return visitElementType(t, [this](auto v) -> int64_t {
        using T = decltype(v);
        if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
            std::memcpy(&v, bytes, sizeof v);
            return static_cast<int64_t>(v);
        } else {
            return 0;
        }
    });
}

const char* levelName(uint8_t level) {
    static const char* const names[] = {"EMERGENCY", "ALERT",  "CRITICAL", "ERROR",
                                        "WARNING",   "NOTICE", "INFO",     "DEBUG"};
    return level >= '0' && level <= '7' ? names[level - '0'] : "UNKNOWN";
}

const subscription* parser::subscriptionFor(uint16_t msgId) const {
    const auto it = subscriptions_.find(msgId);
    return it == subscriptions_.end() ? nullptr : &it->second;
}

uint64_t parser::toNextAppended() const {
    return nextAppended_ < appended_.size() ? appended_[nextAppended_] - position_
                                            : std::numeric_limits<uint64_t>::max();
}

// A data message of a subscribed topic with a size its format allows.
bool parser::mustBeMessage(const uint8_t* p, size_t n, bool& sure) const {
    sure = true;
    if (n < 3) {
        sure = false;
        return false;
    }
    const size_t size = u16(p);
    if (p[2] == 'S') {
        if (size != sizeof kSyncMagic) return false;
        const size_t have = std::min(n - 3, sizeof kSyncMagic);
        if (std::memcmp(p + 3, kSyncMagic, have) != 0) return false;
        sure = have == sizeof kSyncMagic;
        return sure;
    }
    if (p[2] != 'D' || size < 2) return false;
    if (n < 5) {
        sure = false;
        return false;
    }
    const subscription* s = subscriptionFor(u16(p + 3));
    return s != nullptr && (size - 2 == s->plan->extent || size - 2 == s->fullSize);
}

// Whether the header at p can start a message while in step with the log.
bool parser::plausible(const uint8_t* p, size_t n, bool& sure) const {
    sure = true;
    if (n < 3) {
        sure = false;
        return false;
    }
    const size_t size = u16(p);
    const uint8_t type = p[2];
    if (!knownType(type)) return isLetter(type) && size > 0 && size <= kMaxUnknownBody;
    if (size < minimumBody(type)) return false;
    if (type != 'D') return true;
    if (n < 5) {
        sure = false;
        return false;
    }
    const subscription* s = subscriptionFor(u16(p + 3));
    return s != nullptr && size - 2 >= s->plan->extent && size - 2 <= s->fullSize;
}

size_t parser::search(const uint8_t* p, size_t n, size_t& undecidedFrom) const {
    for (size_t k = 0; k < n; ++k) {
        // Only a 'D' or an 'S' two bytes on can start a message found here.
        if (k + 2 < n && p[k + 2] != 'D' && p[k + 2] != 'S') continue;
        bool sure;
        const bool found = mustBeMessage(p + k, n - k, sure);
        if (!sure) {
            undecidedFrom = k;
            return n;
        }
        if (found) return k;
    }
    undecidedFrom = n;
    return n;
}

void parser::readFlags(const uint8_t* body, size_t size) {
    uint8_t flags[40] = {};
    std::memcpy(flags, body, std::min(size, sizeof flags));
    std::memcpy(compat_, flags, 8);
    std::memcpy(incompat_, flags + 8, 8);
    for (int i = 0; i < 8; ++i) {
        const uint8_t unknown = static_cast<uint8_t>(i == 0 ? incompat_[0] & ~1u : incompat_[i]);
        if (unknown != 0) {
            char what[160];
            std::snprintf(what, sizeof what,
                          "ULog log sets incompatible flag bits this reader does not know "
                          "(byte %d: 0x%02x): it cannot be read",
                          i, incompat_[i]);
            throw formatError(what);
        }
    }
    if (!hasAppendedData()) return;
    // Offsets the reader has passed already cannot be reached in a stream.
    uint64_t after = position_ + 3 + size;
    for (int i = 0; i < 3; ++i) {
        const uint64_t offset = u64(flags + 16 + 8 * i);
        if (offset == 0) break;
        if (offset < after) continue;
        appended_.push_back(offset);
        after = offset;
    }
}

void parser::subscribe(const uint8_t* body, size_t size) {
    subscription s;
    s.multiId = body[0];
    s.msgId = u16(body + 1);
    const std::string topic(reinterpret_cast<const char*>(body + 3), size - 3);
    try {
        s.plan = formats_.plan(topic, s.msgId, s.fullSize);
    } catch (const formatError&) {
        ++counts_.refusedDefinitions;
        return;
    }
    const subscription* replaced = subscriptionFor(s.msgId);
    const size_t fields = subscribedFields_ - (replaced ? replaced->plan->fields.size() : 0) + s.plan->fields.size();
    if (fields > kMaxSubscribedFields) {
        ++counts_.refusedDefinitions;
        return;
    }
    subscribedFields_ = fields;
    for (const Brackwater::planField& f : s.plan->fields)
        if (f.name == "timestamp" && f.type == UINT64_T) s.timestampOffset = f.offset;
    subscriptions_[s.msgId] = std::move(s);
}

bool parser::keyed(const uint8_t* body, size_t size, keyedValue& value) {
    const size_t keyLength = body[0];
    const auto* key = reinterpret_cast<const char*>(body + 1);
    const char* space = static_cast<const char*>(std::memchr(key, ' ', std::min(keyLength, size - 1)));
    if (1 + keyLength > size || space == nullptr) {
        ++counts_.malformedMessages;
        return false;
    }
    value.type = std::string_view(key, static_cast<size_t>(space - key));
    value.key = std::string_view(space + 1, keyLength - value.type.size() - 1);
    value.bytes = body + 1 + keyLength;
    value.size = size - 1 - keyLength;
    return true;
}

parser::verdict parser::handle(uint8_t type, const uint8_t* body, size_t size, item& out) {
    const bool first = firstMessage_;
    firstMessage_ = false;
    const uint64_t offset = out.offset;
    out = item{};
    out.offset = offset;
    switch (type) {
        case 'B':
            if (!first) break;  // flag bits count only right after the header
            readFlags(body, size);
            return verdict::consumed;
        case 'F':
            try {
                formats_.add(parseFormat(std::string_view(reinterpret_cast<const char*>(body), size)));
            } catch (const formatError&) {
                ++counts_.refusedDefinitions;
            }
            return verdict::consumed;
        case 'A':
            dataSection_ = true;
            subscribe(body, size);
            return verdict::consumed;
        case 'R':
            if (const subscription* gone = subscriptionFor(u16(body))) {
                subscribedFields_ -= gone->plan->fields.size();
                subscriptions_.erase(u16(body));
            }
            return verdict::consumed;
        case 'S':
            ++counts_.syncMessages;
            return verdict::consumed;
        case 'I':
        case 'P':
            if (!keyed(body, size, out.value)) return verdict::consumed;
            out.kind = type == 'I' ? itemKind::information : itemKind::parameter;
            out.initial = !dataSection_;
            out.timestamp = lastTimestamp_;
            return verdict::produced;
        case 'M':
        case 'Q':
            if (!keyed(body + 1, size - 1, out.value)) return verdict::consumed;
            out.kind = type == 'M' ? itemKind::multiInformation : itemKind::defaultParameter;
            out.continued = type == 'M' && body[0] != 0;
            out.defaultTypes = type == 'Q' ? body[0] : 0;
            out.timestamp = lastTimestamp_;
            return verdict::produced;
        case 'D': {
            const subscription& s = subscriptions_.find(u16(body))->second;
            ++counts_.dataMessages;
            out.kind = itemKind::data;
            out.topic = &s;
            out.body = body + 2;
            out.bodySize = size - 2;
            out.hasTimestamp = s.timestampOffset >= 0;
            out.timestamp = out.hasTimestamp ? u64(out.body + s.timestampOffset) : lastTimestamp_;
            if (out.hasTimestamp && out.timestamp > lastTimestamp_) lastTimestamp_ = out.timestamp;
            return verdict::produced;
        }
        case 'L':
        case 'C': {
            dataSection_ = true;
            const size_t head = type == 'L' ? 9 : 11;
            out.kind = itemKind::loggedString;
            out.level = body[0];
            out.tagged = type == 'C';
            out.tag = out.tagged ? u16(body + 1) : 0;
            out.timestamp = u64(body + head - 8);
            out.text = std::string_view(reinterpret_cast<const char*>(body + head), size - head);
            return verdict::produced;
        }
        case 'O':
            out.kind = itemKind::dropout;
            out.durationMs = u16(body);
            out.timestamp = lastTimestamp_;
            ++counts_.dropouts;
            counts_.dropoutMs += out.durationMs;
            return verdict::produced;
        default:
            break;
    }
    ++counts_.unknownMessages;
    return verdict::consumed;
}

parser::verdict parser::readMessage(const uint8_t* p, size_t n, size_t& used, item& out) {
    used = 0;
    for (;;) {
        const uint64_t toAppended = toNextAppended();
        if (toAppended == 0) {
            // The log goes on at the appended offset, in step again.
            ++nextAppended_;
            ++counts_.appendedJumps;
            searching_ = skippingToAppended_ = false;
            continue;
        }
        if (skippingToAppended_) {
            if (n == 0) return verdict::needMore;
            used = static_cast<size_t>(std::min<uint64_t>(n, toAppended));
            counts_.skippedBytes += used;
            return verdict::consumed;
        }
        if (searching_) {
            const size_t limit = static_cast<size_t>(std::min<uint64_t>(n, toAppended));
            size_t undecided = 0;
            const size_t found = search(p, limit, undecided);
            if (found < limit) {
                used = found;
                searching_ = false;
            } else {
                // A message begun before an appended offset would cross it.
                used = limit == toAppended ? limit : undecided;
            }
            counts_.skippedBytes += used;
            if (used == 0 && searching_) {
                want_ = n + 16;
                return verdict::needMore;
            }
            return verdict::consumed;
        }
        bool sure;
        if (!plausible(p, n, sure)) {
            if (!sure) {
                want_ = n < 3 ? 3 : 5;
                return verdict::needMore;
            }
            if (p[2] == 'D' && u16(p) >= 2 && subscriptionFor(u16(p + 3)) == nullptr)
                ++counts_.unsubscribedData;
            ++counts_.corruptStretches;
            searching_ = true;
            used = 1;
            ++counts_.skippedBytes;
            return verdict::consumed;
        }
        const size_t total = 3 + static_cast<size_t>(u16(p));
        if (total > toAppended) {
            // Cut short by the appended data that follows: dropped.
            skippingToAppended_ = true;
            continue;
        }
        if (n < total) {
            want_ = total;
            return verdict::needMore;
        }
        used = total;
        ++counts_.messages;
        out.offset = position_;
        const verdict v = handle(p[2], p + 3, total - 3, out);
        if (hook_ && v != verdict::corrupt) hook_(hookContext_, p[2], p, total, v == verdict::produced ? &out : nullptr);
        return v;
    }
}

bool parser::next(const uint8_t* buf, size_t len, size_t& pos, item& out) {
    if (!failure_.empty()) throw formatError(failure_);
    if (pendingErase_ > 0) {
        carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(pendingErase_));
        pendingErase_ = 0;
    }
    // Every byte of the piece that this call takes is counted once, however it returns.
    struct countTaken {
        uint64_t& bytes;
        const size_t& pos;
        const size_t start;
        ~countTaken() { bytes += pos - start; }
    } taken{counts_.bytes, pos, pos};
    size_t appended = 0;  // the bytes at carry_'s end that came from this piece
    try {
        while (!headerRead_) {
            const size_t take = std::min(kHeaderSize - headerHave_, len - pos);
            std::memcpy(header_ + headerHave_, buf + pos, take);
            headerHave_ += take;
            pos += take;
            if (headerHave_ < kHeaderSize) return false;
            if (std::memcmp(header_, kMagic, sizeof kMagic) != 0)
                throw formatError("not a ULog log: its first bytes are not the ULog header");
            version_ = header_[7];
            startTimestamp_ = lastTimestamp_ = u64(header_ + 8);
            position_ = kHeaderSize;
            headerRead_ = true;
        }
        for (;;) {
            const bool inCarry = !carry_.empty();
            const uint8_t* view = inCarry ? carry_.data() : buf + pos;
            const size_t n = inCarry ? carry_.size() : len - pos;
            size_t used = 0;
            const verdict v = readMessage(view, n, used, out);
            position_ += used;
            if (!inCarry) {
                if (v == verdict::needMore) {
                    carry_.assign(buf + pos, buf + len);
                    pos = len;
                    return false;
                }
                pos += used;
                if (v == verdict::produced) return true;
                continue;
            }
            if (v == verdict::produced) {
                pendingErase_ = used;  // the item's views point into carry_
                return true;
            }
            if (v == verdict::needMore) {
                const size_t take = std::min(want_ > n ? want_ - n : size_t{16}, len - pos);
                if (take == 0) return false;
                carry_.insert(carry_.end(), buf + pos, buf + pos + take);
                pos += take;
                appended += take;
                continue;
            }
            carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(used));
            if (carry_.size() <= appended) {
                // What is left came from this piece: read it where it lies.
                pos -= carry_.size();
                carry_.clear();
                appended = 0;
            }
        }
    } catch (const formatError& e) {
        failure_ = e.what();
        throw;
    }
}

void parser::endOfInput() {
    if (pendingErase_ > 0) {
        carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(pendingErase_));
        pendingErase_ = 0;
    }
    if (searching_ || skippingToAppended_)
        counts_.skippedBytes += carry_.size();
    else
        counts_.truncatedBytes += carry_.size();
    if (!headerRead_) counts_.truncatedBytes += headerHave_;
    position_ += carry_.size();
    carry_.clear();
}

}  // namespace ULog
