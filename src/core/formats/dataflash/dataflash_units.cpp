#include "formats/dataflash/dataflash_units.h"

#include "tables/column_metadata.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace Brackwater {

namespace {

// An id field of a metadata packet (a character code or a packet type) as a
// number from 0 to 0xFFFF; false for any other value or type, which a damaged
// or odd log may hold.
bool idValue(const uint8_t* p, cType t, int64_t& out) {
    if (t == CHAR || t == FLOAT || t == DOUBLE || t < BOOL || t > DOUBLE) return false;
    if (cTypeSize[t] == 8) {
        const uint64_t raw = load<uint64_t>(p);
        if (raw > 0xFFFF) return false;  // negative signed values too
        out = static_cast<int64_t>(raw);
        return true;
    }
    out = static_cast<int64_t>(asDouble(p, t));  // exact below 8 bytes
    return out >= 0 && out <= 0xFFFF;
}

}  // namespace

bool dataflashUnits::declares(const decodePlan& plan) {
    return plan.name == "FMTU" || plan.name == "UNIT" || plan.name == "MULT";
}

void dataflashUnits::note(const decodePlan& plan, const uint8_t* body) {
    // FMTU: FmtType, UnitIds, MultIds; UNIT: Id, Label; MULT: Id, Mult.
    auto field = [&](const char* name) -> const planField* {
        for (const planField& f : plan.fields)
            if (f.name == name && f.elements > 0) return &f;
        return nullptr;
    };
    auto text = [&](const planField* f) {
        const char* p = reinterpret_cast<const char*>(body + f->offset);
        const void* nul = std::memchr(p, 0, f->elements);
        return std::string(p, nul ? static_cast<size_t>(static_cast<const char*>(nul) - p) : f->elements);
    };
    if (plan.name == "FMTU") {
        const planField* type = field("FmtType");
        const planField* units = field("UnitIds");
        const planField* mults = field("MultIds");
        int64_t described;
        if (type && units && mults && units->type == CHAR && mults->type == CHAR &&
            idValue(body + type->offset, type->type, described) && described <= 0xFF)
            units_[static_cast<uint16_t>(described)] = {text(units), text(mults)};
    } else if (plan.name == "UNIT") {
        const planField* id = field("Id");
        const planField* label = field("Label");
        int64_t key;
        if (id && label && label->type == CHAR && idValue(body + id->offset, id->type, key))
            unitLabels_[static_cast<int>(key)] = text(label);
    } else if (plan.name == "MULT") {
        const planField* id = field("Id");
        const planField* mult = field("Mult");
        int64_t key;
        if (id && mult && mult->type != CHAR && idValue(body + id->offset, id->type, key))
            multipliers_[static_cast<int>(key)] = asDouble(body + mult->offset, mult->type);
    }
}

void dataflashUnits::append(const dataflashUnits& later) {
    for (const auto& u : later.units_) units_[u.first] = u.second;
    for (const auto& u : later.unitLabels_) unitLabels_[u.first] = u.second;
    for (const auto& m : later.multipliers_) multipliers_[m.first] = m.second;
}

std::vector<std::string> dataflashUnits::metadata(const tableLayout& layout, const decodePlan* plan) const {
    std::vector<std::string> out(layout.columns.size());
    if (plan == nullptr) return out;
    const auto declared = units_.find(layout.type);
    const std::string noIds;
    const std::string& unitIds = declared != units_.end() ? declared->second.first : noIds;
    const std::string& multIds = declared != units_.end() ? declared->second.second : noIds;
    // FMTU gives one unit and one multiplier character per field of the
    // format, in order; columns are those fields less any left out.
    size_t fieldIndex = 0;
    for (size_t ci = 0; ci < layout.columns.size(); ++ci) {
        const columnLayout& c = layout.columns[ci];
        while (fieldIndex < plan->fields.size() && plan->fields[fieldIndex].name != c.name) ++fieldIndex;
        if (fieldIndex >= plan->fields.size()) break;
        const char format = plan->fields[fieldIndex].format;
        std::vector<std::pair<std::string, std::string>> pairs;
        if (fieldIndex < unitIds.size()) {
            const auto u = unitLabels_.find(static_cast<unsigned char>(unitIds[fieldIndex]));
            if (u != unitLabels_.end() && !u->second.empty()) pairs.push_back({"unit", u->second});
        }
        if (pairs.empty() && format == 'L') pairs.push_back({"unit", "deg"});
        // The multiplier that turns the column's value into the physical one:
        // none once scaled; a field whose format character says its scale
        // (centi-units, degrees times 1e7) has that one, as readers of
        // DataFlash apply it, whatever FMTU declares; else FMTU's.
        const double byFormat = formatMultiplier(format);
        if (c.storage == columnLayout::kind::scaled) {
            // already physical
        } else if (byFormat != 0) {
            pairs.push_back({"multiplier", shortestDecimal(byFormat)});
        } else if (fieldIndex < multIds.size()) {
            const auto m = multipliers_.find(static_cast<unsigned char>(multIds[fieldIndex]));
            if (m != multipliers_.end() && m->second != 0) pairs.push_back({"multiplier", shortestDecimal(m->second)});
        }
        out[ci] = encodeMetadata(pairs);
        ++fieldIndex;
    }
    return out;
}

}  // namespace Brackwater
