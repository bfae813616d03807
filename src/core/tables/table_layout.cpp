/*
 * Turns a decode plan into the column layout of a table. layoutOf puts the log format's own
 * columns first and the plan's kept fields after them, giving each its source, byte offset, width,
 * divisor and Arrow format string. The table decoder's builder plans a row's copying from these
 * values, so width, type and offset must agree here. The remaining functions compare two layouts,
 * write one into a key, and read a raw element as a double.
 */
#include "tables/table_layout.h"

#include <stdexcept>
#include <type_traits>

#include "formats/mavlink/mavlink_units.h"
#include "text/utf8.h"

namespace Brackwater {

int64_t tableData::rows() const {
    int64_t n = 0;
    for (const auto& b : batches) n += b->rows;
    return n;
}

namespace {

// Bool shares "C" with uint8_t because its values stay whole bytes, where Arrow's own boolean is
// packed into bits. The null for text and NONE is not reached from layoutOf, which deals with both
// before calling this.
const char* arrowFormatOf(cType t) {
    return visitElementType(t, [](auto zero) -> const char* {
        using T = decltype(zero);
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, uint8_t>) return "C";
        else if constexpr (std::is_same_v<T, int8_t>) return "c";
        else if constexpr (std::is_same_v<T, int16_t>) return "s";
        else if constexpr (std::is_same_v<T, uint16_t>) return "S";
        else if constexpr (std::is_same_v<T, int32_t>) return "i";
        else if constexpr (std::is_same_v<T, uint32_t>) return "I";
        else if constexpr (std::is_same_v<T, int64_t>) return "l";
        else if constexpr (std::is_same_v<T, uint64_t>) return "L";
        else if constexpr (std::is_same_v<T, float>) return "f";
        else if constexpr (std::is_same_v<T, double>) return "g";
        else return nullptr;  // text and no type
    });
}

// The divisor that turns a DataFlash field of this format character into its
// physical value, or 0.
double scaleDivisor(char format) {
    // For 'c' the multiplier 0.01 gives 100, so a raw 1234 stands for 12.34. The zero test keeps
    // an unscaled format from becoming a division by zero; 0 then means "no scaling" throughout
    // the layout.
    const double m = formatMultiplier(format);
    return m != 0.0 ? 1.0 / m : 0.0;
}

// The value does not come from the packet's fields, hence offset 0 and type NONE; the builder goes
// by `from` instead. `width` must be the size of the Arrow type in `format`, since the builder
// sizes the column's buffer by it.
columnLayout extraColumn(const char* name, columnLayout::source from, const char* format, uint8_t width) {
    columnLayout c;
    c.name = name;
    c.storage = columnLayout::kind::fixed;
    c.from = from;
    c.format = format;
    c.width = width;
    c.elements = 1;
    c.offset = 0;
    c.type = NONE;
    c.divisor = 0;
    return c;
}

}  // namespace

double formatMultiplier(char format) {
    switch (format) {
        case 'c':
        case 'C':
        case 'e':
        case 'E': return 0.01;
        case 'L': return 1.0e-7;
        default: return 0.0;
    }
}

