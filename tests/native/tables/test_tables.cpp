// The columnar decoder: format detection, rows and values, chunking, batch
// bounds, the Arrow export's ownership (checked for leaks and use after
// release by the sanitizer build) and its full validation.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dataflash_log_writer.h"
#include "failing_allocator.h"
#include "arrow/arrow_validate.h"
#include "mav_random.h"
#include "tables/tables.h"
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

// Feeds the log in pieces that end at each cut, then the rest, and takes the batches only after
// finish(). The cuts must rise and stay within the log: end - at is unsigned, so a cut below the
// one before it would wrap to a huge length. Two equal cuts, or a cut at 0, give an empty feed.
Batches decode(const Bytes& log, tableOptions options, const std::vector<size_t>& cuts = {}) {
    tableDecoder decoder(options);
    size_t at = 0;
    std::vector<size_t> ends = cuts;
    // The log's end serves as the last cut, so the tail after the caller's cuts is fed too, and a
    // call without cuts becomes one feed of the whole log.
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
    // Offsets go in beside the values, and each batch starts with its row count, so two results
    // are equal here only if their batches are cut at the same rows. Where batch sizes differ on
    // purpose, joined() is the one to compare with.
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

// Gathers one column over the batches of its table, in batch order. T must be the type the column
// is stored as, since the count is the byte size divided by sizeof(T) and nothing checks it. A
// list column comes out flattened, and an unknown table or column gives an empty vector, so
// callers that index the result rely on the names being right.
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
            // An empty column may have no storage behind its pointer, and memcpy must not be given
            // a null pointer even for zero bytes.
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
            // Only text columns carry offsets, one more than the rows, so an empty offsets buffer
            // marks fixed-width values, whose bytes can be joined as they are.
            if (b->offsets[i].size() == 0) {
                to.append(v, b->values[i].size());
                continue;
            }
            // Offsets count from the start of their own batch, so their raw bytes change with the
            // batch size; the strings they cut out do not. The closing NUL keeps the row borders
            // in the comparison: "a", "bc" and "ab", "c" would otherwise join to the same text.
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

// Row i of ATT holds TimeUS 1000 + i, Roll i / 2, Trim -i and the text "t" with i, so a test can
// work out what a row must hold from its number. BAT gets a row at each third i, with Volt 1234 +
// i: 10 ATT rows bring 4 BAT rows, from i = 0, 3, 6 and 9.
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
        // Eight bytes ahead of each frame stand for a .tlog's time stamp. The same frames without
        // them make up the raw log, so the two differ only in the stamps.
        const Bytes stamp = {0, 5, 0xAB, 0xCD, 0, 0, 0, static_cast<uint8_t>(i)};
        mavtest::append(tlog, stamp);
        mavtest::append(tlog, hb);
        mavtest::append(raw, hb);
    }
    mavtest::append(junkFirst, raw);
    // Two frames, then bytes that start no frame.
    Bytes twoThenJunk(raw.begin(), raw.begin() + 2 * static_cast<long>(hb.size()));
    mavtest::append(twoThenJunk, Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08});
    // Behind a short prefix of other bytes, the prefix holding start bytes.
    const Bytes prefix = {0x00, 0xFE, 0x13, 0xFD, 0xA3, 0x37};
    // Twelve bytes are the first stamp and four bytes of its frame, so tlogCut opens in the middle
    // of a frame and only the two stamped frames after it are whole.
    Bytes dfLate = prefix, tlogLate = prefix, tlogCut(tlog.begin() + 12, tlog.end());
    mavtest::append(dfLate, df);
    mavtest::append(tlogLate, tlog);
    // Frames in a row whose checksums are all wrong, and random bytes.
    Bytes damaged, noise(20000);
    for (int i = 0; i < 3; ++i) {
        Bytes bad = hb;
        // The last byte of the frame belongs to its checksum, so header and payload stay as they
        // were and the checksum alone can tell the frame is bad.
        bad[bad.size() - 1] ^= 0x5A;
        mavtest::append(damaged, bad);
    }
    std::mt19937 rng(7);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    // Start bytes where frames would be, but no frame's checksum holds; and
    // random bytes, whose start bytes announce frames that are not there.
    Bytes badChecksums = raw;
    // Starting at the last byte of the first frame and stepping by a frame's length lands on the
    // last byte of each frame, since all three are the same size.
    for (size_t at = hb.size() - 1; at < badChecksums.size(); at += hb.size()) badChecksums[at] ^= 0x5A;
    std::mt19937 randomRng(testSeed("random bytes", 14));
    Bytes random(4096);
    for (uint8_t& b : random) b = static_cast<uint8_t>(randomRng());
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
        {"two frames, then junk", twoThenJunk, true, logFormat::mavlink},
        {"DataFlash behind junk", dfLate, true, logFormat::dataflash},
        {"tlog behind junk", tlogLate, true, logFormat::tlog},
        {"tlog starting in a frame", tlogCut, true, logFormat::tlog},
        {"damaged frames only", damaged, false, logFormat::dataflash},
        {"random bytes", noise, false, logFormat::dataflash},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, false, logFormat::dataflash},
        {"frames with bad checksums", badChecksums, false, logFormat::dataflash},
        {"random bytes, seeded", random, false, logFormat::dataflash},
        {"empty", Bytes{}, false, logFormat::dataflash},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Compared only where a format is expected to be found. For the other cases the format in
        // the table just fills the field and is not checked.
        logFormat f = logFormat::dataflash;
        EXPECT_EQ(Brackwater::detectLogFormat(c.head.data(), c.head.size(), f), c.found);
        if (c.found) {
            EXPECT_EQ(f, c.format);
        }
    }
}

