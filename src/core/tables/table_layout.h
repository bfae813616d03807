// Table layout: the columns a packet type's table has, made from its decode
// plan, and the batches of rows that fill them.
#ifndef QUILLMERE_TABLE_LAYOUT_H
#define QUILLMERE_TABLE_LAYOUT_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tables/column_buffer.h"
#include "packets/decode_plan.h"
#include "formats/log_format.h"
#include "time/sender_clock.h"
#include "time/time_base.h"

namespace Brackwater {

// One column of a table and where its values come from.
struct columnLayout {
    enum class kind : uint8_t { fixed, list, text, scaled };
    enum class source : uint8_t { field, sysid, compid, timestamp, instance };
    std::string name;
    kind storage;
    source from;
    std::string format;      // Arrow format of the column ("i", "u", "+w:32", ...)
    std::string itemFormat;  // of a list's elements
    uint8_t width;           // bytes of one element as stored
    uint16_t elements;       // per row (list size; text: bytes of the field)
    uint16_t offset;         // of the field in the packet's bytes
    cType type;              // of the field as the packet holds it
    double divisor;          // scaled: the value is raw / divisor
};

// The columns of one table; shared by all its batches.
struct tableLayout {
    std::string name;      // the table's: baseName, or "NAME#2"... for a later layout
    std::string baseName;  // the packet type's
    uint32_t index = 1;    // of the type's layouts with other columns: 1, 2...
    uint16_t type;  // DataFlash packet type or MAVLink message id
    std::vector<columnLayout> columns;
};

// Finished rows of one table: per column its values (text: the characters)
// and, for text, the int32 offsets.
struct columnBatch {
    std::shared_ptr<const tableLayout> layout;
    int64_t rows = 0;
    std::vector<columnBuffer> values;
    std::vector<columnBuffer> offsets;
};

// A table as handed to a caller: batches of one layout, and each column's
// Arrow metadata (already encoded; empty for none).
struct tableData {
    std::shared_ptr<const tableLayout> layout;
    // The format of the log the table was read from.
    logFormat format = logFormat::dataflash;
    std::vector<std::string> metadata;
    std::vector<std::shared_ptr<const columnBatch>> batches;
    // Where its rows keep their time, and the log's UTC offset as far as it
    // was known when the table was handed over.
    timeField time;
    utcOffset utc;
    // A .tlog's sender clocks, as far as decoded when handed over: rows
    // without a boot time of their own are placed by them (sender_clock.h).
    senderClocks clocks;
    int64_t rows() const;
};

// The columns of a plan's table: MAVLink tables begin with the frame's
// system and component ids (and a .tlog's time stamp); then one column per
// field a packet dict has. With `scaled`, DataFlash fields stored in
// centi-units or degrees times 1e7, and MAVLink fields the definitions
// declare in a small unit (mavlink_units.h), become float64 physical values.
std::shared_ptr<tableLayout> layoutOf(const decodePlan& plan, logFormat format, bool scaled);

// What a DataFlash field of this format character is multiplied by to give
// its physical value: 0.01 for centi-units (c, C, e, E), 1e-7 for degrees
// times 1e7 (L); 0 for any other.
double formatMultiplier(char format);

// Same names, formats and sources: packets of both layouts fill one table.
bool sameColumns(const tableLayout& a, const tableLayout& b);

// Appends to `key` bytes that are equal for two layouts exactly when
// sameColumns holds for them: a hash key of the columns.
void appendColumnsKey(std::string& key, const tableLayout& layout);

template <typename T>
inline T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// A stored number of any numeric type as a double (64-bit integers rounded).
double asDouble(const uint8_t* p, cType t);

}  // namespace Brackwater

#endif
