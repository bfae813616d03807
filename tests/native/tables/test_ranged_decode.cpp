// Ranged decoding: a log cut into ranges decoded side by side gives what the
// whole log decoded alone gives (tables in order, their rows value for value,
// units, the UTC offset, statistics), wherever it is cut: at packet
// boundaries, inside a packet or a format packet, at a redefinition, inside
// damage, and at the places the decoder picks itself. Seams at packet
// boundaries must hold (be decoded in parallel), not fall back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "dataflash_log_writer.h"
#include "mav_encoder.h"
#include "mav_random.h"
#include "tables/ranged_decode.h"
#include "real_logs.h"
#include "tables/tables.h"
#include "test_seed.h"

using Brackwater::columnBatch;
using Brackwater::columnLayout;
using Brackwater::logFormat;
using Brackwater::rangedDecoder;
using Brackwater::rangeOptions;
using Brackwater::tableDecoder;
using Brackwater::tableOptions;
using dftest::Body;
using dftest::LogWriter;
using mavtest::Bytes;

namespace {

// All a decoder holds once finished, batch boundaries aside: each table in
// order with its rows (fixed-width values back to back, text values one by
// one) and column metadata, then the UTC offset and every statistic.
std::string everything(tableDecoder& d) {
    std::map<std::string, std::vector<std::string>> columns;  // by table
    std::map<std::string, std::string> heads;
    while (d.ready()) {
        const std::shared_ptr<const columnBatch> b = d.take();
        std::vector<std::string>& out = columns[b->layout->name];
        if (out.empty()) {
            out.resize(b->values.size());
            std::string& head = heads[b->layout->name];
            head = "base " + b->layout->baseName + " #" + std::to_string(b->layout->index) + " metadata ";
            for (const std::string& m : d.metadata(*b->layout)) head += m + "|";
        }
        for (size_t c = 0; c < b->values.size(); ++c) {
            if (b->layout->columns[c].storage == columnLayout::kind::text) {
                const int32_t* off = reinterpret_cast<const int32_t*>(b->offsets[c].data());
                for (int64_t r = 0; r < b->rows; ++r)
                    out[c] += std::string(reinterpret_cast<const char*>(b->values[c].data()) + off[r],
                                          static_cast<size_t>(off[r + 1] - off[r])) + ",";
            } else {
                out[c].append(reinterpret_cast<const char*>(b->values[c].data()), b->values[c].size());
            }
        }
    }
    std::string all;
    for (const std::string& name : d.tableNames()) {
        all += name + ": " + heads[name] + "\n";
        for (const std::string& c : columns[name]) all += c + ";";
        all += "\n";
    }
    const Brackwater::logStats& s = d.stats();
    all += "utc " + std::to_string(d.utc().known) + " " + std::to_string(d.utc().seconds) + "\n";
    all += "stats " + std::to_string(s.bytes()) + " " + std::to_string(s.bytesSkipped()) + " " +
           std::to_string(s.packets());
    for (const auto& u : s.undecoded()) all += " " + std::to_string(u.first) + ":" + std::to_string(u.second);
    for (const Brackwater::linkStats& l : s.links())
        all += " " + std::to_string(l.sysid) + "/" + std::to_string(l.compid) + ":" + std::to_string(l.frames) +
               "," + std::to_string(l.gaps) + "," + std::to_string(l.lost) + "," + std::to_string(l.stamped) + "," +
               std::to_string(l.firstStamp) + "," + std::to_string(l.lastStamp);
    return all;
}

std::string sequential(const Bytes& log, const tableOptions& o) {
    tableDecoder d(o);
    d.feed(log.data(), log.size());
    d.finish();
    return everything(d);
}

struct rangedResult {
    std::string decoded;
    size_t ranges;
    size_t uncertain;
};

rangedResult ranged(const Bytes& log, const tableOptions& o, rangeOptions r) {
    tableDecoder into(o);
    rangedDecoder ranges(into, o, log.data(), log.size(), r);
    while (ranges.next()) {
    }
    return {everything(into), ranges.ranges(), ranges.seamsUncertain()};
}

rangedResult cutAt(const Bytes& log, const tableOptions& o, std::vector<uint64_t> seams, unsigned threads = 2) {
    rangeOptions r;
    r.threads = threads;
    r.seams = std::move(seams);
    return ranged(log, o, r);
}

tableOptions optionsFor(logFormat f, bool scaled = false) {
    tableOptions o;
    o.format = f;
    o.dialect = "all";
    o.scaled = scaled;
    o.batchRows = 7;  // many batches: their cut differs from range to range
    return o;
}

// A DataFlash log with every kind of place a seam can meet, and where each
// lies: units, a GPS fix telling UTC, a type redefined with other columns
// and later with the same ones, a type whose format first comes late, a text
// column, and damage (a torn packet and stray bytes).
struct dataflashFixture {
    Bytes log;
    std::map<std::string, size_t> at;
};

dataflashFixture dataflashLog() {
    LogWriter w;
    dataflashFixture f;
    auto mark = [&](const char* what) { f.at[what] = w.bytes.size(); };
    w.format(0x81, "ATT", "QfcL", "TimeUS,Roll,Pitch,Lat");
    w.format(0x82, "MSG", "QZ", "TimeUS,Message");
    w.format(0x83, "GPS", "QIHf", "TimeUS,GMS,GWk,Alt");
    w.format(0x84, "UNIT", "QbZ", "TimeUS,Id,Label");
    w.format(0x85, "MULT", "Qbd", "TimeUS,Id,Mult");
    w.format(0x86, "FMTU", "QBNN", "TimeUS,FmtType,UnitIds,MultIds");
    w.packet(0x84, Body().put<uint64_t>(1).put<int8_t>('d').text("deg", 64));
    w.packet(0x85, Body().put<uint64_t>(1).put<int8_t>('B').put<double>(1e-7));
    w.packet(0x86, Body().put<uint64_t>(1).put<uint8_t>(0x81).text("#dd-", 16).text("-B--", 16));
    for (int i = 0; i < 40; ++i) {
        if (i == 10) mark("before gps");
        w.packet(0x81, Body().put<uint64_t>(1000 + i).put<float>(0.5f * i).put<int16_t>(static_cast<int16_t>(-i))
                           .put<int32_t>(100000 * i));
        if (i % 9 == 3) w.packet(0x82, Body().put<uint64_t>(2000 + i).text(i % 2 ? "caf\xc3\xa9 ok" : "\xff raw", 64));
        if (i == 10) w.packet(0x83, Body().put<uint64_t>(5000000).put<uint32_t>(1000).put<uint16_t>(2200).put<float>(1.f));
    }
    mark("redefinition");
    w.format(0x81, "ATT", "Qff", "TimeUS,Roll,Yaw");  // other columns: ATT#2
    mark("after redefinition");
    for (int i = 0; i < 20; ++i) w.packet(0x81, Body().put<uint64_t>(3000 + i).put<float>(1.f * i).put<float>(-1.f));
    mark("damage");
    w.raw({0xA3, 0x95, 0x81, 0x01, 0x02});  // torn: its length swallows what follows
    w.raw({0x00, 0xA3, 0x11, 0xA3, 0x95, 0x99, 0x42, 0x17});
    mark("after damage");
    for (int i = 0; i < 10; ++i) w.packet(0x81, Body().put<uint64_t>(4000 + i).put<float>(2.f * i).put<float>(3.f));
    mark("late format");
    w.format(0x87, "LATE", "Qh", "TimeUS,Val");
    w.packet(0x87, Body().put<uint64_t>(7).put<int16_t>(-7));
    w.format(0x81, "ATT", "QfcL", "TimeUS,Roll,Pitch,Lat");  // back to the first layout: table ATT again
    mark("return");
    for (int i = 0; i < 15; ++i) {
        w.packet(0x81, Body().put<uint64_t>(6000 + i).put<float>(0.25f * i).put<int16_t>(static_cast<int16_t>(i))
                           .put<int32_t>(-i));
        w.packet(0x87, Body().put<uint64_t>(8000 + i).put<int16_t>(static_cast<int16_t>(i)));
    }
    w.packet(0x86, Body().put<uint64_t>(2).put<uint8_t>(0x87).text("-d", 16).text("--", 16));
    mark("end");
    f.log = w.bytes;
    return f;
}

TEST(RangedDecode, DataFlashEveryPlaceOfOneSeamGivesTheWholeLogsTables) {
    const dataflashFixture f = dataflashLog();
    for (bool scaled : {false, true}) {
        const tableOptions o = optionsFor(logFormat::dataflash, scaled);
        const std::string expected = sequential(f.log, o);
        for (uint64_t seam = 1; seam < f.log.size(); ++seam)
            ASSERT_EQ(cutAt(f.log, o, {seam}).decoded, expected) << "seam at " << seam << " scaled " << scaled;
    }
}

// Named places: which must hold as seams (their ranges decoded apart), which
// must be found uncertain (and decoded on through), and the whole log's
// tables either way.
TEST(RangedDecode, DataFlashSeamsAtPacketBoundariesHoldOthersFallBack) {
    const dataflashFixture f = dataflashLog();
    const tableOptions o = optionsFor(logFormat::dataflash);
    const std::string expected = sequential(f.log, o);
    struct seamCase {
        const char* name;
        std::vector<uint64_t> seams;
        size_t uncertain;
    };
    const std::vector<seamCase> cases = {
        {"packet boundary", {f.at.at("before gps")}, 0},
        {"at a redefinition", {f.at.at("redefinition")}, 0},
        {"just after a redefinition", {f.at.at("after redefinition")}, 0},
        {"before a late format", {f.at.at("late format")}, 0},
        {"after a layout returns", {f.at.at("return")}, 0},
        {"every boundary named", {f.at.at("before gps"), f.at.at("redefinition"), f.at.at("late format"),
                                  f.at.at("return")}, 0},
        {"inside a packet", {f.at.at("before gps") + 5}, 1},
        {"inside a format packet", {f.at.at("redefinition") + 40}, 1},
        {"inside damage", {f.at.at("damage") + 3}, 1},
        {"inside a packet, then at boundaries", {f.at.at("before gps") + 1, f.at.at("redefinition"),
                                                 f.at.at("return")}, 1},
    };
    for (const seamCase& c : cases) {
        for (unsigned threads : {1u, 2u, 4u}) {
            const rangedResult r = cutAt(f.log, o, c.seams, threads);
            EXPECT_EQ(r.decoded, expected) << c.name << ", " << threads << " threads";
            EXPECT_EQ(r.ranges, c.seams.size() + 1) << c.name;
            EXPECT_EQ(r.uncertain, c.uncertain) << c.name;
        }
    }
}

// Format packet bytes inside other packets, lying whole and followed by a
// header as a real one would be: the scan takes them, so the range after
// starts with a format the log never declared, which the seam's check sees.
TEST(RangedDecode, DataFlashFormatBytesInsideDataMakeTheSeamUncertain) {
    LogWriter w;
    w.format(0x81, "BLOB", "QZ", "TimeUS,Data");
    w.format(0x82, "BIG", "QQQQQ", "A,B,C,D,E");  // 43 bytes: two of them end 89 - 3 bytes on
    std::string text(61, 'x');
    text += "\xA3\x95\x80";  // a format packet's first bytes, at the end of the text
    w.packet(0x81, Body().put<uint64_t>(9).text(text, 64));
    for (int i = 0; i < 2; ++i)
        w.packet(0x82, Body().put<uint64_t>(i).put<uint64_t>(1).put<uint64_t>(2).put<uint64_t>(3).put<uint64_t>(4));
    const uint64_t seam = w.bytes.size();
    ASSERT_EQ(Brackwater::dataflashFormatPackets(w.bytes.data(), w.bytes.size(), 0, w.bytes.size()).size(), 3u);
    for (int i = 0; i < 5; ++i)
        w.packet(0x82, Body().put<uint64_t>(10 + i).put<uint64_t>(1).put<uint64_t>(2).put<uint64_t>(3).put<uint64_t>(4));
    const tableOptions o = optionsFor(logFormat::dataflash);
    const rangedResult r = cutAt(w.bytes, o, {seam});
    EXPECT_EQ(r.decoded, sequential(w.bytes, o));
    EXPECT_EQ(r.uncertain, 1u);
    // A seam before the false format packet holds.
    EXPECT_EQ(cutAt(w.bytes, o, {seam - 2 * 43}).uncertain, 0u);
}

// The scan for format packets finds exactly the starts a byte-by-byte look
// finds (a header and type 0x80, whole, with a header or the log's end after
// it), wherever they lie against the vector steps and however the part
// scanned is bounded: each start tried at every offset of a short log, with
// every part [from, to) around it.
TEST(RangedDecode, FormatScanFindsWhatAByteByByteLookFinds) {
    const size_t n = 3 * 89 + 70;
    auto naive = [](const Bytes& log, size_t from, size_t to) {
        std::vector<uint64_t> found;
        for (size_t p = from; p < to && p + 89 <= log.size(); ++p) {
            if (log[p] != 0xA3 || log[p + 1] != 0x95 || log[p + 2] != 0x80) continue;
            if (p + 91 <= log.size() && (log[p + 89] != 0xA3 || log[p + 90] != 0x95)) continue;
            found.push_back(p);
        }
        return found;
    };
    std::mt19937 rng(5);
    size_t seen = 0;
    // A format packet's start, and three that differ from one in one byte.
    const std::vector<Bytes> heads = {{0xA3, 0x95, 0x80}, {0xA2, 0x95, 0x80}, {0xA3, 0x96, 0x80}, {0xA3, 0x95, 0x81}};
    for (size_t at = 0; at + 3 <= n; ++at) for (const Bytes& head : heads) {
        Bytes log(n);
        for (auto& b : log) b = static_cast<uint8_t>(0x20 + rng() % 0x60);  // no header byte
        std::copy(head.begin(), head.end(), log.begin() + static_cast<long>(at));
        // A format packet's start 89 bytes on makes the first whole when it
        // fits.
        if (at + 89 + 3 <= n) std::copy(heads[0].begin(), heads[0].end(), log.begin() + static_cast<long>(at + 89));
        for (size_t from : {size_t{0}, at > 0 ? at - 1 : 0, at, at + 1}) {
            for (size_t to : {at, at + 1, at + 40, n}) {
                if (from > to || to > n) continue;
                const std::vector<uint64_t> expected = naive(log, from, to);
                ASSERT_EQ(Brackwater::dataflashFormatPackets(log.data(), log.size(), from, to), expected)
                    << "start at " << at << ", part [" << from << ", " << to << ")";
                seen += expected.size();
            }
        }
    }
    EXPECT_GT(seen, n);  // the cases found starts, not only their absence
}

// Frames of a few senders, in sequence with gaps, behind time stamps in a
// .tlog, with stray bytes and a stamp holding a start byte.
struct mavlinkFixture {
    Bytes log;
    std::vector<uint64_t> frameStarts;  // where each frame (its stamp in a .tlog) begins
};

bool stampHasStartByte(uint64_t stamp) {
    for (int k = 0; k < 8; ++k) {
        const unsigned b = (stamp >> (8 * k)) & 0xFF;
        if (b == 0xFD || b == 0xFE) return true;
    }
    return false;
}

mavlinkFixture mavlinkLog(bool tlog, std::mt19937& rng) {
    mavlinkFixture f;
    const auto& entries = mavtest::commonEntries();
    uint8_t seq[3] = {0, 100, 200};
    uint64_t stamp = 1700000000000000ull;
    for (int i = 0; i < 40; ++i) {
        f.frameStarts.push_back(f.log.size());
        const size_t sender = rng() % 3;
        const mavlink_msg_entry_t& e = entries[rng() % entries.size()];
        Bytes payload(e.max_msg_len);
        for (auto& b : payload) b = static_cast<uint8_t>(rng());
        if (e.msgid == 2 && rng() % 2) std::memcpy(payload.data(), &stamp, 8);  // system_time with a real date
        mavtest::Header h{seq[sender]++, static_cast<uint8_t>(1 + sender), static_cast<uint8_t>(sender == 2 ? 190 : 1)};
        if (rng() % 10 == 0) seq[sender] += 3;  // lost frames
        const Bytes frame = e.msgid < 256 && rng() % 2 ? mavtest::v1(static_cast<uint8_t>(e.msgid), payload, e.crc_extra, h)
                                                      : mavtest::v2(e.msgid, payload, e.crc_extra, h);
        if (tlog) {
            stamp += 1000 + rng() % 5000;
            while (stampHasStartByte(stamp)) ++stamp;  // only frame 20's stamp holds one
            uint64_t s = stamp;
            if (i == 20) s = (s & ~0xFFull) | 0xFE;  // a start byte in a stamp
            for (int k = 7; k >= 0; --k) f.log.push_back(static_cast<uint8_t>(s >> (8 * k)));
        }
        mavtest::append(f.log, frame);
        if (i == 30) mavtest::append(f.log, Bytes{0xFD, 0x09, 0x00, 0x55});  // stray bytes: a torn frame
    }
    return f;
}

TEST(RangedDecode, MavlinkEveryPlaceOfOneSeamGivesTheWholeLogsTables) {
    std::mt19937 rng(testSeed("ranged MAVLink log"));
    for (bool tlog : {true, false}) {
        const mavlinkFixture f = mavlinkLog(tlog, rng);
        const tableOptions o = optionsFor(tlog ? logFormat::tlog : logFormat::mavlink);
        const std::string expected = sequential(f.log, o);
        for (uint64_t seam = 1; seam < f.log.size(); ++seam)
            ASSERT_EQ(cutAt(f.log, o, {seam}).decoded, expected) << "seam at " << seam << (tlog ? " (tlog)" : " (raw)");
        // Seams on frame boundaries hold while the framer is in step with
        // the frames: up to frame 20, whose stamp holds a start byte that
        // begins a false frame swallowing several after it (in a .tlog), or
        // to frame 31, after a torn frame.
        for (size_t i = 1; i < (tlog ? 20u : 31u); ++i)
            EXPECT_EQ(cutAt(f.log, o, {f.frameStarts[i]}).uncertain, 0u) << "frame " << i;
    }
}

TEST(RangedDecode, ManySeamsAndThreadsOnRandomCuts) {
    std::mt19937 rng(testSeed("ranged cuts"));
    const dataflashFixture df = dataflashLog();
    const mavlinkFixture tl = mavlinkLog(true, rng);
    const std::vector<std::pair<logFormat, const Bytes*>> logs = {{logFormat::dataflash, &df.log},
                                                                  {logFormat::tlog, &tl.log}};
    for (const auto& log : logs) {
        const tableOptions o = optionsFor(log.first);
        const std::string expected = sequential(*log.second, o);
        for (int round = 0; round < 60; ++round) {
            std::vector<uint64_t> seams(1 + rng() % 12);
            for (uint64_t& s : seams) s = rng() % (log.second->size() + 10);
            const unsigned threads = 1 + rng() % 4;
            ASSERT_EQ(cutAt(*log.second, o, seams, threads).decoded, expected) << "round " << round;
        }
    }
}

Bytes readLog(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every real log: cut at awkward offsets, and at the places the decoder
// picks with small ranges. Picked seams in the real logs all hold.
TEST(RangedDecode, RealLogsCutAnywhereGiveTheWholeLogsTables) {
    const auto logs = realLogs({".bin", ".tlog", ".mavlink"});
    ASSERT_FALSE(logs.empty());
    for (const auto& path : logs) {
        const Bytes log = readLog(path);
        Brackwater::logFormat format;
        if (!Brackwater::detectLogFormat(log.data(), log.size(), format)) continue;
        tableOptions o = optionsFor(format);
        o.batchRows = 4096;
        const std::string expected = sequential(log, o);
        std::vector<uint64_t> awkward;
        for (uint64_t k = 1; k < 8; ++k) awkward.push_back(log.size() * k / 8 + k * 7);
        EXPECT_EQ(cutAt(log, o, awkward, 3).decoded, expected) << path;
        rangeOptions placed;
        placed.threads = 3;
        placed.rangeBytes = log.size() / 6 + 1;
        const rangedResult r = ranged(log, o, placed);
        EXPECT_EQ(r.decoded, expected) << path;
        EXPECT_EQ(r.uncertain, 0u) << path << ", " << r.ranges << " ranges";
        if (log.size() > (64u << 10)) {
            EXPECT_GE(r.ranges, 4u) << path;
        }
    }
}

// The streaming bound: with `ahead` set, batches come out while later ranges
// wait, and the result is the same.
TEST(RangedDecode, StreamWithABoundAheadGivesTheSameTables) {
    const dataflashFixture f = dataflashLog();
    const tableOptions o = optionsFor(logFormat::dataflash);
    rangeOptions r;
    r.threads = 3;
    r.ahead = 1;
    for (uint64_t s = 50; s < f.log.size(); s += 97) r.seams.push_back(s);
    EXPECT_EQ(ranged(f.log, o, r).decoded, sequential(f.log, o));
}

// A caller that looks elsewhere between short waits (the binding, for
// Ctrl-C) takes the same ranges over: "waiting" loses and repeats nothing.
TEST(RangedDecode, PollingWithoutWaitingGivesTheSameTables) {
    const dataflashFixture f = dataflashLog();
    const tableOptions o = optionsFor(logFormat::dataflash);
    rangeOptions r;
    r.threads = 3;
    for (uint64_t s = 50; s < f.log.size(); s += 61) r.seams.push_back(s);
    tableDecoder into(o);
    rangedDecoder ranges(into, o, f.log.data(), f.log.size(), r);
    size_t taken = 0;
    for (rangedDecoder::step s; (s = ranges.nextWithin(0)) != rangedDecoder::step::finished;)
        taken += s == rangedDecoder::step::taken;
    EXPECT_EQ(everything(into), sequential(f.log, o));
    EXPECT_GE(taken, 1u);
    EXPECT_LE(taken, ranges.ranges());
    EXPECT_EQ(ranges.nextWithin(0), rangedDecoder::step::finished);
}

// A table of a few rows per range is handed over in batches of a size, not
// in one small batch per range: its last rows of a range wait to be joined
// to its first of the next (text included), if they are small against a
// batch and within the bytes allowed to wait. The rows are the same either
// way.
TEST(RangedDecode, ATableOfFewRowsPerRangeIsNotCutAtEverySeam) {
    LogWriter w;
    w.format(0x81, "FAST", "QI", "TimeUS,Count");  // 12 bytes a row, 100 per range
    w.format(0x82, "SLOW", "QZ", "TimeUS,Note");   // 1 per range
    std::vector<uint64_t> seams;
    for (int i = 0; i < 3000; ++i) {
        if (i % 100 == 0 && i > 0) seams.push_back(w.bytes.size());
        w.packet(0x81, Body().put<uint64_t>(i).put<uint32_t>(static_cast<uint32_t>(i)));
        if (i % 100 == 50) w.packet(0x82, Body().put<uint64_t>(i).text("note " + std::to_string(1000 + i), 64));
    }
    struct waitCase {
        const char* what;
        size_t batchBytes;     // a sixteenth of it is small
        size_t bufferedBytes;  // a quarter of it may wait
        size_t fastBatches, slowBatches;
    };
    const std::vector<waitCase> cases = {
        {"both joined across every seam", 1u << 20, 16u << 20, 1, 1},
        {"a range's 1200 bytes are not small against a batch", 16 * 1000, 16u << 20, 30, 1},
        // 2000 bytes: a range's rows fit (1200 + 45); 500 may wait. The
        // slow table's 21 bytes a row (and 4) pass 500 at its 24th row.
        {"only 500 bytes may wait", 1u << 20, 2000, 30, 2},
    };
    for (const waitCase& c : cases) {
        tableOptions o = optionsFor(logFormat::dataflash);
        o.batchRows = 65536;
        o.batchBytes = c.batchBytes;
        o.bufferedBytes = c.bufferedBytes;
        rangeOptions r;
        r.threads = 2;
        r.seams = seams;
        tableDecoder into(o);
        rangedDecoder ranges(into, o, w.bytes.data(), w.bytes.size(), r);
        std::map<std::string, size_t> batches;
        while (ranges.next())
            while (into.ready()) ++batches[into.take()->layout->name];
        EXPECT_EQ(ranges.seamsUncertain(), 0u) << c.what;
        EXPECT_EQ(batches["FAST"], c.fastBatches) << c.what;
        EXPECT_EQ(batches["SLOW"], c.slowBatches) << c.what;
        tableDecoder again(o);
        rangedDecoder twice(again, o, w.bytes.data(), w.bytes.size(), r);
        while (twice.next()) {
        }
        EXPECT_EQ(everything(again), sequential(w.bytes, o)) << c.what;
    }
}

TEST(RangedDecode, EmptyLogAndNoThreads) {
    const tableOptions o = optionsFor(logFormat::dataflash);
    const Bytes empty;
    EXPECT_EQ(cutAt(empty, o, {}).decoded, sequential(empty, o));
    tableDecoder into(o);
    rangeOptions none;
    none.threads = 0;
    EXPECT_THROW(rangedDecoder(into, o, empty.data(), 0, none), std::invalid_argument);
}

}  // namespace

// A long first range and a short second one, both ending inside a packet:
// the second range's decoder finishes (having gone through the third seam)
// long before the first one's reaches the second seam and goes through it.
// Each uncertain seam is counted once, whichever decoder finishes first.
TEST(RangedDecode, UncertainSeamsCountedOnceWhicheverRangeFinishesFirst) {
    LogWriter w;
    w.format(0x81, "ATT", "Qff", "TimeUS,Roll,Pitch");
    for (int i = 0; i < 200000; ++i)
        w.packet(0x81, Body().put<uint64_t>(static_cast<uint64_t>(i)).put<float>(0.5f * i).put<float>(-1.f));
    const Bytes log = w.bytes;
    const uint64_t packet = 3 + 16;
    const uint64_t first = 89 + packet * 190000 + 5;  // inside a packet, far on
    const tableOptions o = optionsFor(logFormat::dataflash);
    const std::string expected = sequential(log, o);
    for (int run = 0; run < 5; ++run) {
        const rangedResult r = cutAt(log, o, {first, first + packet, first + 2 * packet + 1}, 2);
        EXPECT_EQ(r.decoded, expected) << "run " << run;
        EXPECT_EQ(r.uncertain, 3u) << "run " << run;
    }
}