TEST(Tables, DataFlashRowsHoldTheFieldValues) {
    // Ten rows stay in one batch per table here, which is why batches[0] can stand for the whole
    // of ATT and batches[1] for the whole of BAT.
    const Batches batches = decode(attLog(10).bytes, tableOptions{});
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[0]->layout->name, "ATT");
    EXPECT_EQ(batches[0]->rows, 10);
    EXPECT_EQ(batches[1]->rows, 4);
    EXPECT_EQ(column<uint64_t>(batches, "ATT", "TimeUS")[9], 1009u);
    EXPECT_EQ(column<float>(batches, "ATT", "Roll")[3], 1.5f);
    EXPECT_EQ(column<int16_t>(batches, "BAT", "Volt"), (std::vector<int16_t>{1234, 1237, 1240, 1243}));
    // Text: offsets into the characters, each value up to its first NUL.
    const auto& att = *batches[0];
    // Column 3 is Text. Row r runs from offsets[r] to offsets[r + 1], so row 7 is cut out with
    // offsets 7 and 8, and must be "t7" without the padding of its 64-byte field.
    const auto* offsets = reinterpret_cast<const int32_t*>(att.offsets[3].data());
    const std::string chars(reinterpret_cast<const char*>(att.values[3].data()), att.values[3].size());
    EXPECT_EQ(chars.substr(static_cast<size_t>(offsets[7]), static_cast<size_t>(offsets[8] - offsets[7])), "t7");

    tableOptions scaled;
    scaled.scaled = true;
    // Four ATT rows give BAT rows at i = 0 and 3, so row 1 holds the raw value 1237, which scales
    // to 12.37. The comparison is exact, and the expected value is written as a division because
    // multiplying by 0.01 can differ in the last bit.
    EXPECT_EQ(column<double>(decode(attLog(4).bytes, scaled), "BAT", "Volt")[1], 1237 / (1.0 / 0.01));
}

