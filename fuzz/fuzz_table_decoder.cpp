// The columnar decoder: any bytes, any options, fed in pieces chosen by the
// input, must give the same batches and the same statistics as the same
// bytes fed whole, and every batch must export to Arrow, pass full
// validation (buffer sizes against the rows, text offsets and UTF-8, list
// items) and release cleanly.
//
//   [options] [plan] [stream ...]
//
// options: bits 0-1 the format (DataFlash, .tlog, raw MAVLink, or found from
// the bytes), bit 2 scaled values, bits 3-4 the batch size, bits 5-6 the
// MAVLink dialect, bit 7 a time window (then the cutter too must give the
// same bytes fed in pieces as whole, and no more than it read).
//
// The same bytes decoded in ranges on several threads (their number and the
// range starts drawn from the plan) must give the same tables, row for row,
// the same units and statistics, however the batches are cut.
#include <limits>
#include <map>
#include <stdexcept>

#include "arrow/arrow_validate.h"
#include "fuzz_harness.h"
#include "cut/log_cut.h"
#include "tables/ranged_decode.h"
#include "tables/tables.h"

namespace {

using Brackwater::columnBatch;
using Brackwater::tableDecoder;

std::string describe(const std::shared_ptr<const columnBatch>& b) {
    std::string out = b->layout->name + ":" + std::to_string(b->rows);
    for (size_t i = 0; i < b->values.size(); ++i) {
        out += '|';
        out.append(reinterpret_cast<const char*>(b->values[i].data()), b->values[i].size());
        out.append(reinterpret_cast<const char*>(b->offsets[i].data()), b->offsets[i].size());
    }
    return out;
}

std::vector<std::string> drain(tableDecoder& decoder) {
    std::vector<std::string> out;
    while (decoder.ready()) {
        std::shared_ptr<const columnBatch> batch = decoder.take();
        out.push_back(describe(batch));
        auto table = std::make_shared<Brackwater::tableData>();
        table->layout = batch->layout;
        table->metadata = decoder.metadata(*batch->layout);
        table->batches.push_back(batch);
        if (table->rows() != batch->rows) qfuzz::fail("table rows %lld, batch rows %lld",
                                                      static_cast<long long>(table->rows()),
                                                      static_cast<long long>(batch->rows));
        ArrowSchema schema;
        Brackwater::exportSchema(*table, &schema);
        ArrowArrayStream stream;
        Brackwater::exportStream(table, &stream);
        ArrowArray array;
        if (stream.get_next(&stream, &array) != 0 || array.release == nullptr) qfuzz::fail("no batch in the stream");
        const std::string fault = Brackwater::validateExport(schema, array, *batch);
        if (!fault.empty()) qfuzz::fail("%s batch of %lld rows: %s", batch->layout->name.c_str(),
                                        static_cast<long long>(batch->rows), fault.c_str());
        stream.release(&stream);
        array.release(&array);
        schema.release(&schema);
    }
    return out;
}

// Every count of the statistics.
std::string describe(const Brackwater::logStats& s) {
    std::string out = std::to_string(s.bytes()) + " " + std::to_string(s.bytesSkipped()) + " " +
                      std::to_string(s.packets());
    for (const auto& u : s.undecoded()) out += " " + std::to_string(u.first) + ":" + std::to_string(u.second);
    for (const Brackwater::linkStats& l : s.links())
        out += " " + std::to_string(l.sysid) + "/" + std::to_string(l.compid) + ":" + std::to_string(l.frames) + "," +
               std::to_string(l.gaps) + "," + std::to_string(l.lost) + "," + std::to_string(l.stamped) + "," +
               std::to_string(l.firstStamp) + "," + std::to_string(l.lastStamp);
    return out;
}

// Each table's rows, batch boundaries aside: per column its values back to
// back (text: each value's length and bytes), and the table's metadata.
std::map<std::string, std::string> rowsByTable(tableDecoder& decoder) {
    std::map<std::string, std::string> out;
    std::map<std::string, std::vector<std::string>> columns;
    while (decoder.ready()) {
        std::shared_ptr<const columnBatch> b = decoder.take();
        std::vector<std::string>& c = columns[b->layout->name];
        if (c.empty()) {
            c.resize(b->values.size());
            for (const std::string& m : decoder.metadata(*b->layout)) out[b->layout->name] += m + "|";
        }
        for (size_t i = 0; i < b->values.size(); ++i) {
            if (b->layout->columns[i].storage != Brackwater::columnLayout::kind::text) {
                c[i].append(reinterpret_cast<const char*>(b->values[i].data()), b->values[i].size());
                continue;
            }
            const int32_t* off = reinterpret_cast<const int32_t*>(b->offsets[i].data());
            for (int64_t r = 0; r < b->rows; ++r) {
                c[i] += std::to_string(off[r + 1] - off[r]) + ":";
                c[i].append(reinterpret_cast<const char*>(b->values[i].data()) + off[r],
                            static_cast<size_t>(off[r + 1] - off[r]));
            }
        }
    }
    for (auto& t : columns)
        for (const std::string& c : t.second) out[t.first] += "\n" + c;
    return out;
}

// The cut of the bytes fed whole and in pieces: the same bytes, no longer
// than the log.
void cutBothWays(const Brackwater::tableOptions& o, const qfuzz::Input& in, qfuzz::Plan& plan) {
    Brackwater::cutOptions c;
    c.format = o.format;
    c.window = o.window;
    Brackwater::logCutter whole(c), pieces(c);
    whole.feed(in.data, in.size);
    whole.finish();
    for (size_t at = 0; at < in.size;) {
        const size_t n = std::min<size_t>(in.size - at, 1 + plan.below(300));
        pieces.feed(in.data + at, n);
        at += n;
    }
    pieces.finish();
    if (pieces.output() != whole.output()) qfuzz::fail("the cut fed in pieces differs from the cut fed whole");
    // A .tlog frame takes the 8 bytes before it as its stamp, whatever they are.
    if (c.format != Brackwater::logFormat::tlog && whole.output().size() > in.size)
        qfuzz::fail("the cut is longer than the log");
    if (whole.counts().kept > whole.counts().packets) qfuzz::fail("more packets kept than read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qfuzz::Input in{data, size};
    const uint8_t options = in.take();
    qfuzz::Plan plan(in.take());

    Brackwater::tableOptions o;
    const unsigned format = options & 3u;
    if (format == 3) {
        Brackwater::logFormat found;
        if (!Brackwater::detectLogFormat(in.data, in.size, found)) return 0;
        o.format = found;
    } else {
        o.format = format == 0 ? Brackwater::logFormat::dataflash
                   : format == 1 ? Brackwater::logFormat::tlog : Brackwater::logFormat::mavlink;
    }
    o.scaled = (options & 4u) != 0;
    static const size_t batchRows[] = {1, 3, 64, 65536};
    o.batchRows = batchRows[(options >> 3) & 3u];
    static const char* dialects[] = {"common", "ardupilotmega", "all", "minimal"};
    o.dialect = dialects[(options >> 5) & 3u];
    // ULog logs have no time windows yet (refused where one is asked).
    if ((options & 0x80u) && o.format != Brackwater::logFormat::ulog) {
        const double from = plan.below(5000) / 10.0;
        o.window.start = plan.below(4) == 0 ? -std::numeric_limits<double>::infinity() : from;
        o.window.end = from + plan.below(5000) / 10.0;
        if (plan.below(2)) o.window.spans.push_back({o.window.start + 1.0, o.window.end});
        cutBothWays(o, in, plan);
    }

    tableDecoder whole(o);
    try {
        whole.feed(in.data, in.size);
    } catch (const std::invalid_argument&) {
        // A log its reader must refuse (ULog flag bits it does not know):
        // the refusal is the outcome, whatever the pieces.
        if (o.format != Brackwater::logFormat::ulog) throw;
        return 0;
    }
    whole.finish();
    const std::vector<std::string> expected = drain(whole);

    tableDecoder pieces(o);
    std::vector<std::string> got;
    for (size_t at = 0; at < in.size;) {
        const size_t n = std::min<size_t>(in.size - at, 1 + plan.below(300));
        pieces.feed(in.data + at, n);
        at += n;
        for (std::string& s : drain(pieces)) got.push_back(std::move(s));
    }
    pieces.finish();
    for (std::string& s : drain(pieces)) got.push_back(std::move(s));
    if (got != expected) qfuzz::fail("pieces give %zu batches, whole %zu, or other values", got.size(), expected.size());
    if (whole.bytesSeen() != in.size || pieces.bytesSeen() != in.size) qfuzz::fail("bytes not all counted");
    if (describe(whole.stats()) != describe(pieces.stats())) qfuzz::fail("pieces give other statistics");
    if (whole.stats().bytesSkipped() > in.size) qfuzz::fail("more bytes skipped than read");

    // In ranges: the tables of `whole`, decoded again whole for their rows.
    tableDecoder again(o);
    again.feed(in.data, in.size);
    again.finish();
    const std::vector<std::string> names = again.tableNames();
    const std::map<std::string, std::string> rows = rowsByTable(again);
    Brackwater::rangeOptions r;
    r.threads = 1 + plan.below(4);
    for (uint32_t k = plan.below(6); k > 0; --k) r.seams.push_back(plan.below(static_cast<uint32_t>(in.size) + 1));
    if (r.seams.empty()) r.rangeBytes = 1 + plan.below(static_cast<uint32_t>(in.size) + 1);
    r.ahead = plan.below(3);
    tableDecoder joined(o);
    Brackwater::rangedDecoder ranged(joined, o, in.data, in.size, r);
    while (ranged.next()) {
    }
    if (joined.tableNames() != names) qfuzz::fail("ranges give other tables");
    if (rowsByTable(joined) != rows) qfuzz::fail("ranges give other rows or units");
    if (describe(joined.stats()) != describe(whole.stats())) qfuzz::fail("ranges give other statistics");
    if (joined.utc().known != whole.utc().known ||
        (joined.utc().known && joined.utc().seconds != whole.utc().seconds))
        qfuzz::fail("ranges give another UTC offset");
    return 0;
}
