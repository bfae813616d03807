/*
 * Checks an exported schema and array against the batch they were made from and describes the
 * first disagreement in words. The walk starts at the struct, goes through the columns in order,
 * and picks the check for each by its format string: fixed-width values, text or a fixed-size
 * list. Every array first passes the same test of its header, and only then are its buffers
 * compared with the batch's own and their sizes worked out. Later steps rely on earlier ones
 * having passed, so the order of the checks matters.
 */
#include "arrow/arrow_validate.h"

#include <cstdlib>
#include <cstring>

namespace Brackwater {

namespace {

// Bytes of one value of a fixed-width Arrow format, or 0 for any other.
size_t fixedWidth(const char* format) {
    static const struct {
        const char* format;
        size_t width;
    } widths[] = {{"c", 1}, {"C", 1}, {"s", 2}, {"S", 2}, {"i", 4}, {"I", 4},
                  {"l", 8}, {"L", 8}, {"e", 2}, {"f", 4}, {"g", 8}};
    for (const auto& w : widths)
        if (std::strcmp(format, w.format) == 0) return w.width;
    // Zero also steers the caller: column() takes it as the sign to try the text and list formats
    // next.
    return 0;
}

// Well-formed UTF-8, decoded code point by code point (written apart from the
// decoder's own check, so that a fault there shows here).
bool wellFormedUtf8(const uint8_t* p, size_t n) {
    size_t i = 0;
    while (i < n) {
        uint32_t c = p[i];
        size_t len;
        uint32_t least;
        // Each branch strips the marker bits from the lead byte and sets least, the smallest code
        // point that needs this many bytes. A stray continuation byte such as 0x80 matches none of
        // them and is refused.
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, c &= 0x1F, least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, c &= 0x0F, least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, c &= 0x07, least = 0x10000;
        } else {
            return false;
        }
        // Tested before the continuation bytes are read, so a sequence cut off at the end never
        // reads past n.
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: for E2 82 AC, c goes from 0x2 to 0x82 to
            // 0x20AC.
            c = (c << 6) | (p[i + k] & 0x3Fu);
        }
        // Refuses overlong forms (C0 80 decodes to 0, below 0x80), values past Unicode's end, and
        // surrogates (ED A0 80 decodes to 0xD800).
        if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Holds the batch by reference, so the batch must outlive the checker. Each check returns true, or
// false with fault set.
class checker {
public:
    explicit checker(const columnBatch& batch) : batch_(batch) {}

    std::string fault;

    // Keeps only the first fault, and returns false so that a check can record and leave in one
    // statement. An empty column name stands for the batch as a whole.
    bool fail(const std::string& column, const std::string& what) {
        if (fault.empty()) fault = (column.empty() ? std::string("the batch") : "column '" + column + "'") + ": " + what;
        return false;
    }

    // What every array of the export has: no nulls, no offset, no dictionary.
    bool plain(const std::string& column, const ArrowArray& a, int64_t length, int64_t buffers, int64_t children) {
        // Comes first because a released array's other fields no longer mean anything.
        if (a.release == nullptr) return fail(column, "array already released");
        if (a.length != length)
            return fail(column, "length " + std::to_string(a.length) + ", expected " + std::to_string(length));
        if (a.offset != 0) return fail(column, "offset " + std::to_string(a.offset));
        if (a.null_count != 0) return fail(column, "null count " + std::to_string(a.null_count));
        if (a.n_buffers != buffers)
            return fail(column, std::to_string(a.n_buffers) + " buffers, expected " + std::to_string(buffers));
        if (a.n_children != children)
            return fail(column, std::to_string(a.n_children) + " children, expected " + std::to_string(children));
        if (a.dictionary != nullptr) return fail(column, "a dictionary");
        // The list itself must exist before its slots are read below. Slot 0 is the validity
        // buffer and has to be null; the slots from 1 on must not be, even when there are no rows.
        if (a.buffers == nullptr) return fail(column, "no buffer list");
        if (a.buffers[0] != nullptr) return fail(column, "a validity buffer");
        if (children > 0 && a.children == nullptr) return fail(column, "no child list");
        for (int64_t i = 1; i < buffers; ++i)
            if (a.buffers[i] == nullptr) return fail(column, "buffer " + std::to_string(i) + " is null");
        return true;
    }