TEST(Tables, ChunkingAndFiltersChangeNothingButWhatIsAsked) {
    const uint32_t seed = testSeed("table chunking");
    std::mt19937 rng(seed);
    Bytes df = attLog(500).bytes;
    Bytes mav;
    for (int i = 0; i < 400; ++i) {
        // An eight-byte stamp with 0xFD, the MAVLink 2 start byte, in its middle. A cut can fall
        // between the stamp and its frame or inside the stamp, where that byte could be mistaken
        // for a frame's start.
        mavtest::append(mav, {0x00, 0x05, static_cast<uint8_t>(rng()), 0xFD, 0xF0, 0x00, 0x01, 0x02});
        mavtest::append(mav, mavtest::randomFrame(rng).frame);
    }
    for (logFormat f : {logFormat::dataflash, logFormat::tlog}) {
        const Bytes& log = f == logFormat::dataflash ? df : mav;
        tableOptions o;
        o.format = f;
        const std::string whole = describe(decode(log, o));
        std::vector<size_t> cuts;
        // The first cut lies at 0 to 299 and the next ones 1 to 300 bytes apart, so the pieces
        // range from a single byte to several packets, and the cuts rise as decode() needs.
        for (size_t at = rng() % 300; at < log.size(); at += 1 + rng() % 300) cuts.push_back(at);
        // Compared through describe(), so the pieces fed must not move the batch borders either,
        // not only leave the values alone.
        EXPECT_EQ(describe(decode(log, o, cuts)), whole);
        const std::map<std::string, std::string> columns = joined(decode(log, o));
        // Sizes of one row, a few rows, and one below, at and above 64. The batch borders now
        // differ from those of the reference, so the columns are compared joined.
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
    ASSERT_FALSE(bat.empty());
    for (const auto& b : bat) EXPECT_EQ(b->layout->name, "BAT");
    tableOptions mavOnly;
    mavOnly.format = logFormat::mavlink;
    mavOnly.filter = true;
    // The filter names the type in capitals while the table it yields is called "heartbeat", so
    // the two lookups below also check that the filter does not depend on case here.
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
    w.format(0x81, "X#2", "Qf", "TimeUS,V").packet(0x81, Body().put<uint64_t>(1).put<float>(0.5f));
    w.format(0x82, "X", "Qf", "TimeUS,V").packet(0x82, Body().put<uint64_t>(2).put<float>(1.5f));
    // The second layout of X would be called "X#2", but a type of that name already has the table,
    // so it becomes "X#3". Its layout index stays 2: the index counts layouts of the type, not the
    // number in the name.
    w.format(0x82, "X", "QB", "TimeUS,N").packet(0x82, Body().put<uint64_t>(3).put<uint8_t>(7));
    w.format(0x83, "Y", "Qf", "TimeUS,V").packet(0x83, Body().put<uint64_t>(4).put<float>(2.5f));
    w.format(0x83, "Y", "QB", "TimeUS,N").packet(0x83, Body().put<uint64_t>(5).put<uint8_t>(8));
    // Here the order is the other way round: the second layout of Y takes "Y#2" first, so the type
    // named "Y#2" declared next has to move on to "Y#2#2", with layout index 1.
    w.format(0x84, "Y#2", "Qf", "TimeUS,V").packet(0x84, Body().put<uint64_t>(6).put<float>(3.5f));
    // X returns to its first layout, so this row must join the one already in table X instead of
    // opening a fourth table. That is the 2 in "X/1:2".
    w.format(0x82, "X", "Qf", "TimeUS,V").packet(0x82, Body().put<uint64_t>(9).put<float>(4.5f));
    std::map<std::string, std::string> tables;
    // One entry is appended per batch, so the expected strings also say that each table comes out
    // in a single batch: two batches of X would read "X/1:1 X/1:1 ".
    for (const auto& b : decode(w.bytes, tableOptions{}))
        tables[b->layout->name] += b->layout->baseName + "/" + std::to_string(b->layout->index) + ":" +
                                   std::to_string(b->rows) + " ";
    EXPECT_EQ(tables, (std::map<std::string, std::string>{{"X#2", "X#2/1:1 "},
                                                          {"X", "X/1:2 "},
                                                          {"X#3", "X/2:1 "},
                                                          {"Y", "Y/1:1 "},
                                                          {"Y#2", "Y/2:1 "},
                                                          {"Y#2#2", "Y#2/1:1 "}}));
}

TEST(Tables, LongTablesKeepEveryValue) {
    const int n = 40000;
    tableOptions df;
    const Batches att = decode(attLog(n).bytes, df);
    const std::vector<uint64_t> times = column<uint64_t>(att, "ATT", "TimeUS");
    const std::vector<int16_t> trims = column<int16_t>(att, "ATT", "Trim");
    ASSERT_EQ(times.size(), static_cast<size_t>(n));
    ASSERT_EQ(trims.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(times[i], 1000u + i) << "row " << i;
        // Trim is 16 bits wide and wraps in a table this long: row 40000 would hold 25536 for
        // -40000. The same cast on the expected side wraps alike.
        ASSERT_EQ(trims[i], static_cast<int16_t>(-i)) << "row " << i;
    }

    Bytes tlog;
    const Bytes hb = mavtest::v2(0, mavtest::heartbeatPayload(1, 2, 3, 4, 5), MAVLINK_MSG_ID_HEARTBEAT_CRC);
    for (uint64_t i = 0; i < static_cast<uint64_t>(n); ++i) {
        const uint64_t stamp = 1700000000000000u + i;
        // A .tlog stores its stamps with the high byte first, so the shift runs from 56 bits down
        // to 0.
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
    // With one live table at a time, every row of the other type retires one.
    for (size_t live : {size_t{256}, size_t{1}}) {
        const Bytes log = attLog(300).bytes;
        tableOptions o;
        o.batchRows = 50;
        o.liveTables = live;
        size_t failures = 0;
        // Lets allocation n fail on a fresh decoder, for rising n, until a whole decoding goes
        // through without reaching the failing one. The decoder is built outside the failing
        // scope, so only feed() and finish() are put to the test.
        for (long n = 0;; ++n) {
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
                // Asked for while the scope is still open. The answer comes from the allocator and
                // not from the catch, so a failure that was absorbed inside the decoder would
                // still go through the checks below.
                fired = failing_allocator::fired();
            }
            if (!fired) break;
            ++failures;
            // Allocations work again from here. The failure may have struck in feed(), with the
            // rest of the log never fed, or in the first finish(), so this call must be able to
            // complete a decoding stopped at either point.
            decoder.finish();
            while (decoder.ready()) {
                const std::shared_ptr<const columnBatch> b = decoder.take();
                ASSERT_LE(b->rows, 50);
                for (size_t i = 0; i < b->values.size(); ++i) {
                    const Brackwater::columnLayout& c = b->layout->columns[i];
                    if (c.storage == Brackwater::columnLayout::kind::text) {
                        // Text needs one offset more than it has rows, four bytes each. A row
                        // added to some columns but not to others when the failure struck would
                        // show up as a size that does not match here or below.
                        ASSERT_EQ(b->offsets[i].size(), static_cast<size_t>(b->rows + 1) * 4) << "after failure " << n;
                    } else {
                        ASSERT_EQ(b->values[i].size(), static_cast<size_t>(b->rows) * c.width * c.elements)
                            << "after failure " << n;
                    }
                }
            }
        }
        // Guards against a loop that ends at once because no failure was ever injected, which
        // would pass without having checked anything.
        EXPECT_GT(failures, 10u) << live << " live tables";
    }
}

// A log redefining its types, with fewer live tables allowed than it has
// layouts: retired tables come back under their own names, and every table
// ends with the same rows, in the same order, as when all stay live.
TEST(Tables, RetiredTablesComeBackWithTheirRows) {
    const uint32_t seed = testSeed("retired tables");
    std::mt19937 rng(seed);
    LogWriter log;
    log.format(0x82, "KEEP", "Qh", "TimeUS,V");
    log.format(0x83, "TXT", "QZ", "TimeUS,Text");
    // Four entries but three different layouts: the first comes twice, so a redefinition often
    // returns to a layout seen before, or repeats the one in force.
    const char* labels[] = {"TimeUS,A", "TimeUS,B", "TimeUS,C", "TimeUS,A"};
    for (int i = 0; i < 600; ++i) {
        if (rng() % 7 == 0) log.format(0x81, "RDEF", "Qi", labels[rng() % 4]);
        // The random redefinition may not come up in the first round, so the type is declared here
        // in any case; an RDEF packet before its format could not be decoded.
        if (i == 0) log.format(0x81, "RDEF", "Qi", labels[0]);
        switch (rng() % 3) {
            case 0: log.packet(0x81, Body().put<uint64_t>(i).put<int32_t>(-i)); break;
            case 1: log.packet(0x82, Body().put<uint64_t>(i).put<int16_t>(static_cast<int16_t>(i))); break;
            default: log.packet(0x83, Body().put<uint64_t>(0).text("t" + std::to_string(i), 64)); break;
        }
    }
    tableOptions all;
    const Batches reference = decode(log.bytes, all);
    const std::map<std::string, std::string> columns = joined(reference);
    // The joined columns do not show how many rows a table has, so these are counted apart, and
    // the names among them show that all three layouts of RDEF were used.
    std::map<std::string, int64_t> rows;
    for (const auto& b : reference) rows[b->layout->name] += b->rows;
    ASSERT_EQ(rows.size(), 5u) << "seed " << seed;  // RDEF, RDEF#2, RDEF#3, KEEP, TXT
    EXPECT_EQ(rows.count("RDEF#3"), 1u);
    std::vector<size_t> cuts;
    for (size_t at = rng() % 500; at < log.bytes.size(); at += 1 + rng() % 500) cuts.push_back(at);
    tableOptions small;
    small.batchRows = 40;
    // The baseline for the batch counts below: the same cuts and batch size, with the default
    // number of live tables.
    const size_t unretired = decode(log.bytes, small, cuts).size();
    // Each limit is below the five tables of the log, so tables have to be retired and brought
    // back during the decoding.
    for (size_t live : {1, 2, 3}) {
        tableOptions few = small;
        few.liveTables = live;
        const Batches batches = decode(log.bytes, few, cuts);
        EXPECT_EQ(joined(batches), columns) << live << " live tables, seed " << seed;
        // Tables retired while their rows waited were sealed early: more
        // batches than the same rows give with every table live.
        EXPECT_GT(batches.size(), unretired) << live << " live tables, seed " << seed;
        std::map<std::string, int64_t> seen;
        for (const auto& b : batches) seen[b->layout->name] += b->rows;
        EXPECT_EQ(seen, rows);
    }
}

// The stream, its schema and its arrays each own what they need: releasing
// them in any order leaves nothing behind and nothing dangling.
TEST(Tables, ArrowExportOwnsItsMemory) {
    auto table = std::make_shared<Brackwater::tableData>();
    tableOptions o;
    o.batchRows = 4;
    for (const auto& b : decode(attLog(10).bytes, o)) {
        if (b->layout->name != "ATT") continue;
        table->layout = b->layout;
        table->batches.push_back(b);
    }
    // One entry per column, all empty: the export gets a list that matches the columns but nothing
    // to say about them.
    table->metadata.assign(table->layout->columns.size(), std::string());
    // Ten rows at four a batch give batches of 4, 4 and 2.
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
        // The Arrow stream interface reports its end as a successful call whose array has no
        // release callback, so a return value of 0 alone does not mean that there is a batch.
        if (a.release == nullptr) break;
        arrays.push_back(a);
    }
    ASSERT_EQ(arrays.size(), 3u);
    stream.release(&stream);  // arrays outlive the stream
    EXPECT_EQ(arrays[2].length, 2);
    // Buffer 0 of an Arrow primitive array is for the validity bitmap and buffer 1 holds the
    // values. Row 1 of the third batch is row 4 + 4 + 1 = 9 of the table, hence 1009, read after
    // the stream itself is gone.
    EXPECT_EQ(static_cast<const uint64_t*>(arrays[2].children[0]->buffers[1])[1], 1009u);
    // A consumer may move a child out and release the parent first.
    ArrowArray moved = *arrays[0].children[1];
    // Moving in the Arrow interface means copying the struct and clearing release in the source.
    // Without this the parent's release would free the child as well, and the copy would point at
    // freed memory.
    arrays[0].children[1]->release = nullptr;
    arrays[0].release(&arrays[0]);
    EXPECT_EQ(static_cast<const float*>(moved.buffers[1])[2], 1.0f);
    moved.release(&moved);
    arrays[1].release(&arrays[1]);
    arrays[2].release(&arrays[2]);
    schema.release(&schema);
}

