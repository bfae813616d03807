#include "tables/tables.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "formats/framed_feed.h"
#include "formats/mavlink/mavlink_units.h"
#include "tables/table_builder.h"
#include "text/utf8.h"

namespace Brackwater {

namespace {
// The first n bytes of a packet's body as a plan reads them: those past
// the packet's own read zero.
inline void copyBody(const framedPacket& p, uint8_t* to, size_t n) {
    const size_t a = p.firstLength < n ? p.firstLength : n;
    std::memcpy(to, p.first, a);
    const size_t b = p.secondLength < n - a ? p.secondLength : n - a;
    if (b > 0) std::memcpy(to + a, p.second, b);
    if (a + b < n) std::memset(to + a + b, 0, n - a - b);
}

// Room for one more element, growing geometrically: reserving size() + 1
// each time would copy the whole vector on every push.
template <typename V>
void roomForOne(V& v) {
    if (v.size() == v.capacity()) v.reserve(std::max<size_t>(8, v.capacity() * 2));
}
}  // namespace

tableDecoder::tableDecoder(const tableOptions& options) : options_(options) {
    if (options_.batchRows == 0) throw std::invalid_argument("batch_rows must be at least 1");
    // MAVLink: every catalogued message is framed: a frame of a message
    // outside the dialect is an intact packet, counted and not decoded, and
    // no false frame is looked for inside it.
    framedSourceOptions source;
    source.framing = "all";
    source.decoding = options_.dialect;
    source_ = makeFramedSource(options_.format, source);
    if (options_.window.bounded()) window_.reset(new windowClock(options_.window, options_.format));
    for (std::string& t : options_.types) t = source_->typeKey(t);
}

tableDecoder::~tableDecoder() = default;

bool tableDecoder::wanted(const std::string& name) const {
    if (!options_.filter) return true;
    // By the format's key for the name, or as the table is named (escaped).
    const auto has = [this](const std::string& n) {
        return std::find(options_.types.begin(), options_.types.end(), source_->typeKey(n)) != options_.types.end();
    };
    if (has(name)) return true;
    const std::string escaped = introspect::escapedUtf8(name);
    return escaped != name && has(escaped);
}

tableDecoder::builder* tableDecoder::builderFor(const std::shared_ptr<const decodePlan>& plan) {
    if (!wanted(plan->name)) return nullptr;
    return builderOf(layoutOf(*plan, options_.format, options_.scaled));
}

tableDecoder::builder* tableDecoder::builderOf(std::shared_ptr<tableLayout> layout) {
    // A type redefined with the same columns goes on filling its table; with
    // other columns it starts a table of its own, "NAME#2" and so on. Layouts
    // are found by name and columns, so a log redefining a type many times
    // costs the same for each redefinition.
    std::string key = layout->name;
    key.push_back('\0');
    appendColumnsKey(key, *layout);
    auto found = layouts_.find(key);
    if (found != layouts_.end()) return found->second;
    const uint32_t index = ++layoutsNamed_[layout->name];
    layout->baseName = layout->name;
    layout->index = index;
    if (index > 1 || tableNames_.count(layout->name) > 0) {
        // Table names are keys: a later layout's "X#2" and a type named "X#2"
        // do not share one.
        const std::string base = layout->name;
        uint32_t k = std::max<uint32_t>(index, 2);
        std::string name = base + "#" + std::to_string(k);
        while (tableNames_.count(name) > 0) name = base + "#" + std::to_string(++k);
        layout->name = std::move(name);
    }
    std::unique_ptr<builder> b(new builder());
    b->layout = std::move(layout);
    b->plan();
    // Rows carry their frame's header when a column takes it.
    for (const builder::step& st : b->steps)
        b->framed = b->framed || st.what == builder::op::sysid || st.what == builder::op::compid ||
                    st.what == builder::op::timestamp || st.what == builder::op::instance;
    // A batch holds at most batchRows rows and, so that decoding a log in
    // batches keeps its memory small whatever the layouts, about batchBytes
    // of fixed-width values.
    size_t rowBytes = 0;
    for (const columnLayout& c : b->layout->columns)
        rowBytes += c.storage == columnLayout::kind::text ? 4u + c.elements / 2u : size_t{c.width} * c.elements;
    b->rowBytes = std::max<size_t>(rowBytes, 1);
    b->rowLimit = std::max<size_t>(1, std::min(options_.batchRows, std::max<size_t>(options_.batchBytes, 1) / b->rowBytes));
    roomForOne(builders_);
    tableNames_.insert(b->layout->name);
    layouts_.emplace(std::move(key), b.get());
    builders_.push_back(std::move(b));
    return builders_.back().get();
}

void tableDecoder::wake(builder& b) {
    // Beyond the budget, the table whose last row is oldest gives its rows
    // up as a batch and its memory back.
    if (live_.size() >= std::max<size_t>(options_.liveTables, 1)) {
        builder* oldest = live_.front();
        for (builder* other : live_)
            if (other->lastUse < oldest->lastUse) oldest = other;
        seal(*oldest, true);
    }
    roomForOne(live_);
    // Room for few rows: columns and stage double as rows come.
    builder::columns c = b.fresh(std::min<size_t>(b.rowLimit, 8));
    b.growStage();
    b.adopt(std::move(c));
    b.staged = 0;
    b.live = true;
    b.liveIndex = live_.size();
    live_.push_back(&b);
}

uint8_t* tableDecoder::stageSlot(builder& b) {
    if (!b.live) wake(b);
    b.lastUse = ++uses_;
    // A full batch or a full stage here means sealing it or writing it out
    // failed before: that comes first.
    if (b.pending() >= b.rowLimit) seal(b);
    else if (b.staged == b.stageRows) writeStaged(b);
    return b.stage.data() + b.staged * b.extent;
}

void tableDecoder::staged(builder& b, const frameHeader* frame) {
    if (b.framed) b.stageHeaders[b.staged] = *frame;
    ++b.staged;
    ++b.packets;
    buffered_ += b.rowBytes;
    if (b.pending() >= b.rowLimit) {
        seal(b);
        return;
    }
    if (b.staged == b.stageRows) {
        if (b.stageRows < builder::kStageRows) b.growStage();
        else writeStaged(b);
    }
    if (buffered_ > options_.bufferedBytes) {
        // Many tables filling at once: the one holding most gives its rows
        // up as a batch, so the rows waiting in all of them stay bounded.
        builder* largest = &b;
        for (builder* other : live_)
            if (other->pending() * other->rowBytes > largest->pending() * largest->rowBytes) largest = other;
        seal(*largest);
    }
}

void tableDecoder::append(builder& b, const uint8_t* bytes, const frameHeader* frame) {
    std::memcpy(stageSlot(b), bytes, b.extent);
    staged(b, frame);
}

namespace {
template <size_t N>
inline uint8_t* copyColumn(uint8_t* out, const uint8_t* in, size_t stride, size_t rows) {
    for (size_t r = 0; r < rows; ++r, out += N, in += stride) std::memcpy(out, in, N);
    return out;
}

// A text value: up to the first NUL, every well-formed character kept and
// each byte that is not UTF-8 written as \xNN. At most 4 * `limit` bytes.
inline void appendText(columnBuffer& values, columnBuffer& offsets, const uint8_t* p, size_t limit) {
    const void* nul = std::memchr(p, 0, limit);
    const size_t len = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - p) : limit;
    introspect::escapeUtf8(p, len, [&values](const uint8_t* q, size_t k) { std::memcpy(values.grow(k), q, k); });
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
    if (rows + n > b.rowsReserved) {
        size_t wanted = std::max(rows + n, std::min(b.rowLimit, b.rowsReserved * 2));
        // A table whose widest column outgrows the heap most likely fills
        // its batch: its columns get a full batch's room at once (pages not
        // written take no memory), so they are not copied or remapped at
        // every doubling, and each batch takes one kept mapping per column
        // of the size the batches before it left.
        if (wanted * b.widest >= columnBuffer::kMappedFrom) wanted = std::max(wanted, b.rowLimit);
        b.reserveRows(wanted);
    }
    for (size_t i = 0; i < b.steps.size(); ++i) {
        if (b.steps[i].what != builder::op::text) continue;
        // An escaped byte takes four.
        const size_t most = b.values[i].size() + n * (4 * size_t{b.steps[i].size} + 1);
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
            case builder::op::instance:
                for (size_t r = 0; r < n; ++r) *out++ = headers[r].instance;
                break;
            case builder::op::scaled: {
                // One value or an array's elements, each made physical.
                const columnLayout& c = b.layout->columns[i];
                if (c.elements == 1) {
                    for (size_t r = 0; r < n; ++r, out += 8) {
                        const double v = asDouble(in + r * stride, c.type) / c.divisor;
                        std::memcpy(out, &v, 8);
                    }
                    break;
                }
                const size_t width = cTypeSize[c.type];
                for (size_t r = 0; r < n; ++r)
                    for (size_t k = 0; k < c.elements; ++k, out += 8) {
                        const double v = asDouble(in + r * stride + k * width, c.type) / c.divisor;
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

void tableDecoder::seal(builder& b, bool retire) {
    if (!b.live) return;
    writeStaged(b);
    if (b.rows > 0) {
        // Everything that can fail comes first, so a failure leaves the rows
        // in the builder. Buffers start small and double: reserving a full
        // batch for every table at once would hold memory that few of them
        // fill. But a table that has just filled a batch most likely fills
        // the next: its columns get their full size at once, with no copy
        // as they grow (pages not written are not taken from the system).
        auto batch = std::make_shared<columnBatch>();
        roomForOne(finished_);
        builder::columns next{};
        const size_t full = static_cast<size_t>(b.rows) >= b.rowLimit ? b.rowLimit : 1024;
        if (!retire) next = b.fresh(std::min(b.rowLimit, full));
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
    if (retire) {
        b.release();
        builder* last = live_.back();
        live_[b.liveIndex] = last;
        last->liveIndex = b.liveIndex;
        live_.pop_back();
    }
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
    const uint64_t before = source_->position();
    try {
        feedFramed(*source_, data, n, *this);
    } catch (...) {
        noteSource(before);
        throw;
    }
    noteSource(before);
}

void tableDecoder::noteSource(uint64_t before) {
    stats_.read(source_->position() - before);
    const uint64_t layouts = source_->layoutPackets();
    stats_.layoutPackets(layoutsNoted_, layouts);
    layoutsNoted_ = layouts;
    const uint64_t other = source_->otherMessageBytes();
    stats_.otherMessages(otherNoted_, other);
    otherNoted_ = other;
}

void tableDecoder::finish() {
    // A packet still in progress is abandoned; what it hid comes out.
    const uint64_t before = source_->position();
    source_->finish(*this);
    noteSource(before);
    if (window_) {
        window_->finish();
        releaseHeld();
    }
    for (auto& b : builders_) seal(*b, true);
    for (auto& b : builders_) {
        if (!b->seamTail) continue;
        roomForOne(finished_);
        finished_.push_back(std::move(b->seamTail));
    }
    waiting_ = 0;
}

// Inlined into the source's loop where feedFramed runs it for this class.
// The view's address is given to no call (the rare ones take its fields),
// so that the view can stay in registers.
__attribute__((always_inline)) inline void tableDecoder::packet(const framedView& p) {
    const std::shared_ptr<const decodePlan>& plan = p.packet.plan;
    if (!plan) return;  // a message the catalogue does not lay out
    stats_.packet(p);
    if (!p.tabled) return;  // a logged string: a packet, no topic's row
    if (p.type >= types_.size()) types_.resize(size_t{p.type} + 1);
    typeCache& t = types_[p.type];
    if (t.met != plan.get()) meet(t, plan, p.stamped);
    if (p.stamped) {
        // Every timed frame moves its sender's clock, decoded or not.
        const int64_t boot =
            t.time.bootMicros(p.packet.first, p.packet.firstLength, p.packet.second, p.packet.secondLength);
        if (boot >= 0 && t.time.clock) senders_.noteTimed(senderClocks::senderOf(p.sysid, p.compid), p.stamp, boot);
    }
    // Every packet moves the window's clock, decoded or not.
    using verdict = windowClock::verdict;
    verdict in = verdict::inside;
    if (window_)
        in = windowVerdict({plan, p.packet.first, p.packet.firstLength, p.packet.second, p.packet.secondLength},
                           p.sysid, p.compid, p.stamp, p.stamped);
    if (!p.decoded) {
        if (in == verdict::waits) holdRow(nullptr, nullptr, frameHeader{p.sysid, p.compid, p.stamp, 0});
        return;
    }
    if (!t.decided) decide(t, plan, p.stamped);
    builder* b = in == verdict::inside ? t.target : nullptr;
    if (in == verdict::waits || t.metadata || (t.clock && !clock_.known()) ||
        (t.bootField >= 0 && !clock_.stampNoted())) {
        noteOrHold(t, {plan, p.packet.first, p.packet.firstLength, p.packet.second, p.packet.secondLength},
                   frameHeader{p.sysid, p.compid, p.stamp, p.instance}, b, in == verdict::waits);
        return;
    }
    if (b == nullptr) return;
    const frameHeader header{p.sysid, p.compid, p.stamp, p.instance};
    copyBody(p.packet, stageSlot(*b), b->extent);  // straight into the table's stage
    staged(*b, &header);
}

__attribute__((noinline)) windowClock::verdict tableDecoder::windowVerdict(const framedPacket& packet, uint8_t sysid,
                                                                         uint8_t compid, uint64_t stamp,
                                                                         bool stamped) {
    using verdict = windowClock::verdict;
    if (stamped) return window_->judge(packet, sysid, compid, stamp);
    return window_->inside(packet, sysid, compid, stamp) ? verdict::inside : verdict::outside;
}

// (Out of line, as decide and noteOrHold: packet() stays small for the
// packets that need neither.)
__attribute__((noinline)) void tableDecoder::meet(typeCache& t, const std::shared_ptr<const decodePlan>& plan,
                                                  bool stamped) {
    t.plan = plan;
    t.met = t.plan.get();
    t.time = stamped ? frameTimeField::of(*t.plan) : frameTimeField();
    t.decided = false;
}

__attribute__((noinline)) void tableDecoder::decide(typeCache& t, const std::shared_ptr<const decodePlan>& plan,
                                                    bool stamped) {
    t.decided = true;
    t.target = builderFor(plan);
    // (Names of other formats' packets that are no DataFlash unit packet
    // only cost a note that finds none of its fields.)
    t.metadata = dataflashUnits::declares(*plan);
    t.clock = utcClock::informs(*plan, options_.format);
    // A .tlog's first time_boot_ms beside its stamp tells UTC, till one is noted.
    t.bootField = -1;
    if (stamped)
        for (const planField& f : plan->fields)
            if (f.name == "time_boot_ms" && f.type == UINT32_T && f.elements == 1) t.bootField = f.offset;
}

__attribute__((noinline)) void tableDecoder::noteOrHold(const typeCache& t, const framedPacket& packet,
                                                        const frameHeader& header, builder* b, bool waits) {
    // Units and UTC are told whether or not the packet's table is wanted.
    const decodePlan& plan = *packet.plan;
    // Never empty: a row of a plan of no fields is still copied from it.
    const size_t room = std::max<size_t>(plan.extent, 1);
    if (laidOut_.size() < room) laidOut_.resize(room);
    uint8_t* body = laidOut_.data();
    packet.copyTo(body);
    if (t.metadata) units_.note(plan, body);
    if (t.clock && !clock_.known()) clock_.note(plan, body);
    if (t.bootField >= 0 && !clock_.stampNoted())
        clock_.noteStamp(header.timestamp, load<uint32_t>(body + t.bootField) / 1e3);
    if (waits) {
        holdRow(t.target, t.target ? body : nullptr, header);
        return;
    }
    if (b != nullptr) append(*b, body, &header);
}

void tableDecoder::holdRow(builder* target, const uint8_t* payload, const frameHeader& header) {
    heldRow row{target, header, {}};
    if (payload != nullptr) row.bytes.assign(payload, payload + target->extent);
    held_.push_back(std::move(row));
    releaseHeld();
}

void tableDecoder::releaseHeld() {
    bool in;
    while (!held_.empty() && window_->released(in)) {
        heldRow& row = held_.front();
        if (in && row.target != nullptr) append(*row.target, row.bytes.data(), &row.header);
        held_.pop_front();
    }
}

bool tableDecoder::restartable() const { return source_->restartable() && held_.empty(); }

namespace {
size_t batchBytes(const columnBatch& b) {
    size_t n = 0;
    for (const columnBuffer& c : b.values) n += c.size();
    for (const columnBuffer& c : b.offsets) n += c.size();
    return n;
}

// Room for `n` more bytes, doubling: a batch joined to again and again is
// not copied whole each time.
void roomFor(columnBuffer& b, size_t n) {
    if (b.size() + n > b.capacity()) b.reserve(std::max(b.size() + n, 2 * b.capacity()));
}

// The rows of `more` appended to those of `to`, of one layout (`to` may be
// a batch of no rows and no buffers yet). Room is made first: a failure
// leaves `to` as it was.
void appendRows(columnBatch& to, const columnBatch& more) {
    const size_t n = more.values.size();
    to.values.resize(n);
    to.offsets.resize(n);
    for (size_t i = 0; i < n; ++i) {
        if (more.offsets[i].size() > 0 && to.values[i].size() + more.values[i].size() > INT32_MAX)
            throw std::length_error("text column over 2 GiB");
        roomFor(to.values[i], more.values[i].size());
        roomFor(to.offsets[i], more.offsets[i].size());
    }
    for (size_t i = 0; i < n; ++i) {
        const size_t textBefore = to.values[i].size();
        if (more.values[i].size() > 0)
            std::memcpy(to.values[i].grow(more.values[i].size()), more.values[i].data(), more.values[i].size());
        const columnBuffer& offsets = more.offsets[i];
        if (offsets.size() == 0) continue;
        if (to.offsets[i].size() == 0) {
            std::memcpy(to.offsets[i].grow(offsets.size()), offsets.data(), offsets.size());
            continue;
        }
        // Text: the offsets after the leading 0, moved on by the text before.
        uint8_t* out = to.offsets[i].grow(offsets.size() - 4);
        for (size_t k = 4; k < offsets.size(); k += 4, out += 4) {
            int32_t end;
            std::memcpy(&end, offsets.data() + k, 4);
            end += static_cast<int32_t>(textBefore);
            std::memcpy(out, &end, 4);
        }
    }
    to.rows += more.rows;
}
}  // namespace

void tableDecoder::takeOver(tableDecoder& later) {
    later.finish();
    // Later's tables in its order of first appearance: each is one of ours
    // by type name and columns, or a new one named as it would be here.
    std::unordered_map<const tableLayout*, builder*> ours;
    for (const auto& b : later.builders_) {
        auto layout = std::make_shared<tableLayout>(*b->layout);
        layout->name = layout->baseName;
        layout->index = 1;
        builder* mine = builderOf(std::move(layout));
        mine->packets += b->packets;
        ours[b->layout.get()] = mine;
    }
    // Each table's last batch of a range is cut by the range's end, not by
    // its size: a small one waits, in buffers of its own, to be joined to
    // the table's first rows of the next range, so that a log decoded in
    // many ranges is not handed over in as many small batches per table.
    // Those waiting hold at most a quarter of the bytes the rows waiting in
    // a decoder may hold.
    std::unordered_map<const tableLayout*, size_t> lastOf;
    for (size_t i = later.taken_; i < later.finished_.size(); ++i) lastOf[later.finished_[i]->layout.get()] = i;
    const size_t small = std::max<size_t>(options_.batchBytes / 16, 1);
    const size_t waitingAtMost = options_.bufferedBytes / 4;
    finished_.reserve(finished_.size() + later.finished_.size() - later.taken_ + builders_.size());
    const auto emit = [this](std::shared_ptr<columnBatch> batch) {
        for (columnBuffer& c : batch->values) c.shrink();
        for (columnBuffer& c : batch->offsets) c.shrink();
        finished_.push_back(std::move(batch));
    };
    for (size_t i = later.taken_; i < later.finished_.size(); ++i) {
        // Made by `later` and held by nobody else: relabelled in place.
        auto batch = std::const_pointer_cast<columnBatch>(later.finished_[i]);
        later.finished_[i].reset();
        const bool lastOfTable = lastOf.at(batch->layout.get()) == i;
        builder& mine = *ours.at(batch->layout.get());
        batch->layout = mine.layout;
        bool joined = false;  // `batch` is then a waiting one, in buffers of its own
        if (mine.seamTail) {
            const size_t tailBytes = batchBytes(*mine.seamTail);
            if (batchBytes(*batch) <= small && static_cast<size_t>(mine.seamTail->rows + batch->rows) <= mine.rowLimit) {
                appendRows(*mine.seamTail, *batch);
                batch = std::move(mine.seamTail);
                joined = true;
            } else {
                emit(std::move(mine.seamTail));
            }
            waiting_ -= tailBytes;
        }
        const size_t bytes = batchBytes(*batch);
        if (!lastOfTable || bytes > small || static_cast<size_t>(batch->rows) >= mine.rowLimit ||
            waiting_ + bytes > waitingAtMost) {
            emit(std::move(batch));
            continue;
        }
        if (!joined) {
            // Not the range's pages: those go back for the ranges after.
            auto own = std::make_shared<columnBatch>();
            own->layout = batch->layout;
            appendRows(*own, *batch);
            batch = std::move(own);
        }
        waiting_ += bytes;
        mine.seamTail = std::move(batch);
    }
    later.finished_.clear();
    later.taken_ = 0;
    stats_.append(later.stats_);
    units_.append(later.units_);
    clock_.append(later.clock_);
    senders_.append(later.senders_);
    // The plan of each type's last packet, whose fields its units follow.
    if (later.types_.size() > types_.size()) types_.resize(later.types_.size());
    for (size_t t = 0; t < later.types_.size(); ++t)
        if (later.types_[t].plan) {
            types_[t].plan = later.types_[t].plan;
            types_[t].met = nullptr;  // found again at the type's next packet
        }
}

std::vector<std::string> tableDecoder::tableNames() const {
    std::vector<std::string> names;
    for (const auto& b : builders_) names.push_back(b->layout->name);
    return names;
}

std::vector<std::string> tableDecoder::metadata(const tableLayout& layout) const {
    if (options_.format == logFormat::dataflash) {
        const size_t type = layout.type & 0xFF;
        return units_.metadata(layout, type < types_.size() ? types_[type].plan.get() : nullptr);
    }
    if (options_.format == logFormat::ulog) return std::vector<std::string>(layout.columns.size());
    const std::shared_ptr<const decodePlan>& plan = mavlinkPlan(layout.type);
    if (!plan) return std::vector<std::string>(layout.columns.size());
    return mavlinkUnitsMetadata(layout, *plan);
}

}  // namespace Brackwater
