// The columnar decoder: format detection, rows and values, chunking, batch
// bounds, and the Arrow export's ownership (checked for leaks and use after
// release by the sanitizer build).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dataflash_log_writer.h"
#include "failing_allocator.h"
#include "mav_random.h"
#include "tables.h"
#include "test_seed.h"

using Brackwater::columnBatch;
using Brackwater::logFormat;
using Brackwater::tableDecoder;
using Brackwater::tableOptions;
using dftest::Body;
using dftest::LogWriter;
using mavtest::Bytes;

namespace {

using Batches = std::vector<std::shared_ptr<const columnBatch>>;

// The cuts are end positions in the log, so they must ascend and stay within its size; otherwise
// end - at wraps round as an unsigned length. With no cuts the whole log goes in as one feed.
// Batches are taken only after finish(), so rows still waiting in a partly filled batch are
// included.
Batches decode(const Bytes& log, tableOptions options, const std::vector<size_t>& cuts = {}) {
    tableDecoder decoder(options);
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    ends.push_back(log.size());
    for (size_t end : ends) {
        decoder.feed(log.data() + at, end - at);
        at = end;
    }
    decoder.finish();
    Batches out;
    while (decoder.ready()) out.push_back(decoder.take());
    return out;
}

// Every batch as text: table, rows, and each column's bytes.
std::string describe(const Batches& batches) {
    // Batch borders and row counts are part of the text, so two decodings describe alike only if
    // they also split their rows into batches at the same places.
    std::string out;
    for (const auto& b : batches) {
        out += b->layout->name + ":" + std::to_string(b->rows);
        for (size_t i = 0; i < b->values.size(); ++i) {
            out += ' ' + b->layout->columns[i].name + '=';
            out.append(reinterpret_cast<const char*>(b->values[i].data()), b->values[i].size());
            out.append(reinterpret_cast<const char*>(b->offsets[i].data()), b->offsets[i].size());
        }
        out += '\n';
    }
    return out;
}

// Joins one fixed-width column over all batches of a table. T must have the stored width, since
// the value count is the byte size divided by sizeof(T). An unknown table or column gives an empty
// vector, so callers check the size before indexing row by row.
template <typename T>
std::vector<T> column(const Batches& batches, const std::string& table, const std::string& name) {
    std::vector<T> out;
    for (const auto& b : batches) {
        if (b->layout->name != table) continue;
        for (size_t i = 0; i < b->layout->columns.size(); ++i) {
            if (b->layout->columns[i].name != name) continue;
            const size_t n = b->values[i].size() / sizeof(T);
            const size_t old = out.size();
            out.resize(old + n);
            // With no values so far out.data() may be null, which memcpy must not be given even
            // for zero bytes.
            if (n) std::memcpy(out.data() + old, b->values[i].data(), n * sizeof(T));
        }
    }
    return out;
}

// Each table's columns over all its batches: fixed-width values as bytes,
// text as its strings, so batches of any size compare equal.
std::map<std::string, std::string> joined(const Batches& batches) {
    std::map<std::string, std::string> out;
    for (const auto& b : batches) {
        for (size_t i = 0; i < b->values.size(); ++i) {
            std::string& to = out[b->layout->name + "." + b->layout->columns[i].name];
            const char* v = reinterpret_cast<const char*>(b->values[i].data());
            // Empty offsets mark a fixed-width column, whose bytes can be joined as they are. A
            // text column has one offset more than its rows, so its offsets are never empty.
            if (b->offsets[i].size() == 0) {
                to.append(v, b->values[i].size());
                continue;
            }
            // Offsets count from the start of their own batch's characters, so they differ with
            // the batch size and can't be compared directly. The closing NUL keeps value borders
            // visible: "ab", "c" and "a", "bc" would otherwise join to the same string.
            for (int64_t r = 0; r < b->rows; ++r) {
                int32_t from, end;
                std::memcpy(&from, b->offsets[i].data() + r * 4, 4);
                std::memcpy(&end, b->offsets[i].data() + (r + 1) * 4, 4);
                to.append(v + from, static_cast<size_t>(end - from)).push_back('\0');
            }
        }
    }
    return out;
}

// Every value follows from the row number i, so tests can work out what to expect. ATT gets a row
// for each i and BAT one for every third, starting at 0: ten rows give BAT rows for i = 0, 3, 6
// and 9.
LogWriter attLog(int rows) {
    LogWriter log;
    log.format(0x81, "ATT", "QfhZ", "TimeUS,Roll,Trim,Text");
    log.format(0x82, "BAT", "Qc", "TimeUS,Volt");
    for (int i = 0; i < rows; ++i) {
        log.packet(0x81, Body().put<uint64_t>(1000u + i).put<float>(i * 0.5f).put<int16_t>(-i).text("t" + std::to_string(i), 64));
        if (i % 3 == 0) log.packet(0x82, Body().put<uint64_t>(5000u + i).put<int16_t>(static_cast<int16_t>(1234 + i)));
    }
    return log;
}

}  // namespace