// A released stream has no state left: its callbacks say so (EINVAL, no
// error text) instead of reading what was freed, and releasing it again
// through a kept pointer does nothing.
TEST(Tables, ArrowStreamRefusesUseAfterRelease) {
    auto table = std::make_shared<Brackwater::tableData>();
    const Batches batches = decode(attLog(3).bytes, tableOptions{});
    table->layout = batches[0]->layout;
    table->batches.push_back(batches[0]);
    ArrowArrayStream stream;
    Brackwater::exportStream(table, &stream);
    // Releasing clears the member in the struct, so the callback is kept aside to be able to call
    // it a second time.
    const auto release = stream.release;
    release(&stream);
    ASSERT_EQ(stream.release, nullptr);
    ArrowSchema schema;
    // Set beforehand so that the check after the refused call has a known value to compare with;
    // the struct is otherwise uninitialised.
    schema.release = nullptr;
    EXPECT_EQ(stream.get_schema(&stream, &schema), EINVAL);
    EXPECT_EQ(schema.release, nullptr);
    ArrowArray array;
    array.release = nullptr;
    EXPECT_EQ(stream.get_next(&stream, &array), EINVAL);
    EXPECT_EQ(array.release, nullptr);
    EXPECT_EQ(stream.get_last_error(&stream), nullptr);
    release(&stream);
    EXPECT_EQ(stream.release, nullptr);
}

