#include "time/time_base.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tables/table_layout.h"

namespace Brackwater {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kGpsEpoch = 315964800.0;  // 1980-01-06 00:00:00 UTC, UNIX seconds

// GPS time runs ahead of UTC by the leap seconds inserted since 1980: from
// each date (UTC, UNIX seconds) on, by this many.
struct leap {
    double from;
    int seconds;
};
constexpr leap kLeaps[] = {
    {362793600, 1},  {394329600, 2},  {425865600, 3},   {489024000, 4},   {567993600, 5},
    {631152000, 6},  {662688000, 7},  {709948800, 8},   {741484800, 9},   {773020800, 10},
    {820454400, 11}, {867715200, 12}, {915148800, 13},  {1136073600, 14}, {1230768000, 15},
    {1341100800, 16}, {1435708800, 17}, {1483228800, 18},
};

// Fields by name: those that hold one number each can be a time.
struct fieldNames {
    const std::vector<std::string>& names;
    const std::vector<bool>& numeric;
    int index(const char* name) const {
        for (size_t i = 0; i < names.size(); ++i)
            if (numeric[i] && names[i] == name) return static_cast<int>(i);
        return -1;
    }
    bool has(const char* name) const { return std::find(names.begin(), names.end(), name) != names.end(); }
};

const planField* fieldOf(const decodePlan& plan, const char* name) {
    for (const planField& f : plan.fields)
        if (f.name == name && f.elements == 1 && f.type >= BOOL && f.type <= DOUBLE && f.type != CHAR) return &f;
    return nullptr;
}

timeField make(const fieldNames& fields, int column, timeField::kind what, double scale) {
    timeField f;
    f.what = what;
    f.column = column;
    f.scale = scale;
    f.name = fields.names[static_cast<size_t>(column)];
    return f;
}

// A row's raw time value as a double.
inline double rawAt(const columnBatch& batch, const columnLayout& c, size_t column, int64_t row) {
    const uint8_t* p = batch.values[column].data() + static_cast<size_t>(row) * c.width;
    if (c.type == NONE) return c.width == 8 ? static_cast<double>(load<uint64_t>(p)) : *p;
    return asDouble(p, c.type);
}

}  // namespace

timeField timeFieldOf(const std::vector<std::string>& names, const std::vector<bool>& numeric, logFormat format) {
    const fieldNames fields{names, numeric};
    int i;
    if (format == logFormat::dataflash) {
        if ((i = fields.index("TimeUS")) >= 0) return make(fields, i, timeField::kind::boot, 1e-6);
        if (fields.has("TimeMS") && fields.has("Week")) {
            // Old GPS layouts: TimeMS is the GPS time of week.
            if ((i = fields.index("T")) >= 0) return make(fields, i, timeField::kind::boot, 1e-3);
            return timeField();
        }
        if ((i = fields.index("TimeMS")) >= 0) return make(fields, i, timeField::kind::boot, 1e-3);
        return timeField();
    }
    if (format == logFormat::ulog) {
        // Every subscribed topic's format has it: microseconds since boot.
        if ((i = fields.index("timestamp")) >= 0) return make(fields, i, timeField::kind::boot, 1e-6);
        return timeField();
    }
    timeField f;
    if ((i = fields.index("time_boot_ms")) >= 0) f = make(fields, i, timeField::kind::boot, 1e-3);
    else if ((i = fields.index("time_usec")) >= 0) f = make(fields, i, timeField::kind::bootOrUnix, 1e-6);
    const int stamp = format == logFormat::tlog ? fields.index("_timestamp_us") : -1;
    if (f.column < 0 && stamp >= 0) f = make(fields, stamp, timeField::kind::stamp, 1e-6);
    f.stamp = stamp;
    return f;
}

timeField timeFieldOf(const tableLayout& layout, logFormat format) {
    std::vector<std::string> names;
    std::vector<bool> numeric;
    for (const columnLayout& c : layout.columns) {
        names.push_back(c.name);
        // A column of the frame (a .tlog stamp) holds no field's type.
        numeric.push_back(c.storage == columnLayout::kind::fixed && c.elements == 1 && c.type != CHAR &&
                          (c.type != NONE || c.width == 8));
    }
    return timeFieldOf(names, numeric, format);
}

const char* timeUnitName(const timeField& field) {
    if (field.what == timeField::kind::none) return "";
    return field.scale == 1e-3 ? "ms" : "us";
}

bool mayBeUnix(const timeField& field) { return field.what == timeField::kind::bootOrUnix; }

double gpsToUnix(double gpsSeconds) {
    const double unixGps = kGpsEpoch + gpsSeconds;
    for (size_t k = sizeof kLeaps / sizeof kLeaps[0]; k-- > 0;)
        if (unixGps - kLeaps[k].seconds >= kLeaps[k].from) return unixGps - kLeaps[k].seconds;
    return unixGps;
}

