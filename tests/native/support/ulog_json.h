// JSON text of what the ULog parser hands out, one line per item: shared by
// the tool that prints a log's items (compared with pyulog by ctest), the
// parser's tests (a chunking must give the same lines) and the fuzz target.
#ifndef QUILLMERE_TEST_ULOG_JSON_H
#define QUILLMERE_TEST_ULOG_JSON_H

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "formats/ulog/ulog_parser.h"

namespace ulogjson {

// Bytes as a JSON string, each byte one code point (Latin-1): exact for any
// bytes, and plain text for ASCII. A reader gets the bytes back by encoding
// the string as Latin-1.
inline void appendString(std::string& out, std::string_view bytes) {
    out += '"';
    // The loop goes byte by byte and decodes nothing, so malformed UTF-8 passes through like any
    // other byte. The cast to unsigned comes first: with a signed char, 0xE9 would be negative,
    // and the escape below would print it as ffffffe9 instead of 00e9.
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        }
    }
    out += '"';
}

// Writes v with `digits` significant digits. NaN and the infinities are written as bare words,
// which strict JSON has no form for but Python's json module reads.
inline void appendDouble(std::string& out, double v, int digits) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v > 0 ? "Infinity" : "-Infinity";
    } else {
        char text[40];
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        out += text;
    }
}

// One element of type t at p, as a JSON number (a bool as its byte value).
inline void appendElement(std::string& out, cType t, const uint8_t* p) {
    // These two are settled before the visitor, whose bool branch would only write null. A char is
    // read as signed, so byte 0xFF gives -1, while the same byte as a bool gives 255 rather than
    // true.
    if (t == BOOL || t == CHAR) {
        out += std::to_string(t == CHAR ? static_cast<int>(static_cast<int8_t>(p[0])) : static_cast<int>(p[0]));
        return;
    }
    // The visitor passes a value whose C++ type stands for t; only its type matters, as its
    // content is overwritten from p.
    visitElementType(t, [&](auto v) {
        using T = decltype(v);
        if constexpr (std::is_same_v<T, std::nullptr_t> || std::is_same_v<T, bool>) {
            out += "null";
        } else {
            // Copied rather than read through a cast pointer, because p may have no alignment for
            // the type.
            std::memcpy(&v, p, sizeof v);
            // Nine significant digits bring back any float exactly and 17 any double, so two
            // readings that differ in one bit give different text. With fewer, neighbouring values
            // could print alike.
            if constexpr (std::is_same_v<T, float>)
                appendDouble(out, static_cast<double>(v), 9);
            else if constexpr (std::is_same_v<T, double>)
                appendDouble(out, v, 17);
            else
                out += std::to_string(v);
        }
    });
}

// Writes three members without braces or a leading comma: the caller must have opened the object
// and ended what it wrote before with a comma.
inline void appendValue(std::string& out, const ULog::keyedValue& v) {
    out += "\"type\":";
    appendString(out, v.type);
    out += ",\"key\":";
    appendString(out, v.key);
    out += ",\"value\":";
    // Text is tried first, then a single scalar; what is neither falls through to its raw bytes,
    // wrapped in an object so that a reader can tell them from text.
    if (v.isText()) {
        appendString(out, v.text());
    } else if (v.scalarType() != NONE) {
        appendElement(out, v.scalarType(), v.bytes);
    } else {
        out += "{\"bytes\":";
        appendString(out, std::string_view(reinterpret_cast<const char*>(v.bytes), v.size));
        out += '}';
    }
}

// One line for a topic's plan: each field becomes a triple of name, type name and byte offset, in
// the order in which itemLine later writes the values.
inline std::string layoutLine(const ULog::subscription& s) {
    std::string out = "{\"kind\":\"topic\",\"name\":";
    appendString(out, s.plan->name);
    out += ",\"msg_id\":" + std::to_string(s.msgId) + ",\"multi_id\":" + std::to_string(s.multiId) +
           ",\"extent\":" + std::to_string(s.plan->extent) + ",\"full_size\":" + std::to_string(s.fullSize) +
           ",\"fields\":[";
    for (size_t i = 0; i < s.plan->fields.size(); ++i) {
        const Brackwater::planField& f = s.plan->fields[i];
        if (i > 0) out += ',';
        out += '[';
        appendString(out, f.name);
        out += ",\"" + std::string(ULog::basicTypeName(f.type)) + "\"," + std::to_string(f.offset) + ']';
    }
    return out + "]}";
}

