// DataFlash units: what a log's FMTU, UNIT and MULT packets declare about
// the fields of its packet types, as Arrow field metadata.
#ifndef QUILLMERE_DATAFLASH_UNITS_H
#define QUILLMERE_DATAFLASH_UNITS_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "packets/decode_plan.h"
#include "tables/table_layout.h"

namespace Brackwater {

class dataflashUnits {
public:
    // Whether packets of this plan declare units (FMTU, UNIT or MULT).
    static bool declares(const decodePlan& plan);
    // Takes note of one such packet (its body as the plan lays it out).
    void note(const decodePlan& plan, const uint8_t* body);
    // Takes note of what the packets after this one's declared, in the
    // order the log holds them (the later declaration of an id wins).
    void append(const dataflashUnits& later);
    // The metadata of each of the layout's columns, Arrow-encoded (empty for
    // none), as far as the log has declared its type's units and
    // multipliers; `plan` is the type's format, whose fields the FMTU
    // characters follow.
    std::vector<std::string> metadata(const tableLayout& layout, const decodePlan* plan) const;

private:
    std::unordered_map<uint16_t, std::pair<std::string, std::string>> units_;  // type -> (unit ids, mult ids)
    std::unordered_map<int, std::string> unitLabels_;
    std::unordered_map<int, double> multipliers_;
};

}  // namespace Brackwater

#endif