bool utcClock::informs(const decodePlan& plan, logFormat format) {
    if (format == logFormat::ulog) return false;  // no topic is read for UTC yet
    if (format != logFormat::dataflash) return plan.name == "system_time";
    return (fieldOf(plan, "GWk") && fieldOf(plan, "GMS") && fieldOf(plan, "TimeUS")) ||
           (fieldOf(plan, "Week") && fieldOf(plan, "TimeMS") && fieldOf(plan, "T"));
}

void utcClock::note(const decodePlan& plan, const uint8_t* body) {
    if (offset_.known) return;
    auto value = [&](const planField* f) { return asDouble(body + f->offset, f->type); };
    double utc, boot;
    if (plan.name == "system_time") {
        const planField* unixUs = fieldOf(plan, "time_unix_usec");
        const planField* bootMs = fieldOf(plan, "time_boot_ms");
        if (!unixUs || !bootMs) return;
        const double us = value(unixUs);
        if (!(us >= timeField::kUnixFromMicros)) return;  // 0 until the vehicle knows the date
        utc = us / 1e6;
        boot = value(bootMs) / 1e3;
    } else {
        const planField* week = fieldOf(plan, "GWk");
        const planField* ms = fieldOf(plan, "GMS");
        const planField* bootField = fieldOf(plan, "TimeUS");
        double bootPerSecond = 1e6;
        if (!week) {
            week = fieldOf(plan, "Week");
            ms = fieldOf(plan, "TimeMS");
            bootField = fieldOf(plan, "T");
            bootPerSecond = 1e3;
        }
        if (!week || !ms || !bootField) return;
        const double w = value(week);
        if (!(w > 0)) return;  // no week before the receiver has the date
        utc = gpsToUnix(w * 604800.0 + value(ms) / 1e3);
        boot = value(bootField) / bootPerSecond;
    }
    if (!std::isfinite(utc) || !std::isfinite(boot)) return;
    offset_.known = true;
    offset_.seconds = utc - boot;
}

void utcClock::append(const utcClock& later) {
    if (!offset_.known) offset_ = later.offset_;
    if (!fromStamp_.known) fromStamp_ = later.fromStamp_;
}

void utcClock::noteStamp(uint64_t stampUs, double bootSeconds) {
    if (fromStamp_.known || !std::isfinite(bootSeconds)) return;
    fromStamp_.known = true;
    fromStamp_.seconds = static_cast<double>(stampUs) / 1e6 - bootSeconds;
}

namespace {

// 1e6 or 1e3, exactly.
double perSecond(const timeField& field) { return field.scale > 0 ? std::round(1.0 / field.scale) : 1.0; }

template <typename F>
std::vector<double> perRow(const tableData& table, const timeField& field, F convert) {
    std::vector<double> out;
    out.reserve(static_cast<size_t>(table.rows()));
    if (field.what == timeField::kind::none) {
        out.assign(static_cast<size_t>(table.rows()), kNaN);
        return out;
    }
    const size_t column = static_cast<size_t>(field.column);
    for (const auto& batch : table.batches) {
        const columnLayout& c = batch->layout->columns[column];
        for (int64_t r = 0; r < batch->rows; ++r) out.push_back(convert(rawAt(*batch, c, column, r)));
    }
    return out;
}

// A .tlog's rows by their sender and stamp: `visit(row, timed boot us or
// -1, sender, stamp)`.
template <typename F>
void perTlogRow(const tableData& table, const timeField& field, F visit) {
    const std::vector<columnLayout>& columns = table.layout->columns;
    int sysid = -1, compid = -1;
    for (size_t i = 0; i < columns.size(); ++i) {
        if (columns[i].from == columnLayout::source::sysid) sysid = static_cast<int>(i);
        if (columns[i].from == columnLayout::source::compid) compid = static_cast<int>(i);
    }
    const bool own = field.what == timeField::kind::boot || field.what == timeField::kind::bootOrUnix;
    const int64_t perUnit = field.scale == 1e-3 ? 1000 : 1;
    size_t row = 0;
    for (const auto& batch : table.batches) {
        const auto& cs = batch->layout->columns;
        for (int64_t r = 0; r < batch->rows; ++r, ++row) {
            const uint8_t s = sysid >= 0 ? batch->values[size_t(sysid)].data()[r] : 0;
            const uint8_t c = compid >= 0 ? batch->values[size_t(compid)].data()[r] : 0;
            const uint64_t stamp = load<uint64_t>(batch->values[size_t(field.stamp)].data() + size_t(r) * 8);
            int64_t boot = -1;
            if (own) {
                const double v = rawAt(*batch, cs[size_t(field.column)], size_t(field.column), r);
                if (v >= 0 && !(field.what == timeField::kind::bootOrUnix && v >= timeField::kUnixFromMicros) &&
                    v < 9e15)
                    boot = static_cast<int64_t>(v) * perUnit;
            }
            visit(row, boot, senderClocks::senderOf(s, c), stamp);
        }
    }
}

}  // namespace

