// The ULog cut: the window's messages byte for byte after the source's
// definitions, with the parameters in force at the window's start as initial
// values and the appended-data bit cleared, whatever the chunking.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "cut/log_cut.h"
#include "formats/ulog/ulog_parser.h"
#include "ulog_log_writer.h"

using Bytes = std::vector<uint8_t>;

namespace {

Bytes cutOf(const Bytes& log, double start, double end, size_t chunk) {
    Brackwater::cutOptions options;
    options.format = Brackwater::logFormat::ulog;
    options.window.start = start;
    options.window.end = end;
    Brackwater::logCutter cutter(options);
    Bytes out;
    for (size_t at = 0; at < log.size(); at += chunk) {
        cutter.feed(log.data() + at, std::min(chunk, log.size() - at));
        out.insert(out.end(), cutter.output().begin(), cutter.output().end());
        std::FILE* sink = std::tmpfile();
        EXPECT_EQ(cutter.drain(fileno(sink)), 0);
        std::fclose(sink);
    }
    cutter.finish();
    out.insert(out.end(), cutter.output().begin(), cutter.output().end());
    return out;
}

// (type, timestamp or 0, initial) of each item a parser hands out for a log.
struct readItem {
    ULog::itemKind kind;
    uint64_t timestamp;
    double value;
    bool initial;
};

std::vector<readItem> itemsOf(const Bytes& log, bool& appended) {
    ULog::parser p;
    std::vector<readItem> out;
    size_t pos = 0;
    ULog::item item;
    while (p.next(log.data(), log.size(), pos, item))
        out.push_back({item.kind, item.timestamp, item.value.asDouble(), item.initial});
    p.endOfInput();
    appended = p.hasAppendedData();
    EXPECT_EQ(p.counts().skippedBytes, 0u);
    EXPECT_EQ(p.counts().truncatedBytes, 0u);
    return out;
}

}  // namespace

TEST(ULogCut, TheWindowAfterTheDefinitionsWithTheParametersInForce) {
    ulogtest::ulogWriter w(0);
    const size_t flags = w.flags({}, {1});
    w.format("t:uint64_t timestamp;float x");
    w.paramFloat("MC_ROLL_P", 6.5f);
    w.subscribe(0, 1, "t");
    for (uint64_t i = 1; i <= 6; ++i) {
        w.data(1, ulogtest::ulogBody().u64(i * 1000000).f32(float(i)));
        if (i == 2) w.paramFloat("MC_ROLL_P", 7.0f);
        if (i == 4) w.logged('4', 4000001, "inside");
    }
    w.setAppendedOffset(flags, 0, w.size());  // appended data: none follows
    const Bytes log = w.log;
    const Bytes whole = cutOf(log, 3.0, 5.0, log.size());
    for (size_t chunk : {size_t{1}, size_t{7}}) EXPECT_EQ(cutOf(log, 3.0, 5.0, chunk), whole) << chunk;
    bool appended = true;
    const std::vector<readItem> items = itemsOf(whole, appended);
    EXPECT_FALSE(appended);
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].kind, ULog::itemKind::parameter);
    EXPECT_TRUE(items[0].initial);
    EXPECT_EQ(items[0].value, 7.0);  // in force at 3 s
    EXPECT_EQ(items[1].timestamp, 3000000u);
    EXPECT_EQ(items[2].timestamp, 4000000u);
    EXPECT_EQ(items[3].kind, ULog::itemKind::loggedString);
    // The source's header, whole.
    EXPECT_TRUE(std::equal(log.begin(), log.begin() + ULog::kHeaderSize, whole.begin()));
}
