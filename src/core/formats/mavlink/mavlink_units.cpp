/*
 * Maps the units that MAVLink definitions declare to base units, and uses that map to give a
 * field's scale divisor and to write each table column's unit metadata. A unit missing from the
 * map is not scaled and keeps its declared name.
 */
#include "formats/mavlink/mavlink_units.h"

#include <cstring>
#include <utility>

#include "tables/column_metadata.h"

namespace Brackwater {

namespace {

// Divisors rather than factors: a decimal power divides exactly where its
// reciprocal (1e-7) has no exact double.
const physicalUnit kPhysicalUnits[] = {
    {"mm", "m", 1e3},        {"cm", "m", 1e2},          {"dm", "m", 1e1},        {"dam", "m", 1e-1},
    {"mm/s", "m/s", 1e3},    {"cm/s", "m/s", 1e2},      {"dm/s", "m/s", 1e1},    {"cdeg", "deg", 1e2},
    {"cdeg/s", "deg/s", 1e2}, {"degE5", "deg", 1e5},    {"degE7", "deg", 1e7},   {"mrad", "rad", 1e3},
    {"mrad/s", "rad/s", 1e3}, {"mV", "V", 1e3},         {"cV", "V", 1e2},        {"mA", "A", 1e3},
    {"cA", "A", 1e2},        {"cdegC", "degC", 1e2},
    // Milli standard gravity (the scaled IMU messages' accelerations), not
    // milligauss, which the definitions write mgauss.
    {"mG", "g", 1e3},        {"mgauss", "gauss", 1e3},  {"cs", "s", 1e2},        {"ds", "s", 1e1},
    {"hJ", "J", 1e-2},       {"c%", "%", 1e2},          {"d%", "%", 1e1},
};

}  // namespace

// Matches the whole name, case included, so "mG" and "mgauss" stay apart; the result points into
// the static table.
const physicalUnit* mavlinkPhysicalUnit(const char* declared) {
    if (declared == nullptr) return nullptr;
    for (const physicalUnit& u : kPhysicalUnits)
        if (std::strcmp(u.declared, declared) == 0) return &u;
    return nullptr;
}

// Returns 0.0 for "no scaling", also for text. Dividing turns 1500 mm into 1.5 m (1500 / 1e3) and
// 5 dam into 50 m (5 / 1e-1).
double mavlinkScaleDivisor(const planField& field) {
    if (field.type == CHAR || field.elements == 0) return 0.0;
    const physicalUnit* u = mavlinkPhysicalUnit(field.unit);
    return u != nullptr ? u->divisor : 0.0;
}

std::vector<std::string> mavlinkUnitsMetadata(const tableLayout& layout, const decodePlan& plan) {
    std::vector<std::string> out(layout.columns.size());
    // Columns follow the plan's kept fields, after the header columns.
    size_t fieldIndex = 0;
    for (size_t ci = 0; ci < layout.columns.size(); ++ci) {
        const columnLayout& c = layout.columns[ci];
        if (c.from != columnLayout::source::field) continue;
        while (fieldIndex < plan.fields.size() && !plan.fields[fieldIndex].kept) ++fieldIndex;
        if (fieldIndex >= plan.fields.size()) break;
        // The index moves on before the unit is tested, so a field without one still uses up its
        // column. With fields kept, dropped, kept, the second field column gets the third field.
        const planField& f = plan.fields[fieldIndex++];
        if (f.unit == nullptr) continue;
        std::vector<std::pair<std::string, std::string>> pairs;
        const physicalUnit* u = mavlinkPhysicalUnit(f.unit);
        if (u == nullptr) {
            pairs.push_back({"unit", f.unit});
        } else {
            pairs.push_back({"unit", u->unit});
            // Only a column with no divisor needs the factor: for mm it is 1 / 1e3 = 0.001.
            if (c.divisor == 0.0) pairs.push_back({"multiplier", shortestDecimal(1.0 / u->divisor)});
        }
        out[ci] = encodeMetadata(pairs);
    }
    return out;
}

}  // namespace Brackwater
