// A table decoder's builder: one table's column buffers, the stage its rows
// wait in before they are written a column at a time, and the small batch
// held at a range seam. Private to the table decoder (tables.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "tables/tables.h"

namespace Brackwater {

struct tableDecoder::builder {
    std::shared_ptr<const tableLayout> layout;
    std::vector<columnBuffer> values;
    std::vector<columnBuffer> offsets;
    int64_t rows = 0;
    int64_t packets = 0;
    int64_t batches = 0;
    // Buffers and stage are allocated on a builder's first row ("live") and
    // freed when it is retired; a table whose layout returns wakes again.
    bool live = false;
    size_t liveIndex = 0;  // in tableDecoder::live_
    uint64_t lastUse = 0;  // tableDecoder::uses_ at the last row
    size_t rowLimit = 0;  // rows in a full batch
    // Taking over ranges: the table's last batch of the range before, small,
    // waiting to be joined to its first rows of the next (takeOver).
    std::shared_ptr<columnBatch> seamTail;
    size_t rowBytes = 0;  // about what a row takes
    // Fixed-width columns have room for this many rows; each is written at
    // its cursor, and its size is set only when the batch is sealed. So a
    // row costs one capacity check, not one per column.
    size_t rowsReserved = 0;
    std::vector<uint8_t*> cursor;
    // Rows wait here as their packets' bytes (and frame headers) until
    // kStageRows of them are written out a column at a time: each column's
    // copy is then a tight loop, with no dispatch per value.
    // The stage starts with room for a few rows and doubles up to
    // kStageRows, so that a table of one row costs little.
    static constexpr size_t kStageRows = 64;
    size_t extent = 0;  // bytes of a staged row: to the end of the last field read
    bool framed = false;  // MAVLink: rows carry their frame's header
    std::vector<uint8_t> stage;
    std::vector<frameHeader> stageHeaders;
    size_t stageRows = 0;  // rows the stage has room for
    size_t staged = 0;

    // Doubles the stage; a failure leaves its room as it was.
    void growStage() {
        const size_t wanted = stageRows == 0 ? 4 : std::min(stageRows * 2, kStageRows);
        stage.resize(wanted * std::max<size_t>(extent, 1));
        if (framed) stageHeaders.resize(wanted);
        stageRows = wanted;
    }

    size_t pending() const { return static_cast<size_t>(rows) + staged; }

    // A decoder dropped mid-batch: its columns' sizes say how much of their
    // pages the rows took, for the pages kept after them.
    ~builder() {
        if (values.size() == steps.size()) settle();
    }

    // What appending a row does for each column, made once from the layout:
    // plain copies of 1, 2, 4 or 8 bytes are the common case and compile to
    // single moves.
    enum class op : uint8_t { copy1, copy2, copy4, copy8, copyN, sysid, compid, timestamp, instance, scaled, text };
    struct step {
        op what;
        uint16_t offset;
        uint32_t size;
    };
    std::vector<step> steps;
    size_t widest = 0;  // bytes of the widest fixed-width value

    // The steps of a row, from the layout; nothing is allocated for rows yet.
    void plan() {
        steps.clear();
        widest = 0;
        for (const columnLayout& c : layout->columns) {
            step s{op::copyN, c.offset, static_cast<uint32_t>(c.width) * c.elements};
            switch (c.from) {
                case columnLayout::source::sysid: s.what = op::sysid; break;
                case columnLayout::source::compid: s.what = op::compid; break;
                case columnLayout::source::timestamp: s.what = op::timestamp; break;
                case columnLayout::source::instance: s.what = op::instance; break;
                case columnLayout::source::field:
                    if (c.storage == columnLayout::kind::text) s.what = op::text;
                    else if (c.storage == columnLayout::kind::scaled || c.divisor != 0.0) s.what = op::scaled;
                    else if (s.size == 1) s.what = op::copy1;
                    else if (s.size == 2) s.what = op::copy2;
                    else if (s.size == 4) s.what = op::copy4;
                    else if (s.size == 8) s.what = op::copy8;
                    break;
            }
            steps.push_back(s);
            if (s.what != op::text) widest = std::max<size_t>(widest, s.size);
            if (c.from == columnLayout::source::field)
                extent = std::max<size_t>(extent, c.offset + size_t(cTypeSize[c.type]) * c.elements);
        }
    }

    // Empty columns with room for `expectedRows` rows, made aside so that a
    // failure changes nothing; adopt() then puts them in place.
    struct columns {
        std::vector<columnBuffer> values, offsets;
        std::vector<uint8_t*> cursor;
        size_t rowsReserved;
    };
    columns fresh(size_t expectedRows) const {
        const size_t n = layout->columns.size();
        columns c{std::vector<columnBuffer>(n), std::vector<columnBuffer>(n), std::vector<uint8_t*>(n, nullptr),
                  std::max<size_t>(expectedRows, 1)};
        for (size_t i = 0; i < n; ++i) {
            if (steps[i].what == op::text) {
                c.offsets[i].reserve((c.rowsReserved + 1) * 4);
                const int32_t zero = 0;
                std::memcpy(c.offsets[i].grow(4), &zero, 4);
                c.values[i].reserve(c.rowsReserved * 8);
            } else {
                c.values[i].reserve(std::max<size_t>(c.rowsReserved * steps[i].size, 1));
                c.cursor[i] = c.values[i].begin();
            }
        }
        return c;
    }
    void adopt(columns&& c) noexcept {
        values.swap(c.values);
        offsets.swap(c.offsets);
        cursor.swap(c.cursor);
        rowsReserved = c.rowsReserved;
        rows = 0;
    }

    // Gives back the memory of a builder with no row in it.
    void release() noexcept {
        std::vector<columnBuffer>().swap(values);
        std::vector<columnBuffer>().swap(offsets);
        std::vector<uint8_t*>().swap(cursor);
        std::vector<uint8_t>().swap(stage);
        std::vector<frameHeader>().swap(stageHeaders);
        stageRows = 0;
        rowsReserved = 0;
        live = false;
    }

    // Room for `wanted` rows in every fixed-width column.
    void reserveRows(size_t wanted) {
        for (size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].what == op::text) continue;
            // The rows written so far are the buffer's size: moving to mapped
            // pages copies only that much.
            values[i].setSize(static_cast<size_t>(rows) * steps[i].size);
            values[i].reserve(std::max<size_t>(wanted * steps[i].size, 1));
            cursor[i] = values[i].begin() + static_cast<size_t>(rows) * steps[i].size;
        }
        rowsReserved = wanted;
    }

    // The fixed-width columns' sizes, from the rows written.
    void settle() {
        for (size_t i = 0; i < steps.size(); ++i)
            if (steps[i].what != op::text) values[i].setSize(static_cast<size_t>(rows) * steps[i].size);
    }
};

}  // namespace Brackwater