TEST(Tables, DetectsTheFormatFromTheFirstBytes) {
    const Bytes df = attLog(1).bytes;
    const Bytes hb = mavtest::v2(0, mavtest::heartbeatPayload(1, 2, 3, 4, 5), MAVLINK_MSG_ID_HEARTBEAT_CRC);
    Bytes tlog, raw, junkFirst = {0x00, 0x13, 0x37};
    for (int i = 0; i < 3; ++i) {
        // Eight bytes of time, most significant first, stand before each frame in a tlog; the last
        // byte makes the three stamps rise.
        const Bytes stamp = {0, 5, 0xAB, 0xCD, 0, 0, 0, static_cast<uint8_t>(i)};
        mavtest::append(tlog, stamp);
        mavtest::append(tlog, hb);
        mavtest::append(raw, hb);
    }
    mavtest::append(junkFirst, raw);
    const struct {
        const char* what;
        Bytes head;
        bool found;
        logFormat format;
    } cases[] = {
        {"DataFlash", df, true, logFormat::dataflash},
        {"tlog", tlog, true, logFormat::tlog},
        {"raw frames", raw, true, logFormat::mavlink},
        {"raw frames after junk", junkFirst, true, logFormat::mavlink},
        {"one stamped frame", Bytes(tlog.begin(), tlog.begin() + 8 + static_cast<long>(hb.size())), true, logFormat::tlog},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, false, logFormat::dataflash},
        {"empty", Bytes{}, false, logFormat::dataflash},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logFormat f = logFormat::dataflash;
        EXPECT_EQ(Brackwater::detectLogFormat(c.head.data(), c.head.size(), f), c.found);
        // Where nothing is to be found, the format in the case only fills the field and is not
        // compared.
        if (c.found) {
            EXPECT_EQ(f, c.format);
        }
    }
}

TEST(Tables, DataFlashRowsHoldTheFieldValues) {
    const Batches batches = decode(attLog(10).bytes, tableOptions{});
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0]->layout->name, "ATT");
    EXPECT_EQ(batches[0]->rows, 10);
    EXPECT_EQ(batches[1]->rows, 4);
    EXPECT_EQ(column<uint64_t>(batches, "ATT", "TimeUS")[9], 1009u);
    EXPECT_EQ(column<float>(batches, "ATT", "Roll")[3], 1.5f);
    // Without scaling Volt keeps its stored integers, 1234 + i for i = 0, 3, 6 and 9.
    EXPECT_EQ(column<int16_t>(batches, "BAT", "Volt"), (std::vector<int16_t>{1234, 1237, 1240, 1243}));
    // Text: offsets into the characters, each value up to its first NUL.
    const auto& att = *batches[0];
    // Text is column 3, and row 7 runs from offsets[7] up to offsets[8]. The values before it,
    // "t0" to "t6", are two characters each, so with offsets starting at 0 it covers characters 14
    // and 15.
    const auto* offsets = reinterpret_cast<const int32_t*>(att.offsets[3].data());
    const std::string chars(reinterpret_cast<const char*>(att.values[3].data()), att.values[3].size());
    EXPECT_EQ(chars.substr(static_cast<size_t>(offsets[7]), static_cast<size_t>(offsets[8] - offsets[7])), "t7");

    tableOptions scaled;
    scaled.scaled = true;
    // Row 1 of BAT comes from i = 3, so the stored 1237 reads as about 12.37. EXPECT_EQ compares
    // doubles exactly, and multiplying by 0.01 may round differently from dividing by 1.0 / 0.01,
    // so the form of this expression matters.
    EXPECT_EQ(column<double>(decode(attLog(4).bytes, scaled), "BAT", "Volt")[1], 1237 / (1.0 / 0.01));
}