    // The size of the batch buffer an exported buffer points to: it must be
    // that buffer, or (when the buffer is empty) any placeholder.
    bool sizeOf(const std::string& column, const void* exported, const columnBuffer& own, size_t& size) {
        if (exported == own.data() || own.size() == 0) {
            // A placeholder counts as 0 bytes, so the callers' size checks still decide whether an
            // empty buffer is right for the length.
            size = exported == own.data() ? own.size() : 0;
            return true;
        }
        return fail(column, "a buffer that is not the batch's own");
    }

    bool fixed(const std::string& column, const ArrowArray& a, int64_t length, size_t width, const columnBuffer& own) {
        if (!plain(column, a, length, 2, 0)) return false;
        size_t size = 0;
        if (!sizeOf(column, a.buffers[1], own, size)) return false;
        // The size must match exactly, not just suffice: 10 values of 4 bytes need 40 bytes, and
        // spare bytes are a fault too.
        if (size != static_cast<size_t>(length) * width)
            return fail(column, std::to_string(size) + " value bytes for " + std::to_string(length) + " values of " +
                                    std::to_string(width) + " bytes");
        return true;
    }

    bool text(const std::string& column, const ArrowArray& a, int64_t length, const columnBuffer& offsets,
              const columnBuffer& chars) {
        if (!plain(column, a, length, 3, 0)) return false;
        size_t offsetBytes = 0, charBytes = 0;
        if (!sizeOf(column, a.buffers[1], offsets, offsetBytes) || !sizeOf(column, a.buffers[2], chars, charBytes))
            return false;
        // There is one offset more than there are values, so 3 rows need 16 bytes and even 0 rows
        // need 4. This must pass before any offset is read.
        if (offsetBytes != (static_cast<size_t>(length) + 1) * 4)
            return fail(column, std::to_string(offsetBytes) + " offset bytes for " + std::to_string(length) + " values");
        const auto* at = static_cast<const uint8_t*>(a.buffers[1]);
        const auto* bytes = static_cast<const uint8_t*>(a.buffers[2]);
        auto offset = [&](int64_t r) {
            int32_t v;
            // Copied out rather than read through an int32_t pointer, so the buffer's alignment
            // does not matter.
            std::memcpy(&v, at + r * 4, 4);
            return v;
        };
        // With a start of 0 and no offset below the one before, no offset can be negative, which
        // the casts to size_t below depend on.
        if (offset(0) != 0) return fail(column, "text offsets start at " + std::to_string(offset(0)));
        for (int64_t r = 0; r < length; ++r) {
            const int32_t from = offset(r), to = offset(r + 1);
            if (to < from)
                return fail(column, "text offset of row " + std::to_string(r + 1) + " (" + std::to_string(to) +
                                        ") below that of row " + std::to_string(r) + " (" + std::to_string(from) + ")");
            // Has to come before the UTF-8 check, which reads the bytes up to this offset.
            if (static_cast<size_t>(to) > charBytes)
                return fail(column, "text of row " + std::to_string(r) + " ends at " + std::to_string(to) +
                                        ", past the " + std::to_string(charBytes) + " bytes of characters");
            // Each value is checked by itself, so a character split between two rows is a fault
            // even if the joined bytes are well formed.
            if (!wellFormedUtf8(bytes + from, static_cast<size_t>(to - from)))
                return fail(column, "text of row " + std::to_string(r) + " is not well-formed UTF-8");
        }
        // The last offset must use up the characters: offsets 0, 2, 2, 5 describe three rows, the
        // middle one empty, and need exactly 5 bytes.
        if (static_cast<size_t>(offset(length)) != charBytes)
            return fail(column, "text ends at " + std::to_string(offset(length)) + " of " + std::to_string(charBytes) +
                                    " bytes of characters");
        return true;
    }

