#include "tables.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include <sys/mman.h>

#include "mavlink_introspect_gen.h"
#include "utf8.h"

namespace Brackwater {

namespace {
constexpr size_t kIdCount = sizeof(unboxers) / sizeof(unboxers[0]);
constexpr size_t kDataFlashBody = sizeof(DataFlash::DFPacket::rest);  // 253
}  // namespace

const char* logFormatName(logFormat format) {
    switch (format) {
        case logFormat::dataflash: return "dataflash";
        case logFormat::tlog: return "tlog";
        case logFormat::mavlink: return "mavlink";
    }
    return "?";
}

// ---------------------------------------------------------------- detection

namespace {

// The length of the MAVLink frame announced at p, or 0 when p holds no
// plausible frame start (start byte, and for MAVLink 2 acceptable flags).
size_t announcedFrame(const uint8_t* p, size_t avail) {
    if (avail < 3) return 0;
    if (p[0] == 0xFE) return 8u + p[1];
    if (p[0] == 0xFD && (p[2] & ~1u) == 0) return 12u + p[1] + ((p[2] & 1u) ? 13u : 0u);
    return 0;
}

// How many frames follow one another from `at`, each after `gap` bytes, and
// whether the chain ends exactly at the end of what was seen.
int chainedFrames(const uint8_t* head, size_t n, size_t at, size_t gap, bool& toEnd) {
    int frames = 0;
    while (at + gap < n) {
        const size_t len = announcedFrame(head + at + gap, n - at - gap);
        if (len == 0) break;
        ++frames;
        at += gap + len;
    }
    toEnd = at >= n;
    return frames;
}

}  // namespace

bool detectLogFormat(const uint8_t* head, size_t n, logFormat& format) {
    if (n >= 3 && head[0] == DataFlash::DFParser::headerByte1 && head[1] == DataFlash::DFParser::headerByte2) {
        format = logFormat::dataflash;
        return true;
    }
    // The first start byte from which frames follow one another, directly or
    // each behind an 8-byte time stamp (a log may begin with a partial
    // frame); the longer chain decides, a tie going to the time stamps. A
    // chain of one frame counts only when it fills what was seen.
    const size_t scan = n < 1024 ? n : 1024;
    bool fallback = false;
    logFormat fallbackFormat = logFormat::mavlink;
    for (size_t at = 0; at < scan; ++at) {
        if (head[at] != 0xFE && head[at] != 0xFD) continue;
        bool plainToEnd = false, stampedToEnd = false;
        const int plain = chainedFrames(head, n, at, 0, plainToEnd);
        const int stamped = at >= 8 ? chainedFrames(head, n, at - 8, 8, stampedToEnd) : 0;
        const bool plainOk = plain >= 2 || (plain == 1 && plainToEnd);
        const bool stampedOk = stamped >= 2 || (stamped == 1 && stampedToEnd);
        if (stampedOk && (!plainOk || stamped >= plain)) {
            format = logFormat::tlog;
            return true;
        }
        if (plainOk) {
            format = logFormat::mavlink;
            return true;
        }
        if (!fallback && (plain > 0 || stamped > 0)) {
            // A single frame followed by something else: kept in case
            // nothing better turns up.
            fallback = true;
            fallbackFormat = stamped >= plain ? logFormat::tlog : logFormat::mavlink;
        }
    }
    if (fallback) format = fallbackFormat;
    return fallback;
}

// ---------------------------------------------------------------- buffers

// Buffers from 256 KiB up are mapped pages of their own: they grow by
// remapping, without a copy, and give their memory back when released, so
// decoding a large log leaves no heap fragments behind.
constexpr size_t kMapBytes = 256u << 10;

void columnBuffer::release() noexcept {
    if (mapped_) munmap(data_, capacity_);
    else std::free(data_);
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapped_ = false;
}

columnBuffer::~columnBuffer() { release(); }

columnBuffer::columnBuffer(columnBuffer&& o) noexcept
    : data_(o.data_), size_(o.size_), capacity_(o.capacity_), mapped_(o.mapped_) {
    o.data_ = nullptr;
    o.size_ = o.capacity_ = 0;
    o.mapped_ = false;
}

columnBuffer& columnBuffer::operator=(columnBuffer&& o) noexcept {
    if (this != &o) {
        release();
        data_ = o.data_;
        size_ = o.size_;
        capacity_ = o.capacity_;
        mapped_ = o.mapped_;
        o.data_ = nullptr;
        o.size_ = o.capacity_ = 0;
        o.mapped_ = false;
    }
    return *this;
}

void columnBuffer::reserve(size_t capacity) {
    if (capacity <= capacity_) return;
    size_t grown = capacity_ < 64 ? 64 : capacity_ * 2;
    if (grown < capacity) grown = capacity;
    if (grown < kMapBytes) {
        void* p = std::realloc(data_, grown);
        if (p == nullptr) throw std::bad_alloc();
        data_ = static_cast<uint8_t*>(p);
        capacity_ = grown;
        return;
    }
    const size_t page = 4096;
    grown = (grown + page - 1) / page * page;
    void* p;
    if (mapped_) {
        p = mremap(data_, capacity_, grown, MREMAP_MAYMOVE);
        if (p == MAP_FAILED) throw std::bad_alloc();
    } else {
        p = mmap(nullptr, grown, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        if (size_ > 0) std::memcpy(p, data_, size_);
        std::free(data_);
        mapped_ = true;
    }
    data_ = static_cast<uint8_t*>(p);
    capacity_ = grown;
}

void columnBuffer::shrink() noexcept {
    if (data_ == nullptr || size_ == capacity_) return;
    if (!mapped_) {
        if (void* p = std::realloc(data_, size_ > 0 ? size_ : 1)) {
            data_ = static_cast<uint8_t*>(p);
            capacity_ = size_ > 0 ? size_ : 1;
        }
        return;
    }
    const size_t page = 4096;
    const size_t keep = (size_ + page - 1) / page * page;
    if (keep > 0 && keep < capacity_ && mremap(data_, capacity_, keep, 0) != MAP_FAILED) capacity_ = keep;
}

int64_t tableData::rows() const {
    int64_t n = 0;
    for (const auto& b : batches) n += b->rows;
    return n;
}

// ---------------------------------------------------------------- layouts

namespace {

const char* arrowFormatOf(cType t) {
    switch (t) {
        case INT8_T:
        case SIGNED_CHAR: return "c";
        case UINT8_T:
        case UNSIGNED_CHAR:
        case BOOL: return "C";
        case INT16_T:
        case SHORT: return "s";
        case UINT16_T:
        case UNSIGNED_SHORT: return "S";
        case INT32_T:
        case INT:
        case LONG: return "i";
        case UINT32_T:
        case UNSIGNED_INT:
        case UNSIGNED_LONG: return "I";
        case INT64_T:
        case LONG_LONG: return "l";
        case UINT64_T:
        case UNSIGNED_LONG_LONG: return "L";
        case FLOAT: return "f";
        case DOUBLE: return "g";
        default: return nullptr;
    }
}

// The divisor that turns a DataFlash field of this format character into its
// physical value (centi-units; degrees times 1e7), as 1 / multiplier, or 0.
double scaleDivisor(char format) {
    switch (format) {
        case 'c':
        case 'C':
        case 'e':
        case 'E': return 1.0 / 0.01;
        case 'L': return 1.0 / 1.0e-7;
        default: return 0.0;
    }
}

columnLayout extraColumn(const char* name, columnLayout::source from, const char* format, uint8_t width) {
    columnLayout c;
    c.name = name;
    c.storage = columnLayout::kind::fixed;
    c.from = from;
    c.format = format;
    c.width = width;
    c.elements = 1;
    c.offset = 0;
    c.type = NONE;
    c.divisor = 0;
    return c;
}

std::shared_ptr<tableLayout> layoutOf(const decodePlan& plan, logFormat format, bool scaled) {
    auto layout = std::make_shared<tableLayout>();
    layout->name = plan.name;
    layout->type = plan.type;
    if (format != logFormat::dataflash) {
        layout->columns.push_back(extraColumn("_sysid", columnLayout::source::sysid, "C", 1));
        layout->columns.push_back(extraColumn("_compid", columnLayout::source::compid, "C", 1));
        if (format == logFormat::tlog)
            layout->columns.push_back(extraColumn("_timestamp_us", columnLayout::source::timestamp, "L", 8));
    }
    for (const planField& f : plan.fields) {
        // The fields a packet dict has: those left out of a layout are not.
        if (f.type < BOOL || f.type > DOUBLE || f.elements == 0) continue;
        columnLayout c;
        c.name = f.name;
        c.from = columnLayout::source::field;
        c.offset = f.offset;
        c.type = f.type;
        c.elements = f.elements;
        c.width = static_cast<uint8_t>(cTypeSize[f.type]);
        c.divisor = scaled ? scaleDivisor(f.format) : 0.0;
        if (f.type == CHAR) {
            c.storage = columnLayout::kind::text;
            c.format = "u";
        } else if (c.divisor != 0.0 && f.elements == 1) {
            c.storage = columnLayout::kind::scaled;
            c.format = "g";
            c.width = 8;
        } else if (f.elements == 1) {
            c.storage = columnLayout::kind::fixed;
            c.format = arrowFormatOf(f.type);
        } else {
            c.storage = columnLayout::kind::list;
            c.itemFormat = arrowFormatOf(f.type);
            c.format = "+w:" + std::to_string(f.elements);
        }
        layout->columns.push_back(std::move(c));
    }
    return layout;
}

// Same names, formats and sources: packets of both layouts fill one table.
bool sameColumns(const tableLayout& a, const tableLayout& b) {
    if (a.columns.size() != b.columns.size()) return false;
    for (size_t i = 0; i < a.columns.size(); ++i) {
        const columnLayout& x = a.columns[i];
        const columnLayout& y = b.columns[i];
        if (x.name != y.name || x.format != y.format || x.offset != y.offset || x.type != y.type ||
            x.elements != y.elements || x.divisor != y.divisor)
            return false;
    }
    return true;
}

template <typename T>
T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

double asDouble(const uint8_t* p, cType t) {
    switch (t) {
        case INT8_T:
        case SIGNED_CHAR: return static_cast<int8_t>(*p);
        case UINT8_T:
        case UNSIGNED_CHAR:
        case BOOL: return *p;
        case INT16_T:
        case SHORT: return load<int16_t>(p);
        case UINT16_T:
        case UNSIGNED_SHORT: return load<uint16_t>(p);
        case INT32_T:
        case INT:
        case LONG: return load<int32_t>(p);
        case UINT32_T:
        case UNSIGNED_INT:
        case UNSIGNED_LONG: return load<uint32_t>(p);
        case INT64_T:
        case LONG_LONG: return static_cast<double>(load<int64_t>(p));
        case UINT64_T:
        case UNSIGNED_LONG_LONG: return static_cast<double>(load<uint64_t>(p));
        case FLOAT: return load<float>(p);
        case DOUBLE: return load<double>(p);
        default: return 0.0;
    }
}

}  // namespace

// ---------------------------------------------------------------- decoder

struct tableDecoder::builder {
    std::shared_ptr<const tableLayout> layout;
    std::vector<columnBuffer> values;
    std::vector<columnBuffer> offsets;
    int64_t rows = 0;
    int64_t packets = 0;
    int64_t batches = 0;
    size_t rowLimit = 0;  // rows in a full batch
    size_t rowBytes = 0;  // about what a row takes
    // Fixed-width columns have room for this many rows; each is written at
    // its cursor, and its size is set only when the batch is sealed. So a
    // row costs one capacity check, not one per column.
    size_t rowsReserved = 0;
    std::vector<uint8_t*> cursor;
    // Rows wait here as their packets' bytes (and frame headers) until
    // kStageRows of them are written out a column at a time: each column's
    // copy is then a tight loop, with no dispatch per value.
    static constexpr size_t kStageRows = 64;
    size_t extent = 0;  // bytes of a staged row: to the end of the last field read
    std::vector<uint8_t> stage;
    std::vector<frameHeader> stageHeaders;
    size_t staged = 0;

    size_t pending() const { return static_cast<size_t>(rows) + staged; }

    // What appending a row does for each column, made once from the layout:
    // plain copies of 1, 2, 4 or 8 bytes are the common case and compile to
    // single moves.
    enum class op : uint8_t { copy1, copy2, copy4, copy8, copyN, sysid, compid, timestamp, scaled, text };
    struct step {
        op what;
        uint16_t offset;
        uint32_t size;
    };
    std::vector<step> steps;

    void plan() {
        steps.clear();
        for (const columnLayout& c : layout->columns) {
            step s{op::copyN, c.offset, static_cast<uint32_t>(c.width) * c.elements};
            switch (c.from) {
                case columnLayout::source::sysid: s.what = op::sysid; break;
                case columnLayout::source::compid: s.what = op::compid; break;
                case columnLayout::source::timestamp: s.what = op::timestamp; break;
                case columnLayout::source::field:
                    if (c.storage == columnLayout::kind::text) s.what = op::text;
                    else if (c.storage == columnLayout::kind::scaled) s.what = op::scaled;
                    else if (s.size == 1) s.what = op::copy1;
                    else if (s.size == 2) s.what = op::copy2;
                    else if (s.size == 4) s.what = op::copy4;
                    else if (s.size == 8) s.what = op::copy8;
                    break;
            }
            steps.push_back(s);
            if (c.from == columnLayout::source::field)
                extent = std::max<size_t>(extent, c.offset + size_t(cTypeSize[c.type]) * c.elements);
        }
        stage.assign(kStageRows * std::max<size_t>(extent, 1), 0);
        stageHeaders.assign(kStageRows, frameHeader{});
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

tableDecoder::tableDecoder(const tableOptions& options) : options_(options), packet_() {
    if (options_.batchRows == 0) throw std::invalid_argument("batch_rows must be at least 1");
    if (options_.format == logFormat::dataflash) {
        parser_.reset(new DataFlash::DFParser());
    } else {
        const mavlinkDialectTable* table = mavlinkDialectTable::find(options_.dialect);
        if (table == nullptr) throw std::invalid_argument("unknown MAVLink dialect '" + options_.dialect + "'");
        framer_.reset(new mavlinkFramer(*table));
        mavBuilder_.assign(kIdCount, nullptr);
        mavDecided_.assign(kIdCount, 0);
        for (std::string& t : options_.types)
            std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
    }
}

tableDecoder::~tableDecoder() = default;

bool tableDecoder::wanted(const std::string& name) const {
    if (!options_.filter) return true;
    if (options_.format == logFormat::dataflash)
        return std::find(options_.types.begin(), options_.types.end(), name) != options_.types.end();
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return std::find(options_.types.begin(), options_.types.end(), lower) != options_.types.end();
}

tableDecoder::builder* tableDecoder::builderFor(const std::shared_ptr<const decodePlan>& plan) {
    if (!wanted(plan->name)) return nullptr;
    std::shared_ptr<tableLayout> layout = layoutOf(*plan, options_.format, options_.scaled);
    // A type redefined with the same columns goes on filling its table; with
    // other columns it starts a table of its own, "NAME#2" and so on.
    int sameName = 0;
    for (const auto& b : builders_) {
        if (b->layout->name != plan->name && b->layout->name.rfind(plan->name + "#", 0) != 0) continue;
        if (sameColumns(*b->layout, *layout)) return b.get();
        ++sameName;
    }
    if (sameName > 0) layout->name = plan->name + "#" + std::to_string(sameName + 1);
    std::unique_ptr<builder> b(new builder());
    b->layout = std::move(layout);
    b->plan();
    // A batch holds at most batchRows rows and, so that decoding a log in
    // batches keeps its memory small whatever the layouts, about batchBytes
    // of fixed-width values.
    size_t rowBytes = 0;
    for (const columnLayout& c : b->layout->columns)
        rowBytes += c.storage == columnLayout::kind::text ? 4u + c.elements / 2u : size_t{c.width} * c.elements;
    b->rowBytes = std::max<size_t>(rowBytes, 1);
    b->rowLimit = std::max<size_t>(1, std::min(options_.batchRows, std::max<size_t>(options_.batchBytes, 1) / b->rowBytes));
    b->adopt(b->fresh(std::min<size_t>(b->rowLimit, 256)));
    builders_.push_back(std::move(b));
    return builders_.back().get();
}

void tableDecoder::append(builder& b, const uint8_t* bytes, const frameHeader* frame) {
    // A full batch or a full stage here means sealing it or writing it out
    // failed before: that comes first.
    if (b.pending() >= b.rowLimit) seal(b);
    else if (b.staged == builder::kStageRows) writeStaged(b);
    std::memcpy(b.stage.data() + b.staged * b.extent, bytes, b.extent);
    if (frame != nullptr) b.stageHeaders[b.staged] = *frame;
    ++b.staged;
    ++b.packets;
    buffered_ += b.rowBytes;
    if (b.pending() >= b.rowLimit) {
        seal(b);
        return;
    }
    if (b.staged == builder::kStageRows) writeStaged(b);
    if (buffered_ > options_.bufferedBytes) {
        // Many tables filling at once: the one holding most gives its rows
        // up as a batch, so the rows waiting in all of them stay bounded.
        builder* largest = &b;
        for (auto& other : builders_)
            if (other->pending() * other->rowBytes > largest->pending() * largest->rowBytes) largest = other.get();
        seal(*largest);
    }
}

namespace {
template <size_t N>
inline uint8_t* copyColumn(uint8_t* out, const uint8_t* in, size_t stride, size_t rows) {
    for (size_t r = 0; r < rows; ++r, out += N, in += stride) std::memcpy(out, in, N);
    return out;
}

// A text value: up to the first NUL, when that is UTF-8; else the first byte
// as one character (U+0000 to U+00FF). At most `limit` + 1 bytes.
inline void appendText(columnBuffer& values, columnBuffer& offsets, const uint8_t* p, size_t limit) {
    const void* nul = std::memchr(p, 0, limit);
    const size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : limit;
    if (introspect::validUtf8(p, len)) {
        if (len > 0) std::memcpy(values.grow(len), p, len);
    } else if (p[0] < 0x80) {
        *values.grow(1) = p[0];
    } else {
        uint8_t* o = values.grow(2);
        o[0] = static_cast<uint8_t>(0xC0 | (p[0] >> 6));
        o[1] = static_cast<uint8_t>(0x80 | (p[0] & 0x3F));
    }
    const int32_t end = static_cast<int32_t>(values.size());
    std::memcpy(offsets.grow(4), &end, 4);
}
}  // namespace

void tableDecoder::writeStaged(builder& b) {
    const size_t n = b.staged;
    if (n == 0) return;
    // Room first, for the longest values: once writing starts nothing can
    // fail, and a failure here leaves the rows staged.
    const size_t rows = static_cast<size_t>(b.rows);
    if (rows + n > b.rowsReserved) b.reserveRows(std::max(rows + n, std::min(b.rowLimit, b.rowsReserved * 2)));
    for (size_t i = 0; i < b.steps.size(); ++i) {
        if (b.steps[i].what != builder::op::text) continue;
        const size_t most = b.values[i].size() + n * (b.steps[i].size + 1);
        if (most > INT32_MAX) throw std::length_error("text column over 2 GiB");
        b.values[i].reserve(most);
        b.offsets[i].reserve(b.offsets[i].size() + n * 4);
    }
    const size_t stride = b.extent;
    const frameHeader* headers = b.stageHeaders.data();
    for (size_t i = 0; i < b.steps.size(); ++i) {
        const builder::step& s = b.steps[i];
        const uint8_t* in = b.stage.data() + s.offset;
        uint8_t* out = b.cursor[i];
        switch (s.what) {
            case builder::op::copy1: out = copyColumn<1>(out, in, stride, n); break;
            case builder::op::copy2: out = copyColumn<2>(out, in, stride, n); break;
            case builder::op::copy4: out = copyColumn<4>(out, in, stride, n); break;
            case builder::op::copy8: out = copyColumn<8>(out, in, stride, n); break;
            case builder::op::copyN:
                for (size_t r = 0; r < n; ++r, out += s.size) std::memcpy(out, in + r * stride, s.size);
                break;
            case builder::op::sysid:
                for (size_t r = 0; r < n; ++r) *out++ = headers[r].sysid;
                break;
            case builder::op::compid:
                for (size_t r = 0; r < n; ++r) *out++ = headers[r].compid;
                break;
            case builder::op::timestamp:
                for (size_t r = 0; r < n; ++r, out += 8) std::memcpy(out, &headers[r].timestamp, 8);
                break;
            case builder::op::scaled: {
                const columnLayout& c = b.layout->columns[i];
                for (size_t r = 0; r < n; ++r, out += 8) {
                    const double v = asDouble(in + r * stride, c.type) / c.divisor;
                    std::memcpy(out, &v, 8);
                }
                break;
            }
            case builder::op::text:
                for (size_t r = 0; r < n; ++r) appendText(b.values[i], b.offsets[i], in + r * stride, s.size);
                break;
        }
        if (s.what != builder::op::text) b.cursor[i] = out;
    }
    b.rows += static_cast<int64_t>(n);
    b.staged = 0;
}

void tableDecoder::seal(builder& b) {
    writeStaged(b);
    if (b.rows == 0) return;
    // Everything that can fail comes first, so a failure leaves the rows in
    // the builder. Buffers start small and double: reserving a full batch
    // for every table at once would hold memory that few of them fill.
    auto batch = std::make_shared<columnBatch>();
    finished_.reserve(finished_.size() + 1);
    builder::columns next = b.fresh(std::min<size_t>(b.rowLimit, 1024));
    b.settle();
    batch->layout = b.layout;
    batch->rows = b.rows;
    batch->values = std::move(b.values);
    batch->offsets = std::move(b.offsets);
    for (columnBuffer& c : batch->values) c.shrink();
    for (columnBuffer& c : batch->offsets) c.shrink();
    finished_.push_back(std::move(batch));
    buffered_ -= static_cast<size_t>(b.rows) * b.rowBytes;
    ++b.batches;
    b.adopt(std::move(next));
}

std::shared_ptr<const columnBatch> tableDecoder::take() {
    std::shared_ptr<const columnBatch> b = std::move(finished_[taken_++]);
    if (taken_ == finished_.size()) {
        finished_.clear();
        taken_ = 0;
    }
    return b;
}

void tableDecoder::feed(const uint8_t* data, size_t n) {
    if (options_.format == logFormat::dataflash) feedDataFlash(data, n);
    else feedMavlink(data, n);
}

void tableDecoder::finish() {
    if (framer_) {
        // A frame still in progress is abandoned; what it hid comes out.
        framer_->finish();
        feedMavlink(nullptr, 0);
    }
    for (auto& b : builders_) seal(*b);
}

// ---------------------------------------------------------------- DataFlash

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

void tableDecoder::noteDataFlashMetadata(const decodePlan& plan, const uint8_t* body) {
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

void tableDecoder::feedDataFlash(const uint8_t* data, size_t n) {
    size_t pos = 0;
    uint8_t type;
    const uint8_t* body;
    uint8_t padded[kDataFlashBody];
    while (parser_->nextPacket(data, n, pos, packet_, type, body)) {
        ++packets_;
        typeCache& t = dfTypes_[type];
        // Layouts change only with a format packet: what was found for a type
        // holds until the parser has read another one.
        if (t.generation != parser_->formatPackets + 1) {
            const std::shared_ptr<const decodePlan>& plan = parser_->planFor(type);
            t.generation = parser_->formatPackets + 1;
            if (plan != t.plan) {
                t.plan = plan;
                t.target = plan ? builderFor(plan) : nullptr;
                t.metadata = plan && (plan->name == "FMTU" || plan->name == "UNIT" || plan->name == "MULT");
            }
            t.available = parser_->bodyLength(type);
        }
        if (!t.plan) continue;
        const decodePlan& plan = *t.plan;
        packetBytes_ += t.available + 3;
        if (t.available < plan.extent) {
            // Fields reaching past the packet's own bytes read zero.
            std::memcpy(padded, body, t.available);
            std::memset(padded + t.available, 0, plan.extent - t.available);
            body = padded;
        }
        if (t.metadata) noteDataFlashMetadata(plan, body);
        if (t.target != nullptr) append(*t.target, body, nullptr);
    }
    bytes_ += n;
}

// ---------------------------------------------------------------- MAVLink

void tableDecoder::feedMavlink(const uint8_t* data, size_t n) {
    size_t pos = 0;
    uint8_t payload[256];
    for (;;) {
        while (framer_->ready() > 0) {
            const mavlinkFrameSpan frame = framer_->takeReady();
            ++packets_;
            packetBytes_ += frame.length;
            const mavlinkFramer::payloadPieces piece = framer_->payload(frame);
            if (piece.msgid >= kIdCount) continue;
            const std::shared_ptr<const decodePlan>& plan = mavlinkPlan(piece.msgid);
            if (!plan) continue;
            if (!mavDecided_[piece.msgid]) {
                mavDecided_[piece.msgid] = 1;
                mavBuilder_[piece.msgid] = builderFor(plan);
            }
            builder* b = mavBuilder_[piece.msgid];
            if (b == nullptr) continue;
            const size_t extent = plan->extent;
            const size_t a = std::min(piece.firstLength, extent);
            std::memcpy(payload, piece.first, a);
            const size_t c = std::min(piece.secondLength, extent - a);
            if (c > 0) std::memcpy(payload + a, piece.second, c);
            if (a + c < extent) std::memset(payload + a + c, 0, extent - a - c);
            const frameHeader header{framer_->sysid(frame), framer_->compid(frame),
                                     options_.format == logFormat::tlog ? framer_->stampBefore(frame) : 0};
            append(*b, payload, &header);
        }
        if (pos >= n) break;
        const size_t taken = framer_->feed(data + pos, n - pos);
        pos += taken;
        bytes_ += taken;
    }
}

uint64_t tableDecoder::bytesSkipped() const {
    const uint64_t formats = parser_ ? parser_->formatPackets * DataFlash::DFParser::idDescriptorPacketLen : 0;
    const uint64_t used = packetBytes_ + formats;
    return used > bytes_ ? 0 : bytes_ - used;
}

std::vector<std::string> tableDecoder::tableNames() const {
    std::vector<std::string> names;
    for (const auto& b : builders_) names.push_back(b->layout->name);
    return names;
}

// ---------------------------------------------------------------- metadata

namespace {

// Arrow's metadata encoding: int32 pair count, then each key and value as an
// int32 length and its bytes (native byte order).
std::string encodeMetadata(const std::vector<std::pair<std::string, std::string>>& pairs) {
    if (pairs.empty()) return std::string();
    std::string out;
    auto put32 = [&](int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    put32(static_cast<int32_t>(pairs.size()));
    for (const auto& kv : pairs) {
        put32(static_cast<int32_t>(kv.first.size()));
        out += kv.first;
        put32(static_cast<int32_t>(kv.second.size()));
        out += kv.second;
    }
    return out;
}

std::string shortest(double v) {
    char buf[32];
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, v);
        if (std::strtod(buf, nullptr) == v) break;
    }
    return buf;
}

}  // namespace

std::vector<std::string> tableDecoder::metadata(const tableLayout& layout) const {
    std::vector<std::string> out(layout.columns.size());
    if (options_.format != logFormat::dataflash) return out;
    const auto declared = units_.find(layout.type);
    if (declared == units_.end()) return out;
    const std::string& unitIds = declared->second.first;
    const std::string& multIds = declared->second.second;
    // FMTU gives one unit and one multiplier character per field of the
    // format, in order; columns are those fields less any left out.
    const decodePlan* plan = dfTypes_[layout.type & 0xFF].plan.get();
    if (plan == nullptr) return out;
    size_t fieldIndex = 0;
    for (size_t ci = 0; ci < layout.columns.size(); ++ci) {
        const columnLayout& c = layout.columns[ci];
        while (fieldIndex < plan->fields.size() && plan->fields[fieldIndex].name != c.name) ++fieldIndex;
        if (fieldIndex >= plan->fields.size()) break;
        std::vector<std::pair<std::string, std::string>> pairs;
        if (fieldIndex < unitIds.size()) {
            const auto u = unitLabels_.find(static_cast<unsigned char>(unitIds[fieldIndex]));
            if (u != unitLabels_.end() && !u->second.empty()) pairs.push_back({"unit", u->second});
        }
        if (fieldIndex < multIds.size()) {
            const auto m = multipliers_.find(static_cast<unsigned char>(multIds[fieldIndex]));
            if (m != multipliers_.end() && m->second != 0) pairs.push_back({"multiplier", shortest(m->second)});
        }
        out[ci] = encodeMetadata(pairs);
        ++fieldIndex;
    }
    return out;
}

// ---------------------------------------------------------------- Arrow export

namespace {

struct schemaNode {
    std::string format, name, metadata;
    std::vector<ArrowSchema*> childPointers;
    std::vector<ArrowSchema> children;
};

void releaseSchema(ArrowSchema* s) {
    if (s == nullptr || s->release == nullptr) return;
    for (int64_t i = 0; i < s->n_children; ++i)
        if (s->children[i]->release != nullptr) s->children[i]->release(s->children[i]);
    delete static_cast<schemaNode*>(s->private_data);
    s->release = nullptr;
}

void fillSchema(ArrowSchema* out, schemaNode* node, size_t children) {
    out->format = node->format.c_str();
    out->name = node->name.c_str();
    out->metadata = node->metadata.empty() ? nullptr : node->metadata.data();
    // Declared nullable, as Arrow's types are by default, so tables join and
    // concatenate with others; no value is ever null.
    out->flags = ARROW_FLAG_NULLABLE;
    out->n_children = static_cast<int64_t>(children);
    out->children = children ? node->childPointers.data() : nullptr;
    out->dictionary = nullptr;
    out->release = releaseSchema;
    out->private_data = node;
}

// A leaf schema (no children) for a column or a list's items.
void leafSchema(ArrowSchema* out, const std::string& format, const std::string& name, const std::string& metadata) {
    std::unique_ptr<schemaNode> node(new schemaNode());
    node->format = format;
    node->name = name;
    node->metadata = metadata;
    fillSchema(out, node.release(), 0);
}

void columnSchema(ArrowSchema* out, const columnLayout& c, const std::string& metadata) {
    if (c.storage != columnLayout::kind::list) {
        leafSchema(out, c.format, c.name, metadata);
        return;
    }
    std::unique_ptr<schemaNode> node(new schemaNode());
    node->format = c.format;
    node->name = c.name;
    node->metadata = metadata;
    node->children.resize(1);
    node->childPointers.push_back(&node->children[0]);
    leafSchema(&node->children[0], c.itemFormat, "item", std::string());
    fillSchema(out, node.release(), 1);
}

struct arrayNode {
    std::shared_ptr<const columnBatch> keep;  // the memory the buffers point into
    const void* buffers[3] = {nullptr, nullptr, nullptr};
    std::vector<ArrowArray*> childPointers;
    std::vector<ArrowArray> children;
};

void releaseArray(ArrowArray* a) {
    if (a == nullptr || a->release == nullptr) return;
    for (int64_t i = 0; i < a->n_children; ++i)
        if (a->children[i]->release != nullptr) a->children[i]->release(a->children[i]);
    delete static_cast<arrayNode*>(a->private_data);
    a->release = nullptr;
}

void fillArray(ArrowArray* out, arrayNode* node, int64_t length, int64_t buffers, size_t children) {
    out->length = length;
    out->null_count = 0;
    out->offset = 0;
    out->n_buffers = buffers;
    out->n_children = static_cast<int64_t>(children);
    out->buffers = node->buffers;
    out->children = children ? node->childPointers.data() : nullptr;
    out->dictionary = nullptr;
    out->release = releaseArray;
    out->private_data = node;
}

// Arrow wants a non-null data buffer even for no rows.
const uint8_t kEmpty[8] = {0};
const void* orEmpty(const uint8_t* p) { return p != nullptr ? p : kEmpty; }

void columnArray(ArrowArray* out, const std::shared_ptr<const columnBatch>& batch, size_t i) {
    const columnLayout& c = batch->layout->columns[i];
    std::unique_ptr<arrayNode> node(new arrayNode());
    node->keep = batch;
    switch (c.storage) {
        case columnLayout::kind::fixed:
        case columnLayout::kind::scaled:
            node->buffers[1] = orEmpty(batch->values[i].data());
            fillArray(out, node.release(), batch->rows, 2, 0);
            return;
        case columnLayout::kind::text:
            node->buffers[1] = orEmpty(batch->offsets[i].data());
            node->buffers[2] = orEmpty(batch->values[i].data());
            fillArray(out, node.release(), batch->rows, 3, 0);
            return;
        case columnLayout::kind::list: {
            std::unique_ptr<arrayNode> items(new arrayNode());
            items->keep = batch;
            items->buffers[1] = orEmpty(batch->values[i].data());
            node->children.resize(1);
            node->childPointers.push_back(&node->children[0]);
            fillArray(&node->children[0], items.release(), batch->rows * c.elements, 2, 0);
            fillArray(out, node.release(), batch->rows, 1, 1);
            return;
        }
    }
}

struct streamState {
    std::shared_ptr<const tableData> table;
    size_t next = 0;
    std::string error;
};

int streamSchema(ArrowArrayStream* s, ArrowSchema* out) {
    auto* st = static_cast<streamState*>(s->private_data);
    try {
        exportSchema(*st->table, out);
        return 0;
    } catch (const std::exception& e) {
        st->error = e.what();
        return ENOMEM;
    }
}

int streamNext(ArrowArrayStream* s, ArrowArray* out) {
    auto* st = static_cast<streamState*>(s->private_data);
    try {
        if (st->next >= st->table->batches.size()) {
            out->release = nullptr;  // the end of the stream
            return 0;
        }
        exportBatch(st->table->batches[st->next], out);
        ++st->next;
        return 0;
    } catch (const std::exception& e) {
        st->error = e.what();
        return ENOMEM;
    }
}

const char* streamError(ArrowArrayStream* s) {
    auto* st = static_cast<streamState*>(s->private_data);
    return st->error.empty() ? nullptr : st->error.c_str();
}

void streamRelease(ArrowArrayStream* s) {
    if (s == nullptr || s->release == nullptr) return;
    delete static_cast<streamState*>(s->private_data);
    s->release = nullptr;
}

}  // namespace

void exportSchema(const tableData& table, ArrowSchema* out) {
    const tableLayout& layout = *table.layout;
    std::unique_ptr<schemaNode> node(new schemaNode());
    node->format = "+s";
    node->name = "";
    const size_t n = layout.columns.size();
    node->children.resize(n);
    for (size_t i = 0; i < n; ++i) node->childPointers.push_back(&node->children[i]);
    size_t made = 0;
    try {
        for (; made < n; ++made)
            columnSchema(&node->children[made], layout.columns[made],
                         made < table.metadata.size() ? table.metadata[made] : std::string());
    } catch (...) {
        for (size_t i = 0; i < made; ++i) releaseSchema(&node->children[i]);
        throw;
    }
    fillSchema(out, node.release(), n);
}

void exportBatch(const std::shared_ptr<const columnBatch>& batch, ArrowArray* out) {
    std::unique_ptr<arrayNode> node(new arrayNode());
    node->keep = batch;
    const size_t n = batch->layout->columns.size();
    node->children.resize(n);
    for (size_t i = 0; i < n; ++i) node->childPointers.push_back(&node->children[i]);
    size_t made = 0;
    try {
        for (; made < n; ++made) columnArray(&node->children[made], batch, made);
    } catch (...) {
        for (size_t i = 0; i < made; ++i) releaseArray(&node->children[i]);
        throw;
    }
    fillArray(out, node.release(), batch->rows, 1, n);
}

void exportStream(const std::shared_ptr<const tableData>& table, ArrowArrayStream* out) {
    std::unique_ptr<streamState> st(new streamState());
    st->table = table;
    out->get_schema = streamSchema;
    out->get_next = streamNext;
    out->get_last_error = streamError;
    out->release = streamRelease;
    out->private_data = st.release();
}

}  // namespace Brackwater
