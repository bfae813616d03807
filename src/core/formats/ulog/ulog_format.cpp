#include "formats/ulog/ulog_format.h"

#include <utility>

namespace ULog {

namespace {

struct basicEntry {
    const char* name;
    cType type;
};

constexpr basicEntry kBasicTypes[] = {
    {"int8_t", INT8_T},   {"uint8_t", UINT8_T},   {"int16_t", INT16_T}, {"uint16_t", UINT16_T},
    {"int32_t", INT32_T}, {"uint32_t", UINT32_T}, {"int64_t", INT64_T}, {"uint64_t", UINT64_T},
    {"float", FLOAT},     {"double", DOUBLE},     {"bool", BOOL},       {"char", CHAR},
};

// Nesting deeper than this is taken for a loop (PX4 nests two or three deep).
constexpr int kMaxDepth = 32;
// The largest body a data message can carry: its size field less the msg_id.
constexpr size_t kMaxBody = 65535 - 2;

bool isPadding(const std::string& field) { return field.compare(0, 8, "_padding") == 0; }

std::string trimmed(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\0')) --e;
    return std::string(s.substr(b, e - b));
}

formatField parseField(std::string_view text, const std::string& format) {
    const std::string field = trimmed(text);
    const size_t space = field.find(' ');
    if (space == std::string::npos || space == 0 || space + 1 >= field.size())
        throw formatError("ULog format " + format + ": field \"" + field + "\" is not \"type name\"");
    formatField f;
    std::string type = field.substr(0, space);
    f.name = trimmed(field.substr(space + 1));
    f.count = 0;
    const size_t open = type.find('[');
    if (open != std::string::npos) {
        const size_t close = type.find(']', open);
        if (close == std::string::npos || close != type.size() - 1 || close == open + 1)
            throw formatError("ULog format " + format + ": malformed array type \"" + type + "\"");
        uint64_t n = 0;
        for (size_t i = open + 1; i < close; ++i) {
            const char c = type[i];
            if (c < '0' || c > '9' || n > kMaxBody)
                throw formatError("ULog format " + format + ": malformed array length in \"" + type + "\"");
            n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        if (n > kMaxBody) throw formatError("ULog format " + format + ": array \"" + type + "\" is too long");
        f.count = static_cast<uint32_t>(n);
        type.resize(open);
    }
    if (type.empty()) throw formatError("ULog format " + format + ": field \"" + field + "\" has no type");
    f.type = std::move(type);
    return f;
}

}  // namespace

cType basicType(std::string_view name) {
    for (const basicEntry& e : kBasicTypes)
        if (name == e.name) return e.type;
    return NONE;
}

const char* basicTypeName(cType type) {
    for (const basicEntry& e : kBasicTypes)
        if (type == e.type) return e.name;
    return "";
}

messageFormat parseFormat(std::string_view text) {
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0)
        throw formatError("ULog format message without \"name:\": \"" + std::string(text.substr(0, 64)) + "\"");
    messageFormat format;
    format.name = std::string(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);
    while (!rest.empty()) {
        const size_t semi = rest.find(';');
        const std::string_view piece = rest.substr(0, semi);
        if (!trimmed(piece).empty()) format.fields.push_back(parseField(piece, format.name));
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
    }
    return format;
}

void formatSet::add(messageFormat format) {
    const auto it = formats_.find(format.name);
    if (it != formats_.end()) {
        sizes_.clear();  // a replaced format may change the size of those that nest it
        it->second = std::move(format);
        return;
    }
    // A new name changes no size measured: those were all of defined formats.
    if (formats_.size() >= kMaxFormats) throw formatError("ULog log defines more formats than a log can use");
    std::string name = format.name;
    formats_.emplace(std::move(name), std::move(format));
}

size_t formatSet::sizeOf(const std::string& name, int depth) const {
    const cType basic = basicType(name);
    if (basic != NONE) return static_cast<size_t>(cTypeSize[basic]);
    if (depth > kMaxDepth) throw formatError("ULog format " + name + " nests itself");
    const auto cached = sizes_.find(name);
    if (cached != sizes_.end()) return cached->second;
    const auto it = formats_.find(name);
    if (it == formats_.end()) throw formatError("ULog format " + name + " is not defined");
    size_t total = 0;
    for (const formatField& f : it->second.fields) {
        const size_t one = sizeOf(f.type, depth + 1);
        total += one * (f.count == 0 ? 1 : f.count);
        if (total > kMaxBody) throw formatError("ULog format " + name + " is larger than a message can hold");
    }
    sizes_[name] = total;
    return total;
}

void formatSet::flatten(const std::string& name, const std::string& prefix, size_t base, int depth,
                        Brackwater::decodePlan& plan) const {
    const messageFormat& format = formats_.at(name);
    size_t offset = base;
    for (const formatField& f : format.fields) {
        const cType basic = basicType(f.type);
        const size_t one = sizeOf(f.type, depth + 1);
        const uint32_t n = f.count == 0 ? 1 : f.count;
        // A nested format without fields has nothing to flatten, however
        // many times it repeats; every other field takes a byte at least, so
        // a plan has no more fields than its message has bytes.
        if (!isPadding(f.name) && one > 0) {
            for (uint32_t i = 0; i < n; ++i) {
                std::string fieldName = prefix + f.name;
                if (f.count != 0) fieldName += "[" + std::to_string(i) + "]";
                const size_t at = offset + one * i;
                if (basic != NONE) {
                    plan.fields.emplace_back(std::move(fieldName), static_cast<uint16_t>(at), uint16_t{1}, basic,
                                             '\0');
                } else {
                    flatten(f.type, fieldName + ".", at, depth + 1, plan);
                }
            }
        }
        offset += one * n;
    }
}

std::shared_ptr<const Brackwater::decodePlan> formatSet::plan(const std::string& name, uint16_t msgId,
                                                             size_t& fullSize) const {
    if (basicType(name) != NONE || formats_.count(name) == 0)
        throw formatError("ULog topic " + name + " has no format");
    fullSize = sizeOf(name, 0);
    // The trailing top-level padding the logger may leave out of the data.
    const messageFormat& format = formats_.at(name);
    size_t required = fullSize;
    for (auto f = format.fields.rbegin(); f != format.fields.rend() && isPadding(f->name); ++f)
        required -= sizeOf(f->type, 1) * (f->count == 0 ? 1 : f->count);
    auto plan = std::make_shared<Brackwater::decodePlan>();
    plan->name = name;
    plan->type = msgId;
    plan->extent = static_cast<uint16_t>(required);
    flatten(name, "", 0, 0, *plan);
    return plan;
}

}  // namespace ULog