    // The schema is compared with the layout first, and its format then decides which buffers the
    // array must have.
    bool column(size_t i, const ArrowSchema& s, const ArrowArray& a) {
        const columnLayout& c = batch_.layout->columns[i];
        if (s.name == nullptr || c.name != s.name) return fail(c.name, "schema names it otherwise");
        if (s.format == nullptr || c.format != s.format) return fail(c.name, "schema format is not the layout's");
        if (s.dictionary != nullptr) return fail(c.name, "schema has a dictionary");
        // The vectors are indexed by column further down, so both must reach this far whatever the
        // column's format.
        if (i >= batch_.values.size() || i >= batch_.offsets.size()) return fail(c.name, "no buffers in the batch");
        const int64_t rows = batch_.rows;
        if (const size_t width = fixedWidth(s.format)) {
            if (s.n_children != 0) return fail(c.name, "schema gives numbers children");
            if (batch_.offsets[i].size() != 0) return fail(c.name, "text offsets beside numbers");
            return fixed(c.name, a, rows, width, batch_.values[i]);
        }
        if (std::strcmp(s.format, "u") == 0) {
            if (s.n_children != 0) return fail(c.name, "schema gives text children");
            return text(c.name, a, rows, batch_.offsets[i], batch_.values[i]);
        }
        if (std::strncmp(s.format, "+w:", 3) == 0) {
            char* end = nullptr;
            const long size = std::strtol(s.format + 3, &end, 10);
            // For "+w:4" the parse gives 4 and stops at the terminator. Missing digits, trailing
            // text, and sizes of zero or less are refused.
            if (end == s.format + 3 || *end != '\0' || size <= 0) return fail(c.name, "bad list size in the format");
            if (size != c.elements) return fail(c.name, "list size is not the field's element count");
            if (s.n_children != 1 || s.children == nullptr || s.children[0] == nullptr)
                return fail(c.name, "list schema without one item schema");
            const ArrowSchema& item = *s.children[0];
            const size_t width = item.format ? fixedWidth(item.format) : 0;
            if (width == 0) return fail(c.name, "list items of no fixed-width format");
            if (batch_.offsets[i].size() != 0) return fail(c.name, "text offsets beside a list");
            // The list array has only its validity slot; the values belong to its single child.
            if (!plain(c.name, a, rows, 1, 1)) return false;
            if (a.children[0] == nullptr) return fail(c.name, "null list items");
            // The child holds all rows end to end, so 10 rows of lists of 4 must give 40 items.
            return fixed(c.name + " items", *a.children[0], rows * size, width, batch_.values[i]);
        }
        return fail(c.name, std::string("format '") + s.format + "' is none the export makes");
    }

    bool batch(const ArrowSchema& schema, const ArrowArray& array) {
        if (batch_.layout == nullptr) return fail("", "no layout");
        const auto& columns = batch_.layout->columns;
        const auto n = static_cast<int64_t>(columns.size());
        if (schema.format == nullptr || std::strcmp(schema.format, "+s") != 0)
            return fail("", "schema is not a struct");
        if (schema.n_children != n || (n > 0 && schema.children == nullptr))
            return fail("", "schema has " + std::to_string(schema.n_children) + " fields for " + std::to_string(n) +
                                " columns");
        // Also establishes that the child list exists when there are columns, which the loop below
        // relies on.
        if (!plain("", array, batch_.rows, 1, n)) return false;
        for (int64_t i = 0; i < n; ++i) {
            if (schema.children[i] == nullptr || array.children[i] == nullptr)
                return fail(columns[static_cast<size_t>(i)].name, "null child");
            if (!column(static_cast<size_t>(i), *schema.children[i], *array.children[i])) return false;
        }
        return true;
    }

private:
    const columnBatch& batch_;
};

}  // namespace

std::string validateExport(const ArrowSchema& schema, const ArrowArray& array, const columnBatch& batch) {
    checker check(batch);
    // The result can be dropped because every failing path goes through fail(), which leaves a
    // text in fault; an empty string therefore means that no disagreement was found.
    check.batch(schema, array);
    return check.fault;
}

}  // namespace Brackwater
