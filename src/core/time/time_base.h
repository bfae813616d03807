// The time base of a log: for each packet type, the column that holds the
// time since the autopilot booted and its unit; for the whole log, the offset
// from boot time to UTC where the log allows it; and, per row, both times.
//
// Boot time, by format:
//  - DataFlash: TimeUS (microseconds); else TimeMS (milliseconds), except in
//    the GPS packets of the old layouts (GPS, GPS2, ... with a Week field),
//    whose TimeMS and Week are GPS time and whose boot time is T (ms).
//  - MAVLink: time_boot_ms (ms); else time_usec (us), which some messages
//    fill with UNIX time instead: a value of 1e15 us (about 31.7 years) or
//    more is taken as UTC, anything less as time since boot. In a .tlog, a
//    message with neither (or with UNIX time) has its stamp, placed on its
//    sender's boot clock (sender_clock.h).
//
// UTC, by format:
//  - .tlog: every frame's stamp is UTC in microseconds.
//  - DataFlash: the first GPS packet with a non-zero week gives GPS week and
//    milliseconds (GWk, GMS; Week, TimeMS in old layouts) beside its boot
//    time (TimeUS; T). GPS time counts from 1980-01-06 and runs ahead of UTC
//    by the leap seconds since then (16 s from 2012-07-01, 17 s from
//    2015-07-01, 18 s from 2017-01-01).
//  - MAVLink: the first system_time message with a non-zero time_unix_usec,
//    beside its time_boot_ms; in a .tlog without one, the stamp of the first
//    message with a time_boot_ms, beside it.
#ifndef QUILLMERE_TIME_BASE_H
#define QUILLMERE_TIME_BASE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "packets/decode_plan.h"
#include "formats/log_format.h"

namespace Brackwater {

struct tableLayout;
struct tableData;

// Where a table's rows keep their time.
struct timeField {
    enum class kind : uint8_t {
        none,        // no time: rows are known by their number only
        boot,        // time since boot
        bootOrUnix,  // time since boot, or UNIX time from 1e15 us on (time_usec)
        stamp,       // a .tlog's UTC stamp, microseconds
    };
    kind what = kind::none;
    int column = -1;     // in the layout's columns
    double scale = 0.0;  // seconds per unit
    std::string name;    // the column's name
    int stamp = -1;      // a .tlog's stamp column (UTC us), whatever the time field

    static constexpr double kUnixFromMicros = 1e15;
};

// "us", "ms" or "" for a field's unit, by its scale.
const char* timeUnitName(const timeField& field);
// Whether values from 1e15 us on are UNIX time (time_usec).
bool mayBeUnix(const timeField& field);

// The time field of a table of this layout in a log of this format.
timeField timeFieldOf(const tableLayout& layout, logFormat format);
// The same from a packet's field names, `numeric` telling those that hold
// one number each (`column` is then an index in `names`).
timeField timeFieldOf(const std::vector<std::string>& names, const std::vector<bool>& numeric, logFormat format);

// UTC at boot, found from the packets that carry both clocks.
struct utcOffset {
    bool known = false;
    double seconds = 0.0;  // UTC seconds since 1970 = boot seconds + this
};

class utcClock {
public:
    // Whether packets of this plan may tell the offset: DataFlash GPS
    // layouts with week, milliseconds and boot time; MAVLink system_time.
    static bool informs(const decodePlan& plan, logFormat format);
    // Takes note of one such packet (its bytes as the plan lays them out);
    // the first that carries a real date sets the offset.
    void note(const decodePlan& plan, const uint8_t* body);
    // A .tlog frame's stamp (UTC us) beside the time_boot_ms of its message:
    // their difference stands for the offset while no system_time told it
    // (the stamp is when the frame reached the ground, a little after).
    void noteStamp(uint64_t stampUs, double bootSeconds);
    bool stampNoted() const { return fromStamp_.known; }
    // Takes note of what the packets after this one's told, in log order:
    // what this clock was told first stays.
    void append(const utcClock& later);
    const utcOffset& offset() const { return offset_.known ? offset_ : fromStamp_; }
    bool known() const { return offset_.known; }

private:
    utcOffset offset_;
    utcOffset fromStamp_;
};

// GPS time (seconds since 1980-01-06) as UTC seconds since 1970.
double gpsToUnix(double gpsSeconds);

// Each row's time since boot in seconds (NaN where unknown: no time field,
// UNIX time while the offset is unknown, or a .tlog row its sender's clock
// cannot place: the table's `clocks` place a .tlog's stamps).
std::vector<double> bootSeconds(const tableData& table, const timeField& field, const utcOffset& offset);
// A .tlog's rows: the boot segment of its sender each belongs to (-1 where
// unknown); empty for other formats.
std::vector<int32_t> bootSegments(const tableData& table, const timeField& field);
// Each row's UTC in seconds since 1970 (NaN where unknown).
std::vector<double> utcSeconds(const tableData& table, const timeField& field, const utcOffset& offset);

// Breaks in a table's time: a step backwards, or a gap longer than a second
// and longer than `factor` times the type's usual interval. That interval is
// the median step between its moments (rows within kBurst of the one before
// are one moment, for kMomentSpan at most), and the type has one only when
// it shows kRatedSteps such steps or more and at least half lie within a
// factor of two of it: a type logged as events happen (parameters, mission
// items, messages, modes) has no rate, and its pauses are no gaps.
constexpr double kBurst = 5e-3;       // seconds
constexpr double kMomentSpan = 20e-3;
constexpr size_t kRatedSteps = 5;
struct timeBreak {
    size_t row;     // the first row after the break
    double before;  // time of the row before it (seconds)
    double after;   // time of `row`
    bool backwards;
};
// `previous` is the time of a row before the first (NaN for none), so that a
// stream decoded in batches loses no break between them. NaN times are
// passed over.
std::vector<timeBreak> timeBreaks(const std::vector<double>& times, double previous, double factor = 5.0);

}  // namespace Brackwater

#endif