// Each case writes its kind's name and members and leaves the object open without a trailing
// comma, because the shared return adds the offset and the closing brace. A new kind needs a case
// that ends the same way.
inline std::string itemLine(const ULog::item& it) {
    std::string out = "{\"kind\":";
    switch (it.kind) {
        case ULog::itemKind::data: {
            out += "\"data\",\"protocol\":\"" + std::string(ULog::kProtocol) + "\",\"name\":";
            appendString(out, it.topic->plan->name);
            out += ",\"msg_id\":" + std::to_string(it.topic->msgId) +
                   ",\"multi_id\":" + std::to_string(it.topic->multiId) +
                   ",\"timestamp\":" + std::to_string(it.timestamp) + ",\"values\":[";
            bool first = true;
            // Values carry no names; a reader pairs them with the layout line by position, so both
            // loops must walk plan->fields in the same order.
            for (const Brackwater::planField& f : it.topic->plan->fields) {
                if (!first) out += ',';
                first = false;
                // Offsets count from the start of the body, so a field at offset 8 is read at body
                // + 8.
                appendElement(out, f.type, it.body + f.offset);
            }
            out += ']';
            break;
        }
        case ULog::itemKind::information:
            out += "\"information\",";
            appendValue(out, it.value);
            break;
        case ULog::itemKind::multiInformation:
            out += "\"multi_information\",\"continued\":";
            // The comma belongs to the flag here, since appendValue begins directly with its first
            // member.
            out += it.continued ? "true," : "false,";
            appendValue(out, it.value);
            break;
        case ULog::itemKind::parameter:
            out += "\"parameter\",\"initial\":";
            out += it.initial ? "true" : "false";
            out += ",\"timestamp\":" + std::to_string(it.timestamp) + ',';
            appendValue(out, it.value);
            break;
        case ULog::itemKind::defaultParameter:
            out += "\"default_parameter\",\"default_types\":" + std::to_string(it.defaultTypes) + ',';
            appendValue(out, it.value);
            break;
        case ULog::itemKind::loggedString:
            out += "\"logged_string\",\"level\":" + std::to_string(it.level) + ",\"level_name\":\"" +
                   ULog::levelName(it.level) + "\",\"tagged\":" + (it.tagged ? "true" : "false") +
                   ",\"tag\":" + std::to_string(it.tag) + ",\"timestamp\":" + std::to_string(it.timestamp) +
                   ",\"text\":";
            appendString(out, it.text);
            break;
        case ULog::itemKind::dropout:
            out += "\"dropout\",\"duration_ms\":" + std::to_string(it.durationMs) +
                   ",\"timestamp\":" + std::to_string(it.timestamp);
            break;
    }
    return out + ",\"offset\":" + std::to_string(it.offset) + '}';
}

// Meant for after endOfInput, when the counts are final. Chunking tests compare these lines too,
// so nothing here may depend on how the input was cut.
inline std::string countsLine(const ULog::parser& p) {
    const ULog::parserCounts& c = p.counts();
    std::string out = "{\"kind\":\"end\",\"version\":" + std::to_string(p.version()) +
                      ",\"start_timestamp\":" + std::to_string(p.startTimestamp()) + ",\"appended_offsets\":[";
    for (size_t i = 0; i < p.appendedOffsets().size(); ++i)
        out += (i > 0 ? "," : "") + std::to_string(p.appendedOffsets()[i]);
    out += "],\"bytes\":" + std::to_string(c.bytes) + ",\"messages\":" + std::to_string(c.messages) +
           ",\"data_messages\":" + std::to_string(c.dataMessages) + ",\"sync_messages\":" +
           std::to_string(c.syncMessages) + ",\"dropouts\":" + std::to_string(c.dropouts) +
           ",\"dropout_ms\":" + std::to_string(c.dropoutMs) + ",\"unknown_messages\":" +
           std::to_string(c.unknownMessages) + ",\"unsubscribed_data\":" + std::to_string(c.unsubscribedData) +
           ",\"refused_definitions\":" + std::to_string(c.refusedDefinitions) + ",\"malformed_messages\":" +
           std::to_string(c.malformedMessages) + ",\"corrupt_stretches\":" + std::to_string(c.corruptStretches) +
           ",\"skipped_bytes\":" + std::to_string(c.skippedBytes) + ",\"appended_jumps\":" +
           std::to_string(c.appendedJumps) + ",\"truncated_bytes\":" + std::to_string(c.truncatedBytes) + '}';
    return out;
}

// Every line a parser gives for `data` fed in the pieces `cut` chooses
// (cut(remaining) returns the next piece's size, at least 1): a topic's
// layout before its first packet, each item, the counts at the end; or the
// error that stopped it, as the last line.
template <typename Cut>
std::vector<std::string> linesOf(const uint8_t* data, size_t size, Cut cut) {
    std::vector<std::string> lines;
    ULog::parser p;
    // Plans already printed, compared by address: subscriptions that share a plan object get one
    // layout line between them.
    std::vector<const Brackwater::decodePlan*> seen;
    ULog::item it;
    try {
        size_t fed = 0;
        while (fed < size) {
            size_t piece = cut(size - fed);
            // A size of 0 or one beyond the end becomes all that remains, so every round moves
            // forward and no read passes the buffer. With 10 bytes and a cut of 4, the pieces are
            // 4, 4 and 2.
            if (piece == 0 || piece > size - fed) piece = size - fed;
            // Positions are relative to the piece, not the log, so each piece starts again at 0.
            size_t pos = 0;
            // One piece can yield many items or none; it is drained until next returns false
            // before fed moves on. The same item object is refilled each time, so it is turned
            // into text before the next call.
            while (p.next(data + fed, piece, pos, it)) {
                if (it.kind == ULog::itemKind::data) {
                    const Brackwater::decodePlan* plan = it.topic->plan.get();
                    bool known = false;
                    for (const auto* s : seen) known = known || s == plan;
                    if (!known) {
                        seen.push_back(plan);
                        lines.push_back(layoutLine(*it.topic));
                    }
                }
                lines.push_back(itemLine(it));
            }
            fed += piece;
        }
        // Called once after the last piece, also for empty input, and inside the try so that an
        // error raised here becomes the last line as well.
        p.endOfInput();
        lines.push_back(countsLine(p));
    } catch (const ULog::formatError& e) {
        // The lines gathered before the error are kept, and this one takes the place of the counts
        // line.
        std::string line = "{\"kind\":\"error\",\"message\":";
        appendString(line, e.what());
        lines.push_back(line + '}');
    }
    return lines;
}

}  // namespace ulogjson

#endif