TEST(Tables, ChunkingAndFiltersChangeNothingButWhatIsAsked) {
    const uint32_t seed = testSeed("table chunking");
    std::mt19937 rng(seed);
    Bytes df = attLog(500).bytes;
    Bytes mav;
    for (int i = 0; i < 400; ++i) {
        // The stamp holds 0xFD, which is also the byte that starts a MAVLink 2 frame, so a decoder
        // that searched the stamp for a frame would be led astray.
        mavtest::append(mav, {0x00, 0x05, static_cast<uint8_t>(rng()), 0xFD, 0xF0, 0x00, 0x01, 0x02});
        mavtest::append(mav, mavtest::randomFrame(rng).frame);
    }
    for (logFormat f : {logFormat::dataflash, logFormat::tlog}) {
        const Bytes& log = f == logFormat::dataflash ? df : mav;
        tableOptions o;
        o.format = f;
        const std::string whole = describe(decode(log, o));
        std::vector<size_t> cuts;
        // Steps of 1 to 300 bytes keep the cuts ascending and below the log's size, as decode()
        // needs. Cuts fall inside stamps, headers and payloads alike, and a first cut of 0 makes
        // an empty feed.
        for (size_t at = rng() % 300; at < log.size(); at += 1 + rng() % 300) cuts.push_back(at);
        // The options are the same, so even the batch borders must agree, which is why the
        // stricter describe() is used here.
        EXPECT_EQ(describe(decode(log, o, cuts)), whole);
        // Another batch size moves the borders, so from here on only the joined columns can be
        // compared.
        const std::map<std::string, std::string> columns = joined(decode(log, o));
        for (size_t rows : {1, 7, 63, 64, 65, 100}) {
            o.batchRows = rows;
            const Batches small = decode(log, o, cuts);
            for (const auto& b : small) EXPECT_LE(b->rows, static_cast<int64_t>(rows));
            EXPECT_EQ(joined(small), columns) << rows << " rows a batch";
        }
    }
    tableOptions only;
    only.filter = true;
    only.types = {"BAT"};
    const Batches bat = decode(df, only);
    // Without this check an empty result would pass the loop below unnoticed.
    ASSERT_FALSE(bat.empty());
    for (const auto& b : bat) EXPECT_EQ(b->layout->name, "BAT");
    tableOptions mavOnly;
    mavOnly.format = logFormat::mavlink;
    mavOnly.filter = true;
    // The filter takes the message name in capitals, while the table made from it is named in
    // lower case.
    mavOnly.types = {"HEARTBEAT"};
    const Bytes hb = mavtest::v1(0, mavtest::heartbeatPayload(7, 2, 3, 4, 5), MAVLINK_MSG_ID_HEARTBEAT_CRC);
    const Batches hbs = decode(hb, mavOnly);
    ASSERT_EQ(hbs.size(), 1u);
    EXPECT_EQ(column<uint32_t>(hbs, "heartbeat", "custom_mode"), std::vector<uint32_t>{7});
    EXPECT_EQ(column<uint8_t>(hbs, "heartbeat", "_sysid"), std::vector<uint8_t>{1});
}