namespace {

// Numbers, scaled numbers, text (ASCII, two- to four-byte characters, empty)
// and a fixed-size list.
LogWriter everyKindLog(int rows) {
    // Byte lengths are 1, 0, 5, 3, 5 and 14, so a round of six rows takes 28 bytes and the offsets
    // begin 0, 1, 1, 6, 9, 14, 28. The tests that spoil offsets count on these places.
    const std::string texts[] = {"t", "", "\xc3\xa9t\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x9b\xb8!", "long text here"};
    LogWriter log;
    log.format(0x81, "MIX", "QcZa", "TimeUS,Volt,Text,Arr");
    for (int i = 0; i < rows; ++i) {
        Body body;
        body.put<uint64_t>(1000u + i).put<int16_t>(static_cast<int16_t>(i - 7)).text(texts[i % 6], 64);
        for (int k = 0; k < 32; ++k) body.put<int16_t>(static_cast<int16_t>(i * k));
        log.packet(0x81, body);
    }
    return log;
}

Brackwater::columnBuffer copyOf(const Brackwater::columnBuffer& from) {
    Brackwater::columnBuffer to;
    if (from.size()) std::memcpy(to.grow(from.size()), from.data(), from.size());
    return to;
}

// Copies the buffers byte for byte and shares only the layout, so a test can spoil the copy while
// the decoded batch stays as it was.
std::shared_ptr<columnBatch> copyOf(const columnBatch& from) {
    auto to = std::make_shared<columnBatch>();
    to->layout = from.layout;
    to->rows = from.rows;
    for (const auto& b : from.values) to->values.push_back(copyOf(b));
    for (const auto& b : from.offsets) to->offsets.push_back(copyOf(b));
    return to;
}

// Exports one batch by itself and returns the fault the validator names, or an empty string if
// there is none. The array and schema are released only after the check, which reads through them,
// and both are released whatever it finds.
std::string validateOne(const std::shared_ptr<const columnBatch>& batch) {
    auto table = std::make_shared<Brackwater::tableData>();
    table->layout = batch->layout;
    table->batches.push_back(batch);
    ArrowSchema schema;
    Brackwater::exportSchema(*table, &schema);
    ArrowArray array;
    Brackwater::exportBatch(batch, &array);
    std::string fault = Brackwater::validateExport(schema, array, *batch);
    array.release(&array);
    schema.release(&schema);
    return fault;
}

// Row may be as high as the row count, since the last offset, the end of the text, lies there.
// Nothing checks the range.
void setOffset(columnBatch& b, size_t column, int64_t row, int32_t value) {
    std::memcpy(b.offsets[column].begin() + row * 4, &value, 4);
}

}  // namespace

