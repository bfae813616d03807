// Time windows in the native decoders: the table decoder keeps the rows of
// the window, the cutter copies the window's packets byte for byte, however
// the log is cut into chunks.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "dataflash_log_writer.h"
#include "cut/log_cut.h"
#include "mav_encoder.h"
#include "tables/tables.h"

using Brackwater::logCutter;
using Brackwater::logFormat;
using Brackwater::tableDecoder;
using Brackwater::timeWindow;
using dftest::Body;
using dftest::LogWriter;
using mavtest::Bytes;

namespace {

// A DataFlash log with ATT (TimeUS) at 1..5 s, NOTM (no time) after each
// and once before any, and a PARM after everything. `kept` gets the bytes
// of the packets that the window [2 s, 4 s) keeps, in order.
Bytes dataflashLog(Bytes& kept) {
    LogWriter all, in;
    auto both = [&](uint8_t type, const Body& b, bool inside) {
        all.packet(type, b);
        if (inside) in.packet(type, b);
    };
    for (LogWriter* w : {&all, &in}) {
        w->format(0x81, "ATT", "Qf", "TimeUS,Roll");
        w->format(0x82, "NOTM", "B", "Seq");
    }
    both(0x82, Body().put<uint8_t>(0), false);
    for (int k = 1; k <= 5; ++k) {
        const bool inside = k >= 2 && k < 4;
        both(0x81, Body().put<uint64_t>(uint64_t(k) * 1000000).put<float>(float(k)), inside);
        both(0x82, Body().put<uint8_t>(uint8_t(k)), inside);
    }
    for (LogWriter* w : {&all, &in}) w->format(0x83, "PARM", "QNf", "TimeUS,Name,Value");
    both(0x83, Body().put<uint64_t>(9000000).text("LATE", 16).put<float>(1.0f), true);
    kept = in.bytes;
    return all.bytes;
}

timeWindow window(double start, double end) {
    timeWindow w;
    w.start = start;
    w.end = end;
    return w;
}

// The cut of the log fed in chunks of `chunk` bytes, drained to a file.
Bytes cut(const Bytes& log, logFormat format, const timeWindow& w, size_t chunk) {
    Brackwater::cutOptions options;
    options.format = format;
    options.window = w;
    logCutter cutter(options);
    std::FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return {};
    for (size_t at = 0; at < log.size(); at += chunk) {
        cutter.feed(log.data() + at, std::min(chunk, log.size() - at));
        EXPECT_EQ(cutter.drain(fileno(file)), 0);
    }
    cutter.finish();
    EXPECT_EQ(cutter.drain(fileno(file)), 0);
    EXPECT_TRUE(cutter.output().empty());
    Bytes out(cutter.counts().bytesWritten);
    std::rewind(file);
    EXPECT_EQ(std::fread(out.data(), 1, out.size(), file), out.size());
    std::fclose(file);
    return out;
}

}  // namespace

TEST(TimeWindow, TableDecoderKeepsTheWindowsRows) {
    Bytes kept;
    const Bytes log = dataflashLog(kept);
    for (size_t chunk : {size_t{1}, size_t{7}, log.size()}) {
        Brackwater::tableOptions options;
        options.window = window(2.0, 4.0);
        tableDecoder decoder(options);
        for (size_t at = 0; at < log.size(); at += chunk)
            decoder.feed(log.data() + at, std::min(chunk, log.size() - at));
        decoder.finish();
        std::map<std::string, int64_t> rows;
        while (decoder.ready()) {
            auto b = decoder.take();
            rows[b->layout->name] += b->rows;
        }
        EXPECT_EQ(rows["ATT"], 2) << chunk;
        EXPECT_EQ(rows["NOTM"], 2) << chunk;
        EXPECT_EQ(rows["PARM"], 1) << chunk;
        EXPECT_EQ(decoder.packetsSeen(), 12u) << chunk;  // counted whole
    }
}

TEST(TimeWindow, DataFlashCutIsTheWindowsBytes) {
    Bytes kept;
    const Bytes log = dataflashLog(kept);
    for (size_t chunk : {size_t{1}, size_t{5}, size_t{64}, log.size()})
        EXPECT_EQ(cut(log, logFormat::dataflash, window(2.0, 4.0), chunk), kept) << chunk;
}

TEST(TimeWindow, TlogCutKeepsStampsAndTimesUntimedFramesBySender) {
    // attitude (time_boot_ms) from system 1 at 10 s and 12 s boot time; its
    // heartbeats (no time) stamped 0.5 s after each; a heartbeat of system 2,
    // which never tells its time, between them.
    const uint64_t boot = 1600000000000000;  // system 1's stamp at boot, us
    auto stamped = [](uint64_t stamp, const Bytes& frame) {
        Bytes r;
        for (int i = 7; i >= 0; --i) r.push_back(uint8_t(stamp >> (8 * i)));
        r.insert(r.end(), frame.begin(), frame.end());
        return r;
    };
    auto attitude = [](uint32_t ms) {
        Bytes p;
        mavtest::put32(p, ms);
        for (int i = 0; i < 6; ++i) mavtest::putFloat(p, 0.5f);
        return mavtest::v1(30, p, 39);
    };
    const Bytes hb1 = mavtest::v1(0, mavtest::heartbeatPayload(0, 2, 3, 0, 4), 50);
    const Bytes hb2 = mavtest::v1(0, mavtest::heartbeatPayload(0, 6, 8, 0, 4), 50, {0, 255, 190});
    const std::vector<Bytes> records = {
        stamped(boot + 10000000, attitude(10000)), stamped(boot + 10500000, hb1),
        stamped(boot + 11000000, hb2),             stamped(boot + 12000000, attitude(12000)),
        stamped(boot + 12500000, hb1),
    };
    Bytes log;
    for (const Bytes& r : records) log.insert(log.end(), r.begin(), r.end());
    struct Case {
        double start, end;
        std::vector<size_t> kept;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {Case{10.5, 12.5, {1, 3}}, Case{0, 10.5, {0}}, Case{-inf, 10.0, {2}},
                          Case{12.5, inf, {4}}}) {
        Bytes expected;
        for (size_t i : c.kept) expected.insert(expected.end(), records[i].begin(), records[i].end());
        for (size_t chunk : {size_t{1}, size_t{9}, log.size()})
            EXPECT_EQ(cut(log, logFormat::tlog, window(c.start, c.end), chunk), expected)
                << c.start << " " << c.end << " " << chunk;
    }
}
