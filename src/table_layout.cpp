/*
 * Turns a message type's decode plan into the columns of an Arrow table, and compares such column
 * sets. layoutOf picks each column's source, storage and format string, from which the builder in
 * tables.cpp makes its copying steps. sameColumns decides whether a redefined type goes on filling
 * its table, and appendColumnsKey writes the same facts out as bytes. A scaled column keeps its
 * raw type and a divisor: asDouble reads the raw value, and the writer divides it.
 */
#include "table_layout.h"

#include "utf8.h"

namespace Brackwater {

int64_t tableData::rows() const {
    int64_t n = 0;
    for (const auto& b : batches) n += b->rows;
    return n;
}

namespace {

const char* arrowFormatOf(cType t) {
    switch (t) {
        case INT8_T:
        case SIGNED_CHAR: return "c";
        case UINT8_T:
        case UNSIGNED_CHAR:
        // A bool goes out as a whole unsigned byte: Arrow's own boolean is bit-packed, while the
        // writer copies field bytes unchanged.
        case BOOL: return "C";
        case INT16_T:
        case SHORT: return "s";
        case UINT16_T:
        case UNSIGNED_SHORT: return "S";
        case INT32_T:
        case INT:
        // LONG is four bytes here whatever the platform's long is; asDouble loads it the same way.
        case LONG: return "i";
        case UINT32_T:
        case UNSIGNED_INT:
        case UNSIGNED_LONG: return "I";
        case INT64_T:
        case LONG_LONG: return "l";
        case UINT64_T:
        case UNSIGNED_LONG_LONG: return "L";
        case FLOAT: return "f";
        case DOUBLE: return "g";
        // CHAR ends up here, so layoutOf has to settle text columns before it asks for a format.
        default: return nullptr;
    }
}

// The divisor that turns a DataFlash field of this format character into its
// physical value, or 0.
double scaleDivisor(char format) {
    // 0.01 gives 100 and 1.0e-7 gives 10000000. Dividing by a whole number rounds only once, so a
    // raw 1234 becomes the double nearest 12.34, which multiplying by the inexact 0.01 could miss.
    const double m = formatMultiplier(format);
    return m != 0.0 ? 1.0 / m : 0.0;
}

columnLayout extraColumn(const char* name, columnLayout::source from, const char* format, uint8_t width) {
    columnLayout c;
    c.name = name;
    c.storage = columnLayout::kind::fixed;
    c.from = from;
    c.format = format;
    c.width = width;
    c.elements = 1;
    c.offset = 0;
    // The value comes from the frame header, so there is no payload type or offset to read by.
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
    if (format != logFormat::dataflash) {
        layout->columns.push_back(extraColumn("_sysid", columnLayout::source::sysid, "C", 1));
        layout->columns.push_back(extraColumn("_compid", columnLayout::source::compid, "C", 1));
        if (format == logFormat::tlog)
            layout->columns.push_back(extraColumn("_timestamp_us", columnLayout::source::timestamp, "L", 8));
    }
    for (const planField& f : plan.fields) {
        // The fields a packet dict has: those left out of a layout are not.
        if (f.type < BOOL || f.type > DOUBLE || f.elements == 0) continue;
        columnLayout c;
        c.name = introspect::escapedUtf8(f.name);
        c.from = columnLayout::source::field;
        c.offset = f.offset;
        c.type = f.type;
        c.elements = f.elements;
        c.width = static_cast<uint8_t>(cTypeSize[f.type]);
        c.divisor = scaled ? scaleDivisor(f.format) : 0.0;
        if (f.type == CHAR) {
            c.storage = columnLayout::kind::text;
            c.format = "u";
        } else if (c.divisor != 0.0 && f.elements == 1) {
            c.storage = columnLayout::kind::scaled;
            c.format = "g";
            // The output is a double, but type stays the raw one: it tells asDouble how to read
            // and the builder how many packet bytes the field covers.
            c.width = 8;
        } else if (f.elements == 1) {
            c.storage = columnLayout::kind::fixed;
            c.format = arrowFormatOf(f.type);
        } else {
            // Arrays stay raw even with scaling on. Three int16_t elements give "+w:3" with item
            // format "s", six bytes a row.
            c.storage = columnLayout::kind::list;
            c.itemFormat = arrowFormatOf(f.type);
            c.format = "+w:" + std::to_string(f.elements);
        }
        layout->columns.push_back(std::move(c));
    }
    return layout;
}

// Order counts, the table's name does not. Storage, width and item format need no check, since
// they follow from what is compared. Offsets must match because a builder's steps are planned
// once, from its first layout.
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

// Appends without clearing, so a caller's prefix survives. The NULs keep name and format apart:
// "ab" then "c" differs from "a" then "bc".
void appendColumnsKey(std::string& key, const tableLayout& layout) {
    for (const columnLayout& c : layout.columns) {
        key += c.name;
        key.push_back('\0');
        key += c.format;
        key.push_back('\0');
        // Raw bytes in host order, zeros included, so the key must be handled by length, not as a
        // C string.
        const auto add = [&key](const auto& v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); };
        add(c.offset);
        add(c.type);
        add(c.elements);
        add(c.divisor);
    }
}

double asDouble(const uint8_t* p, cType t) {
    switch (t) {
        case INT8_T:
        case SIGNED_CHAR: return static_cast<int8_t>(*p);
        case UINT8_T:
        case UNSIGNED_CHAR:
        case BOOL: return *p;
        case INT16_T:
        case SHORT: return load<int16_t>(p);
        case UINT16_T:
        case UNSIGNED_SHORT: return load<uint16_t>(p);
        case INT32_T:
        case INT:
        case LONG: return load<int32_t>(p);
        case UINT32_T:
        case UNSIGNED_INT:
        case UNSIGNED_LONG: return load<uint32_t>(p);
        case INT64_T:
        // Beyond 2^53 a double cannot hold every integer, so large 64-bit values may be rounded.
        case LONG_LONG: return static_cast<double>(load<int64_t>(p));
        case UINT64_T:
        case UNSIGNED_LONG_LONG: return static_cast<double>(load<uint64_t>(p));
        case FLOAT: return load<float>(p);
        case DOUBLE: return load<double>(p);
        default: return 0.0;
    }
}

}  // namespace Brackwater