TEST(Tables, ExportedBatchesPassFullValidation) {
    Bytes tlog;
    std::mt19937 rng(testSeed("table validation"));
    for (uint64_t stamp = 0; stamp < 300; ++stamp) {
        const mavtest::Sent sent = mavtest::randomFrame(rng);
        for (int k = 7; k >= 0; --k) tlog.push_back(static_cast<uint8_t>(stamp >> (8 * k)));
        mavtest::append(tlog, sent.frame);
    }
    struct Case {
        const char* name;
        Bytes log;
        logFormat format;
        bool scaled;
    } cases[] = {
        {"dataflash", everyKindLog(40).bytes, logFormat::dataflash, false},
        {"dataflash scaled", everyKindLog(40).bytes, logFormat::dataflash, true},
        {"tlog of random frames", tlog, logFormat::tlog, false},
    };
    for (const Case& c : cases) {
        tableOptions o;
        o.format = c.format;
        o.scaled = c.scaled;
        // Seven rows a batch against a cycle of six texts make each batch start at another text:
        // the first at "t", the second, from row 7, at the empty one. Forty rows give six batches,
        // the last with five rows.
        o.batchRows = 7;
        const Batches batches = decode(c.log, o);
        ASSERT_GT(batches.size(), 3u) << c.name;
        for (const auto& b : batches) EXPECT_EQ(validateOne(b), "") << c.name << ": " << b->layout->name;
    }
}