// Batches of tens of thousands of rows: columns grow from heap buffers into
// mapped pages on the way, and every value written before the move is kept.
TEST(Tables, EveryLayoutOfATypeHasATableNameOfItsOwn) {
    // A type named like a later layout of another ("X#2"), before and after
    // that layout: each table keeps its own name, type name and layout index.
    LogWriter w;
    // Here the type "X#2" comes first and keeps its name, so the second layout of X finds "X#2"
    // taken and becomes "X#2#2". With Y the order is reversed: its second layout takes "Y#2", and
    // the type of that name becomes "Y#2#2".
    w.format(0x81, "X#2", "Qf", "TimeUS,V").packet(0x81, Body().put<uint64_t>(1).put<float>(0.5f));
    w.format(0x82, "X", "Qf", "TimeUS,V").packet(0x82, Body().put<uint64_t>(2).put<float>(1.5f));
    w.format(0x82, "X", "QB", "TimeUS,N").packet(0x82, Body().put<uint64_t>(3).put<uint8_t>(7));
    w.format(0x83, "Y", "Qf", "TimeUS,V").packet(0x83, Body().put<uint64_t>(4).put<float>(2.5f));
    w.format(0x83, "Y", "QB", "TimeUS,N").packet(0x83, Body().put<uint64_t>(5).put<uint8_t>(8));
    w.format(0x84, "Y#2", "Qf", "TimeUS,V").packet(0x84, Body().put<uint64_t>(6).put<float>(3.5f));
    // Going back to the first definition of X continues layout 1 instead of opening a third, so X
    // ends as one batch of two rows, "X/1:2 ".
    w.format(0x82, "X", "Qf", "TimeUS,V").packet(0x82, Body().put<uint64_t>(9).put<float>(4.5f));
    std::map<std::string, std::string> tables;
    for (const auto& b : decode(w.bytes, tableOptions{}))
        tables[b->layout->name] += b->layout->baseName + "/" + std::to_string(b->layout->index) + ":" +
                                   std::to_string(b->rows) + " ";
    EXPECT_EQ(tables, (std::map<std::string, std::string>{{"X#2", "X#2/1:1 "},
                                                          {"X", "X/1:2 "},
                                                          {"X#2#2", "X/2:1 "},
                                                          {"Y", "Y/1:1 "},
                                                          {"Y#2", "Y/2:1 "},
                                                          {"Y#2#2", "Y#2/1:1 "}}));
}