std::vector<int32_t> bootSegments(const tableData& table, const timeField& field) {
    std::vector<int32_t> out;
    if (field.stamp < 0) return out;
    out.assign(static_cast<size_t>(table.rows()), -1);
    perTlogRow(table, field, [&](size_t row, int64_t boot, uint16_t sender, uint64_t stamp) {
        // time_boot_ms moves the clock; any other row is where its stamp is.
        out[row] = boot >= 0 && field.name == "time_boot_ms" ? table.clocks.segmentOfTimed(sender, stamp)
                                                              : table.clocks.place(sender, stamp).segment;
    });
    return out;
}

std::vector<double> bootSeconds(const tableData& table, const timeField& field, const utcOffset& offset) {
    if (field.stamp >= 0 && field.what != timeField::kind::boot) {
        // A .tlog's rows without a boot time of their own: their stamps on
        // their senders' clocks.
        std::vector<double> out(static_cast<size_t>(table.rows()), kNaN);
        perTlogRow(table, field, [&](size_t row, int64_t boot, uint16_t sender, uint64_t stamp) {
            if (boot >= 0) {
                out[row] = static_cast<double>(boot) / 1e6;
                return;
            }
            const placedTime placed = table.clocks.place(sender, stamp);
            if (placed.known) out[row] = placed.seconds;
        });
        return out;
    }
    // Divided by units per second, not times the scale: 1e-6 is inexact, and
    // a stamp divided by 1e6 is the nearest double to the true seconds.
    const double per = perSecond(field);
    const double shift = offset.known ? offset.seconds : kNaN;
    switch (field.what) {
        case timeField::kind::boot:
            return perRow(table, field, [per](double v) { return v / per; });
        case timeField::kind::bootOrUnix:
            return perRow(table, field, [per, shift](double v) {
                return v >= timeField::kUnixFromMicros ? v / per - shift : v / per;
            });
        case timeField::kind::stamp:
            return perRow(table, field, [per, shift](double v) { return v / per - shift; });
        case timeField::kind::none: break;
    }
    return perRow(table, field, [](double) { return kNaN; });
}

std::vector<double> utcSeconds(const tableData& table, const timeField& field, const utcOffset& offset) {
    if (field.stamp >= 0) {
        // A .tlog's stamps are UTC.
        timeField stamp = field;
        stamp.column = field.stamp;
        stamp.what = timeField::kind::stamp;
        stamp.scale = 1e-6;
        return perRow(table, stamp, [](double v) { return v / 1e6; });
    }
    const double per = perSecond(field);
    const double shift = offset.known ? offset.seconds : kNaN;
    switch (field.what) {
        case timeField::kind::boot:
            return perRow(table, field, [per, shift](double v) { return v / per + shift; });
        case timeField::kind::bootOrUnix:
            return perRow(table, field, [per, shift](double v) {
                return v >= timeField::kUnixFromMicros ? v / per : v / per + shift;
            });
        case timeField::kind::stamp:
            return perRow(table, field, [per](double v) { return v / per; });
        case timeField::kind::none: break;
    }
    return perRow(table, field, [](double) { return kNaN; });
}

std::vector<timeBreak> timeBreaks(const std::vector<double>& times, double previous, double factor) {
    // The type's own rate: the forward steps between its moments. A row
    // less than kBurst after the one before belongs to its moment (a burst
    // of parameters, instances written together), up to kMomentSpan from
    // the moment's first row (so that a type logged hundreds of times a
    // second still has moments).
    std::vector<double> steps;
    double last = previous, moment = previous;
    for (double t : times) {
        if (std::isnan(t)) continue;
        if (std::isnan(moment) || t < last) {
            moment = t;  // the first, or a step back: anew
        } else if (t - last >= kBurst || t - moment >= kMomentSpan) {
            steps.push_back(t - moment);
            moment = t;
        }
        last = t;
    }
    // A rate when there are steps enough and most lie within a factor of
    // two of their median; a type logged as events happen has none, and
    // its pauses are no gaps.
    bool rated = steps.size() >= kRatedSteps;
    double usual = 0.0;
    if (rated) {
        const size_t mid = steps.size() / 2;
        std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(mid), steps.end());
        usual = steps[mid];
        const size_t near = static_cast<size_t>(std::count_if(
            steps.begin(), steps.end(), [usual](double d) { return d >= usual / 2 && d <= usual * 2; }));
        rated = 2 * near >= steps.size();
    }
    const double gap = std::max(1.0, factor * usual);
    std::vector<timeBreak> out;
    last = previous;
    for (size_t r = 0; r < times.size(); ++r) {
        const double t = times[r];
        if (std::isnan(t)) continue;
        if (!std::isnan(last)) {
            if (t < last) out.push_back({r, last, t, true});
            else if (rated && t - last > gap) out.push_back({r, last, t, false});
        }
        last = t;
    }
    return out;
}

}  // namespace Brackwater