// Each fault the export could have is found: the validator is a check that
// can fail.
TEST(Tables, FullValidationFindsEachFault) {
    tableOptions o;
    // As many rows as the log has, so there is one batch and the row numbers in the cases below
    // are those of the log.
    o.batchRows = 12;
    const Batches batches = decode(everyKindLog(12).bytes, o);
    ASSERT_EQ(batches.size(), 1u);
    const columnBatch& good = *batches[0];
    // The cases reach columns by number: 1 is Volt, 2 is Text and 3 is Arr.
    ASSERT_EQ(good.layout->columns[2].name, "Text");
    ASSERT_EQ(validateOne(batches[0]), "");
    // Each case spoils one thing and names a part of the message it must cause. Row 3's offset
    // moved from 6 to 7, for example, gives row 2 the first byte of a three-byte character and
    // leaves row 3 to begin in its middle. Numbers are cut by 2 bytes, one Volt value, and list
    // items by 64, the 32 values of one row.
    struct Case {
        const char* name;
        void (*spoil)(columnBatch&);
        const char* fault;
    } cases[] = {
        {"a text offset one too far", [](columnBatch& b) { setOffset(b, 2, 3, 1 + *reinterpret_cast<const int32_t*>(b.offsets[2].data() + 12)); },
         "not well-formed UTF-8"},
        {"text offsets not from 0", [](columnBatch& b) { setOffset(b, 2, 0, 1); }, "start at 1"},
        {"a text offset going back", [](columnBatch& b) { setOffset(b, 2, 5, 0); }, "below that of row"},
        {"a text offset past the characters", [](columnBatch& b) { setOffset(b, 2, 12, 100000); }, "past the"},
        {"text ending short of its characters", [](columnBatch& b) { b.values[2].grow(1)[0] = 'x'; }, "text ends at"},
        {"text that is no UTF-8", [](columnBatch& b) { b.values[2].begin()[0] = 0xC0; }, "not well-formed UTF-8"},
        {"a missing offset", [](columnBatch& b) { b.offsets[2].setSize(b.offsets[2].size() - 4); }, "offset bytes"},
        {"numbers short of a row", [](columnBatch& b) { b.values[1].setSize(b.values[1].size() - 2); }, "value bytes"},
        {"list items short of a row", [](columnBatch& b) { b.values[3].setSize(b.values[3].size() - 64); },
         "Arr items"},
        {"more rows than values", [](columnBatch& b) { b.rows += 1; }, "value bytes"},
    };
    for (const Case& c : cases) {
        std::shared_ptr<columnBatch> bad = copyOf(good);
        // The fresh copy must pass before it is spoiled, so a fault found afterwards comes from
        // the case and not from the copying or from the case before.
        ASSERT_EQ(validateOne(bad), "") << c.name;
        c.spoil(*bad);
        const std::string fault = validateOne(bad);
        EXPECT_NE(fault.find(c.fault), std::string::npos) << c.name << ": " << fault;
    }
}