TEST(Tables, LongTablesKeepEveryValue) {
    // At this count the eight-byte times come to 320000 bytes, more than 256 KiB, while the
    // two-byte trims come to 80000, so columns of one table grow at different rates.
    const int n = 40000;
    tableOptions df;
    const Batches att = decode(attLog(n).bytes, df);
    const std::vector<uint64_t> times = column<uint64_t>(att, "ATT", "TimeUS");
    const std::vector<int16_t> trims = column<int16_t>(att, "ATT", "Trim");
    ASSERT_EQ(times.size(), static_cast<size_t>(n));
    ASSERT_EQ(trims.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(times[i], 1000u + i) << "row " << i;
        // Beyond row 32768 the negated number no longer fits 16 bits and wraps, the same way as
        // when attLog() wrote it: row 39999 holds 25537.
        ASSERT_EQ(trims[i], static_cast<int16_t>(-i)) << "row " << i;
    }

    Bytes tlog;
    const Bytes hb = mavtest::v2(0, mavtest::heartbeatPayload(1, 2, 3, 4, 5), MAVLINK_MSG_ID_HEARTBEAT_CRC);
    for (uint64_t i = 0; i < static_cast<uint64_t>(n); ++i) {
        const uint64_t stamp = 1700000000000000u + i;
        for (int k = 7; k >= 0; --k) tlog.push_back(static_cast<uint8_t>(stamp >> (8 * k)));
        mavtest::append(tlog, hb);
    }
    tableOptions mav;
    mav.format = logFormat::tlog;
    const std::vector<uint64_t> stamps = column<uint64_t>(decode(tlog, mav), "heartbeat", "_timestamp_us");
    ASSERT_EQ(stamps.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ASSERT_EQ(stamps[i], 1700000000000000u + i) << "row " << i;
}

// Every allocation of a decoding failing in turn: the failure passes out of
// feed() or finish(), and the decoder stays whole: it can be finished and its
// batches taken, each batch's buffers matching its rows.
TEST(Tables, AllocationFailuresLeaveTheDecoderWhole) {
    const Bytes log = attLog(300).bytes;
    tableOptions o;
    o.batchRows = 50;
    size_t failures = 0;
    // Each pass lets the failure strike later, and the loop ends with the first pass in which it
    // no longer strikes.
    for (long n = 0;; ++n) {
        // Made outside the scope below, so that failures strike feed() and finish() and not the
        // construction.
        tableDecoder decoder(o);
        bool fired = false;
        {
            failing_allocator::Scope fail(n);
            try {
                for (size_t at = 0; at < log.size(); at += 1000)
                    decoder.feed(log.data() + at, std::min<size_t>(1000, log.size() - at));
                decoder.finish();
            } catch (const std::bad_alloc&) {
            }
            // Read while the scope is still open; the checks that follow run after it has closed,
            // so their own allocations are not made to fail.
            fired = failing_allocator::fired();
        }
        if (!fired) break;
        ++failures;
        // If the failure came from finish() itself, this is a second call on the same decoder, and
        // it has to work too.
        decoder.finish();
        while (decoder.ready()) {
            const std::shared_ptr<const columnBatch> b = decoder.take();
            ASSERT_LE(b->rows, 50);
            for (size_t i = 0; i < b->values.size(); ++i) {
                const Brackwater::columnLayout& c = b->layout->columns[i];
                if (c.storage == Brackwater::columnLayout::kind::text) {
                    // Text needs one offset more than it has rows, four bytes each: 204 bytes for
                    // 50 rows. A column left a value ahead or behind by the failure would show
                    // here.
                    ASSERT_EQ(b->offsets[i].size(), static_cast<size_t>(b->rows + 1) * 4) << "after failure " << n;
                } else {
                    ASSERT_EQ(b->values[i].size(), static_cast<size_t>(b->rows) * c.width * c.elements)
                        << "after failure " << n;
                }
            }
        }
    }
    // Guards against the loop ending early because failures were never injected.
    EXPECT_GT(failures, 10u);
}

// The stream, its schema and its arrays each own what they need: releasing
// them in any order leaves nothing behind and nothing dangling.
TEST(Tables, ArrowExportOwnsItsMemory) {
    auto table = std::make_shared<Brackwater::tableData>();
    tableOptions o;
    o.batchRows = 4;
    for (const auto& b : decode(attLog(10).bytes, o)) {
        // A table has a single layout, so the BAT batches must stay out. The ten ATT rows at four
        // a batch make batches of 4, 4 and 2.
        if (b->layout->name != "ATT") continue;
        table->layout = b->layout;
        table->batches.push_back(b);
    }
    table->metadata.assign(table->layout->columns.size(), std::string());
    ASSERT_EQ(table->batches.size(), 3u);

    ArrowArrayStream stream;
    Brackwater::exportStream(table, &stream);
    table.reset();  // the stream keeps the batches
    ArrowSchema schema;
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    EXPECT_STREQ(schema.format, "+s");
    ASSERT_EQ(schema.n_children, 4);
    EXPECT_STREQ(schema.children[0]->format, "L");
    EXPECT_STREQ(schema.children[1]->format, "f");
    EXPECT_STREQ(schema.children[3]->format, "u");
    std::vector<ArrowArray> arrays;
    for (;;) {
        ArrowArray a;
        ASSERT_EQ(stream.get_next(&stream, &a), 0);
        // The Arrow stream interface marks its end with a successful call that leaves release
        // null.
        if (a.release == nullptr) break;
        // Copying the struct moves the array: the copy in the vector is now the one to release,
        // and a must not be released as well.
        arrays.push_back(a);
    }
    ASSERT_EQ(arrays.size(), 3u);
    stream.release(&stream);  // arrays outlive the stream
    EXPECT_EQ(arrays[2].length, 2);
    // The last batch holds rows 8 and 9, so its second time is 1009. Buffer 0 of a primitive array
    // is the validity bitmap and buffer 1 the values.
    EXPECT_EQ(static_cast<const uint64_t*>(arrays[2].children[0]->buffers[1])[1], 1009u);
    // A consumer may move a child out and release the parent first.
    ArrowArray moved = *arrays[0].children[1];
    // A null release tells the parent that this child has been moved out, so releasing the parent
    // leaves it alone. Without it the child would be released twice.
    arrays[0].children[1]->release = nullptr;
    arrays[0].release(&arrays[0]);
    // Read after the parent is gone, so the child must keep its own hold on the values; row 2 has
    // Roll 2 * 0.5.
    EXPECT_EQ(static_cast<const float*>(moved.buffers[1])[2], 1.0f);
    moved.release(&moved);
    arrays[1].release(&arrays[1]);
    arrays[2].release(&arrays[2]);
    schema.release(&schema);
}