std::shared_ptr<tableLayout> layoutOf(const decodePlan& plan, logFormat format, bool scaled) {
    auto layout = std::make_shared<tableLayout>();
    // Names from a log are text: bytes that are not UTF-8 are escaped here,
    // once, as the packets' dicts escape them.
    layout->name = introspect::escapedUtf8(plan.name);
    layout->type = plan.type;
    if (format == logFormat::ulog) {
        // One table per topic: its instances told apart, as senders are.
        layout->columns.push_back(extraColumn("_multi_id", columnLayout::source::instance, "C", 1));
    } else if (format != logFormat::dataflash) {
        layout->columns.push_back(extraColumn("_sysid", columnLayout::source::sysid, "C", 1));
        layout->columns.push_back(extraColumn("_compid", columnLayout::source::compid, "C", 1));
        if (format == logFormat::tlog)
            layout->columns.push_back(extraColumn("_timestamp_us", columnLayout::source::timestamp, "L", 8));
    }
    for (const planField& f : plan.fields) {
        // The fields a packet dict has, by the plan's one rule.
        if (!f.kept) continue;
        // Tested after `kept`, so a dropped field of no type does not stop the table from being
        // made.
        if (f.type == NONE)
            throw std::invalid_argument(plan.name + "." + f.name + ": a field of no type (NONE) cannot be decoded");
        columnLayout c;
        c.name = introspect::escapedUtf8(f.name);
        c.from = columnLayout::source::field;
        c.offset = f.offset;
        c.type = f.type;
        c.elements = f.elements;
        // The width of one element; the builder multiplies it by `elements`.
        c.width = static_cast<uint8_t>(cTypeSize[f.type]);
        c.divisor = !scaled                         ? 0.0
                    : format == logFormat::dataflash ? scaleDivisor(f.format)
                    : format == logFormat::ulog      ? 0.0
                                                     : mavlinkScaleDivisor(f);
        // Text comes first, so a CHAR field becomes one string column whatever its length or
        // divisor.
        if (f.type == CHAR) {
            c.storage = columnLayout::kind::text;
            c.format = "u";
        } else if (c.divisor != 0.0 && f.elements == 1) {
            // Width and format describe the float64 written, while offset and type still describe
            // the raw bytes: a scaled int16_t is read as 2 bytes and stored as 8.
            c.storage = columnLayout::kind::scaled;
            c.format = "g";
            c.width = 8;
        } else if (f.elements == 1) {
            c.storage = columnLayout::kind::fixed;
            c.format = arrowFormatOf(f.type);
        } else {
            // An array scaled holds float64 elements.
            c.storage = columnLayout::kind::list;
            // Three unscaled floats give "+w:3" with items "f", 12 bytes a row; scaled, the items
            // are "g" and the row takes 24.
            c.itemFormat = c.divisor != 0.0 ? "g" : arrowFormatOf(f.type);
            if (c.divisor != 0.0) c.width = 8;
            c.format = "+w:" + std::to_string(f.elements);
        }
        layout->columns.push_back(std::move(c));
    }
    return layout;
}

// Columns are compared by position, so the same columns in another order differ. The table's name
// and type are not compared. Width and item format need no test, as layoutOf derives them from
// type and divisor.
bool sameColumns(const tableLayout& a, const tableLayout& b) {
    if (a.columns.size() != b.columns.size()) return false;
    for (size_t i = 0; i < a.columns.size(); ++i) {
        const columnLayout& x = a.columns[i];
        const columnLayout& y = b.columns[i];
        if (x.name != y.name || x.format != y.format || x.offset != y.offset || x.type != y.type ||
            x.elements != y.elements || x.divisor != y.divisor)
            return false;
    }
    return true;
}

// Appends the same properties sameColumns compares, leaving what `key` already holds. The zero
// byte marks where each string ends: without it "ab" then "c" would read like "a" then "bc". The
// numbers have fixed sizes and need no mark.
void appendColumnsKey(std::string& key, const tableLayout& layout) {
    for (const columnLayout& c : layout.columns) {
        key += c.name;
        key.push_back('\0');
        key += c.format;
        key.push_back('\0');
        const auto add = [&key](const auto& v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); };
        add(c.offset);
        add(c.type);
        add(c.elements);
        add(c.divisor);
    }
}

double asDouble(const uint8_t* p, cType t) {
    return visitElementType(t, [p](auto zero) -> double {
        using T = decltype(zero);
        // Taken as a number and not loaded as a bool, so a stored 2 gives 2.0. In the branch
        // below, 64-bit integers beyond 2^53 may be rounded.
        if constexpr (std::is_same_v<T, bool>) return *p;  // the byte as stored
        else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) return static_cast<double>(load<T>(p));
        else return 0.0;
    });
}

}  // namespace Brackwater
