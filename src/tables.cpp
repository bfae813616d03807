#include "tables.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>


#include "mavlink_introspect_gen.h"
#include "utf8.h"

namespace Brackwater {

namespace {
constexpr size_t kIdCount = sizeof(unboxers) / sizeof(unboxers[0]);
constexpr size_t kDataFlashBody = sizeof(DataFlash::DFPacket::rest);  // 253
}  // namespace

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
        for (std::string& t : options_.types) t = typeNameKey(std::move(t), true);
    }
}

tableDecoder::~tableDecoder() = default;

bool tableDecoder::wanted(const std::string& name) const {
    if (!options_.filter) return true;
    const std::string key = typeNameKey(name, options_.format != logFormat::dataflash);
    return std::find(options_.types.begin(), options_.types.end(), key) != options_.types.end();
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
                t.metadata = plan && dataflashUnits::declares(*plan);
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
        if (t.metadata) units_.note(plan, body);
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

std::vector<std::string> tableDecoder::metadata(const tableLayout& layout) const {
    if (options_.format != logFormat::dataflash) return std::vector<std::string>(layout.columns.size());
    return units_.metadata(layout, dfTypes_[layout.type & 0xFF].plan.get());
}

}  // namespace Brackwater
