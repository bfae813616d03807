// Packets as lines of text, the way `quillmere dump` prints them: plain text
// (TIME NAME [_sysid=S _compid=C | _multi_id=M] field=value ...) or one JSON
// object a line. Values are written as Python writes them (its repr of a
// float, the shortest text that gives back a float32), strings escaped as
// the command escapes text from a log, so a line made here is the line the
// command would make of the packet's Python values, byte for byte.
//
// What a line needs that only the interpreter knows well (the escaped names
// and keys of a packet type, which Unicode characters are printable) comes
// in prepared: a type's names once, from the command's own escaping; the
// printable characters as a table. A packet this cannot write exactly (a
// character outside the table, a date past year 9999) is left to the
// caller: appendLine says so and writes nothing.
#ifndef QUILLMERE_PACKET_LINES_H
#define QUILLMERE_PACKET_LINES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "packets/table.h"

namespace Brackwater {
namespace packetLines {

enum class style : uint8_t { text, json };

// One value of a line: a field of the packet (the last of those sharing its
// key, at the place of the first, as a dict keeps them).
struct field {
    std::string key;     // text: escaped; JSON: the key as a JSON string, quotes included
    uint16_t offset = 0;
    uint16_t elements = 0;
    cType type = static_cast<cType>(0);
    bool float32 = false;  // written as the shortest float giving back the float32
    double divisor = 0;    // nonzero: written as a float64, the value over this
};

// What every line of one packet type shares.
struct plan {
    // text: the escaped name; JSON: `"name":...,"packet_type":N,"protocol":"..."`
    std::string head;
    std::vector<field> fields;
    // The field holding the time since boot, if any, and its units per
    // second; values from 1e15 up are UNIX time when mayBeUnix.
    bool timed = false;
    uint16_t timeOffset = 0;
    cType timeType = static_cast<cType>(0);
    double timeUnit = 1;
    bool mayBeUnix = false;
};

// Where a packet's time comes from and which sender fields its line has.
enum class origin : uint8_t { dataflash, mavlink, tlog, ulog };

struct packetHead {
    uint8_t sysid = 0, compid = 0, instance = 0;
    uint64_t stamp = 0;       // .tlog: UTC microseconds
    bool placed = false;      // .tlog: its time on its sender's boot clock
    double placedSeconds = 0;
};

struct context {
    style form = style::text;
    origin from = origin::dataflash;
    bool utc = false;              // lines begin with UTC, not time since boot
    bool utcKnown = false;         // UTC at boot, as the stream knows it now
    double utcAtBoot = 0;
    // Printable characters below U+10000 as Python's str.isprintable has
    // them, a bit each; null: none is known, and a line with a character
    // past ASCII in a string value is left to the caller.
    const uint8_t* printable = nullptr;
};

// Appends the packet's line, newline included; false, with `out` as it was,
// for a packet left to the caller. `bytes` holds the plan's extent.
bool appendLine(std::string& out, const context& c, const plan& p, const uint8_t* bytes, const packetHead& h);

// A name from the log (a type's, a field's) as a packet's dict has it (its
// bytes up to a NUL, bytes that are not UTF-8 as \xNN): escaped as the
// command escapes text for a plain line, false (and `out` as it was) when a
// character's printability is not in the table; or as a JSON string.
bool appendEscapedName(std::string& out, const std::string& raw, const uint8_t* printable);
void appendJsonName(std::string& out, const std::string& raw);

// Python's repr of a float; of the float with the fewest digits that is
// stored as the same float32 as `value` (itself a float32 value); and that
// float.
void appendFloat(std::string& out, double value);
void appendFloat32(std::string& out, double value);
double shortestFloat32(double value);

}  // namespace packetLines
}  // namespace Brackwater

#endif
