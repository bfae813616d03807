// ULog message formats: the text of a format message ("name:type field;..."),
// and the flattening of a topic's format, nested types and arrays included,
// into a decode plan whose fields are named as pyulog names them (`q[0]`,
// `esc[3].esc_rpm`), with every `_padding` field left out.
#ifndef QUILLMERE_ULOG_FORMAT_H
#define QUILLMERE_ULOG_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "packets/decode_plan.h"
#include "packets/table.h"

namespace ULog {

// A log this reader cannot read (not a ULog, or incompatible flag bits it
// does not know), or a definition it cannot use. The message says which.
// Bad input, not a fault: an invalid argument (Python's ValueError).
class formatError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The element type of a ULog basic type name (`uint16_t`, `float`, `char`,
// ...), or NONE when the name is not a basic type (a nested format).
cType basicType(std::string_view name);

// The ULog name of a basic element type (`uint16_t` for UINT16_T); "" for
// a type that is not one.
const char* basicTypeName(cType type);

struct formatField {
    std::string type;   // a basic type name or another format's name
    uint32_t count;     // array length; 0 for a plain field
    std::string name;
};

struct messageFormat {
    std::string name;
    std::vector<formatField> fields;
};

// Parses the body of a format message. Throws formatError naming what is
// wrong (no ':', a field without a name, a malformed array length).
messageFormat parseFormat(std::string_view text);

// The formats of one log by name, and the plans made from them.
class formatSet {
public:
    // Adds or replaces a format (plans made before keep their layout).
    // Throws formatError past kMaxFormats names.
    void add(messageFormat format);
    bool has(const std::string& name) const { return formats_.count(name) != 0; }
    size_t size() const { return formats_.size(); }

    // The plan of topic `name` for messages of `msgId`: fields flattened in
    // log order, offsets into the message's body (after its msg_id), padding
    // left out. `extent` is the size data messages must have at least: the
    // whole format less its trailing top-level padding, which the logger may
    // leave out; `fullSize` (the whole format) is the most they may have.
    // Throws formatError for an undefined (nested) format, a circular
    // nesting, or a format larger than a message can hold.
    std::shared_ptr<const Brackwater::decodePlan> plan(const std::string& name, uint16_t msgId,
                                                      size_t& fullSize) const;

    // Formats by name a log may define (PX4 defines a few hundred).
    static constexpr size_t kMaxFormats = size_t{1} << 16;

private:
    size_t sizeOf(const std::string& name, int depth) const;
    void flatten(const std::string& name, const std::string& prefix, size_t base, int depth,
                 Brackwater::decodePlan& plan) const;

    std::map<std::string, messageFormat> formats_;
    mutable std::map<std::string, size_t> sizes_;  // of formats already measured
};

}  // namespace ULog

#endif
