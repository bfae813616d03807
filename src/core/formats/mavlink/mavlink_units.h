// MAVLink units: the physical values of fields that the message definitions
// declare in a small unit (cdeg, degE7, mm, cm/s, mV, cA, ...), as scaled
// tables and packets give them, and the column metadata that says which unit
// a column's values are in.
#ifndef QUILLMERE_MAVLINK_UNITS_H
#define QUILLMERE_MAVLINK_UNITS_H

#include <string>
#include <vector>

#include "packets/decode_plan.h"
#include "tables/table_layout.h"

namespace Brackwater {

struct physicalUnit {
    const char* declared;  // as the definitions' units attribute names it
    const char* unit;      // the physical unit the value is scaled to
    double divisor;        // physical value = declared value / divisor
};

// What a value declared in `declared` becomes when scaled; null for a unit
// that is physical already (m, s, rad, ...) or has no better form (mAh, hPa,
// us, ...), and for none.
const physicalUnit* mavlinkPhysicalUnit(const char* declared);

// The divisor that makes a field of a MAVLink plan physical (each element of
// an array), or 0 for a field that stays as it is (no unit that scales, text).
double mavlinkScaleDivisor(const planField& field);

// The metadata of each of a MAVLink table's columns, Arrow-encoded (empty
// for none): a scaled column's physical unit; a raw column's physical unit
// with the multiplier that makes its values so, or its declared unit where
// that is physical already.
std::vector<std::string> mavlinkUnitsMetadata(const tableLayout& layout, const decodePlan& plan);

}  // namespace Brackwater

#endif
